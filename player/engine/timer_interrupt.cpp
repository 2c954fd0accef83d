// The timer interrupt and its tempo clock: about 500 interrupts a second, a song
// tick at every carry of the accumulator, the voice output four and five
// interrupts after it, and the previous handler every 27 interrupts.
#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/engine/engine.h"
#include "player/player.h"
#include "player/snapshot.h"

namespace player {

namespace {

constexpr uint8_t kTimerVector = 0x08;
constexpr uint16_t kTimerControlPort = 0x43;
constexpr uint16_t kTimerChannel0Port = 0x40;
constexpr uint8_t kChannel0SquareWave = 0x36;
constexpr uint16_t kPlayerDivisor = 2385;  // 1193182 / 2385 = 500.286 Hz
constexpr uint16_t kPicCommandPort = 0x20;
constexpr uint8_t kEndOfInterrupt = 0x20;
constexpr uint16_t kFirstChain = 55;
constexpr uint16_t kChainInterval = 27;
// High enough that no voice output runs before the first song tick resets it.
constexpr uint16_t kSinceTickAtInstall = 20;

void ProgramTimer(Player& p, uint16_t divisor) {
    platform::PortBus& bus = p.machine.bus();
    bus.Out8(kTimerControlPort, kChannel0SquareWave);
    bus.Out8(kTimerChannel0Port, uint8_t(divisor));
    bus.Out8(kTimerChannel0Port, uint8_t(divisor >> 8));
}

}  // namespace

void SetTempo(Player& p) {
    // Whole song ticks per 500 interrupts, as a 32-bit fraction of a tick per interrupt.
    const uint32_t ticksPer500 = uint32_t(2 * p.module.songHeader.bpm()) / 5;
    const uint32_t high = (ticksPer500 << 16) / 500;
    const uint32_t remainder = (ticksPer500 << 16) % 500;
    const uint32_t low = (remainder << 16) / 500;
    p.engine.tempo.tempoIncrement.store((high << 16) | low);
}

void InstallTimer(Player& p) {
    platform::Cpu& cpu = p.machine.cpu();
    TempoClock& clock = p.engine.tempo;
    cpu.DisableInterrupts();
    clock.chainCountdown = kFirstChain;
    for (ChannelState& channel : p.engine.channels) {
        channel.period = 0;
        channel.volume = 0;
    }
    clock.oldTimerVector = p.machine.memory().ReadVector(kTimerVector);
    p.machine.memory().WriteVector(kTimerVector, p.timerHandler);
    ProgramTimer(p, kPlayerDivisor);
    SetTempo(p);
    clock.tempoAccumulator = 0;
    clock.sinceTick = kSinceTickAtInstall;
    WriteMixControl(p, kMixLineInOff);  // line out on
    cpu.EnableInterrupts();
}

void RemoveTimer(Player& p) {
    platform::Cpu& cpu = p.machine.cpu();
    WriteMixControl(p, kMixLineInOff | kMixLineOutOff);
    cpu.DisableInterrupts();
    // Divisor 0 is the standard 65536, whatever ran before the install.
    ProgramTimer(p, 0);
    p.machine.memory().WriteVector(kTimerVector, p.engine.tempo.oldTimerVector);
    StopAllVoices(p);
    cpu.EnableInterrupts();
}

void TimerInterrupt(Player& p) {
    TempoClock& clock = p.engine.tempo;
    p.machine.bus().Out8(kPicCommandPort, kEndOfInterrupt);
    p.machine.cpu().EnableInterrupts();

    // An upload owns the card's ports, and an interrupt that finds the previous
    // one's work still running leaves the records to it.
    if (!p.engine.interruptBusy && p.card.UploadBusy.load() == 0) {
        p.engine.interruptBusy = true;
        clock.sinceTick = uint16_t(clock.sinceTick + 1);
        const uint32_t before = clock.tempoAccumulator;
        clock.tempoAccumulator = before + clock.tempoIncrement.load();
        if (clock.tempoAccumulator < before) {
            SongTick(p);
            EnvelopePass(p);
        } else if (clock.sinceTick == 4) {
            RampDownPhase(p);
        } else if (clock.sinceTick == 5) {
            VoiceUpdatePhase(p);
        }
        if (p.snapshots != nullptr) p.snapshots->Take(p);
        p.engine.interruptBusy = false;
    }

    clock.chainCountdown = uint16_t(clock.chainCountdown - 1);
    if (clock.chainCountdown == 0) {
        clock.chainCountdown = kChainInterval;
        p.machine.CallFar(clock.oldTimerVector);
    }
}

}  // namespace player
