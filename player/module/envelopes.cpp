// VE and PE: envelope records copied into their slots. Slots that a module does not
// name keep what they held.
#include "player/module/loader.h"
#include "player/player.h"

namespace player {

uint8_t ReadEnvelopes(Player& p, ChunkSlot slot) {
    if (p.module.chunkDirectory[slot] == 0) return 0;
    EnvelopeTable& table = slot == SlotVE ? p.module.volumeEnvelopes : p.module.panEnvelopes;
    uint8_t count = 0;
    uint16_t dataBytes = 0;
    if (uint8_t r = ReadCountedChunk(p, slot, &count, &dataBytes)) return r;
    const platform::Memory& mem = p.machine.memory();
    const uint32_t data = platform::Linear(p.ChunkBuffer, 0);
    constexpr uint32_t kRecord = 1 + sizeof(Envelope);
    if (uint32_t(count) * kRecord > dataBytes) {
        NoteFault(p, LoadFault::RecordsCut, uint8_t(slot), count, dataBytes / kRecord + 1);
        return PlayerLoadError;
    }
    // The tables outlive the load, so a refused chunk must leave them untouched.
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t target = mem.Read8(data + k * kRecord);
        if (target >= table.size()) {
            NoteFault(p, LoadFault::BadRecord, uint8_t(slot), k + 1, uint32_t(RecordFlaw::SlotTooHigh),
                      target);
            return PlayerLoadError;
        }
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t target = mem.Read8(data + k * kRecord);
        mem.ReadBlock(data + k * kRecord + 1, table[target].bytes.data(), sizeof(Envelope));
    }
    return 0;
}

}  // namespace player
