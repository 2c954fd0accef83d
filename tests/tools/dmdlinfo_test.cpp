// dmdlinfo as a user runs it: the module's contents as text and as JSON, its title,
// length and warnings, the reasons a module cannot be loaded, text encodings, output
// errors and usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dmdl_version.h"
#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::ModuleBuilder;

// The status is the tool's exit code, or -1 when a signal ended it.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// A missing file reads as an empty string, just like an empty one.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs dmdlinfo with exactly these arguments; stdout goes to outPath when given.
ToolRun Dmdlinfo(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null",
                 const std::string& outPath = "") {
    // Output goes to files and not pipes, so the parent can wait for the child first and read
    // afterwards; a child with much output cannot block on a full pipe.
    testsupport::TempFile out(Bytes{});
    testsupport::TempFile err(Bytes{});
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(stdinPath.c_str(), O_RDONLY);
        // There is no O_CREAT, so outPath must name something that exists, such as /dev/full.
        const int o = open(outPath.empty() ? out.c_str() : outPath.c_str(), O_WRONLY | O_TRUNC);
        const int e = open(err.c_str(), O_WRONLY | O_TRUNC);
        // Status 126 means the redirections failed and 127 that the tool could not be started;
        // neither is a status these tests expect. _exit leaves without running the test program's
        // exit handlers or flushing its copied stdio buffers.
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // A pending alarm survives execv, so the limit covers the tool itself, and its signal
        // shows as status -1.
        alarm(30);  // a hang ends as a signal
        std::vector<char*> argv{const_cast<char*>("dmdlinfo")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(DMDL_BINARY_DIR "/dmdlinfo", argv.data());
        _exit(127);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out.path()), Slurp(err.path())};
}

