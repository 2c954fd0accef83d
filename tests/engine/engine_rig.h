#pragma once
// A player whose tables are set up by hand, without loading a file: a reset card,
// the pattern store in expanded memory with patterns written cell by cell, an
// InstrumentTable in a DOS block, and a song header. Tests then call SongTick and
// the other operations of the engine directly.
//
//   EngineRig rig(2);                           // two channels
//   rig.AddPattern(15);                         // pattern 0, 16 rows
//   rig.SetCell(0, 0, 0, {.note = 49, .instrument = 1});
//   rig.Play();
//   rig.Tick();                                 // the row tick of row 0
#include <cstdint>
#include <sstream>
#include <vector>

#include "player/card/card_access.h"
#include "player/engine/engine.h"
#include "player/engine/sequencer.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"
#include "tests/support/player_rig.h"
#include "tools/modulewriter/module_builder.h"

namespace enginetest {

using player::Cell;
using player::ChannelState;

using Zone = modulewriter::ZoneSpec;

struct Sample {
    uint32_t c4Rate = 8363;
    uint32_t length = 0;
    uint32_t loopStart = 0;
    uint32_t loopLength = 0;
    uint8_t flags = 0;
    uint32_t cardAddress = 0;
};

// The instrument every rig has: instrument 1 plays sample 1 over all notes at
// volume 64 with a fadeout of 0x0800.
constexpr uint32_t kSample1Address = 0x1000;

struct EngineRig {
    // The card's register writes go to `trace` unless traced is false.
    explicit EngineRig(uint8_t channels = 1, uint8_t speed = 6, bool traced = true)
        : machine(Config(traced ? &trace : nullptr)), player(machine), p(player) {
        machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
        p.PlayerSetPort(0x220);
        player::InitCard(p);
        machine.dos().Allocate(0x1000, &p.WorkBlock);
        for (int i = 1; i <= 255; ++i)
            for (int z = 0; z < 16; ++z) SetZone(uint8_t(i), z, {});
        player::DetectEms(p);

        player::SongHeader& song = p.module.songHeader;
        for (int c = 0; c < 32; ++c) song.channelSetting(c) = c < channels ? 64 : 0xC0;
        song.speed() = speed;
        song.bpm() = 125;
        song.globalVolume() = 64;
        Orders({0});
        player::CountChannelsUsed(p);

        SetZone(1, 0, {.sample = 1, .highNote = 119, .volume = 65, .fadeout = 0x0800});
        SetSample(1, {.length = 10000, .cardAddress = kSample1Address});
        ClearTrace();
    }

    // Appends a pattern with lastRow + 1 empty rows; gives its number.
    uint8_t AddPattern(uint8_t lastRow) {
        player::AddPattern(p, lastRow);
        return uint8_t(p.store.patternCount - 1);
    }

    void SetCell(uint8_t pattern, uint8_t row, uint8_t channel, const Cell& cell) {
        player::MapPattern(p, pattern, player::Window::Load);
        const platform::FarPtr w = p.store.loadWindow;
        const uint8_t bytes[6] = {cell.note,    cell.instrument, cell.volume,
                                  cell.effects, cell.param1,     cell.param2};
        for (int i = 0; i < 6; ++i)
            machine.memory().Write8(w.segment, uint16_t(w.offset + row * 192 + channel * 6 + i), bytes[i]);
    }

    void SetZone(uint8_t instrument, int zone, const Zone& z) {
        const modulewriter::Bytes bytes = modulewriter::ZoneBytes(z);
        for (int i = 0; i < 14; ++i)
            machine.memory().Write8(p.WorkBlock, uint16_t((instrument - 1) * 256 + 32 + zone * 14 + i),
                                    bytes[i]);
    }

    void SetSample(uint8_t number, const Sample& s) {
        player::SampleInfo& info = p.module.sampleTable[number - 1];
        info.setC4Rate(s.c4Rate);
        info.setLength(s.length);
        info.setLoopStart(s.loopStart);
        info.setLoopLength(s.loopLength);
        info.setFlags(s.flags);
        p.card.SampleStartTable[number - 1] = s.cardAddress;
    }

    void SetEnvelope(bool pan, uint8_t slot, std::vector<std::pair<uint8_t, uint8_t>> points,
                     uint8_t flags = 0, uint8_t loops = 0) {
        player::Envelope& e = (pan ? p.module.panEnvelopes : p.module.volumeEnvelopes)[slot];
        e = {};
        for (size_t i = 0; i < points.size(); ++i) {
            e.bytes[2 * i] = points[i].first;
            e.bytes[2 * i + 1] = points[i].second;
        }
        e.bytes[30] = flags;
        e.bytes[31] = loops;
    }

    void Orders(const std::vector<uint8_t>& orders, uint8_t restart = 0) {
        player::SongHeader& song = p.module.songHeader;
        song.orderCount() = uint8_t(orders.size());
        song.restartPosition() = restart;
        for (size_t i = 0; i < orders.size(); ++i) song.order(int(i)) = orders[i];
    }

    // As the start entry leaves things: cleared channels, row 0 of the pattern at
    // order position 0; the next song tick reads that row.
    void Play() {
        player::SequencerState& seq = p.engine.sequencer;
        seq.orderPosition = 0;
        seq.currentPattern = p.module.songHeader.order(0);
        seq.row = 0;
        seq.tick = uint8_t(p.module.songHeader.speed() - 1);
        p.engine.channels = {};
        seq.playMode = player::PlaySong;
    }

    // One song tick as the timer interrupt runs it.
    void Tick() {
        player::SongTick(p);
        player::EnvelopePass(p);
    }

    static platform::MachineConfig Config(std::ostream* trace) {
        platform::MachineConfig config;
        config.trace = trace;
        return config;
    }
    void ClearTrace() {
        trace.str("");
        trace.clear();
    }

    ChannelState& ch(int channel = 0) { return p.engine.channels[channel]; }
    player::SequencerState& seq() { return p.engine.sequencer; }

    std::ostringstream trace;
    platform::Machine machine;
    player::Player player;
    player::Player& p;
};

}  // namespace enginetest
