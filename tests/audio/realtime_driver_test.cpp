// The realtime driver: through SDL's disk driver the card's tone reaches the device
// at the device's rate, from its first frame, across a faded splice and a queued
// machine's start; with no device the machine keeps time or waits.
#include "platform/audio/realtime_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <soxr.h>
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

// SDL's disk device writing to a file of its own, as fast as it is fed.
class DiskDevice {
public:
    DiskDevice() : file_(fs::temp_directory_path() / ("dmdl_disk_" + std::to_string(::getpid()) + ".raw")) {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
        ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    ~DiskDevice() { fs::remove(file_); }
    bool WaitForSeconds(double seconds, double rate) const {
        const uintmax_t wanted = uintmax_t(seconds * rate) * 8;
        return WaitFor([&] { return fs::exists(file_) && fs::file_size(file_) >= wanted; });
    }
    // Interleaved float stereo, as the device got it.
    std::vector<float> Samples() const {
        std::ifstream in(file_, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

private:
    fs::path file_;
};

std::vector<int16_t> CardFrames(Machine& machine, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    machine.Run(frames, out.data());
    return out;
}

// The card's frames through a resampler of the driver's kind made for them alone.
std::vector<float> Resampled(const std::vector<int16_t>& card, double fromHz, double toHz) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t e = nullptr;
    soxr_t r = soxr_create(fromHz, toHz, 2, &e, &io, &quality, nullptr);
    std::vector<float> out(2 * (size_t(double(card.size() / 2) * toHz / fromHz) + 4096));
    size_t idone = 0, odone = 0, flushed = 0;
    soxr_process(r, card.data(), card.size() / 2, &idone, out.data(), out.size() / 2, &odone);
    soxr_process(r, nullptr, 0, nullptr, out.data() + 2 * odone, out.size() / 2 - odone, &flushed);
    soxr_delete(r);
    out.resize(2 * (odone + flushed));
    return out;
}

bool Same(const std::vector<float>& a, size_t at, const std::vector<float>& b, size_t from, size_t frames) {
    if (2 * (at + frames) > a.size() || 2 * (from + frames) > b.size()) return false;
    for (size_t i = 0; i < 2 * frames; ++i)
        if (std::fabs(a[2 * at + i] - b[2 * from + i]) > 1e-5f) return false;
    return true;
}

// The device frame at which `expected` begins, all silence before it; -1 when the
// device never plays it from its first frame.
long Start(const std::vector<float>& device, const std::vector<float>& expected, size_t frames) {
    for (size_t at = 0; 2 * at < device.size(); ++at) {
        if (Same(device, at, expected, 0, frames)) return long(at);
        if (device[2 * at] != 0 || device[2 * at + 1] != 0) return -1;
    }
    return -1;
}

double LargestStep(const std::vector<float>& s, size_t from, size_t to) {
    double largest = 0;
    for (size_t i = std::max<size_t>(from, 1); i < to && 2 * i < s.size(); ++i)
        for (int c = 0; c < 2; ++c)
            largest = std::max(largest, double(std::fabs(s[2 * i + c] - s[2 * i - 2 + c])));
    return largest;
}

TEST(RealtimeDriver, TheDeviceGetsTheSongFromItsFirstFrameOn) {
    DiskDevice disk;
    Machine machine, same;
    PlayTone(machine);
    PlayTone(same);
    double rate = 0;
    {
        RealtimeDriver driver(machine);
        driver.Start();
        ASSERT_TRUE(driver.HasSound());
        rate = driver.DeviceRateHz();
        ASSERT_TRUE(disk.WaitForSeconds(1.5, rate));
        driver.Stop();
    }
    const std::vector<float> expected = Resampled(CardFrames(same, 44100), 44100, rate);
    const std::vector<float> device = disk.Samples();
    const long start = Start(device, expected, size_t(rate * 0.9));
    EXPECT_GE(start, 0) << "the device did not get the card's frames from the first on";
}

// A seek's splice: the old machine fades out, the new one fades in, and from the end
// of the fade the device gets the straight render of the new one.
TEST(RealtimeDriver, AFadedSpliceStepsNoMoreThanTheSongAndThenPlaysItStraight) {
    DiskDevice disk;
    Machine a, b, sameA, sameB;
    for (Machine* m : {&a, &b, &sameA, &sameB}) PlayTone(*m);
    // A quarter of a cycle on: a cut would jump.
    b.Run(25, nullptr);
    sameB.Run(25, nullptr);
    double rate = 0;
    uint64_t spliceFrame = 0;
    {
        RealtimeDriver driver(a);
        driver.Start();
        ASSERT_TRUE(driver.HasSound());
        rate = driver.DeviceRateHz();
        ASSERT_TRUE(disk.WaitForSeconds(0.3, rate));
        spliceFrame = b.FramesRun();
        driver.SwapMachine(b, RealtimeDriver::Splice::Fade);
        ASSERT_TRUE(disk.WaitForSeconds(1.5, rate));
        driver.Stop();
    }
    const std::vector<float> expectedA = Resampled(CardFrames(sameA, 88200), 44100, rate);
    sameB.Run(size_t(spliceFrame - sameB.FramesRun()), nullptr);
    const std::vector<float> expectedB = Resampled(CardFrames(sameB, 44100), 44100, rate);
    const std::vector<float> device = disk.Samples();
    const long start = Start(device, expectedA, 1000);
    ASSERT_GE(start, 0);
    size_t parted = size_t(start);
    while (Same(device, parted, expectedA, parted - size_t(start), 1)) ++parted;
    // The fades take a few milliseconds each; then the straight render of b.
    const size_t fade = size_t(0.006 * rate);
    // b's first frame, where its fade-in ends.
    long bStart = -1;
    for (size_t at = parted; at < parted + 4 * fade && bStart < 0; ++at) {
        if (Same(device, at + fade, expectedB, fade, size_t(rate / 2))) bStart = long(at);
    }
    ASSERT_GE(bStart, 0) << "b is not played straight after its fade";
    const size_t straight = size_t(bStart) + fade;
    EXPECT_FALSE(Same(device, size_t(bStart), expectedB, 0, fade)) << "no fade-in";
    EXPECT_GE(size_t(bStart) - parted, fade / 2) << "no fade-out";
    // A tone's steps are all about its largest: the splice steps no more than it.
    EXPECT_LE(LargestStep(device, parted - fade, straight), LargestStep(expectedA, 0, expectedA.size() / 2));
    // A cut would step by as much as the tone's peak.
    EXPECT_LT(LargestStep(device, parted - fade, straight), 0.1);
}

// A machine queued follows the end frame of the one playing without a gap: one
// resampled stream of both.
TEST(RealtimeDriver, AQueuedMachineFollowsTheEndFrameWithoutAGap) {
    DiskDevice disk;
    Machine a, b, sameA, sameB;
    for (Machine* m : {&a, &b, &sameA, &sameB}) PlayTone(*m);
    b.Run(25, nullptr);
    sameB.Run(25, nullptr);
    constexpr uint64_t kEnd = 30011;
    double rate = 0;
    RealtimeDriver::Heard last;
    {
        RealtimeDriver driver(a);
        driver.SetEndFrame(kEnd);
        driver.QueueNext(b);
        driver.Start();
        ASSERT_TRUE(driver.HasSound());
        rate = driver.DeviceRateHz();
        ASSERT_TRUE(disk.WaitForSeconds(1.5, rate));
        last = driver.Playing();
        driver.Stop();
    }
    EXPECT_EQ(last.machine, 1u);
    EXPECT_EQ(a.FramesRun(), kEnd) << "a ran past its end";
    std::vector<int16_t> both = CardFrames(sameA, kEnd);
    const std::vector<int16_t> after = CardFrames(sameB, 44100);
    both.insert(both.end(), after.begin(), after.end());
    const std::vector<float> expected = Resampled(both, 44100, rate);
    const std::vector<float> device = disk.Samples();
    EXPECT_GE(Start(device, expected, size_t(1.2 * rate)), 0);
}

TEST(RealtimeDriver, WaitingWithoutADeviceTheMachineStandsStill) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    Machine machine;
    RealtimeDriver driver(machine, RealtimeDriver::WithoutDevice::Wait);
    ::testing::internal::CaptureStderr();
    driver.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(driver.HasSound());
    EXPECT_EQ(machine.FramesRun(), 0u);
    EXPECT_EQ(driver.PlayingFrame(), 0);
    EXPECT_EQ(said.rfind("No sound: ", 0), 0u) << said;
    driver.Stop();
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