// A folder that is removed again when the test ends.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "dmdlinfo-XXXXXX").string();
        // mkdtemp fills in the X's in place, so pattern holds the real name by the time it is
        // returned.
        path_ = mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ignored;
        // Removing entries needs write and search permission on the folder, not on the files, so a
        // file with mode 0 inside does not get in the way. The error_code overloads keep the
        // destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    std::string Put(const std::string& name, const Bytes& bytes) const {
        const std::string path = (path_ / name).string();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    std::string Path(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Builds the module that the text and JSON tests compare value by value, so a change here needs a
// matching one in both lists of expected strings.
Bytes SmallModule() {
    testsupport::SongSpec song;
    song.speed = 3;
    song.bpm = 150;
    song.globalVolume = 200;
    song.restartPosition = 1;
    song.channelSettings = testsupport::SongSpec::FirstOn(3);
    // Index 1 is channel 2, which both outputs list with pan 10 while channels 1 and 3 show 64.
    song.channelSettings[1] = 10;
    song.orders = {1, 0, 1};
    testsupport::ZoneSpec low;
    low.sample = 1;
    // Notes count from 0 at C-0, twelve to an octave: 59 is 4 * 12 + 11, B-4. The next zone has no
    // low note of its own and is expected to begin one higher, at 60, C-5.
    low.highNote = 59;
    // The text test expects volume 32 for the 33 stored here, so the stored and the shown value
    // are not the same number.
    low.volume = 33;
    // The 2 matches the slot of the volume envelope built below, and the output names that slot
    // for this zone. The 1 in the other zone's panFlags does the same for the pan envelope.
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
    testsupport::SampleSpec one{.number = 1,
                                .data = Bytes(1000, 1),
                                .c4Rate = 22050,
                                .loopStart = 100,
                                .loopLength = 800,
                                .flags = 0x04};
    // No c4Rate is given, and the tests expect 8363 Hz for this sample. Its flags differ from the
    // first one's so that the output covers both widths, both packings and both loop directions.
    testsupport::SampleSpec two{.number = 2, .data = Bytes(2000, 2), .loopLength = 10, .flags = 0x0B};
    // A pattern is given by its last row and its track numbers per channel, counted from 1, with 0
    // for none. So 63 is shown as 64 rows, and {1, 0, 2} as notes in channels 1 and 3.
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
    const ToolRun run = Dmdlinfo({module.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Sample 2 is expected at card address 0x003E8, which is 1000, directly after the 1000 bytes
    // of sample 1. Bank 0 then holds 1000 + 2000 = 3000 bytes.
    const char* expected[] = {
        "Title: test song\n",
        "Format version 1\n",
        "Song: speed 3, BPM 150, global volume 200, restart position 1\n",
        "Channels on: 3 (channel:pan)\n  1:64 2:10 3:64\n",
        "Order list (3): 1 0 1\n",
        "Patterns: 2\n  pattern 0: 64 rows, notes in channels 1 3\n  pattern 1: 16 rows, notes in no channel\n",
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
        "Warnings: none\n",
    };
    // Each piece is searched for by itself, so the order of the sections and any text between them
    // are not checked.
    for (const char* line : expected)
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n--\n" << run.out;
}

TEST(Dmdlinfo, JsonHoldsTheSameValuesEscaped) {
    testsupport::TempFile module(SmallModule());
    const ToolRun run = Dmdlinfo({"--json", module.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    const char* expected[] = {
        "\"title\":\"test song\",\"formatVersion\":1,",
        "\"song\":{\"speed\":3,\"bpm\":150,\"globalVolume\":200,\"restartPosition\":1,\"channels\":[{\"channel\":1,"
        "\"pan\":64},{\"channel\":2,\"pan\":10},{\"channel\":3,\"pan\":64}],\"orders\":[1,0,1]}",
        "\"patterns\":[{\"pattern\":0,\"rows\":64,\"noteChannels\":[1,3]},{\"pattern\":1,\"rows\":16,"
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
    for (const char* part : expected)
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n--\n" << run.out;
    EXPECT_EQ(run.out.front(), '{');
    // The expected ending is 17 characters long including the newline. It pins warnings as the
    // last member and an empty list, with nothing printed after the object.
    EXPECT_EQ(run.out.substr(run.out.size() - 17), "},\"warnings\":[]}\n");
}

// Four samples that fill a bank each most of the way, and a fifth that fits none.
std::vector<testsupport::SampleSpec> FourBanksAndOneMore() {
    std::vector<testsupport::SampleSpec> samples;
    // A bank of 262144 bytes keeps 62144 free after one of these, too few for another, so the
    // fifth finds no place after four banks. The total of 1000000 is still below the card's
    // 1048576, so the failure comes from the bank limit and not from the sum.
    for (uint8_t n = 1; n <= 5; ++n) samples.push_back({.number = n, .length = 200000});
    return samples;
}

// Each cause through the real tool: the message names the tool, the file and the
// reason; --json prints an object with the file and the error.
TEST(Dmdlinfo, FailuresNameTheFileAndTheReason) {
    Folder folder;
    // The case cut.mdl is this module without its last byte. The tracks come last, so the reason
    // must name the TR chunk, and the offset it gives equals the length of the shortened file.
    const Bytes module = ModuleBuilder(1).Song({}).Patterns({{63, {1}}}).Tracks({{0x03}}).Build();
    Bytes random(3000);
    // The bytes come from a fixed multiplication, so they look random but are the same in every
    // run.
    for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 2654435761u >> 13);
    // 0x40000 is 262144, exactly one bank and two bytes more than the 262142 a sample may take
    // there.
    const testsupport::SampleSpec huge{.number = 1, .length = 0x40000};
    const std::string locked = folder.Put("locked.mdl", module);
    chmod(locked.c_str(), 0);
    const std::string fifo = folder.Path("fifo.mdl");
    // Opening a FIFO for plain reading waits for a writer, and none comes here. A tool that waited
    // would be ended by the alarm and give -1 instead of the expected 1.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // clang-format off
    std::vector<Case> cases = {
        {folder.Path("missing.mdl"), "No such file or directory"},
        {folder.Path(""), "Is a directory"},
        {fifo, "not a regular file"},
        {folder.Put("random.mdl", random), "not a DMDL module"},
        {folder.Put("v2.mdl", ModuleBuilder(2).Build()), "format version 2 is not supported (only 0 and 1 are)"},
        {folder.Put("cut.mdl", Bytes(module.begin(), module.end() - 1)),
         "the TR chunk is cut short at byte " + std::to_string(module.size() - 1)},
        {folder.Put("full.mdl", ModuleBuilder(1).Samples({huge}).Build()),
         "card memory full: sample 1 needs 262144 bytes, more than a bank of 262144 bytes can take (a sample lies "
         "in one bank and takes at most 262142) (all samples need 262144 of the card's 1048576 bytes)"},
        {folder.Put("banks.mdl", ModuleBuilder(1).Samples(FourBanksAndOneMore()).Build()),
         "card memory full: sample 5 needs 200000 bytes, but the bank with the most room has 62144 bytes free and "
         "takes at most 62142 (a sample never fills a bank to its last byte) (all samples need 1000000 of the "
         "card's 1048576 bytes)"},
    };
    // clang-format on
    // Permissions do not stop the superuser.
    if (geteuid() != 0) cases.push_back({locked, "Permission denied"});
    // In text mode a failure leaves standard output empty; with --json the same reason goes there
    // as an object. The path is put into the expected JSON unescaped, so the names in the cases
    // must hold no quotes, backslashes or control characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ToolRun text = Dmdlinfo({c.path});
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, "dmdlinfo: " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(text.out, "");
        const ToolRun json = Dmdlinfo({"--json", c.path});
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.out, "{\"file\":\"" + c.path + "\",\"error\":\"" + c.reason + "\"}\n");
    }
    const std::string randomPath = folder.Put("random2.mdl", random);
    // For standard input the message and the JSON name the source differently: "standard input" in
    // one, "-" in the other.
    const ToolRun piped = Dmdlinfo({"--json", "-"}, randomPath);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "dmdlinfo: standard input: not a DMDL module\n");
    EXPECT_EQ(piped.out, "{\"file\":\"-\",\"error\":\"not a DMDL module\"}\n");
}

TEST(Dmdlinfo, ReadsTheModuleFromStandardInputAndEndsOptionsAtDoubleDash) {
    Folder folder;
    const std::string path = folder.Put("-dash.mdl", SmallModule());
    const ToolRun direct = Dmdlinfo({"--json", "--", path});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const ToolRun piped = Dmdlinfo({"--json", "-"}, path);
    ASSERT_EQ(piped.status, 0) << piped.err;
    // The outputs differ in their first member, the file name. Cutting both at the first comma
    // drops it and leaves the rest to be compared in full, which needs a path without a comma.
    EXPECT_EQ(piped.out.substr(piped.out.find(",")), direct.out.substr(direct.out.find(",")));
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(piped.out.rfind("{\"file\":\"-\",", 0), 0u) << piped.out;
}

// The rule dmdlrender keeps as well: a closed pipe ends quietly with 141, any other
// write error is status 1 with a message.
TEST(Dmdlinfo, WriteErrorsOnStandardOutputFail) {
    testsupport::TempFile module(SmallModule());
    for (const char* option : {"", "--json"}) {
        std::vector<std::string> args{module.path()};
        // The empty string stands for text mode and must not be passed on, as the tool would get
        // it as an argument of its own.
        if (*option) args.insert(args.begin(), option);
        // Writes to /dev/full fail with ENOSPC, which gives the "No space left on device" in the
        // message.
        const ToolRun run = Dmdlinfo(args, "/dev/null", "/dev/full");
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.err, "dmdlinfo: " + module.path() +
                               ": cannot write to standard output: No space left on device\n")
            << option;
        // A reader that has gone: the pipe's reading end is closed before the start.
        testsupport::TempFile err(Bytes{});
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // This has to happen before the fork: a reading end inherited by the child would keep the
        // pipe open, and its writes would go into the pipe's buffer instead of failing.
        close(fds[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            const int e = open(err.c_str(), O_WRONLY | O_TRUNC);
            dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>("dmdlinfo")};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(DMDL_BINARY_DIR "/dmdlinfo", argv.data());
            _exit(127);
        }
        close(fds[1]);
        int raw = 0;
        waitpid(pid, &raw, 0);
        EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        // 141 is 128 + 13, the status a shell reports for a program ended by SIGPIPE. The check
        // above demands that the tool exits with this number itself and is not killed by the
        // signal.
        EXPECT_EQ(WEXITSTATUS(raw), 141) << option;
        EXPECT_EQ(Slurp(err.path()), "") << option;
    }
}

// File names are UTF-8 with invalid bytes as U+FFFD; module text is code page 437;
// control characters are escaped in both outputs.
TEST(Dmdlinfo, NamesComeOutAsUtf8WithControlsEscaped) {
    Folder folder;
    testsupport::SongSpec song;
    // In code page 437 the byte 0x82 is é, expected as the UTF-8 bytes C3 A9, and the 0x84 in the
    // instrument's name is ä, C3 A4. A hex escape in a literal takes all hex digits that follow;
    // the blank and the r end these two.
    song.name = "Caf\x82 \x01";
    const Bytes module = ModuleBuilder(1).Song(song).Instruments({{1, "\x84rger\x1b[2J", {}}}).Build();
    const std::string good = folder.Put("caf\xc3\xa9.mdl", module);
    // The name holds three kinds of trouble: 0xFF, which is not valid UTF-8 and becomes U+FFFD;
    // the control byte 0x1B; and E2 80 AE, valid UTF-8 for the right-to-left override U+202E,
    // which is escaped although it is no ASCII control.
    const std::string bad = folder.Put("x\xff\x1b\xe2\x80\xae.mdl", module);
    const ToolRun json = Dmdlinfo({"--json", good});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("caf\xc3\xa9.mdl\","), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"name\":\"\xc3\xa4rger\\u001b[2J\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"title\":\"Caf\xc3\xa9 \\u0001\""), std::string::npos)
        << "a control byte is shown escaped, not dropped";
    const ToolRun text = Dmdlinfo({bad});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("x\xef\xbf\xbd\\x1B\\u202E.mdl\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Title: Caf\xc3\xa9 \\x01\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("instrument 1 \"\xc3\xa4rger\\x1B[2J\""), std::string::npos) << text.out;
    const ToolRun badJson = Dmdlinfo({"--json", bad});
    EXPECT_NE(badJson.out.find("x\xef\xbf\xbd\\u001b\\u202e.mdl\""), std::string::npos) << badJson.out;
}

