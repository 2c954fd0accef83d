// The page's C API over the core: one machine and player per module, made from the
// file's bytes. Everything runs on the audio worklet's thread, one call at a time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/engine/sequencer.h"
#include "player/player.h"

namespace {

constexpr uint16_t kImageParagraphs = 0x0A00;  // as dmdlplay keeps for its own image
constexpr char kModulePath[] = "/module.mdl";
constexpr double kInterruptHz = 1193182.0 / 2385;
constexpr int kChannels = 32;

std::string g_error;

// Notices the song coming back to an order position it has already played.
class SongWatch {
public:
    void Reset(const player::SequencerState& s) {
        visited_.fill(false);
        visited_[s.orderPosition] = true;
        lastOrder_ = s.orderPosition;
        lastRow_ = s.row;
    }
    bool CameBack(const player::SequencerState& s) {
        bool back = false;
        if (s.orderPosition != lastOrder_) {
            back = visited_[s.orderPosition];
            visited_[s.orderPosition] = true;
        } else if (s.row < lastRow_ && s.loopCount == 0) {
            back = true;  // the order list led back to the position playing now
        }
        lastOrder_ = s.orderPosition;
        lastRow_ = s.row;
        return back;
    }

private:
    std::array<bool, 256> visited_{};
    uint8_t lastOrder_ = 0;
    uint8_t lastRow_ = 0;
};

// A machine with the module loaded and started.
struct Song {
    std::unique_ptr<platform::Machine> machine;
    std::unique_ptr<player::Player> player;
    SongWatch watch;
    uint64_t frame = 0;
    bool cameBack = false;
    uint64_t endFrame = UINT64_MAX;  // the row that leads back has played out here

