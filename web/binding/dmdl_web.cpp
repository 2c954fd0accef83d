// The page's C API over the core: one machine and player per module, made from the
// file's bytes. Everything runs on the audio worklet's thread, one call at a time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/engine/sequencer.h"
#include "player/player.h"
#include "player/snapshot.h"
#include "tools/common/load_error.h"
#include "tools/common/song_length.h"
#include "tools/common/text.h"

namespace {

constexpr char kModulePath[] = "/module.mdl";
constexpr int kChannels = 32;

std::string g_error;

// The card's fast-forward moves every voice without mixing; until the machine has
// it, frames are rendered and thrown away, which takes the same course.
template <class M>
void SkipMixing(M& machine, bool on) {
    if constexpr (requires { machine.SetFastForward(on); }) machine.SetFastForward(on);
}

// The host program's message for the result, and the loader's reason behind it.
std::string LoadFailure(tools::SongMachine& song) {
    const player::PlayerError code = song.LoadResult();
    const char* message = code == player::PlayerSoundDevice ? "Sounddevice conflict!"
                          : code == player::PlayerLoadError ? "Error while loading!"
                                                            : "MEMORY CONFLICT:  E M S  is needed!";
    return std::string(message) + " (" + tools::LoadFailureText(code, song.Player().module.loadReport) + ")";
}

// The module reaches the DOS stand-in through a file, as on the PC; the file goes
// once the player has read it. nullptr on failure, with the reason in g_error.
std::unique_ptr<tools::SongMachine> StartSong(const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(kModulePath, "wb");
    if (f == nullptr) {
        g_error = "cannot store the module";
        return nullptr;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
        std::remove(kModulePath);
        g_error = "cannot store the module";
        return nullptr;
    }
    platform::MachineConfig config;
    config.keyboardFd = -1;  // nothing here reads keys
    auto song = std::make_unique<tools::SongMachine>(kModulePath, config);
    std::remove(kModulePath);
    if (!song->Loaded()) {
        g_error = LoadFailure(*song);
        return nullptr;
    }
    return song;
}

// What the page shows, read by the page from the wasm memory; every field is a
// 32-bit word so the layout is plain to read from JavaScript.
struct Snapshot {
    uint32_t frame;  // song frames run, low and high 32 bits
    uint32_t frameHigh;
    uint32_t order;
    uint32_t orderCount;
    uint32_t pattern;
    uint32_t row;
    uint32_t mappedPattern;  // the pattern whose cells dmdl_pattern gives
    uint32_t speed;
    uint32_t bpm;
    uint32_t ended;
    uint32_t channels;                      // channels that are on in the song header, as a bit mask
    std::array<uint32_t, kChannels> note;   // last note, 0 none, 255 key off
    std::array<uint32_t, kChannels> level;  // mean |left| + |right| a frame since the last snapshot
};

// The latest frames of each voice's share of the mix, left plus right, for the
// page's scopes; the card hands them over only while the scopes are shown.
class ScopeTaps final : public platform::gf1::Gf1Card::VoiceListener {
public:
    static constexpr size_t kFrames = 1024;  // a power of two
    void VoiceOutput(int voice, const float* left, const float* right, size_t frames) override {
        Voice& v = voices_[size_t(voice)];
        for (size_t i = 0; i < frames; ++i) v.ring[(v.end + i) & (kFrames - 1)] = left[i] + right[i];
        v.end += frames;
        v.heardRun = runs_;
    }
    // Called after every run of the machine: a voice handed nothing in the last few
    // is silent, and its old frames are not shown.
    void Ran() { ++runs_; }
    // The newest points x step frames of each voice, every step-th one, clamped to 16 bits.
    void Read(int16_t* out, uint32_t points, uint32_t step) const {
        for (size_t c = 0; c < voices_.size(); ++c) {
            const Voice& v = voices_[c];
            const bool quiet = runs_ - v.heardRun > kQuietRuns;
            for (uint32_t i = 0; i < points; ++i) {
                const size_t back = size_t(points - i) * step;
                const float x = quiet || back > kFrames ? 0.0f : v.ring[(v.end - back) & (kFrames - 1)];
                out[c * points + i] = int16_t(std::clamp(x, -32768.0f, 32767.0f));
            }
        }
    }

private:
    struct Voice {
        std::array<float, kFrames> ring{};
        uint64_t end = 0;
        uint64_t heardRun = 0;
    };
    static constexpr uint64_t kQuietRuns = 4;
    std::array<Voice, kChannels> voices_{};
    uint64_t runs_ = kQuietRuns + 1;
};

// The song as it plays, with the snapshots its interrupts take and what each
// voice put out.
struct Playing {
    std::unique_ptr<tools::SongMachine> song;
    std::unique_ptr<player::SnapshotRing> ring;
    ScopeTaps* scopes = nullptr;  // the session's, while the page shows scopes
    uint64_t frame = 0;           // song frames run since the start
    uint64_t levelsShown = 0;     // the card frame of the snapshot whose levels were shown last

