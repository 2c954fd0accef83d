#pragma once
// The GF1 card as a device on the port bus: register file, voice and register
// select, DRAM I/O, reset register and mix control, and the synthesis of up to 32
// voices at 617400 / active voices Hz. The card knows no host, no clock and no
// player: the machine asks it for frames and wires its register writes to a trace.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/port_bus.h"

namespace platform::gf1 {

struct CardSettings {
    uint16_t basePort = 0x220;
    uint32_t dramBytes = 0x100000;  // 256 KB to 1 MB, in banks of 256 KB
    bool lowPass = true;            // the early cards' analogue roll-off at about 8 kHz
    // Use the processor's wide vector instructions where it has them; the frames
    // are the same either way.
    bool wideVectors = true;
};

// One register write as the card received it: voice is -1 for a global register,
// width 8 or 16.
struct RegisterWrite {
    int voice;
    uint8_t reg;
    uint16_t value;
    int width;
};

class Gf1Card : public PortDevice {
public:
    static constexpr uint32_t kClockHz = 617400;  // output rate times active voices
    static constexpr int kMaxVoices = 32;
    static constexpr int kMinVoices = 14;  // however few are set active

    explicit Gf1Card(const CardSettings& settings);
    ~Gf1Card() override;

    // Ports are absolute; the card answers at its base + 0, 6, 0x102 to 0x107.
    void AttachTo(PortBus& bus);
    uint8_t In8(uint16_t port) override;
    void Out8(uint16_t port, uint8_t value) override;
    uint16_t In16(uint16_t port) override;
    void Out16(uint16_t port, uint16_t value) override;

    // Whether a write of width bits to port only selects what a later access reaches
    // (the voice, the register, the low data byte), so the sound stays as it is.
    bool WriteOnlySelects(uint16_t port, int width) const {
        const uint16_t offset = uint16_t(port - settings_.basePort);
        return width == 8 ? offset >= 0x102 && offset <= 0x104 : offset == 0x102 || offset == 0x103;
    }

    // 14 to 32; an output frame lasts ActiveVoices() / kClockHz seconds.
    int ActiveVoices() const;
    double OutputRateHz() const { return double(kClockHz) / ActiveVoices(); }

    // Renders frames as interleaved stereo 16-bit samples: what the line out carries.
    void Render(int16_t* stereo, size_t frames);

    void SetWriteObserver(std::function<void(const RegisterWrite&)> observer);

    // For tests and tools.
    const CardSettings& Settings() const { return settings_; }
    uint8_t DramByte(uint32_t address) const;
    uint8_t VoiceRegister8(int voice, uint8_t reg) const;
    uint16_t VoiceRegister16(int voice, uint8_t reg) const;
    uint8_t GlobalRegister(uint8_t reg) const;
    uint8_t MixControl() const;

private:
    struct Impl;
    CardSettings settings_;
    Impl* impl_;
};

}  // namespace platform::gf1
