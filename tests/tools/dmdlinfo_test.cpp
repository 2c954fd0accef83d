// dmdlinfo as a user runs it: the module's contents as text and as JSON, the host's
// messages for modules that cannot be loaded, and usage errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using testsupport::Bytes;
using testsupport::ModuleBuilder;

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ToolRun Dmdlinfo(const std::string& args) {
    testsupport::TempFile out(Bytes{});
    testsupport::TempFile err(Bytes{});
    const std::string command =
        std::string(DMDL_BINARY_DIR) + "/dmdlinfo " + args + " >" + out.path() + " 2>" + err.path() + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out.path()), Slurp(err.path())};
}

Bytes SmallModule() {
    testsupport::SongSpec song;
    song.speed = 3;
    song.bpm = 150;
    song.globalVolume = 200;
    song.restartPosition = 1;
    song.channelSettings = testsupport::SongSpec::FirstOn(3);
    song.channelSettings[1] = 10;
    song.orders = {1, 0, 1};
    testsupport::ZoneSpec low;
    low.sample = 1;
    low.highNote = 59;
    low.volume = 33;
    low.volumeFlags = 0xC0 | 2;
    low.fadeout = 512;
    testsupport::ZoneSpec high;
    high.sample = 2;
    high.highNote = 119;
    high.pan = 100;
    high.panFlags = 0xC0 | 1;
    high.vibratoRate = 3;
    high.vibratoDepth = 4;
    high.vibratoSweep = 5;
    high.vibratoWaveform = 1;
    testsupport::SampleSpec one{.number = 1, .data = Bytes(1000, 1), .c4Rate = 22050, .loopStart = 100,
                                .loopLength = 800, .flags = 0x04};
    testsupport::SampleSpec two{.number = 2, .data = Bytes(2000, 2), .loopLength = 10, .flags = 0x0B};
    return ModuleBuilder(1)
        .Song(song)
        .Patterns({{63, {1, 0, 2}}, {15, {}}})
        .Tracks({testsupport::TrackCodes().LiteralCell({49, 1}).bytes,
                 testsupport::TrackCodes().EmptyRun(4).LiteralCell({0, 0, 0, 1, 2}).LiteralCell({255}).bytes})
        .Instruments({{3, "bass \"x\"\x01", {low, high}}})
        .VolumeEnvelopes({{2, {{0, 64}, {10, 32}, {5, 0}}, 0x11, 0}})
        .PanEnvelopes({{1, {{0, 32}, {8, 0}}, 0x20, 0x10}})
        .Samples({one, two})
        .Build();
}

