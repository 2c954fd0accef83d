/*
 * Turns a module into stereo int16 output using two loads of it: the planner's, which finds where
 * passes start and end, and the one that is heard. Opening makes the first and copies the facts
 * out of it; Start makes the second, and Render, Plan, Seek and Position all call it first. Render
 * draws card frames from RenderCard, which fades and stops at the song's end, and sends them
 * through the resampler when a rate is set. The plan counts in song frames and the caller in
 * output frames, with SongOfOut and OutOfSong between them.
 */
#include "lib/song.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "lib/load_error.h"
#include "player/interrupts_off.h"

namespace libdmdl {

namespace {

// The most frames one machine run makes, which also sizes the resampler's input and the buffer for
// frames thrown away in a seek.
constexpr size_t kChunkFrames = 4096;

// Card register writes, one line at a time, to the caller's function.
class TraceBuffer : public std::streambuf {
public:
    TraceBuffer(dmdl_trace_fn fn, void* user) : fn_(fn), user_(user) {}

protected:
    // The buffer sets no put area, so single characters come here too. Text is held until its
    // newline arrives, and the pointer given to the caller's function is good only during that
    // call, since the line is cleared right after.
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') {
            fn_(user_, line_.c_str());
            line_.clear();
        } else {
            line_ += char(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // to_int_type keeps a 0xFF byte apart from eof, which overflow would otherwise drop.
        for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
        return n;
    }

private:
    dmdl_trace_fn fn_;
    void* user_;
    std::string line_;
};

dmdl_status StatusOf(player::PlayerError code) {
    return code == player::PlayerSoundDevice ? DMDL_ERROR_CARD
           : code == player::PlayerLoadError ? DMDL_ERROR_LOAD
                                             : DMDL_ERROR_MEMORY;
}

platform::MachineConfig BaseConfig(bool analog) {
    platform::MachineConfig config;
    config.card.analog = analog;
    return config;
}

}  // namespace

Song::Song() = default;
Song::~Song() = default;

dmdl_status Song::Fail(dmdl_status code, const std::string& message) {
    code_ = code;
    message_ = message;
    return code;
}

dmdl_status Song::Fail(dmdl_status code, const std::string& message, bool atOpen) {
    // Kept apart from message_, which the next failure of any kind overwrites.
    if (atOpen) openFailure_ = message;
    return Fail(code, message);
}

dmdl_status Song::Loaded() {
    Rig& rig = planner_->rig();
    if (!rig.Loaded()) {
        const player::PlayerError code = rig.LoadResult();
        const dmdl_status status = StatusOf(code);
        // The reason is built before the reset, because rig and its load report belong to the
        // planner and go with it.
        const std::string reason = libdmdl::LoadFailureText(code, rig.Player().module.loadReport);
        planner_.reset();
        return Fail(status, reason, true);
    }
    // From here on this rate converts between seconds and song frames, for the fade, the lengths
    // and the resampler alike.
    cardRate_ = rig.Machine().OutputRateHz();
    title_ = libdmdl::SongTitle(rig.Player());
    warnings_ = libdmdl::LoadWarnings(rig.Player());
    info_ = Collect(rig.Player(), name_);
    patterns_ = player::CopyPatterns(rig.Player());
    channelsUsed_ = rig.Player().card.ChannelsUsed;
    return DMDL_OK;
}

dmdl_status Song::OpenFile(const char* path) {
    name_ = path;
    if (const std::string problem = libdmdl::ModuleFileProblem(path); !problem.empty()) {
        return Fail(DMDL_ERROR_FILE, problem, true);
    }
    // The first load reads the file as the player does; what it read is kept, so
    // that every later load of the song takes the same bytes.
    planner_ = std::make_unique<Planner>(std::string(path), BaseConfig(true));
    Rig& rig = planner_->rig();
    if (!rig.Loaded()) return Loaded();
    // Only the part of the file the load reached is kept, not necessarily the whole file.
    const uint64_t extent = rig.Machine().dos().FurthestByteRead();
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(extent));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(DMDL_ERROR_FILE, std::strerror(errno), true);
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done, off_t(done));
        // An interrupted read is tried again and a partial one goes on from done. End of file or
        // an error leaves done short, which the check below turns into a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    if (done < bytes->size()) {
        planner_.reset();
        return Fail(DMDL_ERROR_FILE, "the file changed while it was read", true);
    }
    bytes_ = std::move(bytes);
    return Loaded();
}

