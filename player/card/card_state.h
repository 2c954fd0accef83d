#pragma once
// The card layer's variables and the sample placement tables.
#include <array>
#include <atomic>
#include <cstdint>

namespace player {

struct CardState {
    uint16_t CardBasePort = 0;
    uint8_t ActiveVoices = 0;
    uint16_t OutputRate = 0;
    uint8_t ChannelsUsed = 1;
    uint8_t DramBanks = 0;
    // Set by the foreground upload while the interrupt must keep off the card.
    std::atomic<uint8_t> UploadBusy{0};

    std::array<uint32_t, 256> SampleStartTable{};
    std::array<uint32_t, 4> BankFill{};
    uint8_t currentSample = 0;
};

constexpr std::array<uint32_t, 4> BankBase = {0x00000, 0x40000, 0x80000, 0xC0000};

}  // namespace player
