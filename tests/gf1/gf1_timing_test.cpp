// The card in the machine: register writes made by the timer interrupt are heard
// from the first frame after the interrupt, and each interrupt falls between the
// frames where its time lies, at 14 and at 32 voices and across a change of voices.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/machine.h"

namespace {

using platform::Machine;
using platform::MachineConfig;

constexpr uint16_t kDivisor = 2385;
constexpr uint64_t kInterruptUnits = uint64_t(kDivisor) * 617400;  // in 1 / (617400 * 1193182) s
constexpr uint64_t FrameUnits(int voices) { return uint64_t(voices) * 1193182; }

struct CardInMachine {
    CardInMachine() : machine(Config()) {
        base = machine.Config().card.basePort;
        Write8(0x4C, 0x03);
        machine.bus().Out8(base, 0x01);
        // A constant 16384 in bank 0, heard through voice 0 (toggled by the interrupt)
        // and voice 20 (heard only while 21 or more voices are active).
        for (uint32_t a = 0x100; a < 0x104; ++a) {
            Write16(0x43, uint16_t(a));
            Write8(0x44, 0);
            machine.bus().Out8(uint16_t(base + 0x107), 0x40);
        }
        for (int v : {0, 20}) {
            Select(v);
            Write8(0x00, 0x03);
            Write16(0x0A, 0x100 >> 7);
            Write16(0x0B, uint16_t(0x100 << 9));
            Write8(0x0C, 0);
            Write16(0x09, v == 0 ? 0x0000 : 0xE000);
        }
        machine.bus().Out8(0x43, 0x36);
        machine.bus().Out8(0x40, uint8_t(kDivisor));
        machine.bus().Out8(0x40, uint8_t(kDivisor >> 8));
    }
    static MachineConfig Config() {
        MachineConfig config;
        config.card.analog = false;
        return config;
    }
    void Select(int v) { machine.bus().Out8(uint16_t(base + 0x102), uint8_t(v)); }
    void Write8(uint8_t reg, uint8_t value) {
        machine.bus().Out8(uint16_t(base + 0x103), reg);
        machine.bus().Out8(uint16_t(base + 0x105), value);
    }
    void Write16(uint8_t reg, uint16_t value) {
        machine.bus().Out8(uint16_t(base + 0x103), reg);
        machine.bus().Out16(uint16_t(base + 0x104), value);
    }
    // Each interrupt toggles voice 0; the one numbered `switchAt` also sets `switchTo` voices.
    void Hook(int switchAt, int switchTo) {
        const platform::FarPtr at = machine.RegisterHandler([this, switchAt, switchTo] {
            machine.bus().Out8(0x20, 0x20);
            ++interrupts;
            Select(0);
            Write16(0x09, interrupts % 2 ? 0xF000 : 0x0000);
            if (interrupts == switchAt) Write8(0x0E, uint8_t((switchTo - 1) | 0xC0));
        });
        machine.memory().WriteVector(8, at);
    }
    std::vector<int16_t> Render(size_t frames) {
        std::vector<int16_t> out(2 * frames);
        // Uneven pieces: where the caller's buffers end must not matter.
        size_t done = 0, piece = 1;
        while (done < frames) {
            const size_t n = std::min(piece, frames - done);
            machine.Run(n, out.data() + 2 * done);
            done += n;
            piece = piece * 3 + 1;
        }
        return out;
    }

    Machine machine;
    uint16_t base = 0;
    int interrupts = 0;
};

// The left channel that the machine should produce: an interrupt due at time T is
// delivered before the first frame that starts at or after T.
std::vector<int16_t> Expected(size_t frames, int voices, int switchAt, int switchTo) {
    std::vector<int16_t> left;
    uint64_t now = 0, nextInterrupt = kInterruptUnits;
    int delivered = 0;
    for (size_t i = 0; i < frames; ++i) {
        while (nextInterrupt <= now) {
            ++delivered;
            if (delivered == switchAt) voices = switchTo;
            nextInterrupt += kInterruptUnits;
        }
        left.push_back(int16_t((delivered % 2 ? 8192 : 0) + (voices > 20 ? 4096 : 0)));
        now += FrameUnits(voices);
    }
    return left;
}

std::vector<int16_t> Left(const std::vector<int16_t>& stereo) {
    std::vector<int16_t> left;
    for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
    return left;
}

TEST(Gf1Timing, InterruptWritesAreHeardFromTheFrameAfterTheirTime) {
    struct Case {
        int voices;
        int switchAt, switchTo;
    };
    const Case cases[] = {{14, 0, 0}, {32, 0, 0}, {14, 7, 32}, {32, 5, 14}, {14, 3, 21}};
    for (const Case& c : cases) {
        CardInMachine m;
        m.Write8(0x0E, uint8_t((c.voices - 1) | 0xC0));
        m.Hook(c.switchAt, c.switchTo);
        constexpr size_t kFrames = 2000;  // about 20 interrupts at 14 voices
        const auto left = Left(m.Render(kFrames));
        const auto expected = Expected(kFrames, c.voices, c.switchAt, c.switchTo);
        ASSERT_GE(m.interrupts, 9);
        for (size_t i = 0; i < kFrames; ++i) {
            ASSERT_EQ(left[i], expected[i])
                << c.voices << " voices, switch at " << c.switchAt << ": frame " << i;
        }
    }
}

}  // namespace
