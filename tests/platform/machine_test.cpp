/*
 * Drives an emulated PC through its ports, memory and interrupt vectors, and checks what comes out
 * against worked-out times or a second instance. Time moves when a test calls Run with a frame
 * count or RunInterrupts with a number of timer periods; the handler behind vector 8 runs from
 * inside those calls, between frames. A handler must acknowledge the interrupt controller, itself
 * or by chaining to the BIOS handler, before the next IRQ0 can arrive. The later tests play a real
 * module in two rigs, or twice from one snapshot, and demand equal samples and equal card state.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tests/support/gf1_driver.h"
#include "tests/support/loaded_module.h"
#include "tests/support/player_rig.h"
#include "tests/support/seed_modules.h"

namespace {

using platform::FarPtr;
using platform::Machine;
using platform::MachineConfig;

// Gives 1193182 / 2385 = 500.29 interrupts a second, one about every 2 ms.
constexpr uint16_t kPlayerDivisor = 2385;

// Without a card the machine runs at a fixed 44100 frames a second, so tests can turn frame counts
// into seconds directly; with one, the rate follows the number of active voices.
MachineConfig NoCard() {
    MachineConfig config;
    config.cardPresent = false;
    return config;
}

// The order matters: the control word first, then the low byte, then the high byte, which is the
// write that loads the count. 2385 is 0x0951, so 0x51 goes out before 0x09.
void ProgramTimer(Machine& machine, uint16_t divisor) {
    machine.bus().Out8(0x43, 0x36);
    machine.bus().Out8(0x40, uint8_t(divisor));
    machine.bus().Out8(0x40, uint8_t(divisor >> 8));
}

// Selects register 0x0E through one port, then writes its value through the data port. The
// register holds the count less one with the top two bits set: 14 voices are 0xCD, 20 are 0xD3, 32
// are 0xDF.
void SetActiveVoices(Machine& machine, int voices) {
    uint16_t base = machine.Config().card.basePort;
    machine.bus().Out8(uint16_t(base + 0x103), 0x0E);
    machine.bus().Out8(uint16_t(base + 0x105), uint8_t((voices - 1) | 0xC0));
}

// Reads the counter in emulated memory, which the BIOS handler advances. It stands still when a
// hooked handler does not chain, unlike InterruptsDelivered.
uint32_t Ticks(Machine& machine) { return machine.memory().Read32(platform::Memory::kBiosTickCounter); }

TEST(PortBus, EmptyPortsReadAllOnesAndIgnoreWrites) {
    Machine machine(NoCard());
    machine.bus().Out8(0x300, 0x12);
    machine.bus().Out16(0x300, 0x1234);
    EXPECT_EQ(machine.bus().In8(0x300), 0xFF);
    EXPECT_EQ(machine.bus().In16(0x300), 0xFFFF);
    EXPECT_EQ(machine.bus().In8(0x220 + 0x103), 0xFF) << "no card, no card ports";
}

TEST(TimerChip, ControlWordThenLowAndHighByteLoadTheDivisor) {
    Machine machine(NoCard());
    EXPECT_EQ(machine.timer().Divisor(), 65536u) << "power-on count 0 is 65536";
    ProgramTimer(machine, kPlayerDivisor);
    EXPECT_EQ(machine.timer().Divisor(), 2385u);
    EXPECT_EQ(machine.timer().Reloads(), 1u);
    machine.bus().Out8(0x43, 0x36);
    // The low byte alone must leave the old count in force, or a program would briefly run at a
    // half-written rate. The second zero completes count 0, which stands for 65536.
    machine.bus().Out8(0x40, 0x00);
    EXPECT_EQ(machine.timer().Divisor(), 2385u) << "half a count loads nothing";
    machine.bus().Out8(0x40, 0x00);
    EXPECT_EQ(machine.timer().Divisor(), 65536u);
    EXPECT_EQ(machine.timer().Reloads(), 2u);
}

TEST(MachineTime, BiosTickCounterAdvancesAt18Point2Hz) {
    Machine machine(NoCard());
    machine.Run(44100 * 10, nullptr);
    EXPECT_DOUBLE_EQ(machine.SecondsRun(), 10.0);
    EXPECT_EQ(Ticks(machine), 182u);  // 10 s * 1193182 / 65536 = 182.07
    EXPECT_EQ(machine.InterruptsDelivered(), 182u);
    EXPECT_EQ(machine.pic().EndOfInterrupts(), 182u);
    EXPECT_FALSE(machine.pic().Irq0InService());
}

TEST(MachineTime, TickCounterRollsOverAtMidnight) {
    Machine machine(NoCard());
    // 0x1800AF is the last tick of a day. One more would make 0x1800B0, so the counter returns to
    // 0 and the byte at 0x0470 records that midnight passed.
    machine.memory().Write32(platform::Memory::kBiosTickCounter, 0x1800AF);
    machine.RunInterrupts(1);
    EXPECT_EQ(Ticks(machine), 0u);
    EXPECT_EQ(machine.memory().Read8(0x0470), 1);
}

// One emulated hour at the player's rate: the count must not drift, whatever the
// card's frame length.
TEST(MachineTime, AnHourAtThePlayersRateGivesTheExactInterruptCount) {
    // The cast drops the fraction, giving 1801029 whole interrupts, which is why the delivered
    // count below may differ by one.
    const uint64_t expected = uint64_t(1193182.0 / kPlayerDivisor * 3600);  // 1801029.4
    for (int voices : {14, 32}) {
        for (bool byInterrupts : {false, true}) {
            SCOPED_TRACE(::testing::Message() << voices << " voices, by interrupts " << byInterrupts);
            Machine machine;
            SetActiveVoices(machine, voices);
            ASSERT_EQ(machine.card()->ActiveVoices(), voices);
            ProgramTimer(machine, kPlayerDivisor);
            if (byInterrupts) {
                machine.RunInterrupts(expected);
                // Two periods of slack, 4 ms: the dropped fraction and the wait for the next frame
                // boundary both shift the end slightly.
                EXPECT_NEAR(machine.SecondsRun(), 3600.0, 2.0 / 500.0);
            } else {
                // The card makes 617400 / voices frames a second. Multiplying by 3600 first keeps
                // the division exact: 158760000 frames for 14 voices and 69457500 for 32, where
                // the rate itself is 19293.75. The product exceeds a signed 32-bit int, hence the
                // 64-bit operands.
                const uint64_t frames = uint64_t(3600) * 617400 / uint64_t(voices);
                machine.Run(frames, nullptr);
                EXPECT_EQ(machine.FramesRun(), frames);
                EXPECT_DOUBLE_EQ(machine.SecondsRun(), 3600.0);
            }
            // Both counts are unsigned, so the smaller is taken from the larger; a plain
            // difference would wrap to a huge value when one interrupt is short.
            EXPECT_LE(machine.InterruptsDelivered() > expected ? machine.InterruptsDelivered() - expected
                                                               : expected - machine.InterruptsDelivered(),
                      1u);
            EXPECT_EQ(machine.InterruptsMissed(), 0u);
            // The BIOS handler acknowledged every one and counted them all, past one midnight.
            EXPECT_EQ(Ticks(machine), machine.InterruptsDelivered() - 0x1800B0);
        }
    }
}

TEST(MachineTime, InterruptsFallBetweenFramesAtTheirOwnTime) {
    Machine machine(NoCard());
    ProgramTimer(machine, kPlayerDivisor);
    const double period = kPlayerDivisor / 1193182.0;
    const double frame = 1.0 / 44100;
    for (uint64_t target : {1, 2, 7, 1000}) {
        // RunInterrupts takes a number of further interrupts, not a total, so the steps here are
        // 1, 1, 5 and 993.
        machine.RunInterrupts(target - machine.InterruptsDelivered());
        ASSERT_EQ(machine.InterruptsDelivered(), target);
        // The n-th interrupt is due at n periods and is delivered before the first frame after it.
        const double due = double(target) * period;
        // The first interrupt falls due after 88.15 frames, so the clock must read 89 frames when
        // it is delivered. The 1e-12 absorbs floating-point rounding when the two times coincide.
        EXPECT_GE(machine.SecondsRun() + 1e-12, due);
        EXPECT_LT(machine.SecondsRun(), due + frame);
    }
}

TEST(MachineTime, ReloadingTheCountRestartsThePeriodNow) {
    Machine machine(NoCard());
    // 1000 frames are 22.7 ms, less than the 54.9 ms of the power-on period, so no interrupt has
    // come when the count is reloaded. Had the old period gone on, the next would be some 32 ms
    // away instead of 0.84 ms.
    machine.Run(1000, nullptr);
    const double start = machine.SecondsRun();
    ProgramTimer(machine, 1000);
    machine.RunInterrupts(1);
    const double period = 1000 / 1193182.0;
    EXPECT_GE(machine.SecondsRun() - start + 1e-12, period);
    EXPECT_LT(machine.SecondsRun() - start, period + 1.0 / 44100);
    EXPECT_EQ(machine.InterruptsDelivered(), 1u) << "the 18.2 Hz period had not ended";
}

TEST(MachineTime, ActiveVoicesChangeTheFrameLengthFromTheNextFrame) {
    Machine machine;
    machine.Run(10, nullptr);
    SetActiveVoices(machine, 32);
    EXPECT_DOUBLE_EQ(machine.OutputRateHz(), 617400.0 / 32);
    machine.Run(10, nullptr);
    // A frame lasts as many units of 1/617400 s as there are active voices. Ten frames at the
    // initial 14 and ten at 32 make 140 + 320 = 460 units, about 0.745 ms; the first ten keep
    // their length after the change.
    EXPECT_NEAR(machine.SecondsRun(), (10 * 14 + 10 * 32) / 617400.0, 1e-12);
    EXPECT_EQ(machine.FramesRun(), 20u);
}

TEST(MachineTime, OutputFramesComeFromTheCardOrSilence) {
    Machine machine(NoCard());
    // Two samples per frame, filled with a non-zero pattern so that the zeros found afterwards
    // must have been written by Run.
    std::vector<int16_t> out(2 * 300, 0x5555);
    machine.Run(300, out.data());
    for (int16_t sample : out) ASSERT_EQ(sample, 0);
    EXPECT_DOUBLE_EQ(machine.OutputRateHz(), 44100.0);
}

struct Interrupts : ::testing::Test {
    // Hooks IRQ0 the way a program does: the previous vector is kept for chaining.
    FarPtr Hook(std::function<void()> handler) {
        // The handler gets a far pointer of its own, because the vector table holds addresses in
        // emulated memory and not C++ callables.
        FarPtr at = machine.RegisterHandler(std::move(handler));
        // Must be read before the vector is overwritten, otherwise a chaining handler would call
        // itself.
        previous = machine.memory().ReadVector(8);
        machine.memory().WriteVector(8, at);
        return at;
    }
    // Handlers capture the fixture and use these members, so the machine and the saved vector stay
    // alive for as long as a handler can run.
    Machine machine{NoCard()};
    FarPtr previous{};
    int calls = 0;
};

TEST_F(Interrupts, UnacknowledgedIrq0HoldsLaterInterruptsOff) {
    // Deliberately sends no end-of-interrupt, so the first IRQ0 stays in service.
    Hook([this] { calls++; });
    // RunInterrupts counts timer periods, whether or not the handler is reached: of these five,
    // one is delivered and four are missed.
    machine.RunInterrupts(5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(machine.InterruptsDelivered(), 1u);
    EXPECT_EQ(machine.InterruptsMissed(), 4u);
    EXPECT_TRUE(machine.pic().Irq0InService());

    // The end-of-interrupt command lets one more through. The handler still does not acknowledge,
    // so IRQ0 is in service again afterwards.
    machine.bus().Out8(0x20, 0x20);
    machine.RunInterrupts(1);
    EXPECT_EQ(calls, 2);

    // A masked IRQ0 is not delivered either.
    machine.bus().Out8(0x20, 0x20);
    // With the previous interrupt acknowledged first, the mask is the one thing left to hold IRQ0
    // back.
    machine.bus().Out8(0x21, 0x01);
    machine.RunInterrupts(3);
    EXPECT_EQ(calls, 2);
    machine.bus().Out8(0x21, 0x00);
    machine.RunInterrupts(1);
    EXPECT_EQ(calls, 3);
}

TEST_F(Interrupts, ChainingCallsThePreviousHandler) {
    Hook([this] {
        calls++;
        // The BIOS handler also sends the end-of-interrupt. A second one here would make the
        // controller count six for three interrupts.
        machine.CallFar(previous);
    });
    EXPECT_EQ(previous, machine.BiosTimerHandler());
    machine.RunInterrupts(3);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Ticks(machine), 3u) << "the BIOS handler ran each time";
    EXPECT_EQ(machine.pic().EndOfInterrupts(), 3u);

    // A far pointer that no handler owns is a bare IRET.
    machine.CallFar(FarPtr{0xFF53, 0xF000});
    machine.CallFar(FarPtr{0x1234, 0x5678});
    EXPECT_EQ(Ticks(machine), 3u);
}

TEST_F(Interrupts, InterruptsSinceHookRestartAtEachHook) {
    machine.RunInterrupts(5);
    EXPECT_EQ(machine.InterruptsSinceHook(), 0u) << "nothing hooked yet";
    Hook([this] { machine.CallFar(previous); });
    machine.RunInterrupts(7);
    EXPECT_EQ(machine.InterruptsSinceHook(), 7u);
    // Putting the old vector back is how a program unhooks; it also means the next Hook saves the
    // BIOS handler again as previous.
    machine.memory().WriteVector(8, previous);
    machine.RunInterrupts(3);
    EXPECT_EQ(machine.InterruptsSinceHook(), 7u) << "keeps its value once the BIOS has IRQ0 again";
    Hook([this] { machine.CallFar(previous); });
    machine.RunInterrupts(2);
    EXPECT_EQ(machine.InterruptsSinceHook(), 2u);
    // 5 + 7 + 3 + 2: both hooks chain, so the BIOS counted through all four stretches.
    EXPECT_EQ(Ticks(machine), 17u);
}

// A device that remembers the last byte written to each of its two ports.
struct PairDevice : platform::PortDevice {
    uint8_t In8(uint16_t) override { return 0; }
    void Out8(uint16_t port, uint8_t value) override { (port == 0x300 ? a : b) = value; }
    uint8_t a = 0, b = 0;
};

// One thread runs the machine while this one writes equal values to two ports with interrupts off.
// The handler would see unequal bytes if it ran between the two writes.
TEST(MachineThreads, InterruptsNeverSplitASequenceHeldWithInterruptsOff) {
    Machine machine(NoCard());
    PairDevice device;
    machine.bus().Attach(0x300, &device);
    machine.bus().Attach(0x301, &device);
    std::atomic<int> split{0};
    std::atomic<int> handled{0};
    FarPtr handler = machine.RegisterHandler([&] {
        if (device.a != device.b) split++;
        handled++;
        // This handler replaces the BIOS one without chaining, so it must acknowledge; otherwise a
        // single interrupt would be the last.
        machine.bus().Out8(0x20, 0x20);
    });
    machine.memory().WriteVector(8, handler);
    ProgramTimer(machine, 60);  // about 20 kHz, several interrupts per frame at times
    // Set before the second thread starts, since from then on both threads use the machine.
    machine.SetThreaded(true);

    std::atomic<bool> done{false};
    std::thread audio([&] {
        // 88200 frames are two seconds of machine time, in which about 39800 interrupts fall due,
        // far above the 1000 demanded below.
        for (int i = 0; i < 200; i++) machine.Run(441, nullptr);
        done = true;
    });
    uint8_t value = 0;
    while (!done) {
        // Each value differs from the one before, even when 255 wraps to 0, so a split pair cannot
        // look equal by chance.
        value = uint8_t(value + 1);
        machine.cpu().DisableInterrupts();
        machine.bus().Out8(0x300, value);
        machine.bus().Out8(0x301, value);
        machine.cpu().EnableInterrupts();
    }
    // Joining first makes the final counts stable before they are compared.
    audio.join();
    EXPECT_GT(handled.load(), 1000);
    EXPECT_EQ(split.load(), 0);
    EXPECT_EQ(uint64_t(handled.load()), machine.InterruptsDelivered());
}

// The board decodes the card's ports at its base and nowhere else.
TEST(CardBoard, DecodesTheCardsPortsAtItsBase) {
    MachineConfig config;
    config.card.basePort = 0x240;
    Machine machine(config);
    const uint16_t answered[] = {0x000, 0x006, 0x102, 0x103, 0x104, 0x105, 0x107};
    machine.bus().Out8(0x240 + 0x102, 0x1D);
    machine.bus().Out8(0x240 + 0x103, 0x0E);
    // 0xD3 is 0xC0 with 19 in the low bits, so 20 voices.
    machine.bus().Out8(0x240 + 0x105, 0xD3);
    EXPECT_EQ(machine.card()->ActiveVoices(), 20);
    EXPECT_EQ(machine.bus().In8(0x240 + 0x102), 0x1D);
    EXPECT_EQ(machine.bus().In8(0x240 + 0x000), 0x0B);
    EXPECT_EQ(machine.bus().In8(0x240 + 0x006), 0x00);
    for (uint32_t offset = 0; offset < 0x400; ++offset) {
        const bool card = std::find(std::begin(answered), std::end(answered), offset) != std::end(answered);
        if (!card) {
            EXPECT_EQ(machine.bus().In8(uint16_t(0x240 + offset)), 0xFF) << std::hex << offset;
        }
    }
    machine.bus().Out8(0x220 + 0x103, 0x0E);  // where the card is not
    machine.bus().Out8(0x220 + 0x105, 0xDF);
    // 0xDF would have meant 32 voices, so an unchanged 20 shows that the writes at the other base
    // did not reach the card.
    EXPECT_EQ(machine.card()->ActiveVoices(), 20);
}

// The player's own records, which a front-end keeps beside a machine snapshot.
struct PlayerRecords {
    // Takes copies, so the player can run on without changing them. The tempo increment is read
    // with load and put back with store, which leaves a plain integer here.
    explicit PlayerRecords(const player::Player& p)
        : module(p.module),
          store(p.store),
          channels(p.engine.channels),
          sequencer(p.engine.sequencer),
          tempoIncrement(p.engine.tempo.tempoIncrement.load()),
          tempoAccumulator(p.engine.tempo.tempoAccumulator),
          sinceTick(p.engine.tempo.sinceTick),
          chainCountdown(p.engine.tempo.chainCountdown),
          rowsRead(p.engine.rowsRead),
          orderRead(p.engine.orderRead),
          patternRead(p.engine.patternRead),
          rowRead(p.engine.rowRead) {}
    // Belongs with RestoreSnapshot: doing one without the other leaves the player and the machine
    // at different points of the song. A field added to these records needs a line here as well as
    // in the constructor.
    void RestoreTo(player::Player& p) const {
        p.module = module;
        p.store = store;
        p.engine.channels = channels;
        p.engine.sequencer = sequencer;
        p.engine.tempo.tempoIncrement.store(tempoIncrement);
        p.engine.tempo.tempoAccumulator = tempoAccumulator;
        p.engine.tempo.sinceTick = sinceTick;
        p.engine.tempo.chainCountdown = chainCountdown;
        p.engine.rowsRead = rowsRead;
        p.engine.orderRead = orderRead;
        p.engine.patternRead = patternRead;
        p.engine.rowRead = rowRead;
    }
    player::ModuleState module;
    player::PatternStore store;
    std::array<player::ChannelState, 32> channels;
    player::SequencerState sequencer;
    uint32_t tempoIncrement;
    uint32_t tempoAccumulator;
    uint16_t sinceTick;
    uint16_t chainCountdown;
    uint32_t rowsRead;
    uint8_t orderRead, patternRead, rowRead;
};

std::vector<int16_t> RunFrames(Machine& machine, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    // Runs in blocks of up to 1000 frames, the last one shorter if need be. The offset doubles
    // because the buffer holds two samples per frame.
    for (size_t done = 0; done < frames; done += 1000) {
        machine.Run(std::min<size_t>(1000, frames - done), out.data() + 2 * done);
    }
    return out;
}

// A whole module with every chunk and effect, patterns in expanded memory, playing.
struct PlayingSong {
    explicit PlayingSong(MachineConfig config = {}) : rig(config) {
        const auto seeds = testsupport::SeedModules();
        // A fatal ASSERT cannot be used in a constructor, so a failed load is recorded and the
        // test goes on to PlayerStart.
        EXPECT_EQ(testsupport::LoadModuleBytes(rig.player, seeds.front().bytes), player::PlayerOk);
        rig.player.PlayerStart();
    }
    testsupport::PlayerRig rig;
};

TEST(MachineSnapshot, RestoringASnapshotPlaysTheSameFramesAgain) {
    PlayingSong song;
    Machine& machine = song.rig.machine;
    RunFrames(machine, 7000);
    const platform::MachineSnapshot snapshot = machine.SaveSnapshot();
    const PlayerRecords records(song.rig.player);
    const uint64_t interrupts = machine.InterruptsDelivered();
    const auto first = RunFrames(machine, 90000);
    const uint8_t orderAfter = song.rig.player.engine.sequencer.orderPosition;
    const platform::MachineSnapshot second = machine.SaveSnapshot();
    // Guards against an empty proof: if memory had not changed since the snapshot, restoring it
    // would show nothing. The level check that follows rules out comparing silence with silence.
    ASSERT_NE(second.memory, snapshot.memory);
    ASSERT_GT(testsupport::Rms(testsupport::SideOf(first, testsupport::Side::Left)), 100) << "the song plays";

    // Both halves go back before any frame runs, because the next interrupt enters the player's
    // code and uses its records together with machine memory.
    machine.RestoreSnapshot(snapshot);
    records.RestoreTo(song.rig.player);
    EXPECT_EQ(machine.InterruptsDelivered(), interrupts);
    const auto again = RunFrames(machine, 90000);
    EXPECT_EQ(again, first);
    EXPECT_EQ(song.rig.player.engine.sequencer.orderPosition, orderAfter);
    // And the machine is where it was the first time, to the byte.
    const platform::MachineSnapshot end = machine.SaveSnapshot();
    EXPECT_TRUE(end.memory == second.memory) << "conventional memory, with the BIOS's tick count";
    EXPECT_EQ(end.emsMapping.mapped, second.emsMapping.mapped);
    EXPECT_EQ(end.nowUnits, second.nowUnits);
    EXPECT_EQ(end.nextInterruptUnits, second.nextInterruptUnits);
    EXPECT_EQ(end.interrupts, second.interrupts);
    EXPECT_EQ(end.sinceHook, second.sinceHook);
    EXPECT_EQ(end.card, second.card);
}

TEST(MachineFastForward, MovesTheCardAndTheProgramAsRunningDoesInSilence) {
    MachineConfig config;
    config.card.analog = false;  // the analogue stage's state follows the sound
    // Two rigs with the same configuration run the same 3000 frames first, so any later difference
    // comes from fast-forwarding.
    PlayingSong played(config), skipped(config);
    RunFrames(played.rig.machine, 3000);
    RunFrames(skipped.rig.machine, 3000);
    skipped.rig.machine.SetFastForward(true);
    const auto silence = RunFrames(skipped.rig.machine, 60000);
    // Covers the other way of moving time; the played rig takes the same 60000 frames and 40
    // interrupts.
    skipped.rig.machine.RunInterrupts(40);
    skipped.rig.machine.SetFastForward(false);
    RunFrames(played.rig.machine, 60000);
    played.rig.machine.RunInterrupts(40);
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](int16_t s) { return s == 0; }));
    EXPECT_EQ(skipped.rig.machine.FramesRun(), played.rig.machine.FramesRun());
    EXPECT_EQ(skipped.rig.machine.InterruptsDelivered(), played.rig.machine.InterruptsDelivered());
    EXPECT_EQ(skipped.rig.machine.card()->SaveState(), played.rig.machine.card()->SaveState());
    EXPECT_EQ(skipped.rig.trace.str(), played.rig.trace.str()) << "the player wrote the same registers";
    // Equal state is not enough: with fast-forward off, the skipped rig must also sound the same
    // from here on.
    EXPECT_EQ(RunFrames(skipped.rig.machine, 20000), RunFrames(played.rig.machine, 20000));
}

// Frames run without a buffer (a seek's run-up) move the card and its line out as
// heard ones do, and the voices' levels count none of them.
TEST(MachineDiscard, DiscardedFramesMoveTheCardAndAreNotMetered) {
    PlayingSong discarded, heard;
    // Metering is on in both rigs, so the zero sum comes from the missing buffer and not from
    // disabled levels.
    discarded.rig.machine.card()->SetVoiceLevelsEnabled(true);
    heard.rig.machine.card()->SetVoiceLevelsEnabled(true);
    discarded.rig.machine.Run(30000, nullptr);
    RunFrames(heard.rig.machine, 30000);
    std::array<uint64_t, 32> none{}, some{};
    discarded.rig.machine.card()->TakeVoiceLevels(none);
    heard.rig.machine.card()->TakeVoiceLevels(some);
    // The sum takes the type of its start value, so a plain 0 would add 64-bit levels in an int.
    EXPECT_EQ(std::accumulate(none.begin(), none.end(), uint64_t(0)), 0u);
    EXPECT_GT(std::accumulate(some.begin(), some.end(), uint64_t(0)), 0u);
    EXPECT_EQ(discarded.rig.machine.card()->SaveState(), heard.rig.machine.card()->SaveState());
    EXPECT_EQ(RunFrames(discarded.rig.machine, 5000), RunFrames(heard.rig.machine, 5000));
}

// Reads in the timer interrupt of the registers that voices move as they play see
// every frame before them, though the board renders only for reads that could tell.
TEST(CardBoard, ReadsOfWhatVoicesMoveSeeEveryFrameBeforeThem) {
    // Voice 0 sweeps both ways through a short loop while its volume ramps both ways.
    const auto program = [](const auto& out8, const auto& out16) {
        // The program knows just two write functions and port offsets, so the same sequence can go
        // to the machine's bus and to the bare reference card.
        out8(0x103, 0x4C), out8(0x105, 0x03), out8(0x000, 0x01);
        out8(0x103, 0x0E), out8(0x105, 0xDF);  // 32 voices
        out8(0x102, 0x00);
        // clang-format off
        const std::pair<uint8_t, uint16_t> words[] = {
            {0x0A, 0x0000}, {0x0B, 0xF000}, {0x02, 0x0000}, {0x03, 0xF000}, {0x04, 0x0001},
            {0x05, 0x2000}, {0x01, 0x0555}, {0x09, 0x8000}};
        // clang-format on
        for (auto [reg, value] : words) out8(0x103, reg), out16(0x104, value);
        // Byte registers go through data port 0x105, while the word registers above use one 16-bit
        // write to 0x104.
        const std::pair<uint8_t, uint8_t> bytes[] = {
            {0x06, 0x05}, {0x07, 0x40}, {0x08, 0xC0}, {0x0D, 0x18}, {0x00, 0x18}};
        for (auto [reg, value] : bytes) out8(0x103, reg), out8(0x105, value);
    };
    // Each is the number of a register the program writes, with bit 7 set: 0x89 reads back 0x09.
    constexpr uint8_t kReads[] = {0x80, 0x89, 0x8A, 0x8B, 0x8D};
    for (uint8_t read : kReads) {
        // A fresh machine for each register, so that a read of one cannot bring the card up to
        // date on behalf of another.
        Machine machine;
        platform::PortBus& bus = machine.bus();
        const uint16_t base = machine.Config().card.basePort;
        program([&](uint16_t offset, uint8_t v) { bus.Out8(uint16_t(base + offset), v); },
                [&](uint16_t offset, uint16_t v) { bus.Out16(uint16_t(base + offset), v); });
        std::vector<std::pair<uint64_t, uint16_t>> seen;
        FarPtr at = machine.RegisterHandler([&] {
            bus.Out8(uint16_t(base + 0x103), read);
            // Stores the frame count with the value, so the reference can be taken to the same
            // moment.
            seen.emplace_back(machine.FramesRun(), bus.In16(uint16_t(base + 0x104)));
            bus.Out8(0x20, 0x20);
        });
        machine.memory().WriteVector(8, at);
        ProgramTimer(machine, kPlayerDivisor);
        RunFrames(machine, 4000);

        gf1test::CardDriver reference;
        program([&](uint16_t offset, uint8_t v) { reference.card.WritePort8(offset, v); },
                [&](uint16_t offset, uint16_t v) { reference.card.WritePort16(offset, v); });
        // 4000 frames at 32 voices last 0.207 s, so about 103 reads are expected.
        ASSERT_GT(seen.size(), 40u);
        uint64_t rendered = 0;
        std::set<uint16_t> values;
        for (auto [frames, value] : seen) {
            // Renders just the frames since the previous read, 38 or 39 at this rate, because the
            // reference card keeps its position between reads.
            reference.Render(size_t(frames - rendered));
            rendered = frames;
            reference.Select(0);
            ASSERT_EQ(value, reference.Read16(read))
                << std::hex << int(read) << " after " << std::dec << frames;
            values.insert(value);
        }
        // A register that never changed would match the reference even if no frame had been
        // rendered before the read.
        EXPECT_GT(values.size(), 1u) << std::hex << int(read) << " moves";
    }
}

}  // namespace
