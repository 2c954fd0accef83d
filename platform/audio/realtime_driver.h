#pragma once
// Drives a machine in real time: from the audio device's callback when one opens
// (the card's rate resampled to the device's), else from a plain clock, silently.
// A device that goes away is noticed, said once, and opened again about once a
// second; the machine waits meanwhile, so the sound goes on where it stopped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace platform::audio {

// What the driver plays, when it is not a machine of its own: stereo frames at one
// of the card's rates, made on demand in the driver's thread, under its lock.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Makes frames (interleaved) into out, or runs on by them when out is null.
    virtual void Run(size_t frames, int16_t* out) = 0;
    virtual uint64_t FramesRun() const = 0;
    virtual double OutputRateHz() const = 0;
    // On while the driver runs it from a thread of its own.
    virtual void SetThreaded(bool) {}
};

class RealtimeDriver {
public:
    explicit RealtimeDriver(Machine& machine);
    explicit RealtimeDriver(FrameSource& source);
    ~RealtimeDriver();
    // The playback devices there are now, by the names SetDevice takes; empty with
    // the reason in *error when none can be listed.
    static std::vector<std::string> DeviceNames(std::string* error);
    // The device to open (and to open again after it is lost) instead of the
    // default one. Call before Start.
    void SetDevice(const std::string& name);
    // Starts the line out. When no device can be opened, says once on stderr why
    // and keeps time with a clock instead.
    void Start();
    void Stop();
    bool HasSound() const;
    // The rate the device runs at (0 without a device).
    double DeviceRateHz() const;
    // How long a frame handed to the device takes to be heard (0 without a device).
    double LatencySeconds() const;

    // Plays another machine from its next frame on; the one before is no longer run
    // when this returns. What the resampler held of the old one is dropped.
    void SwapMachine(Machine& machine);
    // The same for a source: from its next frame on; the one before is no longer run.
    void SwapSource(FrameSource& source);
    // Runs fn while the machine is not being run (the device then plays silence).
    void WithMachineStill(const std::function<void()>& fn);

    // Pause: the output fades out over a few milliseconds and the machine stops;
    // the device keeps running on silence.
    void SetPaused(bool paused);
    bool Paused() const;

    // The card frame (of the machine playing now) that leaves the device now.
    double PlayingFrame() const;

    // Said once when the device goes away and once when it is back; by default on
    // stderr. Called from the driver's own thread.
    void SetNotice(std::function<void(const std::string&)> notice);

    // Writes every block of card frames that goes to the resampler to a file, before
    // the resampler: per block a header of the machine's frame count at its start
    // (uint64), the machine's number (uint32, counting SwapMachine calls) and the
    // frame count (uint32), then the frames as interleaved int16, all little-endian.
    // Written from a thread of its own. Call before Start.
    bool TapCardFrames(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
