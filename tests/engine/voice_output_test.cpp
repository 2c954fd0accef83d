// The voice output: card volume and frequency values, and the register sequences
// of the ramp-down and the voice update as the card's trace shows them.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "player/engine/voice_output.h"
#include "tests/engine/engine_rig.h"

namespace enginetest {
namespace {

using testsupport::ParseTrace;
using testsupport::Write;
using testsupport::Writes;

// Checks the voice output in three layers: the pure conversions of volume, frequency and address,
// the register writes of each phase, and the phases driven by the timer interrupt. The middle
// layer fills channel state by hand, calls a phase directly and compares the writes it traced. The
// ramp-down belongs before the update: it takes a restarting voice to the quietest volume, and the
// update then moves it, ramps it up and sets it going. What one phase leaves in the channel state,
// above all the last card volume, decides what the next one writes.
TEST(VoiceValues, CardVolumeIndex) {
    struct Case {
        uint8_t volume, setting, global;
        uint16_t fade;
        uint8_t level, index;
    } cases[] = {
        {255, 64, 255, 0xFFFF, 63, 250},
        {255, 64, 255, 0xFFFF, 64, 254},
        {64, 64, 64, 0xFFFF, 63, 15},
        {255, 0x80, 255, 0xFFFF, 63, 0},
        {255, 64, 255, 0xFFFF, 0, 0},
        {255, 64, 255, 0x7FFF, 64, 126},
        {200, 64, 64, 0, 63, 0},
        // Levels above 64 count as 64: the index stays inside the table.
        {255, 64, 255, 0xFFFF, 65, 254},
        {255, 64, 255, 0xFFFF, 255, 254},
        {64, 64, 64, 0xFFFF, 200, 15},
    };
    // The expected indices agree with volume x global x fade / 65536 x level / 64 / 256, rounded
    // down: 255 x 255 is 65025, the fade makes it 65024, level 63 makes it 64008, and the upper
    // byte of that is 250. The setting 0x80 gives 0 even at full volume.
    for (const Case& c : cases) {
        EXPECT_EQ(player::CardVolumeIndex(c.volume, c.setting, c.global, c.fade, c.level), c.index)
            << int(c.volume) << " " << int(c.global) << " " << c.fade << " " << int(c.level);
    }
}

TEST(VoiceValues, FrequencyControl) {
    struct Case {
        uint32_t rate;
        uint16_t period;
        int16_t offset;
        uint16_t outputRate, value;
    } cases[] = {
        {8363, 3421, 0, 44100, 194},   {8363, 3421, 0, 19293, 442},
        {44100, 3421, 0, 44100, 1024}, {8363, 0, 0, 44100, 0},
        {8363, 3431, -10, 44100, 194}, {8363, 10, -10, 44100, 0},
        {8363, 1710, 0, 44100, 388},   {44100, 57, 0, 44100, 61456},
        {44100, 50, 0, 44100, 4526},  // above 65535: the low 16 bits
    };
    // At period 3421 a sample plays at its own rate, and 1024 means one sample per output frame.
    // The expected values are even, as a ratio cut off at 9 fraction bits and doubled would be:
    // 8363 x 512 / 19293 gives 221, hence 442. A sounding period of 0, stored or reached through
    // the offset, gives 0 instead of a division. Period 50 leads to 70062, which keeps 70062 -
    // 65536 = 4526.
    for (const Case& c : cases) {
        EXPECT_EQ(player::FrequencyValue(c.rate, player::SoundingPeriod(c.period, c.offset), c.outputRate),
                  c.value)
            << c.rate << " " << c.period << " " << c.offset;
    }
}

TEST(VoiceValues, AddressRegisters) {
    struct Case {
        uint32_t address;
        bool sixteen;
        uint16_t high, low;
    } cases[] = {
        {0x41200, false, 0x824, 0x0000}, {0x41200, true, 0x812, 0x0000},  {0x43FFF, false, 0x87F, 0xFE00},
        {0x43FFF, true, 0x83F, 0xFE00},  {0xFFFFF, true, 0x1BFF, 0xFE00}, {0x0007F, false, 0x000, 0xFE00},
    };
    for (const Case& c : cases) {
        // The high register holds the address shifted right by 7, the low one its lowest 7 bits
        // moved up by 9: 0x43FFF gives 0x87F and 0xFE00. For 16-bit samples the part inside a 256K
        // bank is halved first while the bank bits stay, so 0x41200 becomes 0x40900 and then
        // 0x812.
        uint32_t a = player::CardAddress(c.address, c.sixteen);
        EXPECT_EQ(player::AddressHigh(a), c.high) << std::hex << c.address;
        EXPECT_EQ(player::AddressLow(a), c.low) << std::hex << c.address;
    }
}

// A channel ready to restart: a looped sample at 0x40000, volume 64 at global 64.
void ReadyToRestart(EngineRig& rig, uint8_t voiceControl, uint32_t startOffset, uint8_t trigger) {
    ChannelState& ch = rig.ch();
    ch.sampleStart = 0x40000;
    ch.startOffset = startOffset;
    ch.sampleEnd = 0x3FFF;
    ch.loopStart = 0x100;
    ch.voiceControl = voiceControl;
    ch.trigger = trigger;
    ch.period = 3421;
    ch.rate = 8363;
    ch.volume = 64;
    ch.fadeVolume = 0xFFFF;
    // The level sits in the upper byte; 63 leads to index 15, which the traces show as card volume
    // 0xAFF0. cardVolume starts at 0xC000 instead, so a ramp-down has a distance to cover.
    ch.volumeEnvelope.level = 63 << 8;
    ch.cardVolume = 0xC000;
}

std::vector<Write> Traced(EngineRig& rig) {
    std::vector<Write> w = Writes(ParseTrace(rig.trace.str()));
    rig.ClearTrace();
    return w;
}

TEST(VoiceOutput, RampDownBeforeARestart) {
    EngineRig rig;
    ReadyToRestart(rig, 0x08, 0, 1);
    player::RampDownPhase(rig.p);
    // The first write halts a ramp in progress. The lower bound goes into 0x07 and the higher into
    // 0x08 whichever way the ramp runs; the last write sets the direction, 0x40 for down from
    // 0xC000 and 0x00 for up from 0.
    EXPECT_EQ(
        Traced(rig),
        (std::vector<Write>{{0, 0x0D, 0x03}, {0, 0x07, 0x7000, 16}, {0, 0x08, 0xC000, 16}, {0, 0x0D, 0x40}}));
    EXPECT_EQ(rig.ch().cardVolume, 0x7000);

    // Always a ramp, upward from below the quietest volume too.
    rig.ch().cardVolume = 0x7000;
    player::RampDownPhase(rig.p);
    EXPECT_EQ(
        Traced(rig),
        (std::vector<Write>{{0, 0x0D, 0x03}, {0, 0x07, 0x7000, 16}, {0, 0x08, 0x7000, 16}, {0, 0x0D, 0x40}}));
    rig.ch().cardVolume = 0;
    player::RampDownPhase(rig.p);
    EXPECT_EQ(
        Traced(rig),
        (std::vector<Write>{{0, 0x0D, 0x03}, {0, 0x07, 0x0000, 16}, {0, 0x08, 0x7000, 16}, {0, 0x0D, 0x00}}));
}

TEST(VoiceOutput, RampDownLeavesOtherVoicesAlone) {
    EngineRig rig(3);
    ReadyToRestart(rig, 0x08, 0, 0);
    // Bit 7 marks a changed loop mode, which by itself needs no ramp-down because the voice is not
    // moved.
    rig.ch(1).voiceControl = 0x88;
    player::RampDownPhase(rig.p);
    EXPECT_TRUE(Traced(rig).empty());
}

struct RestartCase {
    uint8_t voiceControl;
    // Only the upper halves are listed, since the lower ones come out the same in both cases. 0x0C
    // includes the 16-bit flag, so 0x41200, 0x43FFF and 0x40100 are halved within their bank
    // before being split.
    uint16_t currentHigh, endHigh, startHigh;
};

TEST(VoiceOutput, RestartMovesTheVoiceThenStartsItInTheSecondPass) {
    const RestartCase cases[] = {{0x08, 0x824, 0x87F, 0x802}, {0x0C, 0x812, 0x83F, 0x801}};
    for (const RestartCase& c : cases) {
        EngineRig rig;
        ReadyToRestart(rig, c.voiceControl, 0x1200, 1);
        player::RampDownPhase(rig.p);
        rig.ClearTrace();
        rig.p.engine.tempo.sinceTick = 5;
        player::VoiceUpdatePhase(rig.p);
        // The voice is stopped before its addresses change, and its control value comes last, when
        // position, volume and frequency are in place. The ramp starts from the 0x7000 that the
        // ramp-down left in cardVolume.
        EXPECT_EQ(Traced(rig), (std::vector<Write>{
                                   {0, 0x00, 0x03},
                                   {0, 0x0A, c.currentHigh, 16},
                                   {0, 0x0B, 0x0000, 16},
                                   {0, 0x04, c.endHigh, 16},
                                   {0, 0x05, 0xFE00, 16},
                                   {0, 0x02, c.startHigh, 16},
                                   {0, 0x03, 0x0000, 16},
                                   {0, 0x00, 0x03},
                                   {0, 0x0D, 0x03},
                                   {0, 0x07, 0x7000, 16},
                                   {0, 0x08, 0xAFF0, 16},
                                   {0, 0x0D, 0x00},
                                   {0, 0x01, 194, 16},
                                   {0, 0x00, c.voiceControl},
                               }))
            << int(c.voiceControl);
        EXPECT_EQ(rig.ch().trigger, 0);
        EXPECT_EQ(rig.ch().startOffset, 0u);
        EXPECT_EQ(rig.ch().cardVolume, 0xAFF0);
        EXPECT_EQ(rig.p.engine.tempo.sinceTick, 0);
    }
}

// Sits in front of the card's Register Select and Mix Control ports and lists the
// registers selected, with each run of Mix Control reads (the card's settling
// delay) as minus its length.
class DelayRecorder : public platform::PortDevice {
public:
    explicit DelayRecorder(EngineRig& rig)
        : bus_(rig.machine.bus()),
          mix_(rig.p.card.CardBasePort),
          select_(uint16_t(mix_ + 0x103)),
          card_(bus_.DeviceAt(mix_)) {
        // card_ was looked up in the initialiser list, before the recorder takes the card's place
        // on the bus; looked up afterwards, it would be the recorder itself and each access would
        // call itself without end.
        bus_.Attach(mix_, this);
        bus_.Attach(select_, this);
    }
    // Hands both ports back to the card, so the recorder has to be destroyed before the rig whose
    // bus it refers to.
    ~DelayRecorder() override {
        bus_.Attach(mix_, card_);
        bus_.Attach(select_, card_);
    }
    uint8_t In8(uint16_t port) override {
        if (port == mix_) {
            // Selected registers are 0 or more, so a negative last entry is a delay still being
            // counted. Six reads in a row push 0 and count it down to -6; the next selection ends
            // the run.
            if (seen.empty() || seen.back() >= 0) seen.push_back(0);
            --seen.back();
        }
        return card_->In8(port);
    }
    void Out8(uint16_t port, uint8_t value) override {
        if (port == select_) seen.push_back(value);
        card_->Out8(port, value);
    }
    std::vector<int> seen;

private:
    platform::PortBus& bus_;
    uint16_t mix_, select_;
    platform::PortDevice* card_;
};

TEST(VoiceOutput, DelaysFollowTheStopEachAddressPairAndEachStart) {
    EngineRig rig(2);
    ReadyToRestart(rig, 0x08, 0, 1);   // channel 0 restarts
    ChannelState& looped = rig.ch(1);  // channel 1 changes its loop mode only
    looped.voiceControl = 0x80 | 0x08;
    looped.volume = 64;
    looped.fadeVolume = 0xFFFF;
    looped.volumeEnvelope.level = 63 << 8;
    looped.cardVolume = 0xAFF0;
    DelayRecorder recorder(rig);
    player::RampDownPhase(rig.p);
    EXPECT_EQ(recorder.seen, (std::vector<int>{0x0D, 0x07, 0x08, 0x0D}));
    recorder.seen.clear();
    player::VoiceUpdatePhase(rig.p);
    // The first pass takes each channel as far as its frequency. Starts and new loops wait for the
    // second pass, so channel 0 starts only after channel 1 has its volume and frequency.
    EXPECT_EQ(recorder.seen, (std::vector<int>{
                                 0x00, -6,   0x0A, 0x0B, -6,   0x04, 0x05, -6, 0x02, 0x03, -6, 0x00,  // move
                                 0x0D, 0x07, 0x08, 0x0D, 0x01,  // ramp up
                                 0x0D, 0x09, 0x01,              // channel 1
                                 0x00, -6,                      // start
                                 0x04, 0x05, -6,   0x00, -6,    // new loop
                             }));
}

TEST(VoiceOutput, StartOffsetWithoutTriggerMovesAndStopsTheVoice) {
    EngineRig rig;
    ReadyToRestart(rig, 0x08, 0x1200, 0);
    player::RampDownPhase(rig.p);
    EXPECT_EQ(Traced(rig).size(), 4u);
    player::VoiceUpdatePhase(rig.p);
    std::vector<Write> w = Traced(rig);
    // One write fewer than the 14 of a triggered restart: the control value that would start the
    // voice is missing.
    ASSERT_EQ(w.size(), 13u);
    EXPECT_EQ(w.front(), (Write{0, 0x00, 0x03}));
    EXPECT_EQ(w[1], (Write{0, 0x0A, 0x824, 16}));
    EXPECT_EQ(w.back(), (Write{0, 0x01, 194, 16}));
    EXPECT_EQ(rig.ch().startOffset, 0u);
    player::VoiceUpdatePhase(rig.p);
    EXPECT_EQ(Traced(rig), (std::vector<Write>{{0, 0x0D, 0x03}, {0, 0x09, 0xAFF0, 16}, {0, 0x01, 194, 16}}));
}

TEST(VoiceOutput, LoopModeChangeReprogramsOnlyTheEndAndControl) {
    EngineRig rig;
    ReadyToRestart(rig, 0x80 | 0x18, 0, 0);
    rig.ch().cardVolume = 0xAFF0;
    player::RampDownPhase(rig.p);
    EXPECT_TRUE(Traced(rig).empty());
    player::VoiceUpdatePhase(rig.p);
    EXPECT_EQ(Traced(rig), (std::vector<Write>{
                               {0, 0x0D, 0x03},
                               {0, 0x09, 0xAFF0, 16},
                               {0, 0x01, 194, 16},
                               {0, 0x04, 0x87F, 16},
                               {0, 0x05, 0xFE00, 16},
                               {0, 0x00, 0x18},
                           }));
    // The flag in bit 7 is cleared once the mode is on the card; otherwise each later update would
    // write the end and the control again.
    EXPECT_EQ(rig.ch().voiceControl, 0x18);
    player::VoiceUpdatePhase(rig.p);
    EXPECT_EQ(Traced(rig).size(), 3u);
}

TEST(VoiceOutput, VolumeWithinOneUpperByteIsWrittenDirectly) {
    struct Case {
        uint16_t old;
        uint8_t global;
        std::vector<Write> writes;
    } cases[] = {
        {0xDF40, 127, {{0, 0x0D, 0x03}, {0, 0x09, 0xDFC0, 16}}},
        {0xDF80, 130, {{0, 0x0D, 0x03}, {0, 0x07, 0xDF80, 16}, {0, 0x08, 0xE020, 16}, {0, 0x0D, 0x00}}},
        {0xF000, 130, {{0, 0x0D, 0x03}, {0, 0x07, 0xE020, 16}, {0, 0x08, 0xF000, 16}, {0, 0x0D, 0x40}}},
    };
    // 254 x 127 leads to index 126 and 254 x 130 to index 128. 0xDF40 and 0xDFC0 share an upper
    // byte, so register 0x09 is written directly; 0xDF80 and 0xE020 are only 0xA0 apart but differ
    // in the upper byte, so they ramp.
    for (const Case& c : cases) {
        EngineRig rig;
        ChannelState& ch = rig.ch();
        ch.volume = 254;
        ch.fadeVolume = 0xFFFF;
        ch.volumeEnvelope.level = 64 << 8;
        ch.cardVolume = c.old;
        rig.p.module.songHeader.globalVolume() = c.global;
        player::VoiceUpdatePhase(rig.p);
        std::vector<Write> w = Traced(rig);
        w.pop_back();  // the frequency
        EXPECT_EQ(w, c.writes) << std::hex << c.old;
    }
}

TEST(VoiceOutput, EveryUsedChannelGetsVolumeAndFrequencyInOrder) {
    EngineRig rig(3);
    rig.p.module.songHeader.channelSetting(1) = 0x80 | 64;  // off: quietest volume
    for (int c = 0; c < 3; ++c) {
        rig.ch(c).volume = 64;
        rig.ch(c).fadeVolume = 0xFFFF;
        rig.ch(c).volumeEnvelope.level = 63 << 8;
        // Each channel is already at its target, 0x7000 for the one that is off, so no ramp gets
        // mixed into the order checked here.
        rig.ch(c).cardVolume = c == 1 ? 0x7000 : 0xAFF0;
        rig.ch(c).rate = 8363;
        rig.ch(c).period = uint16_t(c == 2 ? 0 : 3421);
    }
    rig.ch(3).trigger = 1;  // beyond the used channels: not looked at
    player::RampDownPhase(rig.p);
    player::VoiceUpdatePhase(rig.p);
    EXPECT_EQ(Traced(rig), (std::vector<Write>{
                               {0, 0x0D, 0x03},
                               {0, 0x09, 0xAFF0, 16},
                               {0, 0x01, 194, 16},
                               {1, 0x0D, 0x03},
                               {1, 0x09, 0x7000, 16},
                               {1, 0x01, 194, 16},
                               {2, 0x0D, 0x03},
                               {2, 0x09, 0xAFF0, 16},
                               {2, 0x01, 0, 16},
                           }));
    EXPECT_EQ(rig.ch(3).trigger, 1);
}

// Through the timer interrupt: a note read at the song tick of interrupt 11 is
// ramped down at interrupt 15 and restarted at 16; the pair repeats every five
// interrupts until the next song tick, then with nothing left to restart.
TEST(VoiceOutput, PhasesRunAtTheFourthAndFifthInterruptAfterTheTick) {
    EngineRig rig(1, 6);
    rig.SetCell(rig.AddPattern(3), 0, 0, Cell{49, 1});
    player::InstallTimer(rig.p);
    rig.Play();
    rig.ClearTrace();
    rig.machine.RunInterrupts(31);
    std::map<uint64_t, std::vector<int>> byInterrupt;
    for (const auto& line : ParseTrace(rig.trace.str())) byInterrupt[line.interrupt].push_back(line.reg);
    // An interrupt without writes has no entry, so the gaps are checked too: 20 and 25 find
    // nothing to ramp down, and 21 is a song tick in place of an update.
    const std::map<uint64_t, std::vector<int>> expected = {
        {11, {0x0C}},
        {15, {0x0D, 0x07, 0x08, 0x0D}},
        {16, {0x00, 0x0A, 0x0B, 0x04, 0x05, 0x02, 0x03, 0x00, 0x0D, 0x07, 0x08, 0x0D, 0x01, 0x00}},
        {26, {0x0D, 0x09, 0x01}},
    };
    EXPECT_EQ(byInterrupt, expected);
}

}  // namespace
}  // namespace enginetest
