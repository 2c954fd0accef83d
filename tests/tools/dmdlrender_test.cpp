// dmdlrender as a user runs it: files it writes, how long they last, what it says
// when it cannot play a module or is called wrongly, and that no misuse costs the
// user a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "dmdl/dmdl.h"
#include "tests/support/audio_measure.h"
#include "tests/support/flac_check.h"
#include "tests/support/song_machine.h"
#include "tests/support/wav_reader.h"
#include "tests/tools/small_song.h"
#include "tools/common/text.h"
#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;
using modulewriter::Cell;
using modulewriter::ModuleBuilder;
using testsupport::SmallSong;

// The tests start the built program as a separate process and judge it by its exit status, its
// messages and the files it leaves. A test makes a TempDir, writes small modules into it, runs the
// tool there and reads the results back. RunTool goes through the shell; Interrupt, Start and
// RunIntoClosedPipe fork and exec directly where a test needs the process id or a pipe of its own.
// Those that send their standard error to stderr.txt leave it for Reap to read once the process
// has ended.
const std::string kTool = std::string(DMDL_BINARY_DIR) + "/dmdlrender";

// The folder is named after the process and the running test, so it can be made only inside a
// test, and two alive at once in the same test would share one folder that the first to go
// deletes. Loops therefore make one per round, and helpers take it by reference.
struct TempDir {
    TempDir() {
        path = fs::temp_directory_path() / ("dmdl_render_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Joining an absolute name gives that name alone, so File("/dev/full") is "/dev/full"; RunTool
    // relies on this for devices.
    std::string File(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

// A status of -1 stands for a process that did not exit by itself, or was never started.
struct Result {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string. Two missing files would therefore compare
// equal, which is why several tests check a size first.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How a started tool ended, with what it wrote to dir/stderr.txt.
Result Reap(pid_t pid, const TempDir& dir) {
    // The process must be a child of the test. Waiting comes before reading stderr.txt, so that
    // the messages are complete.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    Result r;
    // A process killed by a signal gives -1, not 128 plus the signal's number. A test that expects
    // 130, 141 or 143 through here proves that the tool itself exited with that status.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = Slurp(dir.File("stderr.txt"));
    return r;
}

// stdinFrom and stdoutTo are files in dir (or /dev/null); stdoutTo ">>NAME" appends.
// env is put before the command (variables, or a command such as taskset).
Result RunTool(const TempDir& dir, const std::string& args, const std::string& stdinFrom = "/dev/null",
               const std::string& stdoutTo = "stdout.txt", const std::string& env = "") {
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // ">>".
    const bool append = stdoutTo.rfind(">>", 0) == 0;
    const std::string out = dir.File(append ? stdoutTo.substr(2) : stdoutTo), err = dir.File("stderr.txt");
    // The shell enters the folder first, so modules, outputs and messages carry short relative
    // names. Paths are quoted, but args and env are not: the shell must split them into words, and
    // a case can quote a part itself, as ' 3' does to pass a space.
    const std::string command = "cd '" + dir.path.string() + "' && " + env + " '" + kTool + "' " + args +
                                (append ? " >>'" : " >'") + out + "' 2>'" + err + "' <'" + stdinFrom + "'";
    Result r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (out.rfind("/dev/", 0) != 0) r.out = Slurp(out);  // /dev/full reads zeros for ever
    r.err = Slurp(err);
    // The error code is ignored because stdout.txt does not exist when the output went elsewhere.
    // Other targets, such as redirected.wav, stay for the test to read.
    std::error_code e;
    fs::remove(dir.File("stdout.txt"), e);
    return r;
}

// The vector holds interleaved stereo samples, two to a frame, so its size is halved wherever
// frames are counted. A rate of 0 means the file could not be opened.
struct Sound {
    int rate = 0, format = 0;
    std::vector<int16_t> frames;
    double Seconds() const { return rate ? double(frames.size() / 2) / rate : 0; }
};

// An independent decoder for WAV and FLAC output. It assumes two channels, as its buffer and its
// insert both count two samples a frame.
Sound Read(const std::string& path) {
    SF_INFO info{};
    Sound s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return s;
    s.rate = info.samplerate;
    s.format = info.format;
    // Read to the end: a stream's header may not know its length.
    std::vector<int16_t> chunk(2 * 4096);
    // sf_readf_short counts frames, not samples: asking for 4096 fills up to 8192 values, and n
    // frames add 2 * n of them. A result of 0 ends the loop.
    for (sf_count_t n; (n = sf_readf_short(f, chunk.data(), 4096)) > 0;) {
        s.frames.insert(s.frames.end(), chunk.begin(), chunk.begin() + 2 * n);
    }
    sf_close(f);
    return s;
}

// Hidden temporaries the tool would have left behind.
std::vector<std::string> Leftovers(const TempDir& dir) {
    std::vector<std::string> found;
    // The walk goes into subfolders too, so a temporary beside an output in out/ or many/ is found
    // as well.
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' || name.find("dmdlrender-stdin") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A module of `channels` channels at the card's minimum of 14 voices or above.
ModuleBuilder WideSong(int channels) {
    // Starts from SmallSong and gives it a new song spec with the wanted number of channels on.
    // More channels lower the card's native rate, which is what the tests want from it: 32 give
    // 19293.75 Hz, not a whole number.
    ModuleBuilder m = SmallSong();
    modulewriter::SongSpec song;
    song.speed = 3;
    song.bpm = 125;
    song.orders = {0, 1};
    song.channelSettings = modulewriter::SongSpec::FirstOn(channels);
    return m.Song(song);
}

// Without --seconds the tool itself must find where the song ends. The three order lists separate
// a true return to an earlier position from a pattern that merely appears twice.
TEST(Dmdlrender, RendersUntilTheSongComesBackAndTheRowThatLeadsBackPlaysOut) {
    // A pattern played again at another order position is no return.
    struct Case {
        std::vector<uint8_t> orders;
        // An order adds 48 ticks, on top of 2 at the start: {0, 1} ends at 2 + 96 and {1, 0, 1} at
        // 2 + 144. Stopping at the second appearance of pattern 1 would end the last case 48 ticks
        // early.
        int backAtTick;
    };
    for (const Case& c : {Case{{0, 1}, 2 + 96}, Case{{0}, 2 + 48}, Case{{1, 0, 1}, 2 + 144}}) {
        TempDir dir;
        ASSERT_TRUE(SmallSong(c.orders).WriteFile(dir.File("song.mdl")));
        // No -o is given, so this also checks the default name: song.mdl becomes song.wav in the
        // working folder.
        const Result r = RunTool(dir, "song.mdl --rate native");
        ASSERT_EQ(r.status, 0) << r.err;
        const testsupport::Wav s = testsupport::ReadWav(dir.File("song.wav"));
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.rate, 44100u);
        EXPECT_EQ(s.headerBytes, 44u) << "a plain WAV header";
        EXPECT_NEAR(double(s.Frames()), testsupport::SecondsToTick(c.backAtTick) * 44100, 1.0)
            << c.orders.size();
        const double rms = testsupport::Rms(testsupport::SideOf(s.frames, testsupport::Side::Left, 4410));
        EXPECT_GT(rms, 500) << "the note is heard";
        // No progress line when stderr is not a terminal, only the summary.
        EXPECT_EQ(r.err, "dmdlrender: song.wav: " + tools::FormatLength(double(s.Frames()) / 44100) +
                             ", peak " + r.err.substr(r.err.find("peak ") + 5));
        // The comparison above takes the text after "peak " from the output itself, since the
        // level is not fixed here. This line checks that the level carries its unit and ends the
        // line.
        EXPECT_NE(r.err.find(" dBFS\n"), std::string::npos) << r.err;
    }
}

// Repeated runs must agree byte for byte, headers included, in WAV and FLAC and both with and
// without resampling.
TEST(Dmdlrender, SameModuleAndOptionsGiveTheSameFile) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    for (const std::string args :
         {"--seconds 1 -o %.wav", "--rate 44100 -o %.flac", "--rate native -o %.wav"}) {
        // The percent sign holds the place of the file's base name, so both runs get the same
        // options and differ only in a.wav against b.wav.
        std::string a = args, b = args;
        a.replace(a.find('%'), 1, "a");
        b.replace(b.find('%'), 1, "b");
        ASSERT_EQ(RunTool(dir, "song.mdl " + a).status, 0);
        ASSERT_EQ(RunTool(dir, "song.mdl " + b).status, 0);
        // The first dot in the options is taken for the start of the extension, so an entry in
        // this list cannot have a decimal point before the file name.
        const std::string ext = args.substr(args.find('.'));
        const std::string first = Slurp(dir.File("a" + ext));
        // Without this, two runs that wrote nothing would pass the comparison below as equal empty
        // strings.
        EXPECT_GT(first.size(), 1000u);
        EXPECT_EQ(first, Slurp(dir.File("b" + ext))) << args;
    }
}

TEST(Dmdlrender, SecondsGiveExactlyRoundedFramesAtTheFilesRate) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    ASSERT_TRUE(WideSong(32).WriteFile(dir.File("wide.mdl")));
    // The rate is the whole number a header can hold, while the frame count follows the exact
    // rate. At 19293.75 Hz, 2 seconds are 38587.5 frames, rounded to 38588, and 0.1 seconds are
    // 1929.375, rounded to 1929.
    struct Case {
        std::string args, file;
        int rate, type;
        size_t frames;
    };
    const Case cases[] = {
        {"song.mdl --seconds 1.5 --rate native -o n.wav", "n.wav", 44100, SF_FORMAT_WAV, 66150},
        // 617400 / 32 = 19293.75 Hz, whatever the header's whole number says.
        {"wide.mdl --seconds 2 --rate native -o w.wav", "w.wav", 19293, SF_FORMAT_WAV, 38588},
        {"wide.mdl --seconds 0.1 --rate native -o w.flac", "w.flac", 19293, SF_FORMAT_FLAC, 1929},
        {"song.mdl --seconds 5 -o long.wav", "long.wav", 48000, SF_FORMAT_WAV, 240000},
        {"song.mdl --seconds 1 --rate 384000 -o high.wav", "high.wav", 384000, SF_FORMAT_WAV, 384000},
        {"song.mdl --seconds 1.5 --rate 22050 -o r.flac", "r.flac", 22050, SF_FORMAT_FLAC, 33075},
        {"song.mdl --seconds 0.25 --no-lowpass -o x.FLAC", "x.FLAC", 48000, SF_FORMAT_FLAC, 12000},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(dir, c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        const Sound s = Read(dir.File(c.file));
        EXPECT_EQ(s.rate, c.rate) << c.args;
        // The mask keeps only the container type and drops the sample encoding and byte order that
        // libsndfile puts in the same number. The x.FLAC case shows that the extension is matched
        // whatever its case.
        EXPECT_EQ(s.format & SF_FORMAT_TYPEMASK, c.type) << c.args;
        EXPECT_EQ(s.frames.size() / 2, c.frames) << c.args;
    }
    // FLAC and raw hold the same frames as WAV, and a shorter render is the start of a longer.
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 -o same.wav").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 -o same.flac").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 --format raw -o same.pcm").status, 0);
    const auto wav = Read(dir.File("same.wav")).frames;
    EXPECT_EQ(wav, Read(dir.File("same.flac")).frames);
    const std::string raw = Slurp(dir.File("same.pcm"));
    // Raw output has no header: exactly two bytes a sample. The sizes must agree before memcmp,
    // which reads that many bytes from both.
    ASSERT_EQ(raw.size(), wav.size() * 2);
    EXPECT_EQ(0, std::memcmp(raw.data(), wav.data(), raw.size()));
    // long.wav is still there from the cases above: 5 seconds at the same default rate, of which
    // the first 48000 frames must be this one-second render.
    const auto longer = Read(dir.File("long.wav")).frames;
    EXPECT_TRUE(std::equal(wav.begin(), wav.end(), longer.begin()));
}

// The same two seconds are sent through files, redirections and pipes, and the module is read from
// a file and from standard input. file.wav is the reference for all of them.
TEST(Dmdlrender, StandardOutputAndStandardInputCarryTheSameSound) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    // Kept to show at the end that none of these runs changed the module.
    const std::string song = Slurp(dir.File("song.mdl"));
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 2 -o file.wav").status, 0);
    const testsupport::Wav file = testsupport::ReadWav(dir.File("file.wav"));
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.dataSize, file.frames.size() * 2);

    // Through a pipe the header carries the sizes known before the first byte: those
    // of --seconds, or of the planned song; into a regular file they are patched.
    const std::string pipe = "cd '" + dir.path.string() + "' && '" + kTool +
                             "' song.mdl --seconds 2 -o - 2>/dev/null | cat >piped.wav";
    // The shell reports the status of cat, the last command in the pipe, so a failure of the tool
    // itself would show only in the comparison that follows.
    ASSERT_EQ(std::system(pipe.c_str()), 0);
    EXPECT_EQ(Slurp(dir.File("piped.wav")), Slurp(dir.File("file.wav")));
    // One rate is the card's own and the other needs resampling, so the length promised in the
    // header is checked for both.
    for (const std::string rate : {"native", "48000"}) {
        const std::string planned = "cd '" + dir.path.string() + "' && '" + kTool + "' song.mdl --rate " +
                                    rate + " -o - 2>/dev/null | cat >planned.wav";
        ASSERT_EQ(std::system(planned.c_str()), 0);
        ASSERT_EQ(RunTool(dir, "song.mdl --rate " + rate + " -o whole.wav").status, 0);
        const testsupport::Wav streamed = testsupport::ReadWav(dir.File("planned.wav"));
        const testsupport::Wav whole = testsupport::ReadWav(dir.File("whole.wav"));
        ASSERT_TRUE(streamed.ok) << streamed.error;
        EXPECT_EQ(streamed.dataSize, streamed.frames.size() * 2) << rate;
        // The RIFF size leaves out its own 8 bytes of tag and length, so with a 44-byte header it
        // is the data size plus 36.
        EXPECT_EQ(streamed.riffSize, streamed.dataSize + 36) << rate;
        // The song's planned length at the file's rate, within the resampler's last frame.
        EXPECT_NEAR(double(streamed.Frames()), double(whole.Frames()), 1.0) << rate;
        // The lengths may differ by one frame, so only the samples both files have are compared.
        const size_t common = std::min(streamed.frames.size(), whole.frames.size());
        EXPECT_TRUE(
            std::equal(whole.frames.begin(), whole.frames.begin() + long(common), streamed.frames.begin()))
            << rate;
    }

    // Redirected to a regular file, the output can be sought in, and the result must match the
    // named file to the byte.
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 2 -o -", "/dev/null", "redirected.wav").status, 0);
    EXPECT_EQ(Slurp(dir.File("redirected.wav")), Slurp(dir.File("file.wav")));

    // A lone "-" as the module means standard input. It has no name to derive an output from, so
    // -o is needed; without it the same argument is a usage error.
    const Result in = RunTool(dir, "--seconds 2 -o fromstdin.wav -", "song.mdl");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(Slurp(dir.File("fromstdin.wav")), Slurp(dir.File("file.wav")));
    ASSERT_EQ(RunTool(dir, "--seconds 2 --format flac -o - -", "song.mdl", "stream.flac").status, 0);
    EXPECT_EQ(Read(dir.File("stream.flac")).frames, file.frames);
    const std::string flacPipe = "cd '" + dir.path.string() + "' && '" + kTool +
                                 "' song.mdl --seconds 2 --format flac -o - 2>/dev/null | cat >piped.flac";
    ASSERT_EQ(std::system(flacPipe.c_str()), 0);
    EXPECT_EQ(Read(dir.File("piped.flac")).frames, file.frames) << "FLAC through a pipe";
    // A valid stream to its last byte, as a strict decoder checks it.
    const testsupport::FlacCheck streamCheck = testsupport::CheckFlac(Slurp(dir.File("piped.flac")));
    EXPECT_TRUE(streamCheck.ok) << streamCheck.error;
    EXPECT_EQ(streamCheck.frames, file.Frames());
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 2 -o file.flac").status, 0);
    const testsupport::FlacCheck fileCheck = testsupport::CheckFlac(Slurp(dir.File("file.flac")));
    EXPECT_TRUE(fileCheck.ok) << fileCheck.error;
    // Only the file is asked for its MD5: the sum is known after the last sample, and a pipe does
    // not let the tool go back to the summary at the start.
    EXPECT_TRUE(fileCheck.md5Checked) << "a file's summary is rewritten with its MD5";
    EXPECT_EQ(Slurp(dir.File("song.mdl")), song);
    EXPECT_TRUE(Leftovers(dir).empty());

    // A reader that goes away ends the render quietly with the status of a closed pipe,
    // whether it reads the sound or the trace.
    for (const std::string streamed : {"-o -", "-o t.raw --trace -"}) {
        // The braces let the tool's own status be written to status.txt, since the status of the
        // pipeline is that of head. Ten minutes of sound is far more than head's 1000 bytes and a
        // pipe's buffer hold, so the tool is still writing when its reader leaves.
        const std::string closed = "cd '" + dir.path.string() + "' && { '" + kTool +
                                   "' song.mdl --seconds 600 " + streamed +
                                   " 2>err.txt; echo $? >status.txt; } | head -c 1000 >/dev/null";
        std::system(closed.c_str());
        // 141 is 128 plus 13, the number of SIGPIPE, as a shell reports a program ended by a
        // closed pipe.
        EXPECT_EQ(Slurp(dir.File("status.txt")), "141\n") << streamed;
        EXPECT_EQ(Slurp(dir.File("err.txt")), "") << streamed;
        EXPECT_FALSE(fs::exists(dir.path / "t.raw")) << streamed;
    }
}

// The files are compared with one plain pass, so loops, fade and start are checked for which
// frames they add or leave out as well as for length.
TEST(Dmdlrender, LoopsFadeAndStartShapeTheRender) {
    TempDir dir;
    ASSERT_TRUE(SmallSong({0, 1}).WriteFile(dir.File("song.mdl")));
    const double rate = 44100;
    // The length in seconds of 96 ticks, which is two orders: 2289600 / 1193182 is about 1.919
    // seconds, or near 84624 frames at 44100 Hz. The 2 ticks before the first row are not in it,
    // because a second pass does not repeat them.
    const double twoOrders = 96 * 10 * 2385 / 1193182.0;
    ASSERT_EQ(RunTool(dir, "song.mdl --rate native -o one.wav").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --rate native --loops 2 -o two.wav").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --rate native --fade 1.5 -o fade.wav").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --rate native --start 1 -o start.wav").status, 0);
    const auto one = testsupport::ReadWav(dir.File("one.wav")).frames;
    const auto two = testsupport::ReadWav(dir.File("two.wav")).frames;
    const auto fade = testsupport::ReadWav(dir.File("fade.wav")).frames;
    const auto start = testsupport::ReadWav(dir.File("start.wav")).frames;
    // The second pass starts with order 0's first row and lasts two orders.
    EXPECT_NEAR(double(two.size() / 2), double(one.size() / 2) + twoOrders * rate, 1.0);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), two.begin())) << "the first pass comes first";
    // The fade follows the pass and ends in silence.
    ASSERT_EQ(fade.size() / 2, one.size() / 2 + size_t(std::llround(1.5 * rate)));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), fade.begin()));
    // Samples are interleaved, so the one before the last is the left side of the final frame.
    EXPECT_EQ(fade[fade.size() - 2], 0);
    // 882 samples are 441 frames, the last hundredth of a second.
    EXPECT_LT(testsupport::Rms({fade.end() - 882, fade.end()}), 30);
    // From order 1's first row to the end of the pass it falls in: the song is cut
    // there, not turned round to play until it is back at order 1.
    dmdl_song* at = nullptr;
    ASSERT_EQ(dmdl_open_file(dir.File("song.mdl").c_str(), &at), DMDL_OK);
    // The library is asked for the frame where order 1 begins, so the tool's --start is checked
    // against the player's own position and that position against the tick count.
    uint64_t startFrame = 0;
    ASSERT_EQ(dmdl_seek_order(at, 1, 0, &startFrame), DMDL_OK);
    dmdl_close(at);
    EXPECT_NEAR(double(startFrame) / rate, testsupport::SecondsToTick(2 + 48), 1.0 / rate);
    EXPECT_EQ(start.size() / 2, one.size() / 2 - startFrame);
    // Guards the comparison below, which reads start.size() samples of two.wav from startFrame on;
    // the factor 2 turns frames into samples.
    ASSERT_GE(two.size(), 2 * startFrame + start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), two.begin() + long(2 * startFrame)));
    // --seconds wins over loops and fade.
    ASSERT_EQ(RunTool(dir, "song.mdl --rate native --loops 3 --fade 2 --seconds 1 -o s.wav").status, 0);
    EXPECT_EQ(testsupport::ReadWav(dir.File("s.wav")).Frames(), 44100u);
}

