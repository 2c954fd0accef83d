// Every fault the machine can inject into a load of a full module, at every call a
// load makes: the load gives its code, and afterwards (and after a successful load's
// shutdown) the machine holds nothing of the player.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"
#include "tests/support/seed_modules.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using testsupport::LoadPlayAndShutdown;
using testsupport::MemoryFile;
using testsupport::NamedBytes;
using testsupport::Outcome;
using testsupport::PlayOptions;

constexpr uint64_t kShortPlay = 40;

const std::vector<NamedBytes>& FullModules() {
    static const std::vector<NamedBytes> modules = [] {
        std::vector<NamedBytes> all = testsupport::SeedModules();
        return std::vector<NamedBytes>{all[0], all[1]};
    }();
    return modules;
}

// Where each chunk header of a module starts, as the scan meets them, and whether
// the scan ends at the tenth recognised header rather than at the end of the file.
struct Layout {
    std::vector<size_t> headers;
    bool endsAtTenth = false;
};

Layout ScanLayout(const Bytes& module) {
    static const char* ids[] = {"IN", "PA", "TR", "IS", "SA", "ME", "PN", "II", "VE", "PE"};
    Layout layout;
    int recognised = 0;
    size_t at = 5;
    while (at + 6 <= module.size()) {
        layout.headers.push_back(at);
        for (const char* id : ids)
            if (module[at] == id[0] && module[at + 1] == id[1]) ++recognised;
        if (recognised == 10) {
            layout.endsAtTenth = true;
            break;
        }
        const uint32_t length = module[at + 2] | (module[at + 3] << 8) | (module[at + 4] << 16) |
                                (uint32_t(module[at + 5]) << 24);
        at += 6 + length;
    }
    return layout;
}

// The result of loading the module as if its file ended before header `kept`.
Outcome LoadTruncated(const Bytes& module, const Layout& layout, size_t kept) {
    const size_t end = kept < layout.headers.size() ? layout.headers[kept] : module.size();
    MemoryFile file;
    file.Fill(std::span(module.data(), end));
    return LoadPlayAndShutdown(file.path(), {.interrupts = kShortPlay});
}

// Calls a clean load of the module makes.
struct CallCounts {
    int reads = 0;
    int seeks = 0;
};

CallCounts CountCalls(const char* path) {
    platform::Machine machine;
    machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    player::Player p(machine);
    EXPECT_EQ(p.PlayerLoadFile(path), player::PlayerOk);
    CallCounts counts{machine.dos().ReadCalls(), machine.dos().SeekCalls()};
    p.PlayerShutdown();
    return counts;
}

Outcome LoadWith(const char* path, const std::function<void(platform::Faults&)>& plan) {
    PlayOptions options{.interrupts = kShortPlay};
    plan(options.config.faults);
    return LoadPlayAndShutdown(path, options);
}

// A failed read in the chunk scan ends the scan as the end of the file does; every
// other failed read is a read error.
TEST(FaultInjection, EveryFailedReadGivesItsCodeAndLeavesNothingHeld) {
    for (const NamedBytes& module : FullModules()) {
        MemoryFile file;
        file.Fill(module.bytes);
        const Layout layout = ScanLayout(module.bytes);
        const int scanReads = int(layout.headers.size()) + (layout.endsAtTenth ? 0 : 1);
        const int reads = CountCalls(file.path()).reads;
        ASSERT_GT(reads, scanReads + 10) << module.name;
        for (int n = 0; n <= reads; ++n) {
            const Outcome out = LoadWith(file.path(), [n](platform::Faults& f) { f.dosRead = n; });
            player::PlayerError expected = player::PlayerLoadError;
            if (n >= 1 && n <= scanReads) expected = LoadTruncated(module.bytes, layout, size_t(n - 1)).code;
            if (n == reads) expected = player::PlayerOk;  // no such read
            EXPECT_EQ(out.code, expected) << module.name << ", read " << n << " of " << reads;
            EXPECT_EQ(out.problem, "") << module.name << ", read " << n;
        }
    }
}

// The scan takes the position before each header and skips each chunk's data; a
// failed seek there ends the scan with the headers read so far.
TEST(FaultInjection, EveryFailedSeekGivesItsCodeAndLeavesNothingHeld) {
    for (const NamedBytes& module : FullModules()) {
        MemoryFile file;
        file.Fill(module.bytes);
        const Layout layout = ScanLayout(module.bytes);
        const int headers = int(layout.headers.size());
        const int scanSeeks = layout.endsAtTenth ? 2 * headers - 1 : 2 * headers + 1;
        const int seeks = CountCalls(file.path()).seeks;
        ASSERT_GT(seeks, scanSeeks + 5) << module.name;
        for (int n = 0; n <= seeks; ++n) {
            const Outcome out = LoadWith(file.path(), [n](platform::Faults& f) { f.dosSeek = n; });
            player::PlayerError expected = player::PlayerLoadError;
            if (n < scanSeeks) expected = LoadTruncated(module.bytes, layout, size_t((n + 1) / 2)).code;
            if (n == seeks) expected = player::PlayerOk;
            EXPECT_EQ(out.code, expected) << module.name << ", seek " << n << " of " << seeks;
            EXPECT_EQ(out.problem, "") << module.name << ", seek " << n;
        }
    }
}

struct MachineCase {
    const char* what;
    std::function<void(platform::MachineConfig&)> configure;
    player::PlayerError code;
};