TEST(Dmdlinfo, TextShowsWhatTheModuleHolds) {
    testsupport::TempFile module(SmallModule());
    const ToolRun run = Dmdlinfo(module.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const char* expected[] = {
        "Format version 1\n",
        "Song: speed 3, BPM 150, global volume 200, restart position 1\n",
        "Channels on: 3 (channel:pan)\n  0:64 1:10 2:64\n",
        "Order list (3): 1 0 1\n",
        "Patterns: 2\n  pattern 0: 64 rows, notes in channels 0 2\n  pattern 1: 16 rows, notes in no channel\n",
        "Instruments: 1\n  instrument 3 \"bass \"x\"\\x01\"\n",
        "    zone 0: notes C-0 to B-4, sample 1, volume 32, pan not set, volume envelope 2, pan envelope off, "
        "fadeout 512, vibrato rate 0 depth 0 sweep 0 sine\n",
        "    zone 1: notes C-5 to B-9, sample 2, volume 254, pan 100, volume envelope off, pan envelope 1, "
        "fadeout 65535, vibrato rate 3 depth 4 sweep 5 ramp\n",
        "  volume envelope 2: 64 +10->32 +5->0, sustain at point 1\n",
        "  pan envelope 1: 32 +8->0, loop points 0 to 1\n",
        "  sample 1: 22050 Hz, 1000 bytes, 8-bit, packed delta, loop forward from 100 for 800, volume 255, "
        "card 0x00000 bank 0\n",
        "  sample 2: 8363 Hz, 2000 bytes, 16-bit, packed alternating, loop bidirectional from 0 for 10, volume 255, "
        "card 0x003E8 bank 0\n",
        "Card memory: 1024 KB in 4 banks\n  bank 0: 3000 of 262144 bytes used\n  bank 1: 0 of 262144 bytes used\n",
    };
    for (const char* line : expected) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--\n" << run.out;
}

TEST(Dmdlinfo, JsonHoldsTheSameValuesEscaped) {
    testsupport::TempFile module(SmallModule());
    const ToolRun run = Dmdlinfo(module.path() + " --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const char* expected[] = {
        "\"formatVersion\":1,",
        "\"song\":{\"speed\":3,\"bpm\":150,\"globalVolume\":200,\"restartPosition\":1,\"channels\":[{\"channel\":0,"
        "\"pan\":64},{\"channel\":1,\"pan\":10},{\"channel\":2,\"pan\":64}],\"orders\":[1,0,1]}",
        "\"patterns\":[{\"pattern\":0,\"rows\":64,\"noteChannels\":[0,2]},{\"pattern\":1,\"rows\":16,"
        "\"noteChannels\":[]}]",
        "\"name\":\"bass \\\"x\\\"\\u0001\"",
        "{\"zone\":1,\"lowNote\":60,\"highNote\":119,\"sample\":2,\"volume\":254,\"pan\":100,\"volumeEnvelope\":null,"
        "\"panEnvelope\":1,\"fadeout\":65535,\"vibrato\":{\"rate\":3,\"depth\":4,\"sweep\":5,\"waveform\":\"ramp\"}}",
        "{\"kind\":\"volume\",\"slot\":2,\"points\":[{\"ticks\":0,\"value\":64},{\"ticks\":10,\"value\":32},"
        "{\"ticks\":5,\"value\":0}],\"sustain\":1,\"loop\":null}",
        "{\"sample\":2,\"c4Rate\":8363,\"length\":2000,\"loop\":\"bidirectional\",\"loopStart\":0,\"loopLength\":10,"
        "\"bits\":16,\"storage\":\"packed alternating\",\"volume\":255,\"cardAddress\":1000,\"bank\":0}",
        "\"card\":{\"dramBytes\":1048576,\"banks\":[{\"bank\":0,\"used\":3000,\"size\":262144},",
    };
    for (const char* part : expected) EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n--\n" << run.out;
    EXPECT_EQ(run.out.front(), '{');
    EXPECT_EQ(run.out.substr(run.out.size() - 3), "}}\n");
}

TEST(Dmdlinfo, ModulesThatCannotBeLoadedGiveTheHostsMessage) {
    testsupport::SampleSpec huge{.number = 1, .length = 0x40000};
    testsupport::TempFile bad(ModuleBuilder(1).Signature("DMDX").Build());
    testsupport::TempFile full(ModuleBuilder(1).Samples({huge}).Build());
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"/nonexistent/module.mdl", "Error while loading!\n"},
        {bad.path(), "Error while loading!\n"},
        {full.path() + " --json", "MEMORY CONFLICT:  E M S  is needed!\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Dmdlinfo(c.args);
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_EQ(run.err, c.message) << c.args;
        EXPECT_EQ(run.out, "") << c.args;
    }
}

TEST(Dmdlinfo, UsageErrorsExitWith2AndHelpWith0) {
    testsupport::TempFile module(SmallModule());
    for (const std::string& args : {std::string(""), std::string("--bogus ") + module.path(),
                                   module.path() + " " + module.path()}) {
        const ToolRun run = Dmdlinfo(args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_NE(run.err.find("Usage: dmdlinfo MODULE"), std::string::npos) << args;
        EXPECT_EQ(run.out, "");
    }
    const ToolRun help = Dmdlinfo("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: dmdlinfo MODULE [--json]"), std::string::npos);
}

}  // namespace