// Parallel renders must neither change a file's bytes nor shuffle the messages. Files made one at
// a time in one/ are the reference for those in many/.
TEST(Dmdlrender, SeveralModulesAtOnceGiveTheSameFilesAsOneAtATime) {
    TempDir dir;
    fs::create_directories(dir.path / "one");
    fs::create_directories(dir.path / "many");
    // The three order lists differ, so sound written under the wrong name would show in the
    // comparison.
    ASSERT_TRUE(SmallSong({0, 1}).WriteFile(dir.File("a.mdl")));
    ASSERT_TRUE(SmallSong({1, 0}).WriteFile(dir.File("b.mdl")));
    ASSERT_TRUE(SmallSong({0}).WriteFile(dir.File("c.mdl")));
    { std::ofstream(dir.File("junk.mdl")) << "not a module at all"; }
    for (const std::string m : {"a", "b", "c"}) {
        ASSERT_EQ(RunTool(dir, m + ".mdl --out-dir one").status, 0);
    }
    // The bad module stands second on purpose: those after it must still be rendered, and its
    // message must come between those of its neighbours.
    const Result r = RunTool(dir, "-j 3 a.mdl junk.mdl b.mdl c.mdl --out-dir many");
    EXPECT_EQ(r.status, 1) << "one module failed";
    for (const std::string m : {"a", "b", "c"}) {
        const std::string single = Slurp(dir.File("one/" + m + ".wav"));
        EXPECT_GT(single.size(), 1000u);
        EXPECT_EQ(Slurp(dir.File("many/" + m + ".wav")), single) << m;
    }
    // With no more processors than renders each keeps to one thread: the same files.
    const Result one =
        RunTool(dir, "-j 2 a.mdl b.mdl --out-dir many", "/dev/null", "stdout.txt", "taskset -c 0");
    ASSERT_EQ(one.status, 0) << one.err;
    for (const std::string m : {"a", "b"}) {
        EXPECT_EQ(Slurp(dir.File("many/" + m + ".wav")), Slurp(dir.File("one/" + m + ".wav"))) << m;
    }
    // Messages in argument order.
    const size_t a = r.err.find("many/a.wav: "), junk = r.err.find("junk.mdl: not a DMDL module"),
                 b = r.err.find("many/b.wav: "), c = r.err.find("many/c.wav: ");
    // npos is the largest size_t, so with c found, the chain of comparisons below also proves that
    // the other three messages were found.
    ASSERT_NE(c, std::string::npos) << r.err;
    EXPECT_TRUE(a < junk && junk < b && b < c) << r.err;
    EXPECT_FALSE(fs::exists(dir.path / "many" / "junk.wav"));
}