// One module with each thing that plays otherwise than it reads.
TEST(Dmdlinfo, WarningsSayWhatPlaysOtherwiseThanItReads) {
    testsupport::SongSpec song;
    // Position 1 asks for pattern 2, but one pattern is built, so this entry gives the order list
    // warning.
    song.orders = {0, 2};
    // The loop ends at 20 + 80 = 100, the sample's last byte included, and the tool is to report
    // 79 bytes played. The pitch rises by 80/79, and 1200 * log2(80/79) is 21.8 cents.
    const testsupport::SampleSpec looped{
        .number = 1, .data = Bytes(100, 1), .loopStart = 20, .loopLength = 80};
    const testsupport::SampleSpec cut{.number = 2, .data = Bytes(300, 2), .length = 1000};
    // Headers and bodies are given separately so that they can disagree: the header of sample 2
    // claims 1000 bytes while its body brings 300, which leaves the 700 missing bytes of the first
    // warning.
    testsupport::TempFile module(
        ModuleBuilder(1)
            .Song(song)
            .Patterns({{63, {}}})
            .Tracks({})
            .Instruments({{4, "", {{.sample = 1, .highNote = 60}, {.sample = 9, .highNote = 119}}}})
            .SampleHeaders({looped, cut})
            .SampleBodies({looped, {.number = 2, .data = Bytes(300, 2)}})
            .Build());
    const std::string warnings[] = {
        "sample 2: 700 bytes of its data are missing from the file, played as silence",
        "sample 1: its loop (from 20 for 80 bytes) reaches the sample's end, so it plays 79 bytes: the note is sharp "
        "by 80/79 (21.8 cents)",
        "order position 1 names pattern 2, which the module does not have",
        "instrument 4 zone 1 names sample 9, which the module does not have",
    };
    const ToolRun text = Dmdlinfo({module.path()});
    ASSERT_EQ(text.status, 0) << text.err;
    // The count rules out a fifth warning, which the searches below would not notice.
    EXPECT_NE(text.out.find("Warnings: 4\n"), std::string::npos) << text.out;
    const ToolRun json = Dmdlinfo({"--json", module.path()});
    for (const std::string& w : warnings) {
        EXPECT_NE(text.out.find("  " + w + "\n"), std::string::npos) << w << "\n--\n" << text.out;
        EXPECT_NE(json.out.find("\"" + w + "\""), std::string::npos) << w;
    }
}

