// Finding the card, resetting it and measuring its DRAM.
#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/player.h"

namespace player {

namespace {

constexpr uint16_t kCandidatePorts[] = {0x210, 0x220, 0x230, 0x240, 0x250, 0x260};
constexpr int kMaxBanks = 4;

}  // namespace

// Detection comes first because it settles CardBasePort, which the later register accesses use;
// finding no working DRAM bank also counts as failure.
bool InitCard(Player& p) {
    if (!DetectCard(p)) return false;
    ResetCard(p);
    p.card.DramBanks = ProbeDram(p);
    return p.card.DramBanks != 0;
}

bool DetectCard(Player& p) {
    // A port given by the caller is trusted as it is.
    if (p.card.CardBasePort != 0) return true;
    for (uint16_t port : kCandidatePorts) {
        // Stored before the probe, since ProbePort reaches the card through CardBasePort.
        p.card.CardBasePort = port;
        if (ProbePort(p)) return true;
    }
    return false;
}

bool ProbePort(Player& p) {
    WriteRegister8(p, kRegReset, 0);
    CardDelay(p);
    WriteRegister8(p, kRegReset, kResetRun);
    CardDelay(p);
    SelectRegister(p, kRegReset);
    return ReadDataHigh8(p) == kResetRun;
}

// On the GF1 the reads themselves clear pending interrupts, so their values are dropped.
void ClearCardIrqs(Player& p) {
    SelectRegister(p, kRegDramDmaControl);
    (void)ReadDataHigh8(p);
    SelectRegister(p, kRegSamplingControl);
    (void)ReadDataHigh8(p);
    SelectRegister(p, kReadIrqSource);
    (void)ReadDataHigh8(p);
}

void ResetCard(Player& p) {
    WriteRegister8(p, kRegDramDmaControl, 0);
    WriteRegister8(p, kRegTimerControl, 0);
    WriteRegister8(p, kRegSamplingControl, 0);
    (void)p.machine.bus().In8(uint16_t(p.card.CardBasePort + kPortIrqStatus));
    ClearCardIrqs(p);
    for (int voice = kVoiceCount - 1; voice >= 0; --voice) {
        SelectVoice(p, uint8_t(voice));
        WriteRegister8(p, kRegVoiceControl, kStop);
        WriteRegister8(p, kRegVolumeControl, kStop);
    }
    // Drops anything raised while the voices were being stopped, before the next write enables
    // interrupts.
    ClearCardIrqs(p);
    WriteRegister8(p, kRegReset, kResetRun | kResetDacs | kResetIrqs);
    InitVoices(p);
}

// Counts working 256 KB banks from the bottom up to the first that fails, overwriting the first
// byte of each one tested. Bank 2 puts 8 in the high address register, giving DRAM address
// 0x80000.
uint8_t ProbeDram(Player& p) {
    uint8_t banks = 0;
    for (int bank = 0; bank < kMaxBanks; ++bank) {
        WriteRegister16(p, kRegDramAddressLow, 0);
        WriteRegister8(p, kRegDramAddressHigh, uint8_t(4 * bank));
        WriteDramByte(p, 0x00);
        // Two opposite patterns are needed, as a bus stuck at one value could match only one.
        if (ReadDramByte(p) != 0x00) break;
        WriteDramByte(p, 0xFF);
        if (ReadDramByte(p) != 0xFF) break;
        banks = uint8_t(banks + 1);
    }
    return banks;
}

}  // namespace player