// A table of wrong calls and failing writes. All run in the same prepared folder, and afterwards
// the modules, links and older files there must be as they were.
TEST(Dmdlrender, MisuseNeverCostsAFile) {
    struct Case {
        const char* name;
        std::string args;
        // 2 is for calls refused as wrong, 1 for calls that were valid but failed while loading or
        // writing.
        int status;
        std::string says;   // in stderr
        std::string older;  // a file there before, which must survive
        // Put in front of the command as a variable setting. With a limit of 100000 bytes the WAV
        // case must fail on the way, as 3 seconds of 16-bit stereo at 48000 Hz need 576000.
        const char* env = "";
        const char* stdoutTo = "stdout.txt";
    };
    // The two cases under one frame follow from the rate: 0.00001 seconds are 0.48 of a frame at
    // 48000 Hz and 0.441 at 44100. The native rate belongs to the module, so that message names
    // keep.mdl while the other does not.
    const Case cases[] = {
        {"output is the module", "song.wav", 2, "song.wav: is the module song.wav", ""},
        {"output is the module through a link", "link.wav", 2, "link.wav: is the module link.wav", ""},
        {"trace is the module", "keep.mdl --trace keep.mdl", 2, "keep.mdl: is the module keep.mdl", ""},
        {"audio and trace share a file", "keep.mdl -o same.wav --trace same.wav", 2,
         "same.wav: would be written twice", ""},
        {"the same module twice", "keep.mdl ./keep.mdl", 2, "./keep.mdl: is given twice", ""},
        {"two modules to one output", "keep.mdl sub/keep.mdl --out-dir out", 2,
         "out/keep.wav: would be written twice", ""},
        {"disk full, older file kept", "keep.mdl -o old.wav --seconds 3", 1,
         "old.wav: No space left on device", "old.wav", "DMDLRENDER_FAULT_SPACE_BYTES=100000"},
        {"disk full in FLAC", "keep.mdl -o old.flac --seconds 3", 1, "old.flac: No space left on device",
         "old.flac", "DMDLRENDER_FAULT_SPACE_BYTES=5000"},
        {"a module that fails to load", "junk.mdl -o old.wav", 1, "junk.mdl: not a DMDL module", "old.wav"},
        {"trace to a full disk", "keep.mdl -o old.wav --trace /dev/full --seconds 1", 1,
         "/dev/full: No space left on device", "old.wav"},
        {"output is a folder", "keep.mdl -o folder.wav", 1, "folder.wav: Is a directory", ""},
        {"output folder missing", "keep.mdl -o nowhere/x.wav", 1, "nowhere/x.wav: No such file or directory",
         ""},
        {"seconds beyond a day", "keep.mdl --seconds 1e15", 2, "--seconds needs a decimal number",
         "keep.wav"},
        {"seconds in hex", "keep.mdl --seconds 0x10", 2, "--seconds needs a decimal number", "keep.wav"},
        {"seconds with a space", "keep.mdl --seconds ' 3'", 2, "--seconds needs a decimal number",
         "keep.wav"},
        {"seconds past a day", "keep.mdl --seconds 86400.5", 2,
         "--seconds needs a decimal number of seconds above 0 and at most 86400", "keep.wav"},
        {"seconds under one frame", "keep.mdl --seconds 0.00001", 2,
         "--seconds 1e-05 is less than one frame at 48000 Hz", "keep.wav"},
        {"seconds under one native frame", "keep.mdl --seconds 0.00001 --rate native", 2,
         "keep.mdl: --seconds 1e-05 is less than one frame at 44100.00 Hz", "keep.wav"},
        {"outputs meet through a dangling link", "keep.mdl -o q.wav --trace dangling.txt", 2,
         "dangling.txt: would be written twice", ""},
        {"default outputs meet through a dangling link", "keep.mdl real.mdl --out-dir o", 2,
         "o/real.wav: would be written twice", ""},
        {"an output that holds a module", "keep.mdl -o other.wav", 2,
         "other.wav: holds a DMDL module, which is never replaced", ""},
        {"standard output appending to a module", "keep.mdl -o - --seconds 1", 2,
         "standard output: holds a DMDL module, which is never replaced", "", "", ">>elsewhere.mdl"},
        {"standard output appending to the module", "keep.mdl -o - --seconds 1", 2,
         "standard output: is the module keep.mdl", "", "", ">>keep.mdl"},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh folder, so what one call does cannot hide or cause a failure in
        // the next.
        TempDir dir;
        fs::create_directories(dir.path / "sub");
        fs::create_directories(dir.path / "out");
        fs::create_directories(dir.path / "folder.wav");
        // A module under an output's extension: given as the input, its default output name would
        // be itself.
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.wav")));
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("keep.mdl")));
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("sub/keep.mdl")));
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("real.mdl")));
        // Link targets are relative to the link's own folder. The default output for link.wav is
        // the link itself, which leads to a module.
        fs::create_symlink("real.mdl", dir.path / "link.wav");
        // q.wav does not exist, so comparing existing files cannot show that q.wav and
        // dangling.txt are one output; the link's target has to be resolved.
        fs::create_symlink("q.wav", dir.path / "dangling.txt");
        fs::create_directories(dir.path / "o");
        // Leads to o/keep.wav, which does not exist yet. With --out-dir o, keep.mdl and real.mdl
        // would therefore both write that file.
        fs::create_symlink("keep.wav", dir.path / "o" / "real.wav");
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("other.wav")));
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("elsewhere.mdl")));
        { std::ofstream(dir.File("junk.mdl")) << "not a module at all"; }
        if (!c.older.empty()) std::ofstream(dir.File(c.older)) << "an older file";
        // All the modules here come from the same SmallSong call, so the bytes of this one serve
        // to check the six listed below.
        const std::string module = Slurp(dir.File("keep.mdl"));
        const Result run = RunTool(dir, c.args, "/dev/null", c.stdoutTo, c.env);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("dmdlrender: " + c.says), std::string::npos) << c.name << ": " << run.err;
        for (const std::string m :
             {"keep.mdl", "song.wav", "real.mdl", "sub/keep.mdl", "other.wav", "elsewhere.mdl"}) {
            EXPECT_EQ(Slurp(dir.File(m)), module) << c.name << ": " << m;
        }
        // The contents alone would not show a link replaced by a regular copy.
        EXPECT_TRUE(fs::is_symlink(dir.path / "link.wav")) << c.name;
        if (!c.older.empty()) {
            EXPECT_EQ(Slurp(dir.File(c.older)), "an older file") << c.name;
        }
        EXPECT_EQ(Leftovers(dir), std::vector<std::string>{}) << c.name;
        // Two modules claimed out/keep.wav. The refusal must come before either is written, so not
        // even the first may appear.
        EXPECT_FALSE(fs::exists(dir.path / "out" / "keep.wav")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path / "q.wav")) << c.name;
    }
}