    double RowSeconds() const {
        const uint32_t increment = player->engine.tempo.tempoIncrement.load();
        if (increment == 0) return 0;
        return double(player->module.songHeader.speed()) * (4294967296.0 / increment) / kInterruptHz;
    }
    // Runs n frames (out may be nullptr) and notes where the song comes back.
    void Run(size_t n, int16_t* out) {
        machine->Run(n, out);
        frame += n;
        if (!cameBack && watch.CameBack(player->engine.sequencer)) {
            cameBack = true;
            endFrame = frame + uint64_t(std::ceil(RowSeconds() * machine->OutputRateHz()));
        }
    }
};

const char* LoadFailure(uint8_t code) {
    switch (code) {
        case player::PlayerSoundDevice:
            return "Sounddevice conflict! (no GF1 card answered, or it has no memory)";
        case player::PlayerLoadError:
            return "Error while loading! (the file is not a DMDL module of version 0 or 1, or it is damaged)";
        default:
            return "MEMORY CONFLICT:  E M S  is needed! (not enough conventional, expanded or card memory "
                   "for this module)";
    }
}

// The module goes through the DOS stand-in from a file, as on the PC.
bool StartSong(const std::vector<uint8_t>& bytes, Song* song) {
    std::FILE* f = std::fopen(kModulePath, "wb");
    if (f == nullptr) {
        g_error = "cannot store the module";
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
        std::remove(kModulePath);
        g_error = "cannot store the module";
        return false;
    }
    platform::MachineConfig config;
    config.keyboardFd = -1;  // nothing here reads keys
    song->machine = std::make_unique<platform::Machine>(config);
    (void)song->machine->dos().Resize(song->machine->dos().PspSegment(), kImageParagraphs);
    song->player = std::make_unique<player::Player>(*song->machine);
    const uint8_t loaded = song->player->PlayerLoadFile(kModulePath);
    std::remove(kModulePath);
    if (loaded != player::PlayerOk) {
        g_error = LoadFailure(loaded);
        song->player.reset();
        song->machine.reset();
        return false;
    }
    (void)song->player->PlayerStart();
    song->watch.Reset(song->player->engine.sequencer);
    song->frame = 0;
    song->cameBack = false;
    song->endFrame = UINT64_MAX;
    return true;
}

void StopSong(Song* song) {
    if (!song->player) return;
    (void)song->player->PlayerStop();
    (void)song->player->PlayerShutdown();
    song->player.reset();
    song->machine.reset();
}

// What the page shows, read by the page from the wasm memory; every field is a
// 32-bit word so the layout is plain to read from JavaScript.
struct Snapshot {
    uint32_t frame;  // low 32 bits of the song frames run
    uint32_t frameHigh;
    uint32_t order;
    uint32_t orderCount;
    uint32_t pattern;
    uint32_t row;
    uint32_t lastRow;
    uint32_t speed;
    uint32_t bpm;
    uint32_t ended;
    uint32_t channels;  // channels that are on in the song header, as a bit mask
    std::array<uint32_t, kChannels> note;   // last note, 0 none, 255 key off
    std::array<uint32_t, kChannels> level;  // the voice's volume now, 0 to 4095
};

struct Session {
    std::vector<uint8_t> bytes;
    Song song;
    // A second machine plays the song ahead once, for its length and where each
    // order position first starts.
    Song probe;
    bool probeDone = false;
    std::array<double, 256> orderStart{};  // seconds; -1 not reached
    double lengthSeconds = 0;
    double rate = 0;
    double gain = 1;
    uint32_t muteMask = 0;
    bool loop = false;
    uint64_t skip = 0;  // frames still to run ahead for a seek
    std::array<uint8_t, kChannels> note{};
    uint32_t notedOrder = 256, notedRow = 256;
    Snapshot snapshot{};
    std::vector<uint8_t> pattern;  // the current pattern's cells, 6 bytes each
};

void NoteRow(Session& s) {
    const player::SequencerState& seq = s.song.player->engine.sequencer;
    if (seq.orderPosition == s.notedOrder && seq.row == s.notedRow) return;
    s.notedOrder = seq.orderPosition;
    s.notedRow = seq.row;
    for (int c = 0; c < kChannels; ++c) {
        const player::Cell cell = player::CurrentPatternCell(*s.song.player, seq.row, uint8_t(c));
        if (cell.note != 0) s.note[c] = cell.note;
    }
}

// The card's current volume of a voice, 0 to 4095, and 0 while it is stopped.
uint32_t VoiceLevel(platform::Machine& machine, int voice) {
    constexpr uint8_t kVoiceControl = 0x00, kCurrentVolume = 0x09;
    const platform::gf1::Gf1Card* card = machine.card();
    if (card == nullptr || voice >= card->ActiveVoices()) return 0;
    if (card->VoiceRegister8(voice, kVoiceControl) & 0x01) return 0;
    return card->VoiceRegister16(voice, kCurrentVolume) >> 4;
}

void ApplyGain(Session& s, int16_t* out, size_t frames) {
    if (s.gain == 1.0) return;
    for (size_t i = 0; i < 2 * frames; ++i) {
        const long v = std::lround(out[i] * s.gain);
        out[i] = int16_t(std::clamp<long>(v, INT16_MIN, INT16_MAX));
    }
}

}  // namespace