dmdl_status Song::OpenMemory(const void* bytes, size_t size, const char* name) {
    name_ = name != nullptr ? name : "";
    // A copy, so the caller may free its buffer once this returns.
    auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(bytes),
                                                       static_cast<const uint8_t*>(bytes) + size);
    bytes_ = std::move(copy);
    planner_ = std::make_unique<Planner>(bytes_, BaseConfig(true));
    return Loaded();
}

double Song::RateHz() const { return settings_.rateHz > 0 ? settings_.rateHz : cardRate_; }

void Song::StartTrace(Song& song, platform::MachineConfig& config) {
    song.traceBuffer_ = std::make_unique<TraceBuffer>(song.settings_.trace, song.settings_.traceUser);
    // The stream writes into the buffer and the machine's settings hold only a plain pointer to
    // the stream, so both stay members of the song for as long as the load may write.
    song.traceStream_ = std::make_unique<std::ostream>(song.traceBuffer_.get());
    config.trace = song.traceStream_.get();
}

dmdl_status Song::Start() {
    // Only the first successful call does the work. A failure below resets render_, so the next
    // call tries again from here.
    if (render_) return DMDL_OK;
    if (!Opened()) return Fail(DMDL_ERROR_STATE, "the module did not open");
    // Opening planned with analog on. With it off the planner is made anew, so that the plan and
    // the load that is heard run with the same setting. The trace goes into the second load's
    // settings alone, so the planner's runs are not traced.
    if (!settings_.analog) planner_ = std::make_unique<Planner>(bytes_, BaseConfig(false));
    platform::MachineConfig config = BaseConfig(settings_.analog);
    if (settings_.trace && settings_.startTrace) settings_.startTrace(*this, config);
    render_ = std::make_unique<Rig>(bytes_, config);
    if (!render_->Loaded()) {
        render_.reset();
        return Fail(DMDL_ERROR_LOAD, "the module no longer loads");
    }
    planner_->Begin(settings_.seekable);
    render_->Start();
    // At a card rate of 44100 Hz, a fade of 2 seconds is 88200 frames.
    fadeFrames_ = uint64_t(std::llround(settings_.fadeSeconds * cardRate_));
    if (settings_.startOrder >= 0) {
        // Where the first pass first reads a row at that order position.
        const uint8_t order = uint8_t(settings_.startOrder);
        // Plans about a second of card frames at a time, until the order position turns up or the
        // first pass is complete.
        while (planner_->FirstStart(order) < 0 && planner_->Passes().empty()) {
            planner_->RunTo(planner_->Reached() + uint64_t(cardRate_), 1);
        }
        const int64_t first = planner_->FirstStart(order);
        // A start at or after the first pass's end belongs to a later pass, so it counts as not
        // played.
        if (first < 0 || (!planner_->Passes().empty() && uint64_t(first) >= planner_->Passes()[0].frames)) {
            render_.reset();
            return Fail(DMDL_ERROR_POSITION, "the song never plays order position " + std::to_string(order));
        }
        startFrame_ = uint64_t(first);
        startPass_ = 0;
        // Rendered and thrown away from the nearest copy, as a straight run gets there.
        planner_->Place(*render_, startFrame_);
    }
    if (settings_.rateHz > 0) {
        resampler_ = Resampler::Make(cardRate_, settings_.rateHz);
        if (!resampler_) {
            render_.reset();
            return Fail(DMDL_ERROR_ARGUMENT, "the resampler cannot be made");
        }
    }
    // Clears the count after the placing above, so frames run only to reach the start do not add
    // to it.
    if (platform::gf1::Gf1Card* card = render_->Machine().card()) card->ResetSaturatedSamples();
    return DMDL_OK;
}

void Song::SetPasses(int passes) {
    if (render_ && passes > 0) {
        // Passes ended before the frame playing now, counted from the start's pass.
        const uint64_t now = render_->Frames();
        if (planner_->Reached() < now) planner_->RunTo(now, 0);
        int done = 0;
        for (const Pass& p : planner_->Passes()) done += p.start + p.frames <= now ? 1 : 0;
        // If two passes have ended and a third is playing, a request for 1 becomes max(1, 2 - 0 +
        // 1) = 3. Zero skips this and means no end.
        passes = std::max(passes, done - startPass_ + 1);
    }
    settings_.passes = passes;
}

// RenderCard reads the gain, the mute mask and the levels switch once per call, so a change is
// heard from its next call on.
void Song::SetGain(double decibels) { gainDb_.store(decibels); }
void Song::SetMuteMask(uint32_t mask) { muteMask_.store(mask); }
void Song::SetLevels(bool on) { levels_.store(on); }
void Song::SetVoiceOutput(dmdl_voice_fn fn, void* user) {
    voiceOutput_.fn = fn;
    voiceOutput_.user = user;
}