// Replacing an output by renaming a new file over it would destroy a link, a device or a FIFO.
// Each is written here and must still be what it was.
TEST(Dmdlrender, OutputsThatAreNotPlainFilesAreWrittenAsTheyAre) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 -o plain.wav").status, 0);
    // A link is written through to its target and stays a link.
    fs::create_symlink("target.wav", dir.path / "link.wav");
    // target.wav does not exist yet, so the tool has to create the file the link names.
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 -o link.wav").status, 0);
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.wav"));
    EXPECT_EQ(Slurp(dir.File("target.wav")), Slurp(dir.File("plain.wav")));
    // A device is written straight, never renamed over.
    const Result r = RunTool(dir, "song.mdl --seconds 1 -o /dev/null --format wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // So is a FIFO: its reader gets the stream.
    ASSERT_EQ(::mkfifo(dir.File("fifo.wav").c_str(), 0644), 0);
    std::string heard;
    // Opening a FIFO for writing waits until something opens it for reading, so the reader runs in
    // its own thread and starts before the tool. Slurp returns when the tool closes its end.
    std::thread reader([&] { heard = Slurp(dir.File("fifo.wav")); });
    const Result fifo = RunTool(dir, "song.mdl --seconds 1 -o fifo.wav");
    // The thread fills heard, so it must have finished before the string is read.
    reader.join();
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_TRUE(fs::is_fifo(dir.path / "fifo.wav"));
    const testsupport::Wav streamed = testsupport::ParseWav(heard);
    ASSERT_TRUE(streamed.ok) << streamed.error;
    EXPECT_EQ(streamed.frames, testsupport::ReadWav(dir.File("plain.wav")).frames);
    // An older file's permissions carry over to its replacement.
    fs::permissions(dir.path / "plain.wav", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 0.5 -o plain.wav").status, 0);
    // The mask leaves just the read, write and execute bits. The owner-only mode set on the old
    // file must be found on the new one.
    EXPECT_EQ(fs::status(dir.path / "plain.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(Leftovers(dir).empty());
}

// The largest regular file in dir the process has open, in bytes.
uintmax_t LargestOpenFile(pid_t pid, const TempDir& dir) {
    uintmax_t largest = 0;
    std::error_code e;
    // Linux lists a process's open files here as links. If the process is gone the error code is
    // set and the loop does not run, so the answer is 0.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e)) {
        struct stat st {};
        const std::string target = fs::read_symlink(fd.path(), e).string();
        // The slash after the folder's path keeps out a neighbour whose name merely starts the
        // same. stat goes through the descriptor's entry, not through the target's text, so it
        // works for a file without a name.
        if (!e && target.rfind(dir.path.string() + "/", 0) == 0 && ::stat(fd.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            largest = std::max<uintmax_t>(largest, uintmax_t(st.st_size));
    }
    return largest;
}

// Starts the tool in dir, waits until a second of sound is written, sends `signal`.
Result Interrupt(const TempDir& dir, int signal) {
    // The render is asked for 3000 seconds so that it is still running when the signal comes.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit leaves at once, without the exit handlers and buffered output the child inherited
        // from the test program. 99 and 98 mark a failed chdir and a failed exec, apart from the
        // statuses the tests expect.
        if (::chdir(dir.path.c_str()) != 0) _exit(99);
        const std::string err = dir.File("stderr.txt");
        std::freopen(err.c_str(), "w", stderr);
        ::execl(kTool.c_str(), kTool.c_str(), "song.mdl", "--seconds", "3000", "-o", "x.wav", nullptr);
        _exit(98);
    }
    // The file being written has no name yet: watch the files the process has open.
    for (int i = 0; i < 2000; ++i) {
        if (LargestOpenFile(pid, dir) > 200000) break;
        ::usleep(5000);
    }
    ::kill(pid, signal);
    return Reap(pid, dir);
}

// An interrupted render keeps what it has, with a correct header, but never in place of an older
// file: then it goes to x.partial.wav.
TEST(Dmdlrender, SignalsEndTheRenderWithAFileThatSaysWhatItHolds) {
    struct Case {
        // The statuses are 128 plus the signal's number: 2 for SIGINT gives 130 and 15 for SIGTERM
        // gives 143.
        int signal, status;
        bool older;
        std::string kept, says;
    };
    const Case cases[] = {
        {SIGINT, 130, false, "x.wav", "x.wav: stopped by SIGINT; the file holds "},
        {SIGTERM, 143, false, "x.wav", "x.wav: stopped by SIGTERM; the file holds "},
        {SIGINT, 130, true, "x.partial.wav", "x.partial.wav: stopped by SIGINT; the file holds "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
        if (c.older) std::ofstream(dir.File("x.wav")) << "an older file";
        const Result r = Interrupt(dir, c.signal);
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The length follows the expected text directly, and stod stops at the first character
        // that is not part of the number.
        const double said = std::stod(r.err.substr(r.err.find(c.says) + c.says.size()));
        const testsupport::Wav w = testsupport::ReadWav(dir.File(c.kept));
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.dataSize, w.frames.size() * 2) << "the header says what the file holds";
        EXPECT_EQ(w.riffSize, w.dataSize + 36);
        EXPECT_GT(w.Frames(), 48000u);
        // The message gives a rounded length; 0.006 seconds allow it to be 288 frames off.
        EXPECT_NEAR(said, double(w.Frames()) / 48000, 0.006);
        if (c.older) {
            EXPECT_EQ(Slurp(dir.File("x.wav")), "an older file");
        }
        EXPECT_TRUE(Leftovers(dir).empty());
    }
}

// One process per module under a job runner gives the files one render at a time
// gives: the README's GNU parallel line, run here where parallel is installed.
TEST(Dmdlrender, GnuParallelRendersACollectionOneProcessPerModule) {
    if (std::system("command -v parallel >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed (Debian's parallel; scripts/setup.sh --test adds it)";
    TempDir dir;
    fs::create_directories(dir.path / "one");
    fs::create_directories(dir.path / "wav");
    const std::vector<std::string> songs = {"a", "b", "c", "d"};
    for (size_t i = 0; i < songs.size(); ++i) {
        // Songs next to each other in the list get different orders, so a mix-up between
        // neighbouring jobs would change a file.
        ASSERT_TRUE(SmallSong(i % 2 ? std::vector<uint8_t>{1, 0} : std::vector<uint8_t>{0, 1})
                        .WriteFile(dir.File(songs[i] + ".mdl")));
        ASSERT_EQ(RunTool(dir, songs[i] + ".mdl --seconds 1 --out-dir one").status, 0);
    }
    // The shell expands *.mdl inside the folder and parallel puts one name in place of {} for each
    // process. Three jobs for four songs make one wait for a free place.
    const std::string command = "cd '" + dir.path.string() + "' && parallel --will-cite --jobs 3 '" + kTool +
                                "' --seconds 1 --out-dir wav/ {} ::: *.mdl 2>err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << Slurp(dir.File("err.txt"));
    for (const std::string& m : songs) {
        const std::string single = Slurp(dir.File("one/" + m + ".wav"));
        EXPECT_GT(single.size(), 1000u);
        EXPECT_EQ(Slurp(dir.File("wav/" + m + ".wav")), single) << m;
    }
    // A module that fails makes parallel's status the count of failed jobs.
    { std::ofstream(dir.File("junk.mdl")) << "not a module at all"; }
    const std::string failing = "cd '" + dir.path.string() + "' && parallel --will-cite --jobs 3 '" + kTool +
                                "' --seconds 1 --out-dir wav/ {} ::: *.mdl 2>err.txt";
    const int raw = std::system(failing.c_str());
    // Five modules now match the pattern and only junk.mdl fails, so the count is 1.
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    EXPECT_NE(Slurp(dir.File("err.txt")).find("junk.mdl: not a DMDL module"), std::string::npos);
}

// The tool with its standard output on a pipe nobody reads any more; its stderr
// goes to dir/stderr.txt.
Result RunIntoClosedPipe(const TempDir& dir, const std::vector<std::string>& args) {
    int fds[2];
    // The read end is closed before the fork, so neither process holds it and the tool's first
    // write already finds the pipe closed.
    if (::pipe(fds) != 0) return {};
    ::close(fds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.path.c_str()) != 0) _exit(99);
        ::dup2(fds[1], 1);
        std::freopen(dir.File("stderr.txt").c_str(), "w", stderr);
        // execv takes pointers to non-const characters but does not change the strings, so the
        // casts are harmless. The list must begin with the program's name and end with a null
        // pointer.
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kTool.c_str(), argv.data());
        _exit(98);
    }
    ::close(fds[1]);
    return Reap(pid, dir);
}

// One rule, as dmdlinfo keeps it: a closed pipe ends quietly with 141 whatever the
// format; any other write error is status 1 with a message.
TEST(Dmdlrender, AClosedPipeIs141QuietlyAndOtherWriteErrorsSayWhy) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    // The second list has no --seconds: a song of its own short length must end the same way. The
    // last one closes the trace's pipe while the sound goes to a file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"song.mdl", "--seconds", "600", "-o", "-"},
          {"song.mdl", "-o", "-"},
          {"song.mdl", "--seconds", "600", "--format", "flac", "-o", "-"},
          {"song.mdl", "--seconds", "600", "--format", "raw", "-o", "-"},
          {"song.mdl", "--seconds", "600", "-o", "t.wav", "--trace", "-"}}) {
        const Result r = RunIntoClosedPipe(dir, args);
        // Reap gives -1 for a process killed by SIGPIPE, so 141 here means the tool noticed the
        // closed pipe and chose that status.
        EXPECT_EQ(r.status, 141) << args[args.size() - 2] << " " << args.back() << ": " << r.err;
        EXPECT_EQ(r.err, "") << args.size();
    }
    // The sound file of the run whose trace pipe closed must not be kept either.
    EXPECT_FALSE(fs::exists(dir.path / "t.wav"));
    for (const std::string format : {"wav", "flac", "raw"}) {
        // /dev/full fails every write with "No space left on device", which gives a real write
        // error on standard output without filling a disk.
        const Result full =
            RunTool(dir, "song.mdl --seconds 1 --format " + format + " -o -", "/dev/null", "/dev/full");
        EXPECT_EQ(full.status, 1) << format;
        EXPECT_NE(full.err.find("dmdlrender: standard output: No space left on device\n"), std::string::npos)
            << format << ": " << full.err;
    }
    // A character device is no file to keep apart: several outputs may go there.
    const Result null = RunTool(dir, "song.mdl --seconds 0.5 --format wav -o /dev/null --trace /dev/null");
    EXPECT_EQ(null.status, 0) << null.err;
}

