/*
 * Copies the player's state out for a front-end and for saving. At each Take the ring stores one
 * PlayerSnapshot, carrying a channel's last note and instrument forward from row to row, and
 * ReadPlayerSnapshot later finds the one for a given frame with interrupts held off. CopySongFacts
 * and CopyPatterns copy the song's header data and its unpacked cells. SavePlayerRecords and
 * RestorePlayerRecords run one shared field list in opposite directions.
 */
#include "player/snapshot.h"

#include "platform/state_list.h"
#include "player/engine/sequencer.h"
#include "player/interrupts_off.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"

namespace player {

namespace {
// The card's per-voice levels since the last snapshot.
void TakeLevels(platform::gf1::Gf1Card* card, PlayerSnapshot& s) {
    std::array<uint64_t, 32> levels{};
    if (card != nullptr) card->TakeVoiceLevels(levels);
    for (size_t c = 0; c < 32; ++c) s.channels[c].level = levels[c];
}

}  // namespace

void SnapshotRing::Take(Player& p) {
    const EngineState& engine = p.engine;
    const SequencerState& seq = engine.sequencer;
    // A new row is scanned once, at the first snapshot after rowsRead changes; further snapshots
    // within the same row reuse the carried notes.
    if (engine.rowsRead != rowsSeen_) {
        rowsSeen_ = engine.rowsRead;
        // The row was read in this interrupt, so the window still shows its pattern.
        if (engine.patternRead < p.store.patternCount && engine.rowRead <= seq.lastRow) {
            // A pattern the store does not have maps nothing, so the play window may still show an
            // earlier one; the test above keeps those cells out of the carried notes.
            const platform::FarPtr window = p.store.playWindow;
            const platform::Memory& memory = p.machine.memory();
            for (int c = 0; c < 32; ++c) {
                // Row 2, channel 3 lies 2 * 192 + 3 * 6 = 402 bytes into the window.
                const uint16_t at =
                    uint16_t(window.offset + engine.rowRead * PatternStore::kRowBytes + c * kCellBytes);
                const uint8_t note = memory.Read8(window.segment, at);
                const uint8_t instrument = memory.Read8(window.segment, uint16_t(at + 1));
                // Any other value, an empty cell's 0 included, leaves the channel's last note
                // standing.
                if ((note >= 1 && note <= HighestNote) || note == KeyOff) note_[size_t(c)] = note;
                if (instrument != 0) instrument_[size_t(c)] = instrument;
            }
        }
    }

    PlayerSnapshot& s = entries_[taken_ % kEntries];
    SongHeader& song = p.module.songHeader;
    s.frame = p.machine.FramesRun();
    s.playing = seq.playMode == PlaySong;
    s.orderPosition = engine.orderRead;
    s.orderCount = song.orderCount();
    s.pattern = engine.patternRead;
    s.row = engine.rowRead;
    s.speed = song.speed();
    s.bpm = song.bpm();
    s.channelsUsed = p.card.ChannelsUsed;
    s.rowsRead = engine.rowsRead;
    s.ordersEntered = engine.ordersEntered;
    s.loopCount = seq.loopCount;
    s.loopRow = seq.loopRow;
    const uint32_t muted = muteMask_.load(std::memory_order_relaxed);
    for (size_t c = 0; c < 32; ++c) {
        ChannelSnapshot& ch = s.channels[c];
        ch.note = note_[c];
        ch.instrument = instrument_[c];
        ch.volume = engine.channels[c].volume;
        ch.muted = (muted >> c) & 1;
        ch.level = 0;
    }
    TakeLevels(p.machine.card(), s);
    taken_++;
}

// With taken_ at 0 Read finds nothing, so the old entries need no clearing. rowsSeen_ and the mute
// mask are kept.
void SnapshotRing::Reset() {
    taken_ = 0;
    note_.fill(0);
    instrument_.fill(0);
}

void SnapshotRing::RestoreCarry(const Carry& carry) {
    // Reset comes first, since it would wipe the carried notes. The restored rowsSeen_ keeps a row
    // already scanned from being scanned again.
    Reset();
    rowsSeen_ = carry.rowsSeen;
    note_ = carry.note;
    instrument_ = carry.instrument;
}

// Searches from the newest entry back for the first one not later than frame, and returns false if
// none is held. With entries at frames 100, 200, 300 and 400, frame 350 and sinceFrame 100 give
// the entry of 300 with the levels of 200 added; the entry of 100 ends the sum because it was
// already shown.
bool SnapshotRing::Read(uint64_t frame, uint64_t sinceFrame, PlayerSnapshot* out) const {
    const uint64_t held = taken_ < kEntries ? taken_ : kEntries;
    for (uint64_t back = 1; back <= held; ++back) {
        const PlayerSnapshot& s = entries_[(taken_ - back) % kEntries];
        if (s.frame > frame) continue;
        *out = s;
        // The levels of every snapshot since the last one shown.
        for (uint64_t older = back + 1; older <= held; ++older) {
            const PlayerSnapshot& o = entries_[(taken_ - older) % kEntries];
            if (o.frame <= sinceFrame) break;
            for (size_t c = 0; c < 32; ++c) out->channels[c].level += o.channels[c].level;
        }
        return true;
    }
    return false;
}

bool ReadPlayerSnapshot(Player& p, uint64_t frame, uint64_t sinceFrame, PlayerSnapshot* out) {
    if (p.snapshots == nullptr) return false;
    // Take runs in the timer interrupt and could otherwise overwrite an entry during the copy.
    InterruptsOff held(p.machine.cpu());
    return p.snapshots->Read(frame, sinceFrame, out);
}

}  // namespace player