uint64_t Song::EndFrame() const {
    // UINT64_MAX stands for no end or one not yet known, so callers can take a minimum with it or
    // compare against it directly.
    if (settings_.passes == 0) return UINT64_MAX;
    const size_t last = size_t(startPass_) + size_t(settings_.passes);
    const std::vector<Pass>& passes = planner_->Passes();
    if (passes.size() < last) return UINT64_MAX;
    // The fade comes after the last pass rather than inside it: a pass from 100000 lasting 50000
    // frames, with a fade of 1000, ends the song at 151000.
    return passes[last - 1].start + passes[last - 1].frames + fadeFrames_;
}

// Opened is tested first because EndFrame reads the planner.
bool Song::LengthKnown() const { return Opened() && EndFrame() != UINT64_MAX; }

double Song::LengthSeconds() const {
    if (!LengthKnown()) return -1;
    return double(EndFrame() - startFrame_) / cardRate_;
}

dmdl_status Song::Plan(double seconds, int* done) {
    if (dmdl_status s = Start(); s != DMDL_OK) return s;
    // A song without end is planned for one pass, so that this call can finish.
    const size_t stop =
        settings_.passes == 0 ? size_t(startPass_) + 1 : size_t(startPass_ + settings_.passes);
    if (seconds > 0) {
        // So far on, whatever the passes, but never past the song's end.
        const uint64_t until = std::min(EndFrame(), planner_->Reached() + uint64_t(seconds * cardRate_));
        planner_->RunTo(until, 0);
    } else {
        planner_->RunTo(UINT64_MAX, stop);
    }
    // Done means that enough passes are known, even where the fade still lies beyond the planned
    // frames.
    if (done) *done = planner_->Passes().size() >= stop ? 1 : 0;
    return DMDL_OK;
}

// Card frames of the song as heard, with the fade at its end.
size_t Song::RenderCard(int16_t* out, size_t frames) {
    platform::Machine& machine = render_->Machine();
    // Read once, so the card, the snapshot ring and the choice to follow the plan all go by the
    // same mask during this call.
    const uint32_t mask = muteMask_.load();
    if (platform::gf1::Gf1Card* card = machine.card()) {
        // Decibels to a factor: 20 gives 10, 0 gives 1 and -20 gives 0.1.
        card->SetOutputGain(std::pow(10.0, gainDb_.load() / 20));
        card->SetVoiceMuteMask(mask);
        render_->Ring().SetMuteMask(mask);
        card->SetVoiceLevelsEnabled(levels_.load());
        // Without a function the card gets no listener at all, as VoiceOutput calls fn without a
        // test.
        card->SetVoiceListener(voiceOutput_.fn ? &voiceOutput_ : nullptr);
    }
    size_t made = 0;
    const size_t stop = settings_.passes == 0 ? 0 : size_t(startPass_ + settings_.passes);
    // A song that plays for ever and is never sought has no end for the plan to find:
    // it keeps still, and what asks it about the frames played runs it on to them.
    const bool planAhead = settings_.passes != 0 || settings_.seekable;
    while (made < frames) {
        const uint64_t now = render_->Frames();
        const uint64_t want = now + (frames - made);
        // With every voice heard, the render is the plan's own run where the plan has
        // got to: the planner follows it rather than run it twice.
        const bool follow = mask == 0 && planner_->CanFollow(*render_);
        // The plan runs ahead far enough to tell where the song ends.
        if (!follow && planAhead && planner_->Reached() < want && EndFrame() == UINT64_MAX)
            planner_->RunTo(want, stop);
        // Three cases: a known end is the limit; while the end is unknown and the plan runs ahead,
        // rendering stays within what is planned, since the end may lie just past it; otherwise
        // only the request and the chunk size bound the run. The max with now keeps the
        // subtraction below from wrapping.
        const uint64_t limit = EndFrame() != UINT64_MAX ? EndFrame()
                               : planAhead && !follow   ? std::max(planner_->Reached(), now)
                                                        : UINT64_MAX;
        if (limit <= now) break;
        size_t n = size_t(std::min<uint64_t>({limit - now, frames - made, kChunkFrames}));
        // A followed run stops at NextCopy at the latest, so Follow is called before the render
        // passes that frame.
        if (follow) n = size_t(std::min<uint64_t>(n, planner_->NextCopy() - now));
        int16_t* to = out + 2 * made;
        // Read before the run, because Follow needs the count as it stood ahead of these frames.
        const uint64_t taken = render_->Ring().Taken();
        machine.Run(n, to);
        if (follow) {
            planner_->Follow(*render_, taken);
            // The frames run may show the song's end inside them: those after it are
            // not the song's, and the render goes back to the end from a copy.
            if (const uint64_t shown = EndFrame(); shown < now + n) {
                // With now at 10000, a run of 4096 and an end at 12000, 2000 frames count as made.
                n = size_t(shown - now);
                planner_->Place(*render_, shown);
            }
        }
        const uint64_t end = EndFrame();
        // With no fade this is never true, since the run does not pass the end, so the division by
        // fadeFrames_ is not reached.
        if (end != UINT64_MAX && now + n > end - fadeFrames_) {
            for (size_t f = 0; f < n; ++f) {
                const uint64_t at = now + f;
                if (at < end - fadeFrames_) continue;
                // A fade of 4 frames gets the gains 0.75, 0.5, 0.25 and 0, so the last frame is
                // silent.
                const double g = double(end - at - 1) / double(fadeFrames_);
                to[2 * f] = int16_t(std::lrint(to[2 * f] * g));
                to[2 * f + 1] = int16_t(std::lrint(to[2 * f + 1] * g));
            }
        }
        made += n;
    }
    return made;
}