// Starts the tool in dir with stdin from stdinPath and the variables of env set.
pid_t Start(const TempDir& dir, const std::vector<std::string>& args, const std::string& stdinPath,
            const std::vector<std::string>& env) {
    // Returns while the tool is still running, so the caller has to wait for it; KillWhenWriting
    // does.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.path.c_str()) != 0) _exit(99);
        std::freopen(stdinPath.c_str(), "r", stdin);
        std::freopen(dir.File("stderr.txt").c_str(), "w", stderr);
        // putenv keeps the pointer it is given instead of copying. The strings stay alive in the
        // child until exec passes them on.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kTool.c_str(), argv.data());
        _exit(98);
    }
    return pid;
}

// SIGKILL cannot be caught, so whatever is in the folder afterwards is what the tool had there
// while it was writing, with no chance to tidy up.
void KillWhenWriting(const TempDir& dir, pid_t pid) {
    for (int i = 0; i < 2000 && LargestOpenFile(pid, dir) < 200000; ++i) ::usleep(5000);
    ::kill(pid, SIGKILL);
    // Until it is waited for, a killed child still holds its process id as a zombie. The test of
    // stale temporaries needs that id to be really gone.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
}

// A directory is listed in no fixed order, so the names are sorted before a test compares them
// with a written list.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// SIGKILL mid-render leaves nothing: the output has no name until it is done and a
// module from standard input is held in memory. Where the folder cannot hold an
// unnamed file, the temporary says whose it is, and the next render there removes
// the ones of this host whose process is gone, never another host's.
TEST(Dmdlrender, NothingIsLeftBehindWhateverEndsTheRender) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    fs::create_directories(dir.path / "tmp");
    // Points the tool's temporary folder at an empty one, so a copy of the module read from
    // standard input would be seen there.
    const std::string tmpdir = "TMPDIR=" + dir.File("tmp");
    KillWhenWriting(dir, Start(dir, {"song.mdl", "--seconds", "3000", "-o", "x.wav"}, "/dev/null", {}));
    KillWhenWriting(dir,
                    Start(dir, {"-", "--seconds", "3000", "-o", "y.wav"}, dir.File("song.mdl"), {tmpdir}));
    EXPECT_EQ(Names(dir.path), (std::vector<std::string>{"song.mdl", "stderr.txt", "tmp"}));
    EXPECT_TRUE(fs::is_empty(dir.path / "tmp"));

    // Makes the tool use named temporaries, as it would in a folder that cannot hold unnamed
    // files.
    const std::string named = "DMDLRENDER_FAULT_NAMED_TEMPORARIES=1";
    const pid_t killed = Start(dir, {"song.mdl", "--seconds", "3000", "-o", "x.wav"}, "/dev/null", {named});
    KillWhenWriting(dir, killed);
    std::string stale;
    for (const std::string& n : Names(dir.path)) {
        // The expected form is ".dmdlrender.", host, process id, a further part, then the output's
        // name. The size check keeps the subtraction below from wrapping round on a short name.
        if (n.rfind(".dmdlrender.", 0) == 0 &&
            n.find("." + std::to_string(killed) + ".") != std::string::npos && n.size() > 6 &&
            n.substr(n.size() - 6) == ".x.wav")
            stale = n;
    }
    ASSERT_NE(stale, "") << "the temporary names the program, the host and the process";
    // ".dmdlrender." is 12 characters long, so the host is what stands between there and the next
    // dot.
    const std::string host = stale.substr(12, stale.find('.', 12) - 12);
    // This test's own process id is certainly alive, so this name may not be removed. The one
    // below has the dead process's id and differs from the stale file in its host, so only the
    // host can save it.
    const std::string living = ".dmdlrender." + host + "." + std::to_string(::getpid()) + ".abcdef.z.wav";
    const std::string otherHost = ".dmdlrender.elsewhere." + std::to_string(killed) + ".abcdef.z.wav";
    for (const std::string& n : {living, otherHost}) std::ofstream(dir.File(n)) << "someone's";
    // The stale file belonged to x.wav and this render writes z.wav, so the clean-up has to go by
    // host and process, not by the output's name.
    const Result r = RunTool(dir, "song.mdl --seconds 0.5 -o z.wav", "/dev/null", "/dev/null", named);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> left = Names(dir.path);
    EXPECT_EQ(std::count(left.begin(), left.end(), stale), 0) << "the dead process's temporary went";
    EXPECT_EQ(std::count(left.begin(), left.end(), living), 1) << "a living process keeps its own";
    EXPECT_EQ(std::count(left.begin(), left.end(), otherHost), 1) << "another host's is never touched";
    EXPECT_TRUE(testsupport::ReadWav(dir.File("z.wav")).ok);
}

