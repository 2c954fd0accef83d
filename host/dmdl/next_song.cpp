/*
 * Opens and plans a song, either in the calling thread or on a worker that leaves the result for
 * Take to collect. Begin ends the old worker first; the new one fills the PreparedSong and then
 * sets done_ with release order, so a caller who sees Ready also sees the finished result. No lock
 * guards index_ and song_, so Begin, Cancel and Take belong to one thread.
 */
#include "host/dmdl/next_song.h"

#include "host/dmdl/terminal.h"

namespace dmdl {

namespace {

// The one file being made ready in the background stops when this is set.
std::atomic<bool> cancelNext{false};

bool NextStopAsked() { return cancelNext.load() || QuitAsked(); }

}  // namespace

void PrepareSong(const std::string& path, const SongSettings& s, bool (*stopAsked)(), PreparedSong* out) {
    out->song = std::make_unique<Song>(path);
    Song& song = *out->song;
    out->planned =
        song.Opened() && song.Set(s.passes, s.startOrder, s.gainDb, s.muteMask) && song.Plan(stopAsked);
    if (out->planned) return;
    if (stopAsked != nullptr && stopAsked()) {
        out->failure = "stopped";
    } else if (song.Opened() && song.FailureCode() == DMDL_ERROR_POSITION) {
        out->failure = "the song never reaches order position " + std::to_string(s.startOrder);
    } else {
        out->failure = song.Failure();
    }
}

void NextSong::Begin(int index, const std::string& path, const SongSettings& settings) {
    Cancel();
    index_ = index;
    song_ = std::make_unique<PreparedSong>();
    song_->index = index;
    // Cleared only after Cancel has joined the old worker, which could otherwise miss its stop and
    // keep the join waiting.
    cancelNext.store(false);
    thread_ = std::thread([this, path, settings] {
        PrepareSong(path, settings, NextStopAsked, song_.get());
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
    if (!thread_.joinable()) return nullptr;
    thread_.join();
    std::unique_ptr<PreparedSong> song = std::move(song_);
    index_ = -1;
    done_.store(false);
    return song;
}

}  // namespace dmdl