size_t Song::Render(int16_t* out, size_t frames) {
    if (Start() != DMDL_OK) return 0;
    if (!resampler_) {
        const size_t n = RenderCard(out, frames);
        outFrames_ += n;
        return n;
    }
    size_t given = 0;
    while (given < frames) {
        // pendingAt_ counts samples, two to a frame. More is rendered only when everything pending
        // has been given out, so a call may leave a remainder for the next one.
        if (pendingAt_ == pending_.size()) {
            pending_.clear();
            pendingAt_ = 0;
            if (drained_) break;
            scratch_.resize(2 * kChunkFrames);
            const size_t n = RenderCard(scratch_.data(), kChunkFrames);
            if (n > 0 && !resampler_->Process(scratch_.data(), n, pending_)) {
                Fail(DMDL_ERROR_STATE, "the resampler failed");
                break;
            }
            // A short chunk alone does not prove the end, so the frame is checked too. A song that
            // ends exactly on a full chunk drains on the next round, when RenderCard returns 0.
            if (n < kChunkFrames && LengthKnown() && render_->Frames() >= EndFrame()) {
                resampler_->Drain(pending_);
                drained_ = true;
            }
            // Goes round again instead of copying, because the resampler can take a whole chunk
            // and give nothing back yet.
            continue;
        }
        const size_t n = std::min(frames - given, (pending_.size() - pendingAt_) / 2);
        std::copy_n(pending_.begin() + std::ptrdiff_t(pendingAt_), 2 * n, out + 2 * given);
        pendingAt_ += 2 * n;
        given += n;
    }
    outFrames_ += given;
    return given;
}

uint64_t Song::OutOfSong(uint64_t songFrames) const {
    // Frames before the start map to output frame 0 instead of wrapping.
    const uint64_t card = songFrames - std::min(songFrames, startFrame_);
    if (!resampler_) return card;
    return uint64_t(std::llround(double(card) * settings_.rateHz / cardRate_));
}

uint64_t Song::SongOfOut(uint64_t outFrames) const {
    if (!resampler_) return startFrame_ + outFrames;
    // Rounding makes the way back inexact: from 88200 Hz to 44100 Hz, song frame 3 after the start
    // becomes output frame 2, which maps back to 4.
    return startFrame_ + uint64_t(std::llround(double(outFrames) * cardRate_ / settings_.rateHz));
}

dmdl_status Song::Seek(uint64_t outFrame) {
    if (dmdl_status s = Start(); s != DMDL_OK) return s;
    const uint64_t target = SongOfOut(outFrame);
    // The plan must know the end to say whether the frame is past it.
    const size_t stop = settings_.passes == 0 ? 0 : size_t(startPass_ + settings_.passes);
    if (planner_->Reached() < target) planner_->RunTo(target, stop);
    // Seeking to the end itself is allowed, and Render then has nothing to give. An unknown end
    // compares as UINT64_MAX and refuses nothing.
    if (target > EndFrame()) return Fail(DMDL_ERROR_POSITION, "the song ends before that");
    if (resampler_) return SeekResampled(outFrame);
    planner_->Place(*render_, target);
    outFrames_ = outFrame;
    levelsSince_ = render_->Frames();
    return DMDL_OK;
}

