// The real-time driver against a real sound server (PipeWire speaking PulseAudio's
// protocol, a null sink; scripts/sound_server.sh) that starts after the player:
// the device is found by the retry and the song starts at its first frame.
// Skipped where no such server can start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/realtime_driver.h"
#include "platform/machine.h"

// SDL's PulseAudio back end leaves its device-watching thread's replies behind when
// its audio is shut down; they are SDL's, not the driver's. The whole stack is
// needed to see that they come from SDL.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

namespace fs = std::filesystem;
using platform::Machine;
using platform::audio::RealtimeDriver;
using namespace std::chrono_literals;

class SoundServer {
public:
    SoundServer() : dir_(fs::temp_directory_path() / ("dmdl_server_" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
    }
    ~SoundServer() {
        if (started_) (void)Script("stop");
        fs::remove_all(dir_);
    }
    bool Start() {
        started_ = Script("start") == 0;
        return started_;
    }

private:
    int Script(const char* what) const {
        const std::string command = std::string(DMDL_SOURCE_DIR "/scripts/sound_server.sh ") + what + " '" +
                                    dir_.string() + "' >'" + (dir_ / "script.log").string() + "' 2>&1";
        return std::system(command.c_str());
    }
    fs::path dir_;
    bool started_ = false;
};

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

uint64_t FirstTappedFrame(const fs::path& tap) {
    std::ifstream in(tap, std::ios::binary);
    uint8_t h[16];
    if (!in.read(reinterpret_cast<char*>(h), 16)) return UINT64_MAX;
    uint64_t frame = 0;
    for (int i = 7; i >= 0; --i) frame = (frame << 8) | h[i];
    return frame;
}

TEST(SoundServer, AServerThatStartsLaterIsFoundAndTheSongStartsAtItsFirstFrame) {
    SoundServer server;
    const fs::path tap = fs::temp_directory_path() / ("dmdl_server_tap_" + std::to_string(::getpid()));
    Machine machine;
    {
        RealtimeDriver driver(machine, RealtimeDriver::WithoutDevice::Wait);
        ASSERT_TRUE(driver.TapCardFrames(tap.string()));
        std::vector<std::string> said;
        driver.SetNotice([&](const std::string& text) { said.push_back(text); });
        driver.Start();
        ASSERT_FALSE(driver.HasSound()) << "a server is running already";
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(machine.FramesRun(), 0u) << "the song ran on without a device";
        if (!server.Start()) {
            driver.Stop();
            fs::remove(tap);
            GTEST_SKIP()
                << "no sound server could start here (scripts/sound_server.sh; scripts/setup.sh --sound)";
        }
        ASSERT_TRUE(WaitFor([&] { return driver.HasSound(); }, 5s)) << "the retry did not find the server";
        ASSERT_TRUE(WaitFor([&] { return machine.FramesRun() > 44100; }, 5s))
            << "no sound after the server came";
        // The device's buffer at least, and what the server says it holds (PipeWire
        // says nothing: 0).
        std::this_thread::sleep_for(600ms);
        EXPECT_GE(driver.LatencySeconds(), 1024.0 / driver.DeviceRateHz() - 1e-9);
        EXPECT_LT(driver.LatencySeconds(), 0.5);
        driver.Stop();
        ASSERT_GE(said.size(), 2u);
        EXPECT_EQ(said.front().rfind("No sound: ", 0), 0u) << said.front();
        EXPECT_EQ(said.back(), "Sound device found");
    }
    EXPECT_EQ(FirstTappedFrame(tap), 0u);
    fs::remove(tap);
}

}  // namespace