extern "C" {

// Loads a module from its bytes; nullptr on failure, with the reason in dmdl_error.
Session* dmdl_open(const uint8_t* bytes, uint32_t size) {
    auto s = std::make_unique<Session>();
    s->bytes.assign(bytes, bytes + size);
    if (!StartSong(s->bytes, &s->song)) return nullptr;
    s->rate = s->song.machine->OutputRateHz();
    s->orderStart.fill(-1);
    s->orderStart[s->song.player->engine.sequencer.orderPosition] = 0;
    g_error.clear();
    return s.release();
}

void dmdl_close(Session* s) {
    if (s == nullptr) return;
    StopSong(&s->song);
    StopSong(&s->probe);
    delete s;
}

const char* dmdl_error() { return g_error.c_str(); }

double dmdl_rate(Session* s) { return s->rate; }

// Fills out with n interleaved stereo frames; returns the frames of song among
// them (the rest are silence: a seek still running ahead, or the song's end).
uint32_t dmdl_render(Session* s, int16_t* out, uint32_t n) {
    std::fill(out, out + 2 * size_t(n), int16_t(0));
    if (s->skip > 0 || !s->song.player) return 0;
    uint32_t done = 0;
    while (done < n) {
        size_t chunk = n - done;
        if (!s->loop) {
            if (s->song.frame >= s->song.endFrame) break;
            chunk = size_t(std::min<uint64_t>(chunk, s->song.endFrame - s->song.frame));
        }
        s->song.Run(chunk, out + 2 * size_t(done));
        done += uint32_t(chunk);
    }
    ApplyGain(*s, out, done);
    NoteRow(*s);
    return done;
}

// Runs up to budget frames of a seek ahead; returns the frames still to run.
double dmdl_advance(Session* s, uint32_t budget) {
    const uint64_t n = std::min<uint64_t>(s->skip, budget);
    if (n > 0 && s->song.player) s->song.Run(size_t(n), nullptr);
    s->skip -= n;
    return double(s->skip);
}

// Plays the song ahead on a machine of its own, up to budget frames a call, for
// its length and where each order position first starts; true once done.
int dmdl_measure(Session* s, uint32_t budget) {
    constexpr size_t kStep = 16;  // the order position is looked at this often
    constexpr double kLongestSeconds = 3600;  // a song that never comes back
    Song& p = s->probe;
    if (!s->probeDone && !p.player && !StartSong(s->bytes, &p)) s->probeDone = true;
    for (uint32_t done = 0; done < budget && !s->probeDone; done += kStep) {
        p.Run(kStep, nullptr);
        const uint8_t order = p.player->engine.sequencer.orderPosition;
        if (s->orderStart[order] < 0) s->orderStart[order] = double(p.frame) / s->rate;
        if (p.frame >= p.endFrame || double(p.frame) / s->rate > kLongestSeconds) {
            s->probeDone = true;
            s->lengthSeconds = double(std::min(p.frame, p.endFrame)) / s->rate;
            StopSong(&p);
        }
    }
    return s->probeDone;
}

// The song's length in seconds once known (0 before), and where an order position
// first starts (-1 while unknown or never).
double dmdl_length(Session* s) { return s->probeDone ? s->lengthSeconds : 0; }
double dmdl_order_start(Session* s, uint32_t order) { return order < 256 ? s->orderStart[order] : -1; }

// Goes to the song frame given: ahead by running on, back by starting the song
// anew and running ahead; dmdl_advance does the running.
void dmdl_seek(Session* s, double frame) {
    const uint64_t target = uint64_t(std::max(0.0, frame));
    if (target < s->song.frame + s->skip) {
        StopSong(&s->song);
        if (!StartSong(s->bytes, &s->song)) return;
        s->skip = 0;
    }
    s->skip = target - s->song.frame;
    s->notedOrder = 256;
    s->note.fill(0);
}

double dmdl_frame(Session* s) { return double(s->song.frame + s->skip); }

const Snapshot* dmdl_snapshot(Session* s) {
    Snapshot& o = s->snapshot;
    if (!s->song.player) return &o;
    player::Player& p = *s->song.player;
    const player::SequencerState& seq = p.engine.sequencer;
    const uint64_t frame = s->song.frame + s->skip;
    o.frame = uint32_t(frame);
    o.frameHigh = uint32_t(frame >> 32);
    o.order = seq.orderPosition;
    o.orderCount = p.module.songHeader.orderCount();
    o.pattern = seq.currentPattern;
    o.row = seq.row;
    o.lastRow = seq.lastRow;
    o.speed = p.module.songHeader.speed();
    o.bpm = p.module.songHeader.bpm();
    o.ended = !s->loop && s->song.frame >= s->song.endFrame;
    o.channels = 0;
    for (int c = 0; c < kChannels; ++c) {
        if ((p.module.songHeader.channelSetting(c) & 0x80) == 0) o.channels |= 1u << c;
        o.note[c] = s->note[c];
        o.level[c] = VoiceLevel(*s->song.machine, c);
    }
    return &o;
}

// The cells of the pattern playing now, six bytes each, 32 to a row; returns the
// number of rows.
uint32_t dmdl_pattern(Session* s, uint8_t* out) {
    if (!s->song.player) return 0;
    player::Player& p = *s->song.player;
    const uint32_t rows = uint32_t(p.engine.sequencer.lastRow) + 1;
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

// The first 52 bytes of the song header: the song's name.
const char* dmdl_title(Session* s) {
    static char title[53];
    title[0] = 0;
    if (s->song.player) std::memcpy(title, s->song.player->module.songHeader.bytes.data(), 52);
    title[52] = 0;
    return title;
}

void dmdl_set_gain(Session* s, double gain) { s->gain = std::clamp(gain, 0.0, 4.0); }
void dmdl_set_mute(Session* s, uint32_t mask) { s->muteMask = mask; }
void dmdl_set_loop(Session* s, int loop) { s->loop = loop != 0; }

}  // extern "C"