// The resampler's output hangs on every frame it was given since the output's
// start, and a resampler started anywhere else rounds otherwise: to stay exact, a
// seek runs it on from where it is, or from the output's first frame.
dmdl_status Song::SeekResampled(uint64_t outFrame) {
    // Going back means a new resampler and a render placed at the output's first frame, with
    // everything pending dropped. Going forward keeps both and renders on.
    if (outFrame < outFrames_) {
        planner_->Place(*render_, startFrame_);
        resampler_ = Resampler::Make(cardRate_, settings_.rateHz);
        pending_.clear();
        pendingAt_ = 0;
        drained_ = false;
        outFrames_ = 0;
    }
    std::vector<int16_t> discard(2 * kChunkFrames);
    while (outFrames_ < outFrame) {
        const size_t n = size_t(std::min<uint64_t>(kChunkFrames, outFrame - outFrames_));
        // Render itself moves outFrames_ on, which ends the loop. A failed seek leaves the output
        // where rendering stopped, not where it was before.
        if (Render(discard.data(), n) < n) return Fail(DMDL_ERROR_POSITION, "the song ends before that");
    }
    levelsSince_ = render_->Frames();
    return DMDL_OK;
}

dmdl_status Song::Position(uint64_t outFrame, dmdl_position* out) {
    if (dmdl_status s = Start(); s != DMDL_OK) return s;
    const uint64_t song = SongOfOut(outFrame);
    if (planner_->Reached() < song) planner_->RunTo(song, 0);  // the passes before it
    player::Player& p = render_->Player();
    player::PlayerSnapshot snap;
    const uint64_t absolute = song + render_->StartFrames();
    // Snapshots are looked up by the machine's own frame count, hence the added start. The minimum
    // covers a question about a frame earlier than the last one read.
    const uint64_t since = std::min(levelsSince_ + render_->StartFrames(), absolute);
    if (!player::ReadPlayerSnapshot(p, absolute, since, &snap)) {
        return Fail(DMDL_ERROR_POSITION, "no position is kept for that frame");
    }
    *out = dmdl_position{};
    out->frame = outFrame;
    out->order = snap.orderPosition;
    out->order_count = snap.orderCount;
    out->pattern = snap.pattern;
    out->row = snap.row;
    out->speed = snap.speed;
    out->bpm = snap.bpm;
    out->channel_count = snap.channelsUsed;
    out->seconds = double(outFrame) / RateHz();
    const std::vector<Pass>& passes = planner_->Passes();
    // With two known passes of 1000 frames each, frame 2500 gives pass 2 starting at 2000, though
    // the third pass has not ended yet.
    int pass = 0;
    uint64_t passStart = 0;
    for (const Pass& ps : passes) {
        if (song < ps.start) break;
        if (song >= ps.start + ps.frames) {
            pass++;
            passStart = ps.start + ps.frames;
        } else {
            passStart = ps.start;
        }
    }
    out->pass = std::max(0, pass - startPass_);
    // In the pass the output began in, time counts from the first frame heard, not from the pass's
    // own start.
    out->pass_seconds = double(song - std::max(passStart, startFrame_)) / cardRate_;
    out->ended = song >= EndFrame() ? 1 : 0;
    for (int c = 0; c < 32; ++c) {
        // A channel counts as on when bit 0x80 of its setting is clear; channels 0 and 2 alone
        // give 5.
        if ((p.module.songHeader.channelSetting(c) & 0x80) == 0) out->channels_on |= 1u << c;
    }
    // The levels are divided by the frames since the last read: a sum of 882000 over 4410 frames
    // gives 200. With no frames between, they are reported as 0.
    const uint64_t frames = snap.frame > since ? snap.frame - since : 0;
    for (size_t c = 0; c < 32; ++c) {
        const player::ChannelSnapshot& ch = snap.channels[c];
        out->channels[c] = {ch.note, ch.instrument, ch.volume, uint8_t(ch.muted ? 1 : 0),
                            frames ? uint32_t(ch.level / frames) : 0};
    }
    // Each read moves the start of the next average, so asking more often shortens the stretch it
    // covers.
    levelsSince_ = snap.frame - render_->StartFrames();
    return DMDL_OK;
}

uint64_t Song::SaturatedSamples() {
    // Unlike the calls above, this does not start the song.
    if (!render_) return 0;
    platform::gf1::Gf1Card* card = render_->Machine().card();
    return card != nullptr ? card->SaturatedSamples() : 0;
}

}  // namespace libdmdl