namespace player {

SongFacts CopySongFacts(Player& p) {
    SongFacts f;
    SongHeader& song = p.module.songHeader;
    for (int i = 0; i < 32 && song.bytes[size_t(i)] != 0; ++i) f.title.push_back(char(song.bytes[size_t(i)]));
    f.formatVersion = p.module.formatVersion;
    f.channels = p.card.ChannelsUsed;
    f.orderCount = song.orderCount();
    for (int i = 0; i < f.orderCount; ++i) f.orders.push_back(song.order(i));
    return f;
}

std::vector<PatternCells> CopyPatterns(Player& p) {
    std::vector<PatternCells> patterns(p.store.patternCount);
    const platform::Memory& memory = p.machine.memory();
    for (size_t n = 0; n < patterns.size(); ++n) {
        MapPattern(p, uint8_t(n), Window::Load);
        PatternCells& out = patterns[n];
        out.rows = p.store.directory[n].lastRow + 1;
        out.cells.resize(size_t(out.rows) * 32);
        const platform::FarPtr window = p.store.loadWindow;
        for (int r = 0; r < out.rows; ++r) {
            for (int c = 0; c < 32; ++c) {
                for (int b = 0; b < 6; ++b) {
                    // The window starts at offset 0 of its segment, so the last byte of a 256-row
                    // pattern is at 255 * 192 + 31 * 6 + 5 = 49,151, which fits 16 bits.
                    const uint16_t at =
                        uint16_t(window.offset + r * PatternStore::kRowBytes + c * kCellBytes + b);
                    out.cells[size_t(r * 32 + c)][size_t(b)] = memory.Read8(window.segment, at);
                }
            }
        }
    }
    return patterns;
}

}  // namespace player

namespace player {

namespace {

// The player's records, each field once: SavePlayerRecords and
// RestorePlayerRecords are this list read either way.
template <class Live, class Copy, class Op>
void CardFields(Live& live, Copy& copy, Op op) {
    op(live.CardBasePort, copy.CardBasePort);
    op(live.ActiveVoices, copy.ActiveVoices);
    op(live.OutputRate, copy.OutputRate);
    op(live.ChannelsUsed, copy.ChannelsUsed);
    op(live.DramBanks, copy.DramBanks);
    op(live.UploadBusy, copy.UploadBusy);
    op(live.SampleStartTable, copy.SampleStartTable);
    op(live.BankFill, copy.BankFill);
    op(live.currentSample, copy.currentSample);
}

template <class Live, class Copy, class Op>
void EngineFields(Live& live, Copy& copy, Op op) {
    op(live.channels, copy.channels);
    op(live.sequencer, copy.sequencer);
    // The tempo fields are named one by one, so a field added to tempo is not saved until it is
    // listed here.
    op(live.tempo.tempoIncrement, copy.tempo.tempoIncrement);
    op(live.tempo.tempoAccumulator, copy.tempo.tempoAccumulator);
    op(live.tempo.sinceTick, copy.tempo.sinceTick);
    op(live.tempo.chainCountdown, copy.tempo.chainCountdown);
    op(live.tempo.oldTimerVector, copy.tempo.oldTimerVector);
    op(live.interruptBusy, copy.interruptBusy);
    op(live.rowsRead, copy.rowsRead);
    op(live.ordersEntered, copy.ordersEntered);
    op(live.orderPlaying, copy.orderPlaying);
    op(live.orderRead, copy.orderRead);
    op(live.patternRead, copy.patternRead);
    op(live.rowRead, copy.rowRead);
}

// The machine, timerHandler and snapshots are not in the list, so a restore leaves the live
// Player's own in place.
template <class Live, class Copy, class Op>
void PlayerFields(Live& p, Copy& r, Op op) {
    op(p.initialised, r.initialised);
    op(p.moduleHandle, r.moduleHandle);
    op(p.handleGiven, r.handleGiven);
    op(p.WorkBlock, r.WorkBlock);
    op(p.ChunkBuffer, r.ChunkBuffer);
    op(p.module, r.module);
    // Covers the handle, directory and windows, not the pattern bytes, which stay in expanded
    // memory.
    op(p.store, r.store);
    CardFields(p.card, r.card, op);
    EngineFields(p.engine, r.engine, op);
}

}  // namespace

void SavePlayerRecords(const Player& p, PlayerRecords* out) {
    PlayerFields(const_cast<Player&>(p), *out, platform::SaveField{});
}

void RestorePlayerRecords(Player& p, const PlayerRecords& r) {
    PlayerFields(p, const_cast<PlayerRecords&>(r), platform::RestoreField{});
}

}  // namespace player
