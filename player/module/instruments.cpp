// The InstrumentTable in the work block's lower half: its defaults at every load,
// and the II chunk's records copied over them.
#include "player/module/loader.h"
#include "player/player.h"

namespace player {

namespace {

constexpr uint8_t kDefaultZone[InstrumentZoneLayout::kBytes] = {
    0, 0, 0xFF, 0x40, 0x40, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
};
constexpr uint32_t kRecordHeader = 2 + 32;  // number, zone count, name

uint32_t InstrumentLinear(const Player& p, uint32_t index) {
    return platform::Linear(p.WorkBlock, 0) + index * InstrumentLayout::kBytes;
}

}  // namespace

void SetInstrumentDefaults(Player& p) {
    platform::Memory& mem = p.machine.memory();
    for (uint32_t i = 0; i < InstrumentLayout::kInstruments; ++i) {
        const uint32_t at = InstrumentLinear(p, i);
        mem.Fill(at + InstrumentLayout::kName, '-', 32);
        for (uint32_t z = 0; z < InstrumentLayout::kZoneCount; ++z)
            mem.WriteBlock(at + InstrumentLayout::kZones + z * InstrumentZoneLayout::kBytes, kDefaultZone,
                           sizeof kDefaultZone);
    }
}

uint8_t ReadInstruments(Player& p) {
    const uint32_t entry = p.module.chunkDirectory[SlotII];
    if (entry == 0) return 0;
    platform::Memory& mem = p.machine.memory();

    // Only a length's low 16 bits reach the ChunkBuffer; a longer chunk would be
    // read in part, so it is refused.
    uint32_t position = 0;
    uint16_t got = 0;
    if (!p.machine.dos().Seek(p.moduleHandle, 0, entry - 4, &position)) {
        NoteFault(p, LoadFault::ReadFailed, SlotII, entry - 4);
        return PlayerLoadError;
    }
    if (!p.machine.dos().Read(p.moduleHandle, 4, p.ChunkBuffer, 0, &got)) {
        NoteFault(p, LoadFault::ReadFailed, SlotII, entry - 4);
        return PlayerLoadError;
    }
    if (got != 4) {
        NoteFault(p, LoadFault::ChunkCut, SlotII, entry - 4 + got);
        return PlayerLoadError;
    }
    if (mem.Read32(p.ChunkBuffer, 0) > 0x10000) {
        NoteFault(p, LoadFault::ChunkTooLong, SlotII, mem.Read32(p.ChunkBuffer, 0));
        return PlayerLoadError;
    }

    uint8_t count = 0;
    uint16_t dataBytes = 0;
    if (uint8_t r = ReadCountedChunk(p, SlotII, &count, &dataBytes)) return r;
    const uint32_t data = platform::Linear(p.ChunkBuffer, 0);
    uint32_t at = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (at + kRecordHeader > dataBytes) {
            NoteFault(p, LoadFault::RecordsCut, SlotII, count, k + 1);
            return PlayerLoadError;
        }
        const uint8_t number = mem.Read8(data + at);
        const uint8_t zones = mem.Read8(data + at + 1);
        const uint32_t size = kRecordHeader + uint32_t(zones) * InstrumentZoneLayout::kBytes;
        if (number == 0 || zones > InstrumentLayout::kZoneCount) {
            NoteFault(p, LoadFault::BadRecord, SlotII, k + 1,
                      uint32_t(number == 0 ? RecordFlaw::NumberZero : RecordFlaw::TooManyZones), zones);
            return PlayerLoadError;
        }
        if (at + size > dataBytes) {
            NoteFault(p, LoadFault::RecordsCut, SlotII, count, k + 1);
            return PlayerLoadError;
        }
        // name and zones 0 to Z - 1 lie in the record as in the Instrument
        const uint32_t target = InstrumentLinear(p, number - 1u);
        for (uint32_t b = 0; b < size - 2; ++b) mem.Write8(target + b, mem.Read8(data + at + 2 + b));
        at += size;
    }
    return 0;
}

}  // namespace player
