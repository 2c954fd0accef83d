// The SampleTable: its reset, the IS records of both versions, and the instruments
// a version-0 module gets for its samples.
#include "player/module/loader.h"
#include "player/player.h"

namespace player {

void ResetSampleTable(Player& p) {
    p.module.sampleTable.fill(DefaultSampleInfo());
    p.card.BankFill.fill(0);
}

uint8_t ReadSampleHeaders(Player& p) {
    uint8_t count = 0;
    uint16_t dataBytes = 0;
    if (uint8_t r = ReadCountedChunk(p, SlotIS, &count, &dataBytes)) return r;
    // A chunk of the count byte alone holds no records, whatever the count says.
    if (dataBytes == 0) return 0;
    // A count of 0 with records behind it cannot be told from a count of 256.
    if (count == 0) {
        NoteFault(p, LoadFault::CountZero, SlotIS);
        return PlayerLoadError;
    }
    const uint32_t record = p.module.formatVersion == 0 ? 57 : 59;
    if (uint32_t(count) * record > dataBytes) {
        NoteFault(p, LoadFault::RecordsCut, SlotIS, count, dataBytes / record + 1);
        return PlayerLoadError;
    }

    const platform::Memory& mem = p.machine.memory();
    const uint32_t data = platform::Linear(p.ChunkBuffer, 0);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t at = data + k * record;
        const uint8_t number = mem.Read8(at);
        if (number == 0) {
            NoteFault(p, LoadFault::BadRecord, SlotIS, k + 1, uint32_t(RecordFlaw::NumberZero));
            return PlayerLoadError;
        }
        SampleInfo& s = p.module.sampleTable[number - 1u];
        uint32_t field = at + 41;
        if (p.module.formatVersion == 0) {
            s.setC4Rate(mem.Read16(field));
            field += 2;
        } else {
            s.setC4Rate(mem.Read32(field));
            field += 4;
        }
        s.setLength(mem.Read32(field));
        s.setLoopStart(mem.Read32(field + 4));
        s.setLoopLength(mem.Read32(field + 8));
        s.setVolume(mem.Read8(field + 12));
        s.setFlags(mem.Read8(field + 13));
    }
    return 0;
}

void MakeVersion0Instrument(Player& p, uint8_t sampleIndex) {
    platform::Memory& mem = p.machine.memory();
    const uint32_t zone0 = platform::Linear(p.WorkBlock, 0) +
                           uint32_t(sampleIndex) * InstrumentLayout::kBytes + InstrumentLayout::kZones;
    mem.Write8(zone0 + InstrumentZoneLayout::kSample, uint8_t(sampleIndex + 1));
    mem.Write8(zone0 + InstrumentZoneLayout::kHighNote, 119);
    mem.Write8(zone0 + InstrumentZoneLayout::kVolume, p.module.sampleTable[sampleIndex].volume());
}

}  // namespace player
