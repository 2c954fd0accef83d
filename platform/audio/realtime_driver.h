#pragma once
// Drives a machine in real time: from the audio device's callback when one opens
// (the card's rate resampled to the device's), else from a plain clock, silently.
#include <memory>

namespace platform {
class Machine;
}

namespace platform::audio {

class RealtimeDriver {
public:
    explicit RealtimeDriver(Machine& machine);
    ~RealtimeDriver();
    // Starts the line out. When no device can be opened, says once on stderr why
    // and keeps time with a clock instead.
    void Start();
    void Stop();
    bool HasSound() const;
    // The rate the device runs at (0 without a device).
    double DeviceRateHz() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
