#pragma once
// The playback engine's records: one ChannelState per channel, the SequencerState
// for the song position, and the tempo clock of the timer interrupt.
#include <array>
#include <atomic>
#include <cstdint>

#include "platform/memory.h"

namespace player {

enum EnvelopeState : uint8_t { EnvRunning = 0, EnvSustained = 1, EnvReleased = 2 };

struct EnvelopeCursor {
    uint8_t envelope = 0;
    uint8_t state = EnvRunning;
    uint8_t point = 0;
    uint8_t ticksLeft = 0;
    uint16_t level = 0;  // 8.8; the high byte is the level in use
    int16_t step = 0;    // 8.8 per song tick
};

struct EffectColumn {
    uint8_t effect = 0;
    std::array<uint8_t, 6> work{};
    uint16_t word(int at) const { return uint16_t(work[at] | (work[at + 1] << 8)); }
    void setWord(int at, uint16_t v) {
        work[at] = uint8_t(v);
        work[at + 1] = uint8_t(v >> 8);
    }
};

struct ChannelState {
    uint32_t sampleStart = 0;
    uint32_t sampleEnd = 0;
    uint32_t loopStart = 0;
    uint32_t startOffset = 0;
    uint8_t voiceControl = 0;
    uint8_t sampleIndex = 0;
    uint8_t trigger = 0;
    uint16_t period = 0;
    uint8_t volume = 0;
    uint32_t rate = 0;
    uint16_t pendingPeriod = 0;
    uint16_t cardVolume = 0;
    uint8_t cardPan = 0;
    uint16_t fadeVolume = 0;
    uint16_t fadeRate = 0;
    uint16_t fadeStep = 0;
    uint8_t autoVibPosition = 0;
    uint8_t autoVibSweepLevel = 0;
    uint8_t autoVibRate = 0;
    uint8_t autoVibDepth = 0;
    uint8_t autoVibSweepStep = 0;
    uint8_t autoVibWaveform = 0;
    int16_t autoVibOffset = 0;
    EnvelopeCursor volumeEnvelope{};
    EnvelopeCursor panEnvelope{};
    EffectColumn column1{};
    EffectColumn column2{};
    uint16_t portaTarget = 0;
    uint8_t vibratoPosition = 0;
    uint8_t tremoloPosition = 0;
    uint8_t portaSpeedMemory = 0;
    uint8_t vibratoMemory = 0;
    uint8_t tremoloMemory = 0;
    uint8_t slideMemory = 0;
    uint8_t volSlideMemory = 0;
    uint8_t arpeggioMemory = 0;
    uint8_t tremorMemory = 0;
    uint8_t retrigMemory = 0;
    uint8_t panSlideMemory = 0;
    uint8_t globalVolSlideMemory = 0;
};

enum PlayMode : uint8_t { PlayStopped = 0, PlaySong = 1 };

struct SequencerState {
    uint8_t playMode = PlayStopped;
    uint8_t orderPosition = 0;
    uint8_t currentPattern = 0;
    uint8_t row = 0;
    uint8_t lastRow = 0;
    uint8_t breakRow = 0;
    uint8_t tick = 0;
    uint8_t arpeggioStep = 0;
    uint8_t loopCount = 0;
    uint16_t loopRow = 0xFFFF;
    uint8_t rowAdvance = 1;
    uint8_t patternDelay = 0;
    uint8_t vibratoWaveform = 0;
    uint8_t tremoloWaveform = 0;
};

struct TempoClock {
    // Read by every interrupt and replaced by the foreground's rewind as one value.
    std::atomic<uint32_t> tempoIncrement{0};
    uint32_t tempoAccumulator = 0;
    uint16_t sinceTick = 0;
    uint16_t chainCountdown = 0;
    platform::FarPtr oldTimerVector{};
};

struct EngineState {
    std::array<ChannelState, 32> channels{};
    SequencerState sequencer{};
    TempoClock tempo{};
    // Keeps the interrupt's work from being entered twice.
    bool interruptBusy = false;
    // Where the sequencer read its last row, for the front-ends' snapshots only: the
    // order position whose pattern the row was read from (a position jump moves the
    // sequencer's position on before the next pattern is shown, or to the end marker),
    // and how often the order list has been followed to an order position.
    uint32_t rowsRead = 0;
    uint32_t ordersEntered = 0;
    uint8_t orderPlaying = 0;
    uint8_t orderRead = 0;
    uint8_t patternRead = 0;
    uint8_t rowRead = 0;
};

}  // namespace player
