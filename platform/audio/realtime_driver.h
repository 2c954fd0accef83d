#pragma once
// Drives a machine in real time. A thread of the driver's own runs the machine and
// the resampler (the card's rate to the device's) a little ahead of the device into
// a ring, and the device's callback only copies from it. Without a device the
// driver waits for one (or, when asked, keeps time with a plain clock, silently)
// and tries the default device again about once a second, from the start as after
// a device that went away; a device that comes back goes on from the first frame
// that was not heard.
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
    // The frame it ends at, as far as known (read under the driver's lock): the
    // driver runs it no further, and a source queued follows from there.
    virtual uint64_t EndFrame() const { return UINT64_MAX; }
};

class RealtimeDriver {
public:
    // What the machine does while there is no device.
    enum class WithoutDevice {
        Clock,  // runs on a plain clock, unheard
        Wait,   // stands still, so the sound starts (or goes on) where it stood
    };
    // How one machine gives way to another.
    enum class Splice {
        Cut,   // at once: what the old one had ready is dropped
        Fade,  // the old one fades out over a few milliseconds, the new one in
    };

    explicit RealtimeDriver(Machine& machine, WithoutDevice without = WithoutDevice::Clock);
    explicit RealtimeDriver(FrameSource& source, WithoutDevice without = WithoutDevice::Clock);
    ~RealtimeDriver();
    // The playback devices there are now, by the names SetDevice takes; empty with
    // the reason in *error when none can be listed.
    static std::vector<std::string> DeviceNames(std::string* error);
    // The device to open (and to open again after it is lost) instead of the
    // default one. Call before Start.
    void SetDevice(const std::string& name);
    // Starts the line out. When no device can be opened, says once why (on stderr
    // or through the notice), and goes on trying about once a second.
    void Start();
    void Stop();
    bool HasSound() const;
    // The rate the device runs at (0 without a device).
    double DeviceRateHz() const;
    // How long a frame handed to the device takes to be heard: the device's buffer
    // and what the sound server says it holds (0 without a device).
    double LatencySeconds() const;

    // Plays another machine from its next frame on, to its endFrame; the one before
    // is no longer run when this returns. A machine queued is forgotten.
    void SwapMachine(Machine& machine, Splice splice = Splice::Cut, uint64_t endFrame = UINT64_MAX);
    // The same for a source.
    void SwapSource(FrameSource& source, Splice splice = Splice::Cut, uint64_t endFrame = UINT64_MAX);
    // Runs fn, which moves the source playing to another frame (a seek), while the
    // source is not run; with Fade the sound before it fades out and the sound after
    // it fades in. The source plays on to endFrame.
    void Jump(const std::function<void()>& fn, Splice splice = Splice::Fade, uint64_t endFrame = UINT64_MAX);
    // The machine playing now stops at endFrame (of its own frames), or at its own
    // end frame when that comes first. When a machine is queued, it follows from its
    // next frame without a gap; until one is, the device plays silence.
    void SetEndFrame(uint64_t endFrame);
    // The machine to follow the one playing now at its end frame; it plays to its
    // own endFrame. Replaces one queued before.
    void QueueNext(Machine& machine, uint64_t endFrame = UINT64_MAX);
    void QueueNext(FrameSource& source, uint64_t endFrame = UINT64_MAX);
    // The machine queued is not to follow; it is not run when this returns.
    void ForgetNext();
    // Runs fn while the source is not being run (the device then plays what was ready).
    void WithMachineStill(const std::function<void()>& fn);
    // The number (as Playing counts) of the source swapped in or jumped last.
    uint32_t Serial() const;

    // Pause: the output fades out over a few milliseconds and the machine stops;
    // the device keeps running on silence.
    void SetPaused(bool paused);
    bool Paused() const;

    // The card frame that leaves the device now, of the machine swapped in last;
    // while what was ready of the one before still plays, that machine's next frame.
    double PlayingFrame() const;
    // The number (counting SwapMachine calls and queued machines begun) of the machine
    // heard now, and its frame leaving the device now.
    struct Heard {
        uint32_t machine = 0;
        double frame = 0;
    };
    Heard Playing() const;
    // The machine playing has reached its end frame, nothing is queued, and all it
    // made has left the device.
    bool Drained() const;
    // Device frames the callback found nothing ready for while a song played.
    uint64_t FramesMissed() const;

    // Said once when the device goes away and once when it is back; by default on
    // stderr. Called from the driver's own thread.
    void SetNotice(std::function<void(const std::string&)> notice);

    // Writes every block of card frames that goes to the resampler to a file, before
    // the resampler: per block a header of the machine's frame count at its start
    // (uint64), the machine's number (uint32, as Playing counts) and the frame count
    // (uint32), then the frames as interleaved int16, all little-endian. Written from
    // a thread of its own. Call before Start.
    bool TapCardFrames(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