// Each EMS function failing at every call, the work block, the file's opening and
// the card, against both full modules. A failed mapping is not looked at: the load
// goes on through plain memory under the page frame.
TEST(FaultInjection, EveryMachineFaultGivesItsCodeAndLeavesNothingHeld) {
    auto ems = [](int function) {
        return [function](platform::MachineConfig& c) { c.faults.emsFunctions = 1u << (function - 0x40); };
    };
    // clang-format off
    const MachineCase cases[] = {
        {"work block allocation", [](platform::MachineConfig& c) { c.faults.dosAllocate = 0; }, player::PlayerMemory},
        {"open", [](platform::MachineConfig& c) { c.faults.dosOpen = 0; }, player::PlayerLoadError},
        {"no card", [](platform::MachineConfig& c) { c.cardPresent = false; }, player::PlayerSoundDevice},
        {"card without DRAM", [](platform::MachineConfig& c) { c.card.dramBytes = 0; }, player::PlayerSoundDevice},
        {"no EMS driver", [](platform::MachineConfig& c) { c.emsPresent = false; }, player::PlayerMemory},
        {"EMS too small for the patterns", [](platform::MachineConfig& c) { c.emsPages = 2; }, player::PlayerMemory},
        {"EMS 40h status", ems(0x40), player::PlayerOk},
        {"EMS 41h page frame", ems(0x41), player::PlayerMemory},
        {"EMS 42h page counts", ems(0x42), player::PlayerOk},
        {"EMS 43h allocate", ems(0x43), player::PlayerMemory},
        {"EMS 44h map", ems(0x44), player::PlayerOk},
        {"EMS 46h version", ems(0x46), player::PlayerMemory},
        {"EMS 47h save map", ems(0x47), player::PlayerOk},
        {"EMS 48h restore map", ems(0x48), player::PlayerOk},
        {"EMS 51h reallocate", ems(0x51), player::PlayerMemory},
    };
    // clang-format on
    for (const NamedBytes& module : FullModules()) {
        MemoryFile file;
        file.Fill(module.bytes);
        for (const MachineCase& c : cases) {
            PlayOptions options{.interrupts = kShortPlay};
            c.configure(options.config);
            const Outcome out = LoadPlayAndShutdown(file.path(), options);
            EXPECT_EQ(out.code, c.code) << module.name << ", " << c.what;
            EXPECT_EQ(out.problem, "") << module.name << ", " << c.what;
        }
    }
}

// A driver that refuses to give pages back keeps them; the player does not retry,
// and everything else is given back.
TEST(FaultInjection, RefusedEmsReleaseKeepsOnlyTheDriversPages) {
    MemoryFile file;
    file.Fill(FullModules()[0].bytes);
    platform::MachineConfig config;
    config.faults.emsFunctions = 1u << (0x45 - 0x40);
    testsupport::PlayerRig rig(config);
    ASSERT_EQ(rig.player.PlayerLoadFile(file.path()), player::PlayerOk);
    rig.machine.RunInterrupts(kShortPlay);
    ASSERT_TRUE(rig.player.PlayerShutdown());
    EXPECT_EQ(rig.machine.dos().BlocksOwned(), 0);
    EXPECT_EQ(rig.machine.memory().ReadVector(8), rig.machine.BiosTimerHandler());
    EXPECT_EQ(rig.machine.timer().RawDivisor(), 0);
    // The probe pattern's handle and the store's.
    EXPECT_EQ(rig.machine.ems().OpenHandles(), 2);
}

// Card memory too small for the samples: code 3, with the samples placed so far
// left on the card and nothing else held.
TEST(FaultInjection, SamplesBeyondTheCardsMemoryGiveCode3AndLeaveNothingHeld) {
    std::vector<modulewriter::SampleSpec> samples;
    for (uint8_t n = 1; n <= 3; ++n) samples.push_back({.number = n, .data = Bytes(0x30000, n)});
    MemoryFile file;
    file.Fill(modulewriter::ModuleBuilder(1).Samples(samples).Build());
    PlayOptions small{.interrupts = kShortPlay};
    small.config.card.dramBytes = 0x80000;  // two banks: the third sample has no room
    const Outcome out = LoadPlayAndShutdown(file.path(), small);
    EXPECT_EQ(out.code, player::PlayerMemory);
    EXPECT_EQ(out.problem, "");
    PlayOptions enough{.interrupts = kShortPlay};
    EXPECT_EQ(LoadPlayAndShutdown(file.path(), enough).code, player::PlayerOk);
}

// Loads and shutdowns in turn on one machine, failed loads among them: each cycle
// ends where the first began, the keyboard's terminal included.
TEST(FaultInjection, RepeatedLoadsAndShutdownsHoldNothingInTheEnd) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    platform::MachineConfig config;
    config.keyboardFd = slave;
    testsupport::PlayerRig rig(config);
    const testsupport::Holdings start = testsupport::HoldingsOf(rig.machine);
    ASSERT_NE(start.terminal, "");
    MemoryFile good;
    good.Fill(FullModules()[0].bytes);
    MemoryFile bad;
    Bytes cut = FullModules()[1].bytes;
    cut.resize(cut.size() - 100);  // the last sample's data is cut short
    bad.Fill(cut);
    for (int cycle = 0; cycle < 12; ++cycle) {
        const bool fails = cycle % 3 == 2;
        const player::PlayerError code = rig.player.PlayerLoadFile(fails ? bad.path() : good.path());
        if (fails) {
            EXPECT_NE(code, player::PlayerOk) << "cycle " << cycle;
        } else {
            ASSERT_EQ(code, player::PlayerOk) << "cycle " << cycle;
            rig.player.PlayerStart();
            rig.machine.RunInterrupts(30);
            rig.player.PlayerShutdown();
        }
        EXPECT_EQ(testsupport::Difference(start, testsupport::HoldingsOf(rig.machine)), "")
            << "cycle " << cycle;
    }
    ::close(slave);
    ::close(master);
}

}  // namespace