// Speed 6 at 125 BPM is 50 ticks a second, 0.12 s a row. The player reads its first
// row a row's time after the start and the pass ends as row 0 comes round again:
// 65 rows, 7.80 s. At speed 255 and 32 BPM a row takes over 21 s: the pass lasts
// 23 minutes, and is played out however long it takes.
TEST(Dmdlinfo, SongLengthAsTextAndJson) {
    // The seconds follow from the frames: 150444 / 19293.75 is 7.80, and 26634299 / 19293.75 is
    // 1380.46, shown in the text as 23:00.46. The tool has to work out the long pass within the 30
    // seconds Dmdlinfo allows it.
    testsupport::SongSpec slow;
    slow.speed = 255;
    slow.bpm = 32;
    struct Case {
        testsupport::SongSpec song;
        std::string text, json;
    } cases[] = {
        {{},
         "Length: plays 0:07.80, then loops to order 0\n",
         "\"length\":{\"loops\":true,\"seconds\":7.80,\"frames\":150444,\"rateHz\":19293.75,"},
        {slow, "Length: plays 23:00.46, then loops to order 0\n",
         "\"length\":{\"loops\":true,\"seconds\":1380.46,\"frames\":26634299,\"rateHz\":19293.75,"},
    };
    for (const Case& c : cases) {
        testsupport::TempFile module(ModuleBuilder(1).Song(c.song).Patterns({{63, {}}}).Tracks({}).Build());
        const ToolRun text = Dmdlinfo({module.path()});
        EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
        const ToolRun json = Dmdlinfo({"--json", module.path()});
        EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
    }
}

TEST(Dmdlinfo, UsageErrorsExitWith2HelpAndVersionWith0) {
    testsupport::TempFile module(SmallModule());
    // These are no module, an unknown option, two modules, and a value for an option that takes
    // none. They must end with 2, apart from the 1 of a module that cannot be loaded.
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"--bogus", module.path()}, {module.path(), module.path()}, {"--json=yes", module.path()}};
    for (const auto& args : wrong) {
        const ToolRun run = Dmdlinfo(args);
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_EQ(run.err.rfind("dmdlinfo: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Usage: dmdlinfo [--json] MODULE"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    const ToolRun help = Dmdlinfo({"--help"});
    EXPECT_EQ(help.status, 0);
    // The blanks after the names matter: "--json " is not matched by a usage line that has
    // "[--json]", so the option needs its own entry in the help.
    for (const char* option :
         {"--json ", "--help, -h ", "--version ", "-- ", "(default: text)", "MODULE - reads"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const ToolRun version = Dmdlinfo({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("dmdlinfo ") + dmdl::kVersion + "\n");
}

}  // namespace
