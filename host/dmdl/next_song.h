#pragma once
// The file after the one playing, opened and planned on a thread of its own while
// the song plays, so that it is queued to follow the song's last frame without a gap.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "host/dmdl/song.h"

namespace dmdl {

struct SongSettings {
    int passes = 1;  // DMDL_PASSES_FOREVER: for ever
    int startOrder = -1;
    double gainDb = 0;
    uint32_t muteMask = 0;
};

// A file made ready to play, or why it cannot be.
struct PreparedSong {
    int index = -1;
    std::unique_ptr<Song> song;
    bool planned = false;
    std::string failure;
};

// Opens and plans a file in the calling thread.
void PrepareSong(const std::string& path, const SongSettings& settings, bool (*stopAsked)(),
                 PreparedSong* out);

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
    // Waits until it is ready, then gives it; null when none is being made ready.
    std::unique_ptr<PreparedSong> Take();

private:
    int index_ = -1;
    std::unique_ptr<PreparedSong> song_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace dmdl