    bool Start(const std::vector<uint8_t>& bytes, double gain, uint32_t muteMask) {
        song = StartSong(bytes);
        if (!song) return false;
        ring = std::make_unique<player::SnapshotRing>();
        ring->SetMuteMask(muteMask);
        song->Player().snapshots = ring.get();
        platform::gf1::Gf1Card* card = song->Machine().card();
        card->SetOutputGain(gain);
        card->SetVoiceMuteMask(muteMask);
        card->SetVoiceLevelsEnabled(true);
        card->SetVoiceListener(scopes);
        song->Start();
        frame = 0;
        levelsShown = 0;
        return true;
    }
    void Run(size_t n, int16_t* out) {
        song->Machine().Run(n, out);
        frame += n;
        if (scopes) scopes->Ran();
    }
};

// The length pass: the song on a machine of its own, interrupt by interrupt with
// the card's mixing skipped, up to the row read after the row that leads back.
struct Measure {
    std::unique_ptr<tools::SongMachine> song;
    std::optional<tools::SongWatch> watch;
    bool leadsBack = false;
    bool done = false;
    uint64_t frames = 0;                    // the length once done
    std::array<int64_t, 256> orderStart{};  // frame of each order's first row, -1 never
};

struct Session {
    std::vector<uint8_t> bytes;
    Playing playing;
    Measure measure;
    double rate = 0;
    double gain = 1;
    uint32_t muteMask = 0;
    bool loop = false;
    uint64_t endFrame = UINT64_MAX;  // where the song ends when it does not loop
    uint64_t skip = 0;               // frames still to run ahead for a seek
    Snapshot snapshot{};
    std::unique_ptr<ScopeTaps> scopes;
    // The whole song as a file, as dmdlrender renders it: frames in all and of the fade.
    uint64_t exportFrames = 0, exportFade = 0;
};

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", ch);
            out += code;
        } else {
            out += char(ch);
        }
    }
    out += '"';
}

// Instrument records that dmdlinfo lists: a name, or a zone that is not the default.
int InstrumentCount(player::Player& p) {
    constexpr uint8_t kDefaultZone[14] = {0, 0, 0xFF, 0x40, 0x40, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    platform::Memory& mem = p.machine.memory();
    int count = 0;
    for (int i = 0; i < player::InstrumentLayout::kInstruments; ++i) {
        uint8_t record[player::InstrumentLayout::kBytes];
        mem.ReadBlock(platform::Linear(p.WorkBlock, 0) + uint32_t(i) * player::InstrumentLayout::kBytes,
                      record, sizeof record);
        bool shown = false;
        for (int b = 0; b < 32; ++b) shown |= record[b] != '-';
        for (int z = 0; z < player::InstrumentLayout::kZoneCount && !shown; ++z) {
            const uint8_t* zone = record + player::InstrumentLayout::kZones + z * 14;
            shown = !std::equal(zone, zone + 14, kDefaultZone);
        }
        count += shown;
    }
    return count;
}

}  // namespace

