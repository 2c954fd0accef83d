// The players as programs. With no sound device at all: dmdl without a display
// tries for a few seconds and ends with status 1 saying so, with a display it waits
// at the song's start saying so and q quits; dmdlplay plays on its clock and a key
// still ends it. Through SDL's disk device: one file follows another without a gap.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(NoSoundDevice, DmdlWithoutADisplayTriesForSecondsAndEndsWithStatusOne) {
    const fs::path err = fs::temp_directory_path() / ("dmdl_nodevice_" + std::to_string(::getpid()) + ".txt");
    const std::string command = std::string("SDL_AUDIODRIVER=no-such-driver ") + DMDL_BINARY_DIR "/dmdl " +
                                DMDL_SOURCE_DIR "/demo/kobalund.mdl </dev/null >/dev/null 2>" + err.string();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string said = Slurp(err);
    fs::remove(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("dmdl: no sound device\n"), std::string::npos) << said;
    EXPECT_GE(seconds, 4.5) << "gave up before trying for a while";
}

TEST(NoSoundDevice, DmdlplayPlaysOnItsClockUntilAKey) {
    const fs::path dir = fs::temp_directory_path() / ("dmdlplay_nodevice_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(DMDL_SOURCE_DIR "/demo/kobalund.mdl", dir / "kobalund.mdl",
                  fs::copy_options::overwrite_existing);
    const std::string command = "cd '" + dir.string() +
                                "' && (sleep 1; echo q) | SDL_AUDIODRIVER=no-such-driver " +
                                DMDL_BINARY_DIR "/dmdlplay >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    const std::string said = Slurp(dir / "err.txt");
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(said.rfind("No sound: ", 0), 0u) << said;
}

// dmdl on a pseudo-terminal with no device: the song's start shown, "No sound" said,
// and q ends it at once.
TEST(NoSoundDevice, DmdlWithADisplayWaitsAtTheStartSayingSoAndQuits) {
    struct winsize size {};
    size.ws_col = 100;
    size.ws_row = 30;
    int fd = -1;
    const pid_t pid = forkpty(&fd, nullptr, nullptr, &size);
    if (pid == 0) {
        setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
        alarm(60);
        execl(DMDL_BINARY_DIR "/dmdl", "dmdl", DMDL_SOURCE_DIR "/demo/kobalund.mdl", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string screen;
    auto pump = [&](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            screen.append(buffer, size_t(n));
        }
    };
    pump(std::chrono::milliseconds(2500));
    const std::string waiting = screen;
    ASSERT_EQ(write(fd, "q", 1), 1);
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < until) {
        pump(std::chrono::milliseconds(10));
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(fd);
    EXPECT_NE(waiting.find("No sound"), std::string::npos);
    EXPECT_NE(waiting.rfind("0:00 / "), std::string::npos) << "not at the song's start";
    EXPECT_EQ(waiting.find("0:01 / "), std::string::npos) << "the song ran on without a device";
    ASSERT_TRUE(exited && WIFEXITED(status)) << "q did not end it";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A short song on one channel: a square wave from the first row to the last.
std::string WriteSquareSong(const fs::path& path) {
    using namespace testsupport;
    Bytes wave(64);
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = i < 32 ? 0x60 : 0xA0;
    const Cell note{.note = 49, .instrument = 1, .volume = 200};
    const Bytes module = ModuleBuilder(1)
                             .Song({.name = "square", .speed = 3, .channelSettings = SongSpec::FirstOn(1)})
                             .Patterns({{15, {1}}})
                             .Tracks({PackTrack({note})})
                             .Instruments({{1, "square", {{.sample = 1, .highNote = 119}}}})
                             .Samples({{.number = 1, .data = wave, .loopStart = 0, .loopLength = 64}})
                             .Build();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(module.data()), std::streamsize(module.size()));
    return path.string();
}

std::vector<float> ReadFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The longest run of silent frames between the first sound and the last.
size_t LongestSilence(const std::vector<float>& s) {
    size_t first = 0, last = s.size() / 2;
    while (first < last && s[2 * first] == 0 && s[2 * first + 1] == 0) ++first;
    while (last > first && s[2 * last - 2] == 0 && s[2 * last - 1] == 0) --last;
    size_t longest = 0, run = 0;
    for (size_t i = first; i < last; ++i) {
        run = s[2 * i] == 0 && s[2 * i + 1] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST(Gapless, TheNextFileFollowsTheLastFrameOfTheOneBefore) {
    const fs::path dir = fs::temp_directory_path() / ("dmdl_gapless_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string song = WriteSquareSong(dir / "square.mdl");
    // What the song alone begins with: the card is silent until the first row's note.
    const std::string render = DMDL_BINARY_DIR "/dmdlrender " + song + " --rate 48000 --format raw -o " +
                               (dir / "alone.raw").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(render.c_str()), 0);
    std::ifstream alone(dir / "alone.raw", std::ios::binary);
    size_t lead = 0;
    for (int16_t f[2]; alone.read(reinterpret_cast<char*>(f), sizeof f) && f[0] == 0 && f[1] == 0;) ++lead;
    // In real time, as a device takes it, so that the next file is ready in time.
    const fs::path device = dir / "device.raw";
    const std::string command = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + device.string() + "' " +
                                DMDL_BINARY_DIR "/dmdl --no-display " + song + " " + song + " " + song +
                                " </dev/null >/dev/null 2>'" + (dir / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    const std::vector<float> played = ReadFloats(device);
    const std::string said = Slurp(dir / "err.txt");
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << said;
    ASSERT_GT(played.size(), size_t(2 * 48000));
    // Between the songs no more silence than the song's own start has.
    EXPECT_LE(LongestSilence(played), lead + 2) << "the song's own start is " << lead << " frames";
}

}  // namespace
