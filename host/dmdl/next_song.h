#pragma once
// The file after the one playing, planned and loaded on a thread of its own while
// the song plays, so that it is queued to follow the song's last frame without a gap.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "host/dmdl/session.h"

namespace dmdl {

// A file made ready to play: its plan, its seeker and a session at its first frame.
struct PreparedSong {
    int index = -1;
    SongPlan plan;
    std::unique_ptr<Seeker> seeker;
    std::unique_ptr<Session> session;
    std::string failure;  // why it cannot play; empty when it can
};

struct SongSettings {
    int passes = 1;
    int startOrder = -1;
    bool loop = false;
    double copySeconds = 4;
    double loopAheadSeconds = 0;
    double gainDb = 0;
    uint32_t muteMask = 0;
};

// Makes a file ready to play, in the calling thread. False with the reason when it
// cannot, or when stopAsked says to stop.
bool PrepareSong(const std::string& path, const SongSettings& settings, PreparedSong* out,
                 bool (*stopAsked)() = nullptr);

// One file made ready at a time, on a thread of its own.
class NextSong {
public:
    NextSong() = default;
    ~NextSong() { Cancel(); }
    NextSong(const NextSong&) = delete;
    NextSong& operator=(const NextSong&) = delete;

    // Forgets any other file being made ready.
    void Begin(int index, const std::string& path, const SongSettings& settings);
    void Cancel();
    // The file being made ready or ready, -1 for none.
    int Index() const { return index_; }
    bool Ready() const { return done_.load(std::memory_order_acquire); }
    // Once ready: the file, with its session. Null when nothing is ready.
    std::unique_ptr<PreparedSong> Take();

private:
    int index_ = -1;
    std::unique_ptr<PreparedSong> song_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace dmdl
