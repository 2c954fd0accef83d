// The card's register file: the port decoder (offsets from the base), the register
// map, and the writes and reads of the voice and global registers.
//
// Ports: +0x000 Mix Control, +0x006 IRQ Status, +0x102 Voice Select, +0x103 Register
// Select, +0x104 Data Low, +0x105 Data High, +0x107 DRAM I/O.
// Reads use 0x80 + n for voice register n, 0x8E for active voices, 0x8F for the IRQ
// source, and their own number for 0x41, 0x45, 0x49 and 0x4C.
#include <algorithm>

#include "platform/gf1/gf1_core.h"
#include "platform/gf1/gf1_kernels.h"

namespace platform::gf1 {

using namespace detail;

namespace {

struct RegisterInfo {
    const char* mnemonic;
    int width;       // 8 or 16
    uint16_t keeps;  // the bits the register holds
};

// The voice registers by number.
constexpr std::array<RegisterInfo, kVoiceRegisterCount> kVoiceMap = {{
    {"VC", 8, 0x00FF},                           // 0x00 voice control
    {"FC", 16, 0xFFFF},                          // 0x01 frequency control
    {"SAH", 16, 0xFFFF},                         // 0x02 start address high
    {"SAL", 16, 0xFFFF},                         // 0x03 start address low
    {"EAH", 16, 0xFFFF},                         // 0x04 end address high
    {"EAL", 16, 0xFFFF},                         // 0x05 end address low
    {"VR", 8, 0x00FF},                           // 0x06 volume ramp rate
    {"VS", 8, 0x00FF},                           // 0x07 volume ramp start
    {"VE", 8, 0x00FF},                           // 0x08 volume ramp end
    {"CV", 16, 0xFFF0},                          // 0x09 current volume: its upper 12 bits
    {"CAH", 16, uint16_t(kPositionMask >> 16)},  // 0x0A current address high
    {"CAL", 16, 0xFFFF},                         // 0x0B current address low
    {"PO", 8, 0x000F},                           // 0x0C pan position
    {"VVC", 8, 0x00FF},                          // 0x0D volume control
}};

// The global registers that hold 16 bits; every other one holds 8.
//   0x0E AV active voices      0x41 DMA control     0x42 DMA address (16)
//   0x43 DRAM address low (16) 0x44 DRAM address high  0x45 timer control
//   0x46/0x47 timer counts     0x48 sampling rate   0x49 sampling control
//   0x4B joystick trim         0x4C reset
constexpr bool IsGlobalRegister16(uint8_t reg) { return reg == 0x42 || reg == kDramAddressLowRegister; }

constexpr uint8_t kReadOffset = 0x80;
constexpr uint8_t kIrqSourceRead = 0x8F;

// Whether the register that a read number reaches holds 16 bits.
bool Reads16(uint8_t readNumber) {
    return readNumber >= kReadOffset && readNumber < kReadOffset + kVoiceRegisterCount &&
           kVoiceMap[readNumber - kReadOffset].width == 16;
}

}  // namespace

Gf1Card::Impl::Impl(const CardSettings& settings)
    : dram(kDramMax + kDramPadding, 0xFF), lineOut(settings.analog) {
    const uint32_t bytes = std::min(settings.dramBytes, kDramMax);
    presentBanks = (bytes + kBankBytes - 1) / kBankBytes;
    vectors = ChooseVectors(settings.widestVectors, settings.wideVectors, settings.narrowVectors);
    globals[kActiveVoicesRegister] = kActiveVoicesPowerOn;
    UpdateActiveVoices();
}

void Gf1Card::Impl::UpdateActiveVoices() {
    const int voices = std::max(kMinVoices, (globals[kActiveVoicesRegister] & 0x1F) + 1);
    activeVoices.store(voices, std::memory_order_relaxed);
    lineOut.SetRate(double(kClockHz) / voices);
}

void Gf1Card::Impl::Notify(uint16_t value, int width) {
    if (!observer) return;
    const uint8_t reg = registerSelect;
    const int voice = reg < kVoiceRegisterCount ? int(voiceSelect & 0x1F) : -1;
    observer(RegisterWrite{voice, reg, value, width});
}

void Gf1Card::Impl::Write(uint16_t value, bool wide) {
    const uint8_t reg = registerSelect;
    if (reg < kVoiceRegisterCount) {
        WriteVoice(reg, value, wide);
    } else {
        WriteGlobal(reg, value, wide);
    }
}

void Gf1Card::Impl::WriteVoice(uint8_t reg, uint16_t value, bool wide) {
    if (!Running()) return;  // held in reset
    Voice& v = voices[voiceSelect & 0x1F];
    const RegisterInfo& info = kVoiceMap[reg];
    // An 8-bit register written with a 16-bit access takes the upper byte.
    const uint16_t written = info.width == 8 && wide ? uint16_t(value >> 8) : value;
    v.regs[reg] = written & info.keeps;
    switch (reg) {
        case kStartHigh:  // SAH
        case kStartLow:   // SAL
        case kEndHigh:    // EAH
        case kEndLow:     // EAL
            v.UpdateBoundaries();
            break;
        case kVolume:  // CV
        case kPan:     // PO
            v.UpdateGains();
            break;
        case kVolumeControl:  // VVC: a new ramp counts its frames from here
            v.rampCount = 0;
            break;
        default: break;  // VC, FC, VR, VS, VE, CAH, CAL act as they are read
    }
}

void Gf1Card::Impl::WriteGlobal(uint8_t reg, uint16_t value, bool wide) {
    if (reg >= kReadOffset) return;  // read numbers
    globals[reg] = IsGlobalRegister16(reg) ? value : uint8_t(wide ? value >> 8 : value);
    if (reg == kActiveVoicesRegister) UpdateActiveVoices();  // AV
    if (reg == kResetRegister && !Running()) {
        // Held in reset, every voice is as at power-on.
        for (Voice& v : voices) v = {};
    }
}

uint16_t Gf1Card::Impl::Read() const {
    const uint8_t reg = registerSelect;
    if (reg >= kReadOffset && reg < kReadOffset + kVoiceRegisterCount) {
        return voices[voiceSelect & 0x1F].regs[reg - kReadOffset];
    }
    switch (reg) {
        case kReadOffset + kActiveVoicesRegister: return globals[kActiveVoicesRegister];
        case kIrqSourceRead: return uint16_t(0xE0 | (voiceSelect & 0x1F));  // nothing pending
        case 0x41:                                                          // DMA control
        case 0x45:                                                          // timer control
        case 0x49:                                                          // sampling control
        case kResetRegister: return globals[reg];
        default: return 0xFF;
    }
}

uint8_t Gf1Card::Impl::ReadPort8(uint16_t offset) {
    switch (offset) {
        case kMixControlPort: return mixControl;
        case kIrqStatusPort: return 0;  // no card interrupt is ever pending
        case kVoiceSelectPort: return voiceSelect;
        case kRegisterSelectPort: return registerSelect;
        case kDataLowPort: return uint8_t(Read());
        case kDataHighPort: {
            const uint16_t value = Read();
            return uint8_t(Reads16(registerSelect) ? value >> 8 : value);
        }
        case kDramPort: {
            const uint32_t address = DramAddress();
            return BankPresent(address) ? dram[address] : 0xFF;
        }
        default: return 0xFF;
    }
}

// Inline where the offset is a constant, which leaves one case of the switch.
__attribute__((always_inline)) inline void Gf1Card::Impl::WritePort8(uint16_t offset, uint8_t value) {
    switch (offset) {
        case kMixControlPort: mixControl = value; break;
        case kVoiceSelectPort: voiceSelect = value; break;
        case kRegisterSelectPort:
            registerSelect = value;
            latchPending = false;
            break;
        case kDataLowPort:
            dataLatch = value;
            latchPending = true;
            break;
        case kDataHighPort:
            if (latchPending) {
                const uint16_t word = uint16_t((value << 8) | dataLatch);
                latchPending = false;
                Notify(word, 16);
                Write(word, true);
            } else {
                Notify(value, 8);
                Write(value, false);
            }
            break;
        case kDramPort: {
            const uint32_t address = DramAddress();
            if (BankPresent(address)) {
                dram[address] = value;
                if (address == 0) dram[kDramMax] = value;  // read after the last byte
            }
            break;
        }
        default: break;
    }
}

uint16_t Gf1Card::Impl::ReadPort16(uint16_t offset) {
    if (offset == kDataLowPort) return Read();
    return uint16_t(ReadPort8(offset) | (ReadPort8(uint16_t(offset + 1)) << 8));
}

__attribute__((always_inline)) inline void Gf1Card::Impl::WritePort16(uint16_t offset, uint16_t value) {
    if (offset == kDataLowPort) {
        latchPending = false;
        Notify(value, 16);
        Write(value, true);
        return;
    }
    WritePort8(offset, uint8_t(value));
    WritePort8(uint16_t(offset + 1), uint8_t(value >> 8));
}

uint8_t Gf1Card::ReadPort8(uint16_t offset) { return impl_->ReadPort8(offset); }
void Gf1Card::WritePort8(uint16_t offset, uint8_t value) { impl_->WritePort8(offset, value); }
uint16_t Gf1Card::ReadPort16(uint16_t offset) { return impl_->ReadPort16(offset); }
void Gf1Card::WritePort16(uint16_t offset, uint16_t value) { impl_->WritePort16(offset, value); }

template <uint16_t Offset>
void Gf1Card::PortAt<Offset>::Write8(Gf1Card& card, uint8_t value) {
    card.impl_->WritePort8(Offset, value);
}
template <uint16_t Offset>
void Gf1Card::PortAt<Offset>::Write16(Gf1Card& card, uint16_t value) {
    card.impl_->WritePort16(Offset, value);
}
template struct Gf1Card::PortAt<kCardPortOffsets[0]>;
template struct Gf1Card::PortAt<kCardPortOffsets[1]>;
template struct Gf1Card::PortAt<kCardPortOffsets[2]>;
template struct Gf1Card::PortAt<kCardPortOffsets[3]>;
template struct Gf1Card::PortAt<kCardPortOffsets[4]>;
template struct Gf1Card::PortAt<kCardPortOffsets[5]>;
template struct Gf1Card::PortAt<kCardPortOffsets[6]>;
template struct Gf1Card::PortAt<kCardPortOffsets[7]>;

uint8_t Gf1Card::DramByte(uint32_t address) const {
    address &= kDramAddressMask;
    return impl_->BankPresent(address) ? impl_->dram[address] : 0xFF;
}

uint16_t Gf1Card::VoiceRegister16(int voice, uint8_t reg) const {
    const uint8_t n = reg & 0x7F;
    return n < kVoiceRegisterCount ? impl_->voices[size_t(voice & 0x1F)].regs[n] : 0xFF;
}

uint8_t Gf1Card::VoiceRegister8(int voice, uint8_t reg) const { return uint8_t(VoiceRegister16(voice, reg)); }

uint8_t Gf1Card::GlobalRegister(uint8_t reg) const { return uint8_t(impl_->globals[reg]); }

uint8_t Gf1Card::MixControl() const { return impl_->mixControl; }

}  // namespace platform::gf1
