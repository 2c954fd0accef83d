// dmdlplay through SDL's disk driver: the line out of a playing module reaches the
// device, and a key ends the program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;

// A looped sine on channel 0, started at the first row and left to ring.
modulewriter::ModuleBuilder RingingSong() {
    modulewriter::Bytes sine;
    for (int i = 0; i < 64; ++i)
        sine.push_back(uint8_t(int8_t(std::lround(100 * std::sin(2 * std::numbers::pi * i / 64)))));
    modulewriter::SongSpec song;
    song.channelSettings = modulewriter::SongSpec::FirstOn(1);
    std::vector<modulewriter::Cell> cells(64);
    cells[0] = modulewriter::Cell{49, 1, 0, 0, 0, 0};
    modulewriter::ModuleBuilder m(1);
    m.Song(song)
        .Patterns({{63, {1}}})
        .Tracks({modulewriter::PackTrack(cells)})
        .Instruments({{1, "sine", {{.sample = 1, .highNote = 119}}}})
        .Samples({{.number = 1, .data = sine, .loopStart = 0, .loopLength = 64}});
    return m;
}

TEST(Dmdlplay, PlaysTheModuleThroughTheAudioDeviceUntilAKey) {
    const fs::path dir = fs::temp_directory_path() / ("dmdl_play_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(RingingSong().WriteFile((dir / "kobalund.mdl").string()));
    const fs::path raw = dir / "out.raw";
    // A millisecond per device buffer: about twenty times real time, slow enough that
    // the module is loaded and playing long before the second second is written.
    const std::string command = "cd '" + dir.string() + "' && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" +
                                raw.string() + "' SDL_DISKAUDIODELAY=1 '" + DMDL_BINARY_DIR +
                                "/dmdlplay' >stdout.txt 2>stderr.txt";
    FILE* keyboard = ::popen(command.c_str(), "w");
    ASSERT_NE(keyboard, nullptr);
    // Two seconds of float stereo at 48 kHz, or give up after a while of real time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!fs::exists(raw) || fs::file_size(raw) < 2 * 48000 * 8) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fputc('q', keyboard);
    const int status = ::pclose(keyboard);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GE(samples.size(), size_t(2 * 48000 * 2));
    // The second second: the note rings, on both sides (centre pan).
    const std::vector<float> second(samples.begin() + 2 * 48000, samples.begin() + 4 * 48000);
    std::vector<int16_t> frames;
    for (float s : second) frames.push_back(int16_t(std::lround(s * 32767)));
    const auto left = testsupport::SideOf(frames, testsupport::Side::Left);
    EXPECT_GT(testsupport::Rms(left), 1000);
    EXPECT_NEAR(testsupport::BalanceDb(frames), 0.0, 1.0);
    EXPECT_GT(testsupport::ZeroCrossingHz(left, 48000), 50);
    fs::remove_all(dir);
}

}  // namespace
