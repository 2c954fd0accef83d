// The file sink: what is written is what comes back, at the card's rate or resampled.
#include "platform/audio/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tests/support/flac_check.h"

namespace {

namespace fs = std::filesystem;
using platform::audio::FileSink;

// One test's own directory, named by process id and test name so that tests running side by side
// keep their files apart. Tests declare it before their sinks, so it is destroyed after them, and
// the destructor removes it with its contents even when an ASSERT leaves the test early.
struct TempDir {
    TempDir() {
        path = fs::temp_directory_path() / ("dmdl_sink_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string File(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

// What libsndfile reports of a file. The zeros stay when the file can't be opened, so a check of
// the rate or the channels then fails without a separate test for opening.
struct Sound {
    int rate = 0, channels = 0, format = 0;
    std::vector<int16_t> frames;  // interleaved stereo
};

Sound Read(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (!f) return s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    // info.frames counts frames, not values, so the buffer needs that many times the channels:
    // 5000 stereo frames are 10000 values. sf_readf_short takes its count in frames too.
    s.frames.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(f, s.frames.data(), info.frames);
    sf_close(f);
    return s;
}

// A file that can't be opened gives an empty vector, so two missing files would compare equal. A
// size check beside a comparison rules that out.
std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A tone of `hz` at `rateHz`, left at `amplitude`, right at half of it.
std::vector<int16_t> Tone(double hz, double rateHz, size_t frames, double amplitude, size_t phase = 0) {
    std::vector<int16_t> out;
    for (size_t i = phase; i < phase + frames; ++i) {
        // The index starts at phase and not at zero, so a call whose phase is the length of an
        // earlier tone goes on with the same wave without a jump.
        const double s = std::sin(2 * std::numbers::pi * hz * double(i) / rateHz);
        out.push_back(int16_t(std::lround(amplitude * s)));
        // The right side halves the unrounded sine and is rounded on its own: 2.6 on the left
        // becomes 3, and its half, 1.3, becomes 1.
        out.push_back(int16_t(std::lround(amplitude * s / 2)));
    }
    return out;
}

TEST(FileSink, CardRateFramesComeBackUnchangedInWavAndFlac) {
    TempDir dir;
    std::vector<int16_t> frames = Tone(441, 44100, 5000, 30000);
    // Values 10 and 11 are the left and right of frame 5. The two extremes are set by hand because
    // the tone itself stays within 30000.
    frames[10] = 32767;
    frames[11] = -32768;  // full scale survives both formats
    // The upper-case name checks that the format is chosen without regard to case.
    for (const std::string name : {"a.wav", "a.flac", "A.FLAC"}) {
        std::string error;
        auto sink = FileSink::Open(dir.File(name), 44100, 0, &error);
        ASSERT_TRUE(sink) << error;
        // The split into two writes checks that nothing is lost or doubled at the seam. The
        // pointer moves in values and the count is in frames, so after 3000 frames the second
        // write starts at value 6000.
        ASSERT_TRUE(sink->Write(frames.data(), 3000, 44100));
        ASSERT_TRUE(sink->Write(frames.data() + 6000, 2000, 44100));
        ASSERT_TRUE(sink->Close()) << sink->Error();
        EXPECT_EQ(sink->FramesWritten(), 5000u);
        const Sound s = Read(dir.File(name));
        EXPECT_EQ(s.rate, 44100) << name;
        EXPECT_EQ(s.channels, 2);
        EXPECT_EQ(s.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        EXPECT_EQ(s.format & SF_FORMAT_TYPEMASK, name == "a.wav" ? SF_FORMAT_WAV : SF_FORMAT_FLAC);
        EXPECT_EQ(s.frames, frames) << name;
    }
}

TEST(FileSink, CardRateThatIsNotWholeHzIsWrittenAsTheHzBelow) {
    TempDir dir;
    std::string error;
    // 617400 / 16 is 38587.5 Hz, while a WAV header holds whole Hz, so the file must say 38587.
    // The output rate of 0 asks for the card's own rate, and the samples must come through without
    // resampling.
    auto sink = FileSink::Open(dir.File("b.wav"), 617400.0 / 16, 0, &error);
    ASSERT_TRUE(sink) << error;
    const auto frames = Tone(300, 617400.0 / 16, 100, 1000);
    ASSERT_TRUE(sink->Write(frames.data(), 100, 617400.0 / 16));
    ASSERT_TRUE(sink->Close());
    const Sound s = Read(dir.File("b.wav"));
    EXPECT_EQ(s.rate, 38587);
    EXPECT_EQ(s.frames, frames);
}

TEST(FileSink, CardRateFileFollowsTheCardThroughARateChangeAndBack) {
    TempDir dir;
    std::string error;
    auto sink = FileSink::Open(dir.File("f.wav"), 44100, 0, &error);
    ASSERT_TRUE(sink) << error;
    // 19293.75 Hz, so size_t(slow) is 19293 frames, just under one second. With a second at 44100
    // before and after it, the file should last three seconds.
    const double slow = 617400.0 / 32;
    const auto first = Tone(1000, 44100, 44100, 20000);
    const auto second = Tone(1000, slow, size_t(slow), 20000);
    ASSERT_TRUE(sink->Write(first.data(), 44100, 44100));
    ASSERT_TRUE(sink->Write(second.data(), size_t(slow), slow));
    ASSERT_TRUE(sink->Write(first.data(), 44100, 44100));
    ASSERT_TRUE(sink->Close()) << sink->Error();
    const Sound s = Read(dir.File("f.wav"));
    ASSERT_EQ(s.rate, 44100);
    // The tolerance of 50 frames leaves room for the fraction of a frame cut from the slow second
    // and for rounding where the resampler starts and ends.
    EXPECT_NEAR(double(s.frames.size() / 2), 3 * 44100, 50);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), s.frames.begin()))
        << "the card's own rate goes in as it is";
    // Frames 48510 to 83790 are the slow second, which fills 44100 to 88200 in the file, less a
    // tenth of a second (4410 frames) at each end. This keeps the joins out of the pitch
    // measurement.
    const std::vector<int16_t> middle(s.frames.begin() + 2 * 48510, s.frames.begin() + 2 * 83790);
    EXPECT_NEAR(testsupport::ZeroCrossingHz(testsupport::SideOf(middle, testsupport::Side::Left), 44100),
                1000, 0.5);
}

TEST(FileSink, ResamplingKeepsPitchLevelAndLengthAcrossARateChange) {
    TempDir dir;
    std::string error;
    auto sink = FileSink::Open(dir.File("c.wav"), 44100, 48000, &error);
    ASSERT_TRUE(sink) << error;
    EXPECT_EQ(sink->FileRateHz(), 48000);
    // One second at 14 voices, then one second at 32 voices, both a 1 kHz tone.
    const double slow = 617400.0 / 32;
    const auto first = Tone(1000, 44100, 44100, 20000);
    // Blocks of 1000 frames, the last one only 100, so the resampler has to carry its state from
    // one write to the next.
    for (size_t i = 0; i < 44100; i += 1000) {
        ASSERT_TRUE(sink->Write(first.data() + 2 * i, std::min<size_t>(1000, 44100 - i), 44100));
    }
    const auto second = Tone(1000, slow, size_t(slow), 20000);
    ASSERT_TRUE(sink->Write(second.data(), size_t(slow), slow));
    ASSERT_TRUE(sink->Close()) << sink->Error();
    const Sound s = Read(dir.File("c.wav"));
    ASSERT_EQ(s.rate, 48000);
    EXPECT_NEAR(double(s.frames.size() / 2), 96000, 50);
    for (size_t part = 0; part < 2; ++part) {
        // Offsets here are in values: a part is 96000 values, or 48000 frames. Each piece runs
        // from 0.1 s to 0.9 s of its second, so the rate change and the file's ends stay out of
        // the measurements.
        const std::vector<int16_t> piece(s.frames.begin() + long(part * 96000 + 9600),
                                         s.frames.begin() + long(part * 96000 + 86400));
        const auto left = testsupport::SideOf(piece, testsupport::Side::Left);
        EXPECT_NEAR(testsupport::ZeroCrossingHz(left, 48000), 1000, 0.5) << part;
        // A sine's RMS is its amplitude over the square root of two, here about 14142. The right
        // side has half the amplitude, and 20 * log10(0.5) is -6.02 dB, which the balance must
        // show.
        EXPECT_NEAR(testsupport::Rms(left), 20000 / std::sqrt(2.0), 60) << part;
        EXPECT_NEAR(testsupport::BalanceDb(piece), -6.02, 0.05) << part;
    }
}

TEST(FileSink, SameFramesGiveTheSameBytes) {
    TempDir dir;
    const auto frames = Tone(997, 617400.0 / 20, 30000, 32767);  // clips on the way
    for (const std::string ext : {".wav", ".flac"}) {
        for (const std::string name : {"d1", "d2"}) {
            std::string error;
            auto sink = FileSink::Open(dir.File(name + ext), 617400.0 / 20, 44100, &error);
            ASSERT_TRUE(sink) << error;
            ASSERT_TRUE(sink->Write(frames.data(), 30000, 617400.0 / 20));
            ASSERT_TRUE(sink->Close()) << sink->Error();
        }
        const auto a = Bytes(dir.File("d1" + ext));
        // Guards the comparison below: two empty or missing files would be equal as well.
        EXPECT_GT(a.size(), 10000u);
        EXPECT_EQ(a, Bytes(dir.File("d2" + ext))) << ext;
    }
}

// The peak is the largest magnitude in the file, full scale below zero included, at
// the card's rate and resampled.
TEST(FileSink, PeakIsTheLargestMagnitudeInTheFile) {
    TempDir dir;
    auto frames = Tone(997, 617400.0 / 20, 30000, 20000);
    // Value 4001 is the right side of frame 2000. Its magnitude, 32768, does not fit an int16_t,
    // so a peak kept in that type would get this one wrong.
    frames[4001] = -32768;
    const auto loud = Tone(997, 617400.0 / 20, 30000, 32767);  // clips on the way
    // The frames are held by reference, so the vectors above must outlive the table. An outputRate
    // of 0 keeps the card's rate.
    struct Case {
        const char* name;
        const std::vector<int16_t>& frames;
        double outputRate;
    };
    const Case cases[] = {
        {"native.wav", frames, 0},  {"quiet.wav", frames, 44100}, {"loud.wav", loud, 44100},
        {"loud.flac", loud, 48000}, {"quiet.raw", frames, 48000},
    };
    for (const Case& c : cases) {
        std::string error;
        auto sink = FileSink::Open(dir.File(c.name), 617400.0 / 20, c.outputRate, &error);
        ASSERT_TRUE(sink) << error;
        // Pieces of every size up to 19 frames, then the rest.
        size_t done = 0;
        // Sizes go 1 to 19 and start again. Five rounds make 950 frames and sizes 1 to 9 bring it
        // to 995, where a piece of 10 would pass 1000, so the write below takes the other 29005.
        // The step adds the old size to done before it picks the next.
        for (size_t piece = 1; done + piece <= 1000; done += piece, piece = piece % 19 + 1)
            ASSERT_TRUE(sink->Write(c.frames.data() + 2 * done, piece, 617400.0 / 20));
        ASSERT_TRUE(sink->Write(c.frames.data() + 2 * done, 30000 - done, 617400.0 / 20));
        ASSERT_TRUE(sink->Close()) << sink->Error();
        std::vector<int16_t> samples;
        // A raw file has no header, so its bytes are the samples as they stand, two bytes each.
        if (std::string(c.name).ends_with(".raw")) {
            const auto bytes = Bytes(dir.File(c.name));
            samples.resize(bytes.size() / 2);
            std::memcpy(samples.data(), bytes.data(), bytes.size());
        } else {
            samples = Read(dir.File(c.name)).frames;
        }
        // 30000 stereo frames are 60000 values at the card's rate and more when resampled upwards,
        // so a smaller count means that the file was cut short or not read.
        ASSERT_GT(samples.size(), 50000u) << c.name;
        int top = 0;
        // Widened to int before abs, so that -32768 counts as 32768.
        for (int16_t v : samples) top = std::max(top, std::abs(int(v)));
        EXPECT_EQ(sink->Peak(), top) << c.name;
    }
}

// The rate given at the opening is only a first guess: frames that come at another
// one give the file they give from a sink opened at theirs.
TEST(FileSink, TheFirstFramesRateMakesTheFileNotTheOpeningsGuess) {
    TempDir dir;
    const double rate = 617400.0 / 20;
    const auto frames = Tone(997, rate, 30000, 20000);
    // Makes four files: opened at the right rate or at 19293.75 Hz, each with an output of 48000
    // Hz and of the frames' own rate. The last asks for a file that needs no resampling, whatever
    // rate the sink was opened with.
    for (const double opened : {rate, 617400.0 / 32}) {
        for (const double output : {48000.0, rate}) {
            std::string error;
            auto sink =
                FileSink::Open(dir.File(std::to_string(opened) + "_" + std::to_string(output) + ".wav"),
                               opened, output, &error);
            ASSERT_TRUE(sink) << error;
            ASSERT_TRUE(sink->Write(frames.data(), 30000, rate));
            ASSERT_TRUE(sink->Close()) << sink->Error();
        }
    }
    for (const double output : {48000.0, rate}) {
        // The names are rebuilt with the same to_string expressions as above, so a change to one
        // place must be made in the other. The smallest file holds 30000 frames of four bytes,
        // 120000 in all, hence the size check.
        const auto expected = Bytes(dir.File(std::to_string(rate) + "_" + std::to_string(output) + ".wav"));
        EXPECT_GT(expected.size(), 100000u);
        EXPECT_EQ(Bytes(dir.File(std::to_string(617400.0 / 32) + "_" + std::to_string(output) + ".wav")),
                  expected)
            << output;
    }
}

TEST(FileSink, RefusesUnknownTypesAndUnwritablePlaces) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(FileSink::Open(dir.File("e.mp3"), 44100, 0, &error));
    EXPECT_NE(error.find(".wav"), std::string::npos);
    // Cleared so that the text checked below can only come from the second refusal.
    error.clear();
    EXPECT_FALSE(FileSink::Open(dir.File("missing/e.wav"), 44100, 0, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace

namespace {

// A sink on a descriptor, as the tools open it.
struct DescriptorSink {
    // An outputRate of 0 keeps the card's rate, which is 44100 Hz for each sink made here.
    DescriptorSink(const std::string& path, const platform::audio::SinkOptions& options,
                   double outputRate = 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sink = FileSink::OpenDescriptor(fd, path, 44100, outputRate, options, &error);
    }
    // This struct closes the descriptor, and its body runs before the sink member is destroyed.
    // Tests therefore call the sink's Close first, while the descriptor is still open.
    ~DescriptorSink() { ::close(fd); }
    int fd = -1;
    std::string error;
    std::unique_ptr<FileSink> sink;
};

TEST(FileSink, HeadersSizesAndTheFormatsFromOneTable) {
    TempDir dir;
    const auto frames = Tone(441, 44100, 20000, 20000);
    struct Case {
        const char* name;
        platform::audio::SoundFormat format;
        // expected is the length announced at opening, in frames, with 0 for unknown. threshold is
        // in bytes of sample data, and only data larger than it makes the file RF64: 20000 frames
        // are 80000 bytes, so 79999 gives RF64 and 80000 a plain WAV.
        uint64_t expected, threshold;
        bool rf64;
        size_t header;
    };
    using platform::audio::SoundFormat;
    const Case cases[] = {
        {"plain.wav", SoundFormat::Wav, 20000, platform::audio::kWavDataLimit, false, 44},
        {"unknown.wav", SoundFormat::Wav, 0, platform::audio::kWavDataLimit, false, 44},
        // A threshold lowered below the data chooses RF64 up front.
        {"big.wav", SoundFormat::Wav, 20000, 80000 - 1, true, 80},
        {"under.wav", SoundFormat::Wav, 20000, 80000, false, 44},
        {"plain.raw", SoundFormat::Raw, 20000, 0, false, 0},
        // Room found for frames that never come is given back.
        {"short.wav", SoundFormat::Wav, 2000000, platform::audio::kWavDataLimit, false, 44},
    };
    for (const Case& c : cases) {
        platform::audio::SinkOptions options;
        options.format = c.format;
        options.expectedFrames = c.expected;
        options.rf64Threshold = c.threshold;
        DescriptorSink s(dir.File(c.name), options);
        ASSERT_TRUE(s.sink) << s.error;
        ASSERT_TRUE(s.sink->Write(frames.data(), 20000, 44100));
        ASSERT_TRUE(s.sink->Close()) << s.sink->Error();
        EXPECT_EQ(s.sink->Rf64(), c.rf64) << c.name;
        const auto bytes = Bytes(dir.File(c.name));
        ASSERT_EQ(bytes.size(), c.header + 80000) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(dir.File(c.name).c_str(), &st), 0);
        // st_blocks counts units of 512 bytes actually held on disk. The size alone would not show
        // room still reserved past the end: 2000000 announced frames are 8000000 bytes, and fewer
        // than 160000 may remain.
        EXPECT_LT(uint64_t(st.st_blocks) * 512, 2 * 80000u) << c.name;
        EXPECT_EQ(0, std::memcmp(bytes.data() + c.header, frames.data(), 80000)) << c.name;
        if (c.format == SoundFormat::Wav) {
            const Sound back = Read(dir.File(c.name));
            EXPECT_EQ(back.frames, frames) << c.name << ": libsndfile reads it";
        }
    }
    EXPECT_EQ(platform::audio::FormatExtensions(), ".wav, .flac or .raw");
    EXPECT_EQ(platform::audio::FormatOfPath("x.FLAC"), SoundFormat::Flac);
    EXPECT_EQ(platform::audio::FormatNamed("raw"), SoundFormat::Raw);
    EXPECT_FALSE(platform::audio::FormatOfPath("x.mp3"));
}

// Reads until the end of the stream, which a pipe reports only once its write end is closed.
// Called earlier, it would wait forever.
std::vector<uint8_t> Drain(int fd) {
    std::vector<uint8_t> all, chunk(65536);
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    return all;
}

// On a pipe nothing can be patched: a WAV's sizes are exactFrames' when given and
// unknown otherwise; FLAC is a valid stream either way.
TEST(FileSink, StreamsCarryWhatIsKnownBeforeTheFirstByte) {
    const auto frames = Tone(441, 44100, 600, 20000);
    struct Case {
        platform::audio::SoundFormat format;
        std::optional<uint64_t> exact;
    };
    using platform::audio::SoundFormat;
    for (const Case& c : {Case{SoundFormat::Wav, 1000}, Case{SoundFormat::Wav, std::nullopt},
                          Case{SoundFormat::Flac, 1000}, Case{SoundFormat::Flac, std::nullopt}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // One thread writes the whole stream and reads it afterwards, so all of it must fit in the
        // pipe, or the write would block with nobody reading. F_SETPIPE_SZ returns the capacity
        // really set.
        ASSERT_EQ(::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20), 1 << 20);
        platform::audio::SinkOptions options;
        options.format = c.format;
        options.exactFrames = c.exact;
        std::string error;
        auto sink = FileSink::OpenDescriptor(fds[1], "pipe", 44100, 48000, options, &error);
        ASSERT_TRUE(sink) << error;
        ASSERT_TRUE(sink->Write(frames.data(), 600, 44100));  // exact: too little, filled with silence
        ASSERT_TRUE(sink->Close());
        ::close(fds[1]);
        const std::vector<uint8_t> got = Drain(fds[0]);
        ::close(fds[0]);
        // 600 frames at 44100 Hz become 600 * 48000 / 44100, about 653, when no length is given.
        // With an exact length the count must match to the frame.
        const uint64_t expected = c.exact.value_or(653);
        EXPECT_NEAR(double(sink->FramesWritten()), double(expected), c.exact ? 0 : 2);
        if (c.format == SoundFormat::Wav) {
            ASSERT_EQ(got.size(), 44 + 4 * sink->FramesWritten());
            uint32_t riff, data;
            std::memcpy(&riff, got.data() + 4, 4);
            std::memcpy(&data, got.data() + 40, 4);
            // The RIFF size at byte 4 covers all that follows it: 36 bytes of header and the data,
            // so 4036 for 1000 frames. The data size at byte 40 is then 4000. All bits set stands
            // for an unknown length in both.
            EXPECT_EQ(riff, c.exact ? uint32_t(36 + 4 * *c.exact) : 0xFFFFFFFFu);
            EXPECT_EQ(data, c.exact ? uint32_t(4 * *c.exact) : 0xFFFFFFFFu);
        } else {
            const testsupport::FlacCheck check = testsupport::CheckFlac(std::string(got.begin(), got.end()));
            EXPECT_TRUE(check.ok) << check.error;
            EXPECT_EQ(check.frames, sink->FramesWritten());
            // A total of 0 in a FLAC stream's summary means unknown, which is right when no exact
            // length was given.
            EXPECT_EQ(check.summaryFrames, c.exact.value_or(0));
        }
    }
}

// The FLAC level trades speed for size, never the samples; the writer thread changes
// nothing in the bytes.
TEST(FileSink, FlacLevelsHoldTheSameSamplesAndOneThreadWritesTheSameBytes) {
    TempDir dir;
    const auto frames = Tone(997, 44100, 40000, 12000);
    std::vector<size_t> sizes;
    for (const int level : {0, 5, 8}) {
        for (const bool thread : {true, false}) {
            platform::audio::SinkOptions options;
            options.format = platform::audio::SoundFormat::Flac;
            options.flacLevel = level;
            options.writerThread = thread;
            const std::string name = "l" + std::to_string(level) + (thread ? "t.flac" : "o.flac");
            // Resampled to 48000 Hz, so the comparison between threaded and unthreaded files takes
            // in the resampler as well as the encoder.
            DescriptorSink s(dir.File(name), options, 48000);
            ASSERT_TRUE(s.sink) << s.error;
            ASSERT_TRUE(s.sink->Write(frames.data(), 40000, 44100));
            ASSERT_TRUE(s.sink->Close()) << s.sink->Error();
            const testsupport::FlacCheck check = testsupport::CheckFlac(std::string(
                reinterpret_cast<const char*>(Bytes(dir.File(name)).data()), Bytes(dir.File(name)).size()));
            EXPECT_TRUE(check.ok && check.md5Checked) << name << ": " << check.error;
        }
        const auto threaded = Bytes(dir.File("l" + std::to_string(level) + "t.flac"));
        EXPECT_EQ(threaded, Bytes(dir.File("l" + std::to_string(level) + "o.flac"))) << level;
        // Each level is held against the level 0 file, which the first round has already written.
        EXPECT_EQ(Read(dir.File("l" + std::to_string(level) + "t.flac")).frames,
                  Read(dir.File("l0t.flac")).frames);
        sizes.push_back(threaded.size());
    }
    // Level 5 must be strictly smaller than level 0, but 8 may only equal 5, as a higher level
    // need not find anything more to save.
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GE(sizes[1], sizes[2]);
}

TEST(FileSink, AFullDiskGivesTheSystemsReason) {
    TempDir dir;
    const auto frames = Tone(441, 44100, 44100, 20000);
    for (const auto format : {platform::audio::SoundFormat::Wav, platform::audio::SoundFormat::Flac}) {
        platform::audio::SinkOptions options;
        options.format = format;
        options.spaceBytes = 10000;
        DescriptorSink s(dir.File("full"), options);
        ASSERT_TRUE(s.sink) << s.error;
        // One write brings 176400 bytes against a limit of 10000. The loop allows for a failure
        // that shows only at a later write and stops at the first refusal; Close must report it in
        // either case.
        for (int i = 0; i < 20 && s.sink->Write(frames.data(), 44100, 44100); ++i) {
        }
        EXPECT_FALSE(s.sink->Close());
        EXPECT_EQ(s.sink->Error(), "No space left on device");
        EXPECT_EQ(s.sink->ErrorNumber(), ENOSPC);
        EXPECT_LE(fs::file_size(dir.File("full")), 10000u);
    }
}

}  // namespace
