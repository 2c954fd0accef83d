#pragma once
// A read-only view of the player for front-ends: the song position and what each
// channel plays, taken by the timer interrupt at its end into a small ring keyed by
// the card frame it belongs to, so a display can show the snapshot whose sound is
// leaving the device now. Front-ends never read the player's records themselves.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "player/card/card_state.h"
#include "player/engine/channel_state.h"
#include "player/module/module_state.h"
#include "player/patternstore/pattern_store_state.h"

namespace player {

class Player;

struct ChannelSnapshot {
    uint8_t note = 0;        // the last note read: 0 none, 1..120, 255 key off
    uint8_t instrument = 0;  // the last instrument read, 0 none
    uint8_t volume = 0;      // channel volume 0..255
    bool muted = false;
    uint64_t level = 0;  // what the voice put out, summed over the frames in between
};

struct PlayerSnapshot {
    uint64_t frame = 0;  // card frames run when it was taken
    bool playing = false;
    uint8_t orderPosition = 0;  // of the row heard now
    uint8_t orderCount = 0;
    uint8_t pattern = 0;
    uint8_t row = 0;
    uint8_t speed = 0;
    uint8_t bpm = 0;
    uint8_t channelsUsed = 0;
    // For the song's planner: rows read and order positions entered so far, and the
    // pattern loop's state that the next row is read with.
    uint32_t rowsRead = 0;
    uint32_t ordersEntered = 0;
    uint8_t loopCount = 0;
    uint16_t loopRow = 0;
    std::array<ChannelSnapshot, 32> channels{};
};

class SnapshotRing {
public:
    static constexpr size_t kEntries = 1024;  // about two seconds of interrupts

    // Called by the timer interrupt, under its lock.
    void Take(Player& p);
    // Forgets what was taken (a new start): under the interrupt lock.
    void Reset();
    // Channels whose bit is set show as muted; any thread.
    void SetMuteMask(uint32_t mask) { muteMask_.store(mask, std::memory_order_relaxed); }

    // The newest snapshot taken at or before frame, its levels summed over the
    // snapshots after sinceFrame (the last frame shown). False when none is that old.
    // The caller holds the interrupt lock.
    bool Read(uint64_t frame, uint64_t sinceFrame, PlayerSnapshot* out) const;
    uint64_t Taken() const { return taken_; }
    // The snapshot taken index-th (from 0), while the ring still holds it.
    const PlayerSnapshot* Entry(uint64_t index) const {
        return index < taken_ && taken_ - index <= kEntries ? &entries_[index % kEntries] : nullptr;
    }

    // What the ring remembers from row to row, for a copy of the song at a moment.
    struct Carry {
        uint32_t rowsSeen = 0;
        std::array<uint8_t, 32> note{};
        std::array<uint8_t, 32> instrument{};
    };
    Carry SaveCarry() const { return {rowsSeen_, note_, instrument_}; }
    // Forgets every snapshot and goes on from the carry.
    void RestoreCarry(const Carry& carry);

private:
    std::array<PlayerSnapshot, kEntries> entries_{};
    uint64_t taken_ = 0;
    uint32_t rowsSeen_ = 0;
    std::array<uint8_t, 32> note_{};
    std::array<uint8_t, 32> instrument_{};
    std::atomic<uint32_t> muteMask_{0};
};

// Read under the player's interrupt lock, from the foreground.
bool ReadPlayerSnapshot(Player& p, uint64_t frame, uint64_t sinceFrame, PlayerSnapshot* out);

// The player's records as they stand. With the machine's snapshot they put a second
// load of the same file exactly where the first one was: what never changes after
// the load (the card's sample memory, the pattern store's pages) is not in them.
// Saved and restored while nobody runs the machine.
struct PlayerRecords {
    uint8_t initialised = 0;
    uint16_t moduleHandle = 0;
    uint8_t handleGiven = 0;
    uint16_t WorkBlock = 0;
    uint16_t ChunkBuffer = 0;
    ModuleState module{};
    PatternStore store{};
    CardState card{};
    EngineState engine{};
};
void SavePlayerRecords(const Player& p, PlayerRecords* out);
void RestorePlayerRecords(Player& p, const PlayerRecords& records);

// What a loaded module says of itself, for a display.
struct SongFacts {
    std::string title;  // the song header's first 32 bytes, up to the first zero
    uint8_t formatVersion = 0;
    uint8_t channels = 0;  // channels the player drives
    uint8_t orderCount = 0;
    std::vector<uint8_t> orders;
};

// One pattern's cells, as the pattern store holds them: rows x 32 cells of six
// bytes (note, instrument, volume, effects, param1, param2).
struct PatternCells {
    int rows = 0;
    std::vector<std::array<uint8_t, 6>> cells;  // row * 32 + channel
};

// For a loaded player whose machine nobody runs (a second load of the same file):
// these map patterns, which a playing player must not have done behind its back.
SongFacts CopySongFacts(Player& p);
std::vector<PatternCells> CopyPatterns(Player& p);

}  // namespace player
