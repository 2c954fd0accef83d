// The GF1 port protocol: voice and register select, the two data ports, the DRAM
// byte port and Mix Control, all relative to CardBasePort.
#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/player.h"

namespace player {

namespace {

uint16_t Port(const Player& p, uint16_t offset) { return uint16_t(p.card.CardBasePort + offset); }

}  // namespace

void SelectVoice(Player& p, uint8_t voice) { p.machine.bus().Out8(Port(p, kPortVoiceSelect), voice); }

void SelectRegister(Player& p, uint8_t reg) { p.machine.bus().Out8(Port(p, kPortRegisterSelect), reg); }

void WriteDataLow16(Player& p, uint16_t value) { p.machine.bus().Out16(Port(p, kPortDataLow), value); }

void WriteDataHigh8(Player& p, uint8_t value) { p.machine.bus().Out8(Port(p, kPortDataHigh), value); }

uint8_t ReadDataHigh8(Player& p) { return p.machine.bus().In8(Port(p, kPortDataHigh)); }

void WriteRegister8(Player& p, uint8_t reg, uint8_t value) {
    SelectRegister(p, reg);
    WriteDataHigh8(p, value);
}

void WriteRegister16(Player& p, uint8_t reg, uint16_t value) {
    SelectRegister(p, reg);
    WriteDataLow16(p, value);
}

void WriteDramByte(Player& p, uint8_t value) { p.machine.bus().Out8(Port(p, kPortDramIo), value); }

uint8_t ReadDramByte(Player& p) { return p.machine.bus().In8(Port(p, kPortDramIo)); }

void CardDelay(Player& p) {
    // The card settles within a few bus cycles; the values read are of no use.
    for (int i = 0; i < 6; ++i) (void)p.machine.bus().In8(Port(p, kPortMixControl));
}

void WriteMixControl(Player& p, uint8_t value) { p.machine.bus().Out8(Port(p, kPortMixControl), value); }

}  // namespace player
