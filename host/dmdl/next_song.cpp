#include "host/dmdl/next_song.h"

#include "host/dmdl/terminal.h"

namespace dmdl {

namespace {

// The one file being made ready in the background stops when this is set.
std::atomic<bool> cancelNext{false};

bool NextStopAsked() { return cancelNext.load() || QuitAsked(); }

}  // namespace

bool PrepareSong(const std::string& path, const SongSettings& s, PreparedSong* out, bool (*stopAsked)()) {
    if (!PlanSong(path, s.passes, s.startOrder, &out->plan, &out->failure, stopAsked)) return false;
    if (!out->plan.startFound) {
        out->failure = "the song never reaches order position " + std::to_string(s.startOrder);
        return false;
    }
    out->seeker =
        std::make_unique<Seeker>(path, s.copySeconds, out->plan.endFrame, s.loop ? s.loopAheadSeconds : 0);
    if (out->plan.startFrame == 0) {
        auto session = std::make_unique<Session>(path);
        if (session->Loaded()) {
            session->SetOutput(s.gainDb, s.muteMask);
            session->Start();
            out->session = std::move(session);
        }
    } else {
        out->session = out->seeker->SessionAt(out->plan.startFrame, nullptr, s.gainDb, s.muteMask);
    }
    if (!out->session) {
        out->failure = "the file changed while it was read";
        return false;
    }
    return true;
}

void NextSong::Begin(int index, const std::string& path, const SongSettings& settings) {
    Cancel();
    index_ = index;
    song_ = std::make_unique<PreparedSong>();
    song_->index = index;
    cancelNext.store(false);
    thread_ = std::thread([this, path, settings] {
        if (!PrepareSong(path, settings, song_.get(), NextStopAsked) && song_->failure.empty())
            song_->failure = "stopped";
        done_.store(true, std::memory_order_release);
    });
}

void NextSong::Cancel() {
    if (thread_.joinable()) {
        cancelNext.store(true);
        thread_.join();
    }
    index_ = -1;
    song_.reset();
    done_.store(false);
}

std::unique_ptr<PreparedSong> NextSong::Take() {
    if (!Ready()) return nullptr;
    thread_.join();
    std::unique_ptr<PreparedSong> song = std::move(song_);
    index_ = -1;
    done_.store(false);
    return song;
}

}  // namespace dmdl