TEST(Dmdlrender, OverloadIsReportedWithTheSamplesItSaturated) {
    TempDir dir;
    // 16 channels playing a full-scale square at full volume.
    modulewriter::Bytes square;
    // Half a period at 127 and half at -128, the two ends of a signed 8-bit sample.
    for (int i = 0; i < 64; ++i) square.push_back(i < 32 ? 0x7F : 0x80);
    ModuleBuilder m(1);
    modulewriter::SongSpec song;
    song.globalVolume = 255;
    song.channelSettings = modulewriter::SongSpec::FirstOn(16);
    std::vector<Cell> row(16);
    for (auto& cell : row) cell = Cell{49, 1, 65, 0, 0, 0};
    // There is one track with the note, and all 16 channels of the pattern point to it, so the
    // same square sounds 16 times at once and the sum goes beyond full scale.
    m.Song(song)
        .Patterns({{0, std::vector<uint16_t>(16, 1)}})
        .Tracks({modulewriter::PackTrack({Cell{49, 1, 65, 0, 0, 0}})})
        .Instruments({{1, "square", {{.sample = 1, .highNote = 119}}}})
        .Samples({{.number = 1, .data = square, .loopStart = 0, .loopLength = 64}});
    ASSERT_TRUE(m.WriteFile(dir.File("loud.mdl")));
    const Result r = RunTool(dir, "loud.mdl --seconds 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("peak 0.0 dBFS, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" samples saturated (the card's mix itself clips)"), std::string::npos) << r.err;
    // The gain comes after the card's mix: it lowers the level, not the mix's clipping;
    // at 0 dB the output is the card's own to the byte.
    const Result quiet = RunTool(dir, "loud.mdl --seconds 1 --gain -20 -o quiet.wav");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    ASSERT_EQ(RunTool(dir, "loud.mdl --seconds 1 --gain 0 -o zero.wav").status, 0);
    // loud.wav comes from the first run, which had no --gain, so a gain of 0 dB must equal leaving
    // the option out.
    EXPECT_EQ(Slurp(dir.File("zero.wav")), Slurp(dir.File("loud.wav")));
    const auto loud = testsupport::ReadWav(dir.File("loud.wav")).frames;
    const auto lowered = testsupport::ReadWav(dir.File("quiet.wav")).frames;
    ASSERT_EQ(lowered.size(), loud.size());
    // -20 dB is a tenth of the amplitude. Asking only for less than a fifth leaves room and still
    // fails if the gain is ignored.
    EXPECT_LT(testsupport::Rms(testsupport::SideOf(lowered, testsupport::Side::Left)),
              testsupport::Rms(testsupport::SideOf(loud, testsupport::Side::Left)) / 5);
    // A song that clips only through a raised gain is told to lower it.
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    // 24 dB multiplies the amplitude by about 16, which drives a song that does not clip by itself
    // over the limit. The plain render at the end shows that it does not.
    const Result raised = RunTool(dir, "song.mdl --seconds 1 --gain 24");
    ASSERT_EQ(raised.status, 0) << raised.err;
    EXPECT_NE(raised.err.find(" samples saturated (lower --gain)"), std::string::npos) << raised.err;
    const Result plain = RunTool(dir, "song.mdl --seconds 1 -o plain.wav");
    EXPECT_EQ(plain.err.find("saturated"), std::string::npos) << plain.err;
}

