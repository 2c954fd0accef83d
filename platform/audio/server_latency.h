#pragma once
// What a sound server holds of this program's stream before it is heard: the
// stream's buffer in the server and the sink's own latency. SDL does not tell it,
// so it is asked of the server over a connection of its own. Known only for
// PulseAudio (and servers that speak its protocol); 0 elsewhere.
#include <atomic>
#include <memory>

namespace platform::audio {

class ServerLatency {
public:
    ServerLatency();
    ~ServerLatency();
    ServerLatency(const ServerLatency&) = delete;
    ServerLatency& operator=(const ServerLatency&) = delete;

    // A device was opened through SDL's driver of that name (may be null): forgets
    // what was known and what connection there was.
    void Reset(const char* sdlDriver);
    // Asks the server again; waits a fraction of a second at most. One thread.
    void Update();
    // The latest answer, any thread.
    double Seconds() const { return seconds_.load(std::memory_order_relaxed); }

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    bool asking_ = false;
    std::atomic<double> seconds_{0};
};

}  // namespace platform::audio
