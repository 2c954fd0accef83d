// The GF1 port protocol: voice and register select, the two data ports, the DRAM
// byte port and Mix Control, all relative to CardBasePort.
#include "player/card/card_access.h"
#include "player/player.h"

namespace player {

namespace {

constexpr uint16_t kMixControl = 0x000;
constexpr uint16_t kVoiceSelect = 0x102;
constexpr uint16_t kRegisterSelect = 0x103;
constexpr uint16_t kDataLow = 0x104;
constexpr uint16_t kDataHigh = 0x105;
constexpr uint16_t kDramIo = 0x107;

uint16_t Port(const Player& p, uint16_t offset) { return uint16_t(p.card.CardBasePort + offset); }

}  // namespace

void SelectVoice(Player& p, uint8_t voice) { p.machine.bus().Out8(Port(p, kVoiceSelect), voice); }

void SelectRegister(Player& p, uint8_t reg) { p.machine.bus().Out8(Port(p, kRegisterSelect), reg); }

void WriteDataLow16(Player& p, uint16_t value) { p.machine.bus().Out16(Port(p, kDataLow), value); }

void WriteDataHigh8(Player& p, uint8_t value) { p.machine.bus().Out8(Port(p, kDataHigh), value); }

uint8_t ReadDataHigh8(Player& p) { return p.machine.bus().In8(Port(p, kDataHigh)); }

void WriteRegister8(Player& p, uint8_t reg, uint8_t value) {
    SelectRegister(p, reg);
    WriteDataHigh8(p, value);
}

void WriteRegister16(Player& p, uint8_t reg, uint16_t value) {
    SelectRegister(p, reg);
    WriteDataLow16(p, value);
}

void WriteDramByte(Player& p, uint8_t value) { p.machine.bus().Out8(Port(p, kDramIo), value); }

uint8_t ReadDramByte(Player& p) { return p.machine.bus().In8(Port(p, kDramIo)); }

void CardDelay(Player& p) {
    // The card settles within a few bus cycles; the values read are of no use.
    for (int i = 0; i < 6; ++i) (void)p.machine.bus().In8(Port(p, kMixControl));
}

void WriteMixControl(Player& p, uint8_t value) { p.machine.bus().Out8(Port(p, kMixControl), value); }

}  // namespace player
