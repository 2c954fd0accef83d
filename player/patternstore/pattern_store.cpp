// The pattern store: every unpacked pattern back to back in one expanded-memory
// allocation, shown four pages at a time through the page frame.
#include "player/patternstore/pattern_store.h"

#include <cstring>

#include "player/player.h"

namespace player {

namespace {

constexpr uint8_t kEmsVector = 0x67;
constexpr uint16_t kDriverNameOffset = 10;
constexpr char kDriverName[8] = {'E', 'M', 'M', 'X', 'X', 'X', 'X', '0'};
constexpr uint32_t kPageBytes = 0x4000;
// Logical pages are numbered in 8 bits, so the store reaches no further than this.
constexpr uint32_t kMaxPages = 256;

uint32_t PagesFor(uint32_t bytes) { return uint32_t((uint64_t(bytes) + kPageBytes - 1) / kPageBytes); }

}  // namespace

bool DetectEms(Player& p) {
    const platform::FarPtr vector = p.machine.dos().GetVector(kEmsVector);
    char name[8];
    for (uint16_t i = 0; i < 8; ++i)
        name[i] = char(p.machine.memory().Read8(vector.segment, uint16_t(kDriverNameOffset + i)));
    if (std::memcmp(name, kDriverName, sizeof name) != 0) return false;

    platform::ExpandedMemory& ems = p.machine.ems();
    uint8_t version = 0;
    if (ems.GetVersion(&version) != 0 || (version >> 4) < 4) return false;
    uint16_t frame = 0;
    if (ems.GetPageFrame(&frame) != 0) return false;
    p.store.pageFrame = frame;
    p.store.patternCount = 0;
    return true;
}

bool AddPattern(Player& p, uint8_t lastRow) {
    PatternStore& s = p.store;
    if (s.patternCount == PatternStore::kMaxPatterns) return false;
    const uint32_t oldSize = s.storeSize;
    const uint32_t bytes = (uint32_t(lastRow) + 1) * PatternStore::kRowBytes;
    if (!ResizeStore(p, oldSize + bytes)) return false;

    const uint8_t pattern = s.patternCount;
    s.directory[pattern].lastRow = lastRow;
    s.directory[pattern].baseOffset = oldSize;
    p.engine.sequencer.currentPattern = pattern;
    s.patternCount = uint8_t(s.patternCount + 1);

    MapCurrentPattern(p);
    p.machine.memory().Fill(platform::Linear(s.playWindow.segment, s.playWindow.offset), 0, bytes);
    return true;
}

void ResetStore(Player& p) {
    p.store.patternCount = 0;
    (void)ResizeStore(p, 0);
}

bool ResizeStore(Player& p, uint32_t newSize) {
    PatternStore& s = p.store;
    platform::ExpandedMemory& ems = p.machine.ems();
    s.previousSize = s.storeSize;
    s.storeSize = newSize;
    const uint32_t pages = PagesFor(newSize);

    if (s.previousSize == 0) {
        if (pages == 0) return true;
        uint16_t handle = 0;
        if (pages <= kMaxPages && ems.AllocatePages(uint16_t(pages), &handle) == 0) {
            s.emsHandle = handle;
            return true;
        }
        s.storeSize = 0;
        return false;
    }
    if (pages == 0) {
        (void)ems.RestorePageMap(s.emsHandle);
        (void)ems.DeallocatePages(s.emsHandle);
        return true;
    }
    if (pages <= kMaxPages && ems.ReallocatePages(s.emsHandle, uint16_t(pages)) == 0) return true;
    s.storeSize = s.previousSize;
    return false;
}

void MapPattern(Player& p, uint8_t pattern, Window window) {
    PatternStore& s = p.store;
    const PatternDirectoryEntry& entry = s.directory[pattern];
    p.engine.sequencer.lastRow = entry.lastRow;
    s.mappedRows = uint16_t(entry.lastRow + 1);

    // A base offset is a multiple of 192, so its place in the page is a whole paragraph.
    const platform::FarPtr start{0, uint16_t(s.pageFrame + (entry.baseOffset % kPageBytes) / 16)};
    (window == Window::Play ? s.playWindow : s.loadWindow) = start;

    const uint32_t firstPage = entry.baseOffset / kPageBytes;
    platform::ExpandedMemory& ems = p.machine.ems();
    for (uint8_t physical = 0; physical < 4; ++physical)
        (void)ems.MapHandlePage(physical, uint16_t(firstPage + physical), s.emsHandle);
}

void MapCurrentPattern(Player& p) {
    // An order list entry may name a pattern the module does not have: it plays as
    // empty rows, and neither its directory entry nor any page is used.
    if (p.engine.sequencer.currentPattern >= p.store.patternCount) {
        p.engine.sequencer.lastRow = MissingPatternLastRow;
        p.store.mappedRows = uint16_t(MissingPatternLastRow + 1);
        return;
    }
    MapPattern(p, p.engine.sequencer.currentPattern, Window::Play);
}

uint16_t MapTrackSlot(Player& p, uint16_t index) {
    MapPattern(p, uint8_t(index / 32), Window::Load);
    return uint16_t((index % 32) * 6);
}

}  // namespace player
