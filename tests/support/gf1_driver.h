#pragma once
// Drives a bare GF1 card through its ports (offsets from its base) the way the
// player does: voice select, register select, then Data Low (16-bit) or Data High (8-bit).
#include <cstdint>
#include <vector>

#include "platform/gf1/gf1_card.h"

namespace gf1test {  // shared by the card tests and benchmarks

using platform::gf1::CardSettings;
using platform::gf1::Gf1Card;

struct CardDriver {
    explicit CardDriver(const CardSettings& settings = {}) : card(settings) {}

    void Select(int voice) { card.WritePort8(0x102, uint8_t(voice)); }
    void Write8(uint8_t reg, uint8_t value) {
        card.WritePort8(0x103, reg);
        card.WritePort8(0x105, value);
    }
    void Write16(uint8_t reg, uint16_t value) {
        card.WritePort8(0x103, reg);
        card.WritePort16(0x104, value);
    }
    uint8_t Read8(uint8_t readNumber) {
        card.WritePort8(0x103, readNumber);
        return card.ReadPort8(0x105);
    }
    uint16_t Read16(uint8_t readNumber) {
        card.WritePort8(0x103, readNumber);
        return card.ReadPort16(0x104);
    }
    void Poke(uint32_t address, uint8_t value) {
        Write16(0x43, uint16_t(address));
        Write8(0x44, uint8_t(address >> 16));
        card.WritePort8(0x107, value);
    }
    uint8_t Peek(uint32_t address) {
        Write16(0x43, uint16_t(address));
        Write8(0x44, uint8_t(address >> 16));
        return card.ReadPort8(0x107);
    }
    void PokeWord(uint32_t byteAddress, int16_t value) {
        Poke(byteAddress, uint8_t(uint16_t(value)));
        Poke(byteAddress + 1, uint8_t(uint16_t(value) >> 8));
    }

    // Chip running, DACs on, line out on.
    void PowerUp(int voices = 14) {
        Write8(0x4C, 0x03);
        card.WritePort8(0x000, 0x01);
        Write8(0x0E, uint8_t((voices - 1) | 0xC0));
    }
    // An address pair: High then Low, with `fraction` in 1/512 of a sample.
    void SetAddress(uint8_t highReg, uint32_t address, uint32_t fraction = 0) {
        const uint32_t value = (address << 9) | (fraction & 0x1FF);
        Write16(highReg, uint16_t(value >> 16));
        Write16(uint8_t(highReg + 1), uint16_t(value));
    }
    uint32_t Position() {  // in 1/512 of a sample
        return (uint32_t(Read16(0x8A)) << 16) | Read16(0x8B);
    }
    // Voice `v` playing from `start`, with loop start `loop` and end `end`.
    void Program(int v, uint32_t start, uint32_t loop, uint32_t end, uint16_t frequency, uint16_t volume,
                 uint8_t pan, uint8_t control) {
        Select(v);
        Write8(0x00, 0x03);
        Write8(0x0D, 0x03);
        SetAddress(0x0A, start);
        SetAddress(0x02, loop);
        SetAddress(0x04, end);
        Write16(0x01, frequency);
        Write16(0x09, volume);
        Write8(0x0C, pan);
        Write8(0x00, control);
    }
    std::vector<int16_t> Render(size_t frames) {
        std::vector<int16_t> out(2 * frames);
        card.Render(out.data(), frames);
        return out;
    }

    Gf1Card card;
};

// Voices of every kind at once: both widths, all loop modes, voices that stop,
// 16-bit voices crossing a 128 K-word block, ramps of every rate both ways.
inline void ProgramEverything(CardDriver& d) {
    d.PowerUp(32);
    uint32_t seed = 3;
    for (uint32_t a = 0; a < 0x100000; a += 7) {
        seed = seed * 1664525u + 1013904223u;
        d.Poke(a, uint8_t(seed >> 24));
    }
    for (int v = 0; v < 32; ++v) {
        const bool wide = v % 2 == 1;
        const uint8_t loop =
            uint8_t((v % 3 == 0 ? 0x00 : 0x08) | (v % 5 == 1 ? 0x10 : 0x00) | (v % 7 == 2 ? 0x40 : 0));
        const uint32_t start =
            wide ? (v % 4 == 1 ? 0x5FF00 : 0x81000 + uint32_t(v) * 0x300) : uint32_t(v) * 0x2000 + 0x77;
        const uint32_t length = 0x180 + uint32_t(v) * 29;
        d.Program(v, start + length / 2, start, start + length, uint16_t(0x0123 + v * 0x71),
                  uint16_t(0x4000 + v * 0x5A0), uint8_t(v % 16), uint8_t(loop | (wide ? 0x04 : 0x00)));
        d.Write8(0x06, uint8_t((v % 4) << 6 | (v * 5 % 64)));
        d.Write8(0x07, uint8_t(0x30 + v));
        d.Write8(0x08, uint8_t(0xC0 + v));
        d.Write8(0x0D, uint8_t(v % 6 == 0 ? 0x03 : (v % 2 ? 0x40 : 0x00) | (v % 8 == 4 ? 0x18 : 0x00)));
    }
}

}  // namespace gf1test
