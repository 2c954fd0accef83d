// The realtime driver: through SDL's disk driver the card's tone reaches the device
// at the device's rate; with no device the machine still keeps time.
#include "platform/audio/realtime_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "tests/support/audio_measure.h"

namespace {

namespace fs = std::filesystem;
using platform::Machine;
using platform::audio::RealtimeDriver;

// A 441 Hz tone on voice 0: a 100-byte cycle at one byte per frame, 14 voices.
void PlayTone(Machine& machine) {
    auto& bus = machine.bus();
    const uint16_t base = machine.Config().card.basePort;
    auto write8 = [&](uint8_t reg, uint8_t v) {
        bus.Out8(uint16_t(base + 0x103), reg);
        bus.Out8(uint16_t(base + 0x105), v);
    };
    auto write16 = [&](uint8_t reg, uint16_t v) {
        bus.Out8(uint16_t(base + 0x103), reg);
        bus.Out16(uint16_t(base + 0x104), v);
    };
    write8(0x4C, 0x03);
    bus.Out8(base, 0x01);
    for (uint32_t i = 0; i < 100; ++i) {
        write16(0x43, uint16_t(i));
        write8(0x44, 0);
        bus.Out8(uint16_t(base + 0x107),
                 uint8_t(int8_t(std::lround(100 * std::sin(2 * std::numbers::pi * i / 100.0)))));
    }
    bus.Out8(uint16_t(base + 0x102), 0);
    write16(0x0A, 0);
    write16(0x0B, 0);
    write16(0x02, 0);
    write16(0x03, 0);
    write16(0x04, 100 >> 7);
    write16(0x05, uint16_t(100 << 9));
    write16(0x01, 0x0400);
    write16(0x09, 0xF000);
    write8(0x0C, 7);
    write8(0x00, 0x08);
}

// Waits (in real time, as the driver runs in real time) until `done` holds.
template <typename F>
bool WaitFor(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(RealtimeDriver, DiskDeviceReceivesTheCardsToneAtTheDeviceRate) {
    const fs::path file = fs::temp_directory_path() / ("dmdl_disk_" + std::to_string(::getpid()) + ".raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    Machine machine;
    PlayTone(machine);
    {
        RealtimeDriver driver(machine);
        driver.Start();
        ASSERT_TRUE(driver.HasSound());
        const double rate = driver.DeviceRateHz();
        ASSERT_GT(rate, 0);
        // Four seconds of float stereo: long enough that a wrong card rate shows well
        // beyond the frames that sit in the device's buffer and the resampler.
        const uintmax_t wanted = uintmax_t(rate) * 8 * 4;
        ASSERT_TRUE(WaitFor([&] { return fs::exists(file) && fs::file_size(file) >= wanted; }));
        driver.Stop();
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        // The device plays silence until the driver lets it run.
        size_t lead = 0;
        while (lead < samples.size() && samples[lead] == 0) ++lead;
        lead /= 2;
        std::vector<double> left;
        for (size_t i = 2 * (lead + size_t(rate / 20)); i + 1 < samples.size(); i += 2)
            left.push_back(samples[i] * 32768.0);
        ASSERT_GT(left.size(), size_t(rate / 4));
        EXPECT_NEAR(testsupport::ZeroCrossingHz(left, rate), 441.0, 0.5);
        // Level of the tone (100/128 of full scale at half volume, pan 7) survives.
        EXPECT_NEAR(testsupport::Rms(left), 100 * 256 * 0.5 * std::sqrt(8.0 / 15) / std::sqrt(2.0), 50);
        // The machine ran as many card frames as the device took, give or take the
        // buffers in between (a card running at the device's rate would be 0.35 s off).
        const double seconds = double(samples.size() / 2 - lead) / rate;
        EXPECT_NEAR(double(machine.FramesRun()) / 44100.0, seconds, 0.1);
    }
    fs::remove(file);
}

TEST(RealtimeDriver, WithoutADeviceSaysWhyOnceAndKeepsTimeWithAClock) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    Machine machine;
    RealtimeDriver driver(machine);
    ::testing::internal::CaptureStderr();
    driver.Start();
    driver.Start();  // already started: says nothing more
    const bool ran = WaitFor([&] { return machine.FramesRun() > 441; });
    driver.Stop();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(driver.HasSound());
    EXPECT_EQ(said.rfind("No sound: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    const uint64_t stopped = machine.FramesRun();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(machine.FramesRun(), stopped) << "the clock stops with the driver";
}

}  // namespace