TEST(Dmdlrender, TraceListsTheCardWrites) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 0.5 --trace t.txt").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 --trace longer.txt").status, 0);
    const std::string trace = Slurp(dir.File("t.txt")), longer = Slurp(dir.File("longer.txt"));
    EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 500);
    // The load's own writes come first and the shutdown's last: a shorter render's
    // trace is the start of a longer one's but for its end.
    EXPECT_LT(trace.size(), longer.size());
    // Only the first half of the shorter trace is compared, since its last lines are the shutdown,
    // which the longer render reaches later.
    EXPECT_EQ(longer.compare(0, trace.size() / 2, trace, 0, trace.size() / 2), 0);
}

TEST(Dmdlrender, ModulesThatCannotBePlayedSayWhyAndFail) {
    TempDir dir;
    // 0x48000 is 294912, the size the expected message must name for sample 1.
    modulewriter::SampleSpec huge{.number = 1, .data = modulewriter::Bytes(0x48000, 0)};
    ASSERT_TRUE(ModuleBuilder(1).Song({}).Samples({huge}).WriteFile(dir.File("big.mdl")));
    { std::ofstream(dir.File("junk.mdl")) << "not a module at all"; }
    struct Case {
        std::string module, says;
    };
    const Case cases[] = {
        {"missing.mdl", "No such file or directory"},
        {"junk.mdl", "not a DMDL module"},
        {"big.mdl", "card memory full: sample 1 needs 294912 bytes"},
        {"folder.mdl", "Is a directory"},
    };
    fs::create_directories(dir.path / "folder.mdl");
    for (const Case& c : cases) {
        const Result r = RunTool(dir, c.module);
        EXPECT_EQ(r.status, 1) << c.module;
        EXPECT_NE(r.err.find("dmdlrender: " + c.module + ": " + c.says), std::string::npos) << r.err;
        // The output's name is worked out as the tool does it, with the extension replaced by
        // .wav. A module that cannot be played must not leave even an empty file.
        EXPECT_FALSE(fs::exists(dir.path / fs::path(c.module).replace_extension(".wav"))) << c.module;
    }
    ASSERT_TRUE(SmallSong({0, 1}).WriteFile(dir.File("short.mdl")));
    // The song has order positions 0 and 1. 5 is a valid number for the option, so it is refused
    // only once the module is loaded and gives status 1; 256 is out of range for any module and is
    // a usage error in the next test.
    const Result never = RunTool(dir, "short.mdl --start 5");
    EXPECT_EQ(never.status, 1);
    EXPECT_NE(never.err.find("dmdlrender: short.mdl: the song has no order position 5"), std::string::npos)
        << never.err;
    EXPECT_FALSE(fs::exists(dir.path / "short.wav"));
}

