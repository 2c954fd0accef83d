#pragma once
// Inside the card only: the chip's state, shared by the register decoder
// (gf1_registers.cpp) and the synthesis that ties voices, kernels and line out
// together (gf1_card.cpp).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/gf1/gf1_card.h"
#include "platform/gf1/gf1_line_out.h"
#include "platform/gf1/gf1_voice.h"

namespace platform::gf1 {

// Global register numbers
constexpr uint8_t kActiveVoicesRegister = 0x0E;
constexpr uint8_t kDramAddressLowRegister = 0x43;
constexpr uint8_t kDramAddressHighRegister = 0x44;
constexpr uint8_t kResetRegister = 0x4C;
// Reset register bits
constexpr uint8_t kResetRun = 0x01;
constexpr uint8_t kResetDacs = 0x02;
// Mix Control bits
constexpr uint8_t kMixLineOutOff = 0x02;
constexpr uint8_t kMixControlPowerOn = 0x0B;
constexpr uint8_t kActiveVoicesPowerOn = 0xCD;  // 14 voices

struct Gf1Card::Impl {
    static constexpr size_t kChunkFrames = 512;

    explicit Impl(const CardSettings& settings);

    // Register decoding (gf1_registers.cpp).
    uint8_t ReadPort8(uint16_t offset);
    void WritePort8(uint16_t offset, uint8_t value);
    uint16_t ReadPort16(uint16_t offset);
    void WritePort16(uint16_t offset, uint16_t value);
    void Write(uint16_t value, bool wide);
    void WriteVoice(uint8_t reg, uint16_t value, bool wide);
    void WriteGlobal(uint8_t reg, uint16_t value, bool wide);
    uint16_t Read() const;
    void Notify(uint16_t value, int width);
    bool BankPresent(uint32_t address) const { return (address / detail::kBankBytes) < presentBanks; }
    uint32_t DramAddress() const {
        return ((uint32_t(globals[kDramAddressHighRegister]) & 0x0F) << 16) |
               globals[kDramAddressLowRegister];
    }
    void UpdateActiveVoices();
    bool Running() const { return globals[kResetRegister] & kResetRun; }
    bool HeardOut() const { return (globals[kResetRegister] & kResetDacs) && !(mixControl & kMixLineOutOff); }

    // Synthesis (gf1_card.cpp).
    void Render(int16_t* stereo, size_t frames, bool metered = true);
    void RenderChunk(int16_t* stereo, size_t frames, bool metered);
    void FastForward(size_t frames);

    std::array<detail::Voice, kMaxVoices> voices{};
    std::array<uint16_t, 0x100> globals{};
    // kDramPadding bytes past the end (see there).
    std::vector<uint8_t> dram;
    uint32_t presentBanks = 4;
    uint8_t mixControl = kMixControlPowerOn;
    uint8_t voiceSelect = 0;
    uint8_t registerSelect = 0;
    uint8_t dataLatch = 0;
    bool latchPending = false;
    // Also asked for from the audio thread, outside the machine's lock.
    std::atomic<int> activeVoices{14};
    detail::Vectors vectors = detail::Vectors::kScalar;
    detail::LineOut lineOut;

    // Hooks: set and read by a front-end while the audio thread renders.
    std::atomic<uint32_t> muteMask{0};
    std::atomic<bool> levelsEnabled{false};
    // Each voice's level summed since the card was made. Only a render adds to it, one
    // render at a time, so a plain store will do: a locked add after the chunk's
    // vector stores waits for all of them. A take keeps the sums it read as the start
    // of the next take's.
    std::array<std::atomic<uint64_t>, kMaxVoices> levelSums{};
    std::array<uint64_t, kMaxVoices> levelsTaken{};
    void AddLevel(int voice, double level) {
        std::atomic<uint64_t>& sum = levelSums[size_t(voice)];
        sum.store(sum.load(std::memory_order_relaxed) + uint64_t(level + 0.5),  // never negative
                  std::memory_order_relaxed);
    }
    std::atomic<Gf1Card::VoiceListener*> voiceListener{nullptr};

    // The stereo sum of one chunk in 16-bit steps, one voice's samples, and the line
    // out of a chunk that nobody hears.
    std::array<float, kChunkFrames> mixLeft{}, mixRight{};
    std::array<int32_t, kChunkFrames> heard{};
    // One voice's share of the sum, for the voice listener only.
    std::array<float, kChunkFrames> voiceLeft{}, voiceRight{};
    std::array<int16_t, 2 * kChunkFrames> unheard{};
    std::function<void(const RegisterWrite&)> observer;
};

}  // namespace platform::gf1
