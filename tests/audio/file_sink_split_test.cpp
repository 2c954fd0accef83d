// With the writer thread the file sink resamples the two channels apart and at the
// same time; the file must be the one a single resampler of both channels makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/file_sink.h"

namespace {

namespace fs = std::filesystem;
using platform::audio::FileSink;
using platform::audio::SoundFormat;

// The channels differ in pitch and level, and clip now and then on the way out.
std::vector<int16_t> Music(double rateHz, size_t frames, size_t phase) {
    std::vector<int16_t> out;
    for (size_t i = phase; i < phase + frames; ++i) {
        const double t = double(i) / rateHz;
        const double l =
            0.9 * std::sin(2 * std::numbers::pi * 997 * t) + 0.3 * std::sin(2 * std::numbers::pi * 7001 * t);
        const double r = 0.6 * std::sin(2 * std::numbers::pi * 331 * t) + (i % 4000 < 40 ? 0.45 : 0);
        out.push_back(int16_t(std::lround(std::clamp(l, -1.0, 1.0) * 32767)));
        out.push_back(int16_t(std::lround(std::clamp(r, -1.0, 1.0) * 32767)));
    }
    return out;
}

struct Segment {
    double rate;
    size_t frames;
};

struct Case {
    const char* name;
    SoundFormat format;
    double openedRate, outputRate;
    std::vector<Segment> segments;
    std::optional<uint64_t> exactFrames;
};

std::vector<uint8_t> Render(const Case& c, bool writerThread, const std::string& path) {
    platform::audio::SinkOptions options;
    options.format = c.format;
    options.writerThread = writerThread;
    options.exactFrames = c.exactFrames;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string error;
    auto sink = FileSink::OpenDescriptor(fd, path, c.openedRate, c.outputRate, options, &error);
    EXPECT_TRUE(sink) << error;
    if (!sink) return {};
    // Pieces of every size from 1 to 4099 frames in turn, across every block's edge.
    size_t piece = 1;
    for (const Segment& s : c.segments) {
        const std::vector<int16_t> frames = Music(s.rate, s.frames, 0);
        for (size_t done = 0; done < s.frames;) {
            const size_t n = std::min(piece, s.frames - done);
            EXPECT_TRUE(sink->Write(frames.data() + 2 * done, n, s.rate));
            done += n;
            piece = piece * 7 % 4099 + 1;
        }
    }
    EXPECT_TRUE(sink->Close()) << sink->Error();
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileSinkSplit, ChannelsResampledApartGiveTheBytesOfOneResampler) {
    const fs::path dir = fs::temp_directory_path() / ("dmdl_split_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const double fast = 617400.0 / 20, slow = 617400.0 / 32;
    const Case cases[] = {
        {"steady.wav", SoundFormat::Wav, slow, 48000, {{slow, 150000}}, std::nullopt},
        // Each change drains what the last rate left in the resamplers.
        {"changes.wav",
         SoundFormat::Wav,
         fast,
         48000,
         {{fast, 40001}, {slow, 33333}, {fast, 50000}},
         std::nullopt},
        // The card's own rate goes in as it is, between stretches that are resampled.
        {"passes.wav",
         SoundFormat::Wav,
         44100,
         44100,
         {{44100, 30000}, {slow, 41000}, {44100, 20000}},
         std::nullopt},
        {"down.wav", SoundFormat::Wav, 44100, 22050, {{44100, 120001}}, std::nullopt},
        {"opened_elsewhere.raw", SoundFormat::Raw, 44100, 48000, {{fast, 70000}}, std::nullopt},
        {"cut.raw", SoundFormat::Raw, fast, 44100, {{fast, 60000}}, 50000},
        {"filled.wav", SoundFormat::Wav, fast, 44100, {{fast, 60000}}, 100000},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> one = Render(c, false, (dir / ("one_" + std::string(c.name))).string());
        const std::vector<uint8_t> split = Render(c, true, (dir / ("split_" + std::string(c.name))).string());
        EXPECT_GE(one.size(), 4 * 50000u) << c.name;
        EXPECT_EQ(one.size(), split.size()) << c.name;
        EXPECT_TRUE(one == split) << c.name;
    }
    fs::remove_all(dir);
}

// A failure while the caller is taking right channels ends the render with the
// system's reason, whoever was resampling.
TEST(FileSinkSplit, AFullDiskEndsTheRenderWithItsReason) {
    const fs::path path = fs::temp_directory_path() / ("dmdl_split_full_" + std::to_string(::getpid()));
    const std::vector<int16_t> frames = Music(44100, 44100, 0);
    for (const SoundFormat format : {SoundFormat::Wav, SoundFormat::Raw}) {
        platform::audio::SinkOptions options;
        options.format = format;
        options.spaceBytes = 300000;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string error;
        auto sink = FileSink::OpenDescriptor(fd, path.string(), 44100, 48000, options, &error);
        ASSERT_TRUE(sink) << error;
        int accepted = 0;
        while (accepted < 50 && sink->Write(frames.data(), 44100, 44100)) ++accepted;
        EXPECT_LT(accepted, 50);
        EXPECT_FALSE(sink->Close());
        EXPECT_EQ(sink->ErrorNumber(), ENOSPC);
        EXPECT_EQ(sink->Error(), "No space left on device");
        ::close(fd);
        EXPECT_LE(fs::file_size(path), 300000u);
    }
    fs::remove(path);
}

}  // namespace