TEST(Dmdlrender, BadOptionsAreUsageErrors) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("other.mdl")));
    // Some entries sit just past a limit, such as --fade 601 and --flac-level 9. Others have a
    // usable value in a form that is not accepted: 1e3 seconds would be within a day, and 0x1F40
    // is 8000. A single -o or --trace with two modules is refused too.
    for (const std::string args : {"",
                                   "song.mdl --seconds",
                                   "song.mdl --seconds -1",
                                   "song.mdl --seconds x",
                                   "song.mdl --seconds 0",
                                   "song.mdl --seconds 1e3",
                                   "song.mdl --seconds inf",
                                   "song.mdl --rate 12.5",
                                   "song.mdl --rate fast",
                                   "song.mdl --rate 100",
                                   "song.mdl --rate 0x1F40",
                                   "song.mdl -o out.mp3",
                                   "song.mdl --loud",
                                   "song.mdl other.mdl -o x.wav",
                                   "song.mdl other.mdl --trace t.txt",
                                   "song.mdl -o",
                                   "-",
                                   "song.mdl --loops 0",
                                   "song.mdl --format mp3",
                                   "song.mdl --start 256",
                                   "song.mdl --gain 30",
                                   "song.mdl --fade -1",
                                   "song.mdl --fade 601",
                                   "song.mdl --flac-level 9",
                                   "song.mdl -j 0",
                                   "song.mdl --no-lowpass=1",
                                   "song.mdl -o x.wav --out-dir .",
                                   "--"}) {
        const Result r = RunTool(dir, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage: dmdlrender [options] MODULE..."), std::string::npos) << args;
    }
    EXPECT_TRUE(Leftovers(dir).empty());
    // An option the tool does not know is named so, last on the line too.
    EXPECT_NE(RunTool(dir, "song.mdl --loud").err.find("unknown option --loud"), std::string::npos);
    // "--" ends the options: what follows is a module even when it starts with "-".
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("-dash.mdl")));
    // The output's name starts with a dash as well, so this also shows that -dash.wav is treated
    // as a file name.
    const Result dashed = RunTool(dir, "--seconds 0.1 -- -dash.mdl");
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(fs::exists(dir.path / "-dash.wav"));

    // Help that was asked for is a success: it goes to standard output and leaves stderr empty,
    // whereas the usage errors above print to stderr with status 2.
    const Result help = RunTool(dir, "--help");
    EXPECT_EQ(help.status, 0);
    for (const std::string option :
         {"-o OUT", "--out-dir DIR", "--format F", "--flac-level N", "--seconds S", "--loops N", "--fade S",
          "--start ORDER", "--gain DB", "--rate HZ", "--trace FILE", "--no-lowpass", "-j N", "--version",
          "default", "most 600", "141 standard output was closed"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.err, "");
    const Result version = RunTool(dir, "--version");
    EXPECT_EQ(version.status, 0);
    // Only the program's name at the start is checked, so a new version number does not break the
    // test.
    EXPECT_EQ(version.out.rfind("dmdlrender ", 0), 0u) << version.out;
}

}  // namespace
