// The GF1 port protocol: voice and register select, the two data ports, the DRAM
// byte port and Mix Control, all relative to CardBasePort.
#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/player.h"

namespace player {

// Straight to the card's port when the board's own device stands there, through the
// bus otherwise (see platform::Machine::CardOut8).
void SelectVoice(Player& p, uint8_t voice) {
    p.machine.CardOut8<kPortVoiceSelect>(p.card.CardBasePort, voice);
}

void SelectRegister(Player& p, uint8_t reg) {
    p.machine.CardOut8<kPortRegisterSelect>(p.card.CardBasePort, reg);
}

void WriteDataLow16(Player& p, uint16_t value) {
    p.machine.CardOut16<kPortDataLow>(p.card.CardBasePort, value);
}

void WriteDataHigh8(Player& p, uint8_t value) {
    p.machine.CardOut8<kPortDataHigh>(p.card.CardBasePort, value);
}

uint8_t ReadDataHigh8(Player& p) { return p.machine.CardIn8<kPortDataHigh>(p.card.CardBasePort); }

void WriteRegister8(Player& p, uint8_t reg, uint8_t value) {
    SelectRegister(p, reg);
    WriteDataHigh8(p, value);
}

void WriteRegister16(Player& p, uint8_t reg, uint16_t value) {
    SelectRegister(p, reg);
    WriteDataLow16(p, value);
}

void WriteDramByte(Player& p, uint8_t value) { p.machine.CardOut8<kPortDramIo>(p.card.CardBasePort, value); }

uint8_t ReadDramByte(Player& p) { return p.machine.CardIn8<kPortDramIo>(p.card.CardBasePort); }

void CardDelay(Player& p) {
    // The card settles within a few bus cycles; the six values read are of no use.
    p.machine.CardSettle<kPortMixControl>(p.card.CardBasePort, 6);
}

void WriteMixControl(Player& p, uint8_t value) {
    p.machine.CardOut8<kPortMixControl>(p.card.CardBasePort, value);
}

}  // namespace player