extern "C" {

// Loads a module from its bytes; nullptr on failure, with the reason in dmdl_error.
Session* dmdl_open(const uint8_t* bytes, uint32_t size) {
    auto s = std::make_unique<Session>();
    s->bytes.assign(bytes, bytes + size);
    if (!s->playing.Start(s->bytes, s->gain, s->muteMask)) return nullptr;
    s->rate = s->playing.song->Machine().OutputRateHz();
    s->measure.orderStart.fill(-1);
    g_error.clear();
    return s.release();
}

void dmdl_close(Session* s) { delete s; }

const char* dmdl_error() { return g_error.c_str(); }

double dmdl_rate(Session* s) { return s->rate; }

// Fills out with n interleaved stereo frames; returns the frames of song among
// them (the rest are silence: a seek still running ahead, or the song's end).
uint32_t dmdl_render(Session* s, int16_t* out, uint32_t n) {
    std::fill(out, out + 2 * size_t(n), int16_t(0));
    Playing& p = s->playing;
    if (s->skip > 0 || !p.song) return 0;
    uint64_t room = n;
    if (!s->loop) room = p.frame < s->endFrame ? std::min<uint64_t>(n, s->endFrame - p.frame) : 0;
    p.Run(size_t(room), out);
    return uint32_t(room);
}

// Runs up to budget frames of a seek ahead; returns the frames still to run. The
// frames are rendered and dropped, not fast-forwarded: the line out's filters
// then hold what they would, so the frames after the seek are the card's own.
double dmdl_advance(Session* s, uint32_t budget) {
    const uint64_t n = std::min<uint64_t>(s->skip, budget);
    if (n > 0 && s->playing.song) s->playing.Run(size_t(n), nullptr);
    s->skip -= n;
    return double(s->skip);
}

// The length pass, up to budget timer interrupts a call; true once done.
int dmdl_measure(Session* s, uint32_t budget) {
    Measure& m = s->measure;
    if (m.done) return 1;
    if (!m.song) {
        m.song = StartSong(s->bytes);
        if (!m.song) {
            m.done = true;
            return 1;
        }
        m.song->Start();
        SkipMixing(m.song->Machine(), true);
        m.watch.emplace(m.song->Player().engine.sequencer);
        // The first order starts with the song, its lead-in included.
        m.orderStart[m.song->Player().engine.sequencer.orderPosition] = 0;
    }
    const player::SequencerState& seq = m.song->Player().engine.sequencer;
    const uint64_t cap = uint64_t(std::llround(tools::kLongestPassSeconds * s->rate));
    for (uint32_t i = 0; i < budget; ++i) {
        // A row belongs to the order position that was current before its interrupt.
        const uint8_t order = seq.orderPosition;
        const uint64_t before = m.song->Frames();
        const bool row = m.song->StepInterrupt();
        if (row && m.orderStart[order] < 0) m.orderStart[order] = int64_t(before);
        if (m.leadsBack ? row : false) {
            m.frames = before;
        } else if (m.song->Frames() >= cap) {
            m.frames = cap;
        } else {
            if (!m.leadsBack && m.watch->CameBack(seq)) m.leadsBack = true;
            continue;
        }
        m.done = true;
        m.song.reset();
        return 1;
    }
    return 0;
}

// The song's length in frames once known (0 before), and the frame where an order
// position first starts (-1 while unknown or never).
double dmdl_length(Session* s) { return s->measure.done ? double(s->measure.frames) : 0; }
double dmdl_order_start(Session* s, uint32_t order) {
    return order < 256 ? double(s->measure.orderStart[order]) : -1;
}

// Where the song ends when it does not loop; the page learns it from the length pass.
void dmdl_set_end(Session* s, double frame) { s->endFrame = frame > 0 ? uint64_t(frame) : UINT64_MAX; }

// Goes to the song frame given: ahead by running on, back by starting the song
// anew and running ahead; dmdl_advance does the running.
void dmdl_seek(Session* s, double frame) {
    const uint64_t target = uint64_t(std::max(0.0, frame));
    Playing& p = s->playing;
    if (target < p.frame || !p.song) {
        if (!p.Start(s->bytes, s->gain, s->muteMask)) return;
        s->skip = 0;
    }
    s->skip = target - p.frame;
}

double dmdl_frame(Session* s) { return double(s->playing.frame + s->skip); }

const Snapshot* dmdl_snapshot(Session* s) {
    Snapshot& o = s->snapshot;
    Playing& playing = s->playing;
    if (!playing.song) return &o;
    player::Player& p = playing.song->Player();
    platform::Machine& machine = playing.song->Machine();
    const uint64_t frame = playing.frame + s->skip;
    o.frame = uint32_t(frame);
    o.frameHigh = uint32_t(frame >> 32);
    o.ended = !s->loop && playing.frame >= s->endFrame;
    player::PlayerSnapshot snap;
    o.level.fill(0);
    // The ring holds each interrupt's voice levels; the snapshot sums those since the
    // one shown last.
    const uint64_t since = std::min(playing.levelsShown, machine.FramesRun());
    if (s->skip == 0 && player::ReadPlayerSnapshot(p, machine.FramesRun(), since, &snap)) {
        o.order = snap.orderPosition;
        o.orderCount = snap.orderCount;
        o.pattern = snap.pattern;
        o.row = snap.row;
        o.speed = snap.speed;
        o.bpm = snap.bpm;
        const uint64_t frames = snap.frame > since ? snap.frame - since : 0;
        for (int c = 0; c < kChannels; ++c) {
            o.note[c] = snap.channels[c].note;
            o.level[c] = frames ? uint32_t(snap.channels[c].level / frames) : 0;
        }
        playing.levelsShown = snap.frame;
    } else if (s->skip == 0) {
        o.order = p.engine.sequencer.orderPosition;
        o.orderCount = p.module.songHeader.orderCount();
        o.pattern = p.engine.sequencer.currentPattern;
        o.row = 0;
        o.speed = p.module.songHeader.speed();
        o.bpm = p.module.songHeader.bpm();
        o.note.fill(0);
    }
    o.mappedPattern = p.engine.sequencer.currentPattern;
    o.channels = 0;
    for (int c = 0; c < kChannels; ++c) {
        if ((p.module.songHeader.channelSetting(c) & 0x80) == 0) o.channels |= 1u << c;
    }
    return &o;
}

// The cells of the pattern playing now, six bytes each, 32 to a row, as many whole
// rows as size bytes hold; returns the number of rows written.
uint32_t dmdl_pattern(Session* s, uint8_t* out, uint32_t size) {
    if (!s->playing.song || s->skip > 0 || out == nullptr) return 0;
    player::Player& p = s->playing.song->Player();
    const uint32_t rows = std::min(uint32_t(p.engine.sequencer.lastRow) + 1, size / (kChannels * 6));
    for (uint32_t r = 0; r < rows; ++r) {
        for (int c = 0; c < kChannels; ++c) {
            const player::Cell cell = player::CurrentPatternCell(p, uint8_t(r), uint8_t(c));
            uint8_t* to = out + (r * kChannels + c) * 6;
            to[0] = cell.note;
            to[1] = cell.instrument;
            to[2] = cell.volume;
            to[3] = cell.effects;
            to[4] = cell.param1;
            to[5] = cell.param2;
        }
    }
    return rows;
}

// The song's name from the song header, as UTF-8; "" when it holds none.
const char* dmdl_title(Session* s) {
    static std::string title;
    title = s->playing.song ? tools::SongTitle(s->playing.song->Player()) : "";
    return title.c_str();
}

// Gain and mutes act in the card, before its final saturation.
void dmdl_set_gain(Session* s, double gain) {
    s->gain = std::clamp(gain, 0.0, 4.0);
    if (s->playing.song) s->playing.song->Machine().card()->SetOutputGain(s->gain);
}
void dmdl_set_mute(Session* s, uint32_t mask) {
    s->muteMask = mask;
    if (!s->playing.song) return;
    s->playing.ring->SetMuteMask(mask);
    s->playing.song->Machine().card()->SetVoiceMuteMask(mask);
}
void dmdl_set_loop(Session* s, int loop) { s->loop = loop != 0; }

// The scopes: on, the card hands each voice's share over as it renders.
void dmdl_set_scopes(Session* s, int on) {
    if (on && !s->scopes) s->scopes = std::make_unique<ScopeTaps>();
    s->playing.scopes = on ? s->scopes.get() : nullptr;
    if (s->playing.song) s->playing.song->Machine().card()->SetVoiceListener(s->playing.scopes);
}

// 32 voices of points samples each, the newest points x step frames, every step-th.
void dmdl_scope(Session* s, int16_t* out, uint32_t points, uint32_t step) {
    if (s->scopes) {
        s->scopes->Read(out, points, std::max(1u, step));
    } else {
        std::fill(out, out + size_t(points) * kChannels, int16_t(0));
    }
}

// What dmdlinfo tells of the module, as one JSON object; "" when it did not load.
const char* dmdl_info(Session* s) {
    static std::string json;
    json.clear();
    if (!s->playing.song) return json.c_str();
    player::Player& p = s->playing.song->Player();
    player::SongHeader& song = p.module.songHeader;
    int channels = 0, samples = 0;
    for (int c = 0; c < kChannels; ++c) channels += (song.channelSetting(c) & 0x80) == 0;
    for (int i = 0; i < 255; ++i) samples += p.module.sampleTable[i].length() != 0;
    json = "{\"title\":";
    AppendJsonString(json, tools::SongTitle(p));
    json += ",\"formatVersion\":" + std::to_string(p.module.formatVersion);
    json += ",\"channels\":" + std::to_string(channels);
    json += ",\"orders\":[";
    for (int i = 0; i < song.orderCount(); ++i) json += (i ? "," : "") + std::to_string(song.order(i));
    json += "],\"patterns\":" + std::to_string(p.store.patternCount);
    json += ",\"instruments\":" + std::to_string(InstrumentCount(p));
    json += ",\"samples\":" + std::to_string(samples);
    json += ",\"speed\":" + std::to_string(song.speed()) + ",\"bpm\":" + std::to_string(song.bpm());
    json += ",\"globalVolume\":" + std::to_string(song.globalVolume());
    json += ",\"restartPosition\":" + std::to_string(song.restartPosition());
    json += ",\"warnings\":[";
    const std::vector<std::string> warnings = tools::LoadWarnings(p);
    for (size_t i = 0; i < warnings.size(); ++i) {
        if (i) json += ',';
        AppendJsonString(json, warnings[i]);
    }
    json += "]}";
    return json.c_str();
}

// The file render: plans passes on a machine of its own and starts the song again
// from its beginning with the card's own gain and no mutes. Returns the frames in
// all (the passes, then fade seconds more), 0 when the plan fails.
double dmdl_export_begin(Session* s, uint32_t passes, double fadeSeconds) {
    std::unique_ptr<tools::SongMachine> dry = StartSong(s->bytes);
    if (!dry) return 0;
    const tools::SongPlan plan = tools::PlanSong(*dry, int(std::clamp(passes, 1u, 1000u)), -1);
    dry.reset();
    s->gain = 1;
    s->muteMask = 0;
    if (!s->playing.Start(s->bytes, s->gain, s->muteMask)) return 0;
    s->skip = 0;
    s->exportFade = uint64_t(std::llround(std::max(0.0, fadeSeconds) * s->rate));
    s->exportFrames = plan.endFrame - plan.startFrame + s->exportFade;
    return double(s->exportFrames);
}

// The next frames of the file render, faded as dmdlrender fades; returns how many.
uint32_t dmdl_export_render(Session* s, int16_t* out, uint32_t n) {
    Playing& p = s->playing;
    if (!p.song || p.frame >= s->exportFrames) return 0;
    const uint64_t done = p.frame;
    const size_t count = size_t(std::min<uint64_t>(n, s->exportFrames - done));
    p.Run(count, out);
    const uint64_t fadeStart = s->exportFrames - s->exportFade;
    for (size_t f = 0; f < count; ++f) {
        if (done + f < fadeStart) continue;
        const double g = double(s->exportFrames - (done + f) - 1) / double(s->exportFade);
        out[2 * f] = int16_t(std::lrint(out[2 * f] * g));
        out[2 * f + 1] = int16_t(std::lrint(out[2 * f + 1] * g));
    }
    return uint32_t(count);
}

}  // extern "C"
