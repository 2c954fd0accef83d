#include "platform/audio/realtime_driver.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/server_latency.h"
#include "platform/audio/soxr_recipe.h"
#include "platform/gf1/gf1_card.h"
#include "platform/machine.h"

namespace platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kInputChunk = 256;  // card frames run at a time
constexpr size_t kOutputChunk = 1024;
// The card runs at its clock divided by 14 to 32 active voices (14 without a card).
constexpr int kFewestVoices = gf1::Gf1Card::kMinVoices;
constexpr int kRates = gf1::Gf1Card::kMaxVoices - kFewestVoices + 1;
constexpr double kFadeSeconds = 0.006;  // long enough not to click
constexpr auto kWatchInterval = std::chrono::milliseconds(50);
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr auto kLatencyInterval = std::chrono::milliseconds(500);
constexpr size_t kTapBlocks = 4096;
// Device frames in the ring: what is ready ahead of the device, and behind it what
// was handed to the device but may not have been heard when the device went away.
constexpr size_t kRingFrames = 16384;
// Ready beyond the device's buffer: room for the render thread's turn to come.
constexpr size_t kAheadFrames = 256;
// What the render thread makes under one hold of the feed lock.
constexpr size_t kRenderStep = 256;
// The render thread's real-time priority where the system allows it (below a sound
// server's own threads), else its niceness: busy processes on its cores must not
// keep it from the device's next buffer.
constexpr int kRenderPriority = 10;
// The device's thread (SDL's), one above: it only copies, and it waits on the device.
constexpr int kCallbackPriority = 11;
constexpr int kRenderNice = -11;

int RateIndex(double rateHz) {
    const long voices = std::lround(double(gf1::Gf1Card::kClockHz) / rateHz);
    return int(std::clamp<long>(voices, kFewestVoices, gf1::Gf1Card::kMaxVoices)) - kFewestVoices;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void StoreLE(uint8_t* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = uint8_t(v >> (8 * i));
}

// Sends stderr to /dev/null while it lives: the sound libraries below SDL (ALSA's
// configuration parser above all) print their own lines when no device opens, and
// the driver says why in one line of its own.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ >= 0) dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

// One block of card frames on its way to the tap's file.
struct TapBlock {
    uint64_t frame = 0;
    uint32_t serial = 0;
    uint32_t frames = 0;
    std::array<int16_t, 2 * kInputChunk> data{};
};

// Where a device frame in the ring comes from: the card frame after it, and whose.
struct Stamp {
    double frame = 0;
    uint32_t serial = 0;
};

// The fade of a splice: sin² from 0 to 1 over its frames, or back.
float FadeGain(size_t at, size_t frames) {
    const double s = std::sin(std::numbers::pi / 2 * double(at) / double(frames));
    return float(s * s);
}

}  // namespace

struct RealtimeDriver::Impl {
    Impl(FrameSource& s, WithoutDevice w) : machine(&s), without(w) {
        ringData.resize(2 * kRingFrames);
        ringStamps.resize(kRingFrames);
    }

    // The producer's: held while the machine runs, the resampler works and the ring
    // is written, and while machines are swapped.
    std::mutex feed;
    FrameSource* machine;                // the source playing
    std::unique_ptr<FrameSource> owned;  // a machine's, made by the driver
    uint32_t serial = 0;
    uint64_t endFrame = UINT64_MAX;
    FrameSource* next = nullptr;
    std::unique_ptr<FrameSource> nextOwned;
    // A source made by the driver that played before: freed by the foreground.
    std::unique_ptr<FrameSource> retired;
    uint64_t nextEnd = UINT64_MAX;
    bool ended = false;  // at the end frame, the resampler drained, nothing queued
    // What the resampler still holds of the machine before, after a gapless turn.
    struct Tail {
        bool active = false;
        uint32_t serial = 0;
        double endFrame = 0;
        double nextStart = 0;
    } tail;

    const WithoutDevice without;
    std::atomic<SDL_AudioDeviceID> device{0};
    std::string deviceName;  // SDL's name for it; "" the default
    bool sdlStarted = false;
    double deviceRateHz = 0;
    size_t deviceBufferFrames = 0;
    std::atomic<double> bufferSeconds{0};  // the device's buffer
    ServerLatency server;
    // A fixed-ratio resampler for each rate the card can run at, all made when the
    // device opens: a fixed ratio costs a fraction of a variable one. A fresh one has
    // not been fed since it was made or cleared: its first output is its first
    // input's, with no delay before it. It makes its buffers when first fed, on the
    // render thread.
    std::array<soxr_t, kRates> resamplers{};
    std::array<bool, kRates> fresh{};
    soxr_t soxr = nullptr;
    bool soxrFed = false;
    bool draining = false;
    double cardRateHz = 0;
    // Card frames run but not yet taken by the resampler.
    std::array<int16_t, 2 * kInputChunk> input{};
    size_t inputStart = 0, inputEnd = 0;
    std::array<float, 2 * kOutputChunk> scratch{};
    // The splice's fade: down to silence before a swap, up again after it.
    enum class Fade { None, In, Out } fade = Fade::None;
    size_t fadeAt = 0, fadeFrames = 1;

    // The ring: written under the feed lock, read by the callback.
    std::vector<float> ringData;
    std::vector<Stamp> ringStamps;
    std::atomic<uint64_t> writeAt{0}, readAt{0};
    std::atomic<uint64_t> dropBefore{0};  // what the callback is to skip unplayed
    std::atomic<uint32_t> wake{0};        // the render thread's doorbell
    std::atomic<bool> idle{false};        // the song has ended and nothing follows yet
    std::atomic<uint64_t> missed{0};
    // Where frames go under load, said at Stop when DMDL_AUDIO_STATS is set: the
    // callbacks, those that came later than one and a half buffers after the one
    // before, those that found too little ready and rendered, the longest wait.
    std::atomic<uint64_t> callbacks{0}, lateCallbacks{0}, selfRendered{0};
    std::atomic<int64_t> longestGapNs{0};
    int64_t lastCallbackNs = 0;  // the callback's own
    bool callbackRaised = false;
    // The device keeps time (not SDL's disk or dummy driver, which a test may let
    // run as fast as it is fed): only then are the threads made real-time.
    bool paced = false;
    size_t aheadFrames = 1024;  // what the render thread keeps ready

    std::atomic<bool> paused{false};
    float gain = 1;  // the pause's fade, in the callback only

    // Where the sound is: the card frame that the last callback's output ends with
    // and whose it is, heard at endHeardNs. A sequence count keeps a reader from
    // mixing two callbacks' values.
    std::atomic<uint32_t> timingSequence{0};
    std::atomic<double> endFrameHeard{0};
    std::atomic<uint32_t> endSerial{0};
    std::atomic<int64_t> endHeardNs{0};
    std::atomic<double> cardRateHzForReaders{44100};
    // The machine swapped in last, and its first frame.
    std::atomic<uint32_t> swappedSerial{0};
    std::atomic<double> swappedStart{0};

    std::thread render;
    std::atomic<bool> rendering{false};
    std::thread clock;
    std::atomic<bool> running{false};
    bool started = false;

    // The device's watch: loss, reopening, the server's latency.
    std::thread watcher;
    std::mutex watchLock;
    std::condition_variable watchWake;
    bool watching = false;
    std::function<void(const std::string&)> notice;

    // The tap.
    std::FILE* tapFile = nullptr;
    std::vector<TapBlock> tapRing;
    std::atomic<uint64_t> tapHead{0}, tapTail{0};
    std::atomic<uint64_t> tapDropped{0};
    std::thread tapWriter;
    std::atomic<bool> tapRunning{false};

    static void Callback(void* state, Uint8* stream, int bytes) {
        static_cast<Impl*>(state)->Fill(reinterpret_cast<float*>(stream),
                                        size_t(bytes) / (2 * sizeof(float)));
    }

    void Say(const std::string& text) {
        if (notice) {
            notice(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }

    void Ring() {
        wake.fetch_add(1, std::memory_order_release);
        wake.notify_all();
    }

    void Tap(uint64_t frame, const int16_t* frames, size_t n) {
        if (tapFile == nullptr) return;
        const uint64_t head = tapHead.load(std::memory_order_relaxed);
        if (head - tapTail.load(std::memory_order_acquire) >= tapRing.size()) {
            tapDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        TapBlock& b = tapRing[head % tapRing.size()];
        b.frame = frame;
        b.serial = serial;
        b.frames = uint32_t(n);
        std::memcpy(b.data.data(), frames, n * 2 * sizeof(int16_t));
        tapHead.store(head + 1, std::memory_order_release);
    }

    void WriteTap() {
        std::array<uint8_t, 16> header{};
        for (;;) {
            const uint64_t tail = tapTail.load(std::memory_order_relaxed);
            if (tail == tapHead.load(std::memory_order_acquire)) return;
            const TapBlock& b = tapRing[tail % tapRing.size()];
            StoreLE(header.data(), b.frame, 8);
            StoreLE(header.data() + 8, b.serial, 4);
            StoreLE(header.data() + 12, b.frames, 4);
            std::fwrite(header.data(), 1, header.size(), tapFile);
            std::fwrite(b.data.data(), sizeof(int16_t), 2 * size_t(b.frames), tapFile);
            tapTail.store(tail + 1, std::memory_order_release);
        }
    }

    void TapThread() {
        while (tapRunning.load()) {
            WriteTap();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        WriteTap();
    }

    // ---- The producer: under the feed lock. ----

    // The resampler for the card's rate, made anew when it was used before (a
    // cleared one that had been flushed does not always take input again).
    void SelectResampler(double rate) {
        const size_t i = size_t(RateIndex(rate));
        if (!fresh[i]) {
            soxr_delete(resamplers[i]);
            resamplers[i] = MakeResampler(int(i), deviceRateHz);
            fresh[i] = true;
        }
        soxr = resamplers[i];
        cardRateHz = rate;
        cardRateHzForReaders.store(rate, std::memory_order_relaxed);
        soxrFed = false;
    }

    // Forgets what the resampler holds and what was run but not resampled.
    void ResetResampler() {
        inputStart = inputEnd = 0;
        if (soxr == nullptr) return;
        if (soxrFed || draining) fresh[size_t(RateIndex(cardRateHz))] = false;
        draining = false;
        SelectResampler(machine->OutputRateHz());
    }

    size_t Space() const {
        return kRingFrames -
               size_t(writeAt.load(std::memory_order_relaxed) - readAt.load(std::memory_order_acquire));
    }

    // Puts resampled frames into the ring; `end` is the card frame after the last.
    size_t Emit(const float* frames, size_t n, double end) {
        const double ratio = cardRateHz / deviceRateHz;
        uint64_t at = writeAt.load(std::memory_order_relaxed);
        size_t put = 0;
        for (size_t i = 0; i < n; ++i) {
            float g = 1;
            if (fade == Fade::Out) {
                g = fadeAt < fadeFrames ? FadeGain(fadeFrames - fadeAt, fadeFrames) : 0.0f;
                ++fadeAt;
            } else if (fade == Fade::In) {
                g = FadeGain(fadeAt, fadeFrames);
                if (++fadeAt >= fadeFrames) fade = Fade::None;
            }
            const size_t slot = size_t(at % kRingFrames);
            ringData[2 * slot] = frames[2 * i] * g;
            ringData[2 * slot + 1] = frames[2 * i + 1] * g;
            Stamp s{end - double(n - 1 - i) * ratio, serial};
            if (tail.active) {
                if (s.frame < tail.nextStart) {
                    s = {tail.endFrame - (tail.nextStart - s.frame), tail.serial};
                } else {
                    tail.active = false;
                }
            }
            ringStamps[slot] = s;
            ++at;
            ++put;
        }
        writeAt.store(at, std::memory_order_release);
        return put;
    }

    double HeldEnd() const {
        const double held = double(inputEnd - inputStart) + soxr_delay(soxr) * cardRateHz / deviceRateHz;
        return double(machine->FramesRun()) - held;
    }

    // Lets out what the resampler holds, as far as room allows. Once begun, a drain
    // goes on until the resampler is empty (a draining one takes no input); then
    // soxrFed goes false.
    size_t Drain(size_t room) {
        draining = true;
        size_t odone = 0;
        const size_t n = std::min(room, kOutputChunk);
        if (soxr_process(soxr, nullptr, 0, nullptr, scratch.data(), n, &odone) != nullptr || odone == 0) {
            draining = false;
            soxrFed = false;
            fresh[size_t(RateIndex(cardRateHz))] = false;
            return 0;
        }
        return Emit(scratch.data(), odone, HeldEnd());
    }

    void BeginNext(bool sameResampler) {
        tail = {sameResampler, serial, double(machine->FramesRun()), double(next->FramesRun())};
        machine = next;
        endFrame = nextEnd;
        next = nullptr;
        nextEnd = UINT64_MAX;
        retired = std::move(owned);
        owned = std::move(nextOwned);
        ++serial;
        if (!sameResampler) SelectResampler(machine->OutputRateHz());
        // The one before stays threaded: its owner may be holding its lock now.
    }

    uint64_t EndOfSource() const { return std::min(endFrame, machine->EndFrame()); }

    // Up to `want` device frames into the ring; fewer at the song's end.
    size_t Produce(size_t want) {
        want = std::min(want, Space());
        if (ended && machine->FramesRun() < EndOfSource()) {
            ended = false;  // the end moved on (a song set to loop)
            idle.store(false, std::memory_order_relaxed);
        }
        size_t written = 0;
        while (written < want && !ended) {
            if (inputStart == inputEnd) {
                if (draining) {
                    written += Drain(want - written);
                    continue;
                }
                const uint64_t at = machine->FramesRun();
                const double rate = machine->OutputRateHz();
                const uint64_t end = EndOfSource();
                if (at >= end) {
                    // The next song goes on through the same resampler when it runs
                    // at the same rate; else this one's tail comes out first.
                    if (next != nullptr && soxrFed && next->OutputRateHz() == cardRateHz) {
                        BeginNext(true);
                        continue;
                    }
                    if (soxrFed) {
                        written += Drain(want - written);
                        continue;
                    }
                    if (next != nullptr) {
                        BeginNext(false);
                        continue;
                    }
                    ended = true;
                    idle.store(true, std::memory_order_relaxed);
                    break;
                }
                if (rate != cardRateHz || (!fresh[size_t(RateIndex(cardRateHz))] && !soxrFed)) {
                    if (soxrFed) {
                        written += Drain(want - written);
                        continue;
                    }
                    SelectResampler(rate);
                }
                const double wanted = std::ceil(double(want - written) * cardRateHz / deviceRateHz);
                size_t n = std::clamp<size_t>(size_t(wanted), 16, kInputChunk);
                n = size_t(std::min<uint64_t>(n, end - at));
                machine->Run(n, input.data());
                Tap(at, input.data(), n);
                inputStart = 0;
                inputEnd = n;
            }
            size_t idone = 0, odone = 0;
            const size_t room = std::min(want - written, kOutputChunk);
            const soxr_error_t e = soxr_process(soxr, input.data() + 2 * inputStart, inputEnd - inputStart,
                                                &idone, scratch.data(), room, &odone);
            if (e) {
                inputStart = inputEnd;
                break;
            }
            soxrFed = true;
            fresh[size_t(RateIndex(cardRateHz))] = false;
            inputStart += idone;
            written += Emit(scratch.data(), odone, HeldEnd());
        }
        return written;
    }

    size_t Ready() const {
        return size_t(writeAt.load(std::memory_order_acquire) - readAt.load(std::memory_order_acquire));
    }

    // Keeps aheadFrames ready while a device is open.
    void RenderThread() {
        bool raised = false;
        while (rendering.load(std::memory_order_acquire)) {
            const uint32_t rung = wake.load(std::memory_order_acquire);
            bool more = false;
            {
                std::lock_guard<std::mutex> hold(feed);
                if (!raised && device.load() != 0 && paced) {
                    // Best effort, once a device that keeps time is open; the thread
                    // waits on the ring's doorbell whenever the ring is full.
                    raised = true;
                    sched_param rt{};
                    rt.sched_priority = kRenderPriority;
                    if (pthread_setschedparam(pthread_self(), SCHED_RR, &rt) != 0)
                        (void)setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kRenderNice);
                }
                if (device.load() != 0 && soxr != nullptr && Ready() < aheadFrames) {
                    const size_t want = std::min(kRenderStep, aheadFrames - Ready());
                    more = Produce(want) == want && Ready() < aheadFrames;
                }
            }
            if (!more) wake.wait(rung, std::memory_order_acquire);
        }
    }

    // ---- The consumer: the device's callback. ----

    void NoteTiming(double frame, uint32_t whose, int64_t heardNs) {
        timingSequence.fetch_add(1, std::memory_order_acq_rel);
        endFrameHeard.store(frame, std::memory_order_relaxed);
        endSerial.store(whose, std::memory_order_relaxed);
        endHeardNs.store(heardNs, std::memory_order_relaxed);
        timingSequence.fetch_add(1, std::memory_order_acq_rel);
    }

    // Copies what is ready. When the render thread is behind, renders the rest
    // itself, as the callback did before there was a render thread: the feed lock
    // is held by the render thread for one short step at a time.
    void Fill(float* out, size_t frames) {
        if (!callbackRaised && paced) {
            // Once per device: SDL asks for real time only through a service that a
            // system may not have, and keeps a plain niceness otherwise.
            callbackRaised = true;
            sched_param rt{};
            rt.sched_priority = kCallbackPriority;
            (void)pthread_setschedparam(pthread_self(), SCHED_RR, &rt);
        }
        const int64_t now = NowNs();
        if (lastCallbackNs != 0) {
            const int64_t gap = now - lastCallbackNs;
            if (gap > longestGapNs.load(std::memory_order_relaxed))
                longestGapNs.store(gap, std::memory_order_relaxed);
            if (double(gap) > 1.5e9 * double(frames) / deviceRateHz)
                lateCallbacks.fetch_add(1, std::memory_order_relaxed);
        }
        lastCallbackNs = now;
        callbacks.fetch_add(1, std::memory_order_relaxed);
        const uint64_t drop = dropBefore.load(std::memory_order_acquire);
        uint64_t read = readAt.load(std::memory_order_relaxed);
        if (read < drop) {
            read = drop;
            readAt.store(read, std::memory_order_release);
        }
        const bool pause = paused.load(std::memory_order_relaxed);
        if (!pause && Ready() < frames && !idle.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> hold(feed);
            selfRendered.fetch_add(1, std::memory_order_relaxed);
            if (soxr != nullptr && Ready() < frames) Produce(frames - Ready());
        }
        const size_t ready = Ready();
        const float step = float(1.0 / (kFadeSeconds * deviceRateHz));
        size_t sounding = std::min(frames, ready);
        if (pause) sounding = std::min(sounding, size_t(std::ceil(gain / step)));
        for (size_t i = 0; i < sounding; ++i) {
            gain = pause ? std::max(0.0f, gain - step) : std::min(1.0f, gain + step);
            const size_t slot = size_t((read + i) % kRingFrames);
            out[2 * i] = ringData[2 * slot] * gain;
            out[2 * i + 1] = ringData[2 * slot + 1] * gain;
        }
        std::fill(out + 2 * sounding, out + 2 * frames, 0.0f);
        if (!pause && sounding < frames && !idle.load(std::memory_order_relaxed))
            missed.fetch_add(frames - sounding, std::memory_order_relaxed);
        if (sounding == 0) {
            Ring();
            return;  // the sound stands where it stopped
        }
        const Stamp last = ringStamps[size_t((read + sounding - 1) % kRingFrames)];
        readAt.store(read + sounding, std::memory_order_release);
        Ring();
        const double heardAfter = LatencySeconds() + double(sounding) / deviceRateHz;
        NoteTiming(last.frame, last.serial, NowNs() + int64_t(heardAfter * 1e9));
    }

    double LatencySeconds() const { return bufferSeconds.load(std::memory_order_relaxed) + server.Seconds(); }

    Heard Playing() const {
        for (;;) {
            const uint32_t before = timingSequence.load(std::memory_order_acquire);
            if (before & 1) continue;
            const double end = endFrameHeard.load(std::memory_order_relaxed);
            const uint32_t whose = endSerial.load(std::memory_order_relaxed);
            const int64_t heard = endHeardNs.load(std::memory_order_relaxed);
            if (timingSequence.load(std::memory_order_acquire) != before) continue;
            const double rate = cardRateHzForReaders.load(std::memory_order_relaxed);
            const double behind = double(heard - NowNs()) * 1e-9 * rate;
            return {whose, std::max(0.0, end - std::max(0.0, behind))};
        }
    }

    // ---- The device. ----

    // The resampler for the card's rate at index i; null when it cannot be made.
    static soxr_t MakeResampler(int i, double deviceRate) {
        soxr_error_t e = nullptr;
        const double cardRate = double(gf1::Gf1Card::kClockHz) / (kFewestVoices + i);
        soxr_t r = MakeSoxr(cardRate, deviceRate, 2, &e);
        if (!r) SDL_SetError("resampler: %s", e);
        return r;
    }

    bool MakeResamplers(double deviceRate) {
        DeleteResamplers();  // those of an earlier start or another device rate
        for (int i = 0; i < kRates; ++i) {
            resamplers[size_t(i)] = MakeResampler(i, deviceRate);
            if (!resamplers[size_t(i)]) {
                DeleteResamplers();
                return false;
            }
            fresh[size_t(i)] = true;
        }
        deviceRateHz = deviceRate;
        return true;
    }

    void DeleteResamplers() {
        for (soxr_t& r : resamplers) {
            if (r) soxr_delete(r);
            r = nullptr;
        }
        soxr = nullptr;
        soxrFed = false;
    }

    // Drops what is ready and what the resampler holds: the sound goes on from the
    // machine's next frame.
    void DropReady() {
        dropBefore.store(writeAt.load(std::memory_order_relaxed), std::memory_order_release);
        if (device.load() == 0) readAt.store(writeAt.load(std::memory_order_relaxed));
        ResetResampler();
    }

    // Opens the default device, paused. Resamplers made for the same device rate
    // before are kept, so a reopened device goes on exactly where the sound stopped.
    // Under the feed lock once the render thread runs.
    bool OpenDevice() {
        // The program handles its signals itself; SDL's handlers would only queue
        // a quit event that nobody reads.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        QuietStderr quiet;
        if (!sdlStarted) {
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
            sdlStarted = true;
        }
        SDL_AudioSpec preferred{};
        int rate = 48000;
        if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.freq > 0) rate = preferred.freq;
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = &Impl::Callback;
        want.userdata = this;
        const double rateBefore = deviceRateHz;
        // Made before the device opens, as the device writes silence until it is let run.
        if ((resamplers[0] == nullptr || deviceRateHz != rate) && !MakeResamplers(rate)) return false;
        SDL_AudioSpec have{};
        // The device's own rate: the card's rate is converted here, not by SDL.
        const SDL_AudioDeviceID opened =
            SDL_OpenAudioDevice(deviceName.empty() ? nullptr : deviceName.c_str(), 0, &want, &have,
                                SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
        if (opened == 0) return false;
        if (have.freq != deviceRateHz && !MakeResamplers(have.freq)) {
            SDL_CloseAudioDevice(opened);
            return false;
        }
        if (deviceRateHz != rateBefore) {
            // What is ready was made for another rate.
            const uint64_t w = writeAt.load(std::memory_order_relaxed);
            dropBefore.store(w);
            readAt.store(w);
            inputStart = inputEnd = 0;
            soxr = nullptr;
        }
        if (soxr == nullptr) SelectResampler(machine->OutputRateHz());
        // The buffer being filled is heard after the one that is playing.
        deviceBufferFrames = have.samples;
        bufferSeconds.store(double(have.samples) / have.freq);
        aheadFrames = std::min(kRingFrames / 2, size_t(have.samples) + kAheadFrames);
        server.Reset(SDL_GetCurrentAudioDriver(), double(have.samples) / have.freq);
        lastCallbackNs = 0;
        callbackRaised = false;
        const char* driverName = SDL_GetCurrentAudioDriver();
        paced = driverName != nullptr && std::strcmp(driverName, "disk") != 0 &&
                std::strcmp(driverName, "dummy") != 0;
        device.store(opened);
        return true;
    }

    // Lets the device run once the render thread has its first frames ready, so
    // that the first frame heard is the song's next frame, not silence.
    void StartDevice() {
        Ring();
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        while (Ready() < aheadFrames && !idle.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SDL_PauseAudioDevice(device.load(), 0);
    }

    void CloseDevice() {
        const SDL_AudioDeviceID d = device.exchange(0);
        if (d != 0) SDL_CloseAudioDevice(d);  // waits for a running callback
    }

    // After the device went away: what it was given but had not played out is given
    // again to the next one, as far as the ring still holds it.
    void TakeBackUnheard() {
        const uint64_t write = writeAt.load(std::memory_order_relaxed);
        const uint64_t read = readAt.load(std::memory_order_relaxed);
        const uint64_t oldest = std::max(dropBefore.load(), write > kRingFrames ? write - kRingFrames : 0);
        const uint64_t unheard = uint64_t(std::llround(LatencySeconds() * deviceRateHz));
        readAt.store(std::max(oldest, read > unheard ? read - unheard : 0));
    }

    // Notices a device that went away and opens the default one again; keeps the
    // server's latency up to date.
    void Watch(bool lost) {
        std::unique_lock<std::mutex> lock(watchLock);
        Clock::time_point nextTry = Clock::now() + kRetryInterval;
        Clock::time_point nextLatency{};
        const bool never = lost;
        bool everOpened = !lost;
        while (watching) {
            watchWake.wait_for(lock, kWatchInterval);
            if (!watching) break;
            if (!lost) {
                const SDL_AudioDeviceID d = device.load();
                if (d != 0 && Clock::now() >= nextLatency) {
                    nextLatency = Clock::now() + kLatencyInterval;
                    server.Update();
                }
                if (d == 0 || SDL_GetAudioDeviceStatus(d) != SDL_AUDIO_STOPPED) continue;
                const std::string why = SDL_GetError();
                {
                    lock.unlock();
                    std::lock_guard<std::mutex> hold(feed);
                    CloseDevice();
                    if (without == WithoutDevice::Wait) {
                        TakeBackUnheard();
                    } else {
                        DropReady();
                    }
                    lock.lock();
                }
                lost = true;
                nextTry = Clock::now() + kRetryInterval;
                Say("Sound device lost" + (why.empty() ? std::string() : ": " + why) +
                    "; trying it again every second");
                continue;
            }
            if (Clock::now() < nextTry) continue;
            nextTry = Clock::now() + kRetryInterval;
            // A sound server that (re)started is only found by starting SDL's audio anew.
            if (sdlStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO);
            sdlStarted = false;
            bool opened;
            {
                lock.unlock();
                std::lock_guard<std::mutex> hold(feed);
                opened = OpenDevice();
                lock.lock();
            }
            if (opened) {
                lost = false;
                lock.unlock();
                StartDevice();
                lock.lock();
                Say(never && !everOpened ? "Sound device found" : "Sound device back");
                everOpened = true;
            }
        }
        // What SDL keeps for this thread (its error text) goes with it.
        SDL_TLSCleanup();
    }

    // The source playing gives way to another (own or source), or jumps (jump);
    // with a fade, what is ready of it is followed by a few milliseconds of it fading
    // out, and the sound after fades in.
    void Turn(std::unique_ptr<FrameSource> own, FrameSource* source, RealtimeDriver::Splice splice,
              uint64_t end, const std::function<void()>* jump) {
        FrameSource* to = own ? own.get() : source;
        if (to != nullptr && started) to->SetThreaded(true);
        FrameSource* old;
        std::unique_ptr<FrameSource> gone, goneNext, goneRetired;
        {
            std::lock_guard<std::mutex> hold(feed);
            old = machine;
            if (to == old) to = nullptr;  // the same source: it goes on
            const bool fadeOut = splice == RealtimeDriver::Splice::Fade && device.load() != 0 &&
                                 soxr != nullptr && !paused.load() && !ended;
            if (fadeOut) {
                fadeFrames = std::max<size_t>(1, size_t(kFadeSeconds * deviceRateHz));
                // A fade-in under way turns round where it stands.
                fadeAt = fade == Fade::In ? fadeFrames - std::min(fadeAt, fadeFrames) : 0;
                fade = Fade::Out;
                while (fadeAt < fadeFrames && Produce(fadeFrames - fadeAt) > 0) {
                }
            }
            if (jump != nullptr) (*jump)();
            if (to != nullptr) {
                next = nullptr;
                goneNext = std::move(nextOwned);
                machine = to;
                gone = std::move(owned);
                owned = std::move(own);
            }
            goneRetired = std::move(retired);
            serial++;
            endFrame = end;
            ended = false;
            idle.store(false);
            tail.active = false;
            if (fadeOut) {
                ResetResampler();
            } else {
                DropReady();
            }
            fade = fadeOut ? Fade::In : Fade::None;
            fadeAt = 0;
            cardRateHzForReaders.store(machine->OutputRateHz());
            swappedStart.store(double(machine->FramesRun()));
            swappedSerial.store(serial);
            if (device.load() == 0) NoteTiming(double(machine->FramesRun()), serial, NowNs());
        }
        Ring();
        if (to != nullptr) old->SetThreaded(false);
    }

    void Queue(std::unique_ptr<FrameSource> own, FrameSource* source, uint64_t end) {
        FrameSource* to = own ? own.get() : source;
        if (started) to->SetThreaded(true);
        std::unique_ptr<FrameSource> goneNext, goneRetired;
        {
            std::lock_guard<std::mutex> hold(feed);
            goneNext = std::move(nextOwned);
            goneRetired = std::move(retired);
            next = to;
            nextOwned = std::move(own);
            nextEnd = end;
            ended = false;
            idle.store(false);
        }
        Ring();
    }

    // Without a device, runs the machine on a plain clock, unheard.
    void ClockThread() {
        auto last = Clock::now();
        double owed = 0;  // card frames due
        while (running.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = Clock::now();
            std::lock_guard<std::mutex> hold(feed);
            const double rate = machine->OutputRateHz();
            if (!paused.load() && device.load() == 0 && machine->FramesRun() < EndOfSource()) {
                owed += std::chrono::duration<double>(now - last).count() * rate;
            } else {
                owed = 0;
            }
            last = now;
            size_t frames = size_t(owed);
            if (frames > 0 && device.load() == 0) {
                const uint64_t end = EndOfSource();
                frames = size_t(std::min<uint64_t>(frames, end - std::min(end, machine->FramesRun())));
                machine->Run(frames, nullptr);
                owed -= double(frames);
                cardRateHzForReaders.store(rate);
                NoteTiming(double(machine->FramesRun()), serial, NowNs());
            }
        }
    }
};

namespace {

// A machine as the driver plays it.
class MachineSource final : public FrameSource {
public:
    explicit MachineSource(Machine& m) : machine_(m) {}
    void Run(size_t frames, int16_t* out) override { machine_.Run(frames, out); }
    uint64_t FramesRun() const override { return machine_.FramesRun(); }
    double OutputRateHz() const override { return machine_.OutputRateHz(); }
    void SetThreaded(bool threaded) override { machine_.SetThreaded(threaded); }
    const Machine* Of() const { return &machine_; }

private:
    Machine& machine_;
};

}  // namespace

RealtimeDriver::RealtimeDriver(Machine& machine, WithoutDevice without) {
    auto own = std::make_unique<MachineSource>(machine);
    impl_ = std::make_unique<Impl>(*own, without);
    impl_->owned = std::move(own);
}

RealtimeDriver::RealtimeDriver(FrameSource& source, WithoutDevice without)
    : impl_(std::make_unique<Impl>(source, without)) {}

RealtimeDriver::~RealtimeDriver() {
    Stop();
    impl_->DeleteResamplers();
    if (impl_->sdlStarted) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        if (SDL_WasInit(0) == 0) SDL_Quit();
    }
    if (impl_->tapFile != nullptr) std::fclose(impl_->tapFile);
}

void RealtimeDriver::Start() {
    Impl& d = *impl_;
    if (d.started) return;
    d.started = true;
    d.machine->SetThreaded(true);
    d.cardRateHzForReaders.store(d.machine->OutputRateHz());
    d.swappedStart.store(double(d.machine->FramesRun()));
    d.NoteTiming(double(d.machine->FramesRun()), d.serial, NowNs());
    if (d.tapFile != nullptr) {
        d.tapRunning = true;
        d.tapWriter = std::thread([&d] { d.TapThread(); });
    }
    const bool opened = d.OpenDevice();
    d.rendering = true;
    d.render = std::thread([&d] { d.RenderThread(); });
    if (opened) {
        d.StartDevice();
    } else {
        d.Say(std::string("No sound: ") + SDL_GetError());
    }
    if (d.without == WithoutDevice::Clock) {
        d.running = true;
        d.clock = std::thread([&d] { d.ClockThread(); });
    }
    d.watching = true;
    d.watcher = std::thread([&d, opened] { d.Watch(!opened); });
}

void RealtimeDriver::Stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    d.started = false;
    if (d.watcher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(d.watchLock);
            d.watching = false;
        }
        d.watchWake.notify_all();
        d.watcher.join();
    }
    d.CloseDevice();
    if (std::getenv("DMDL_AUDIO_STATS") != nullptr) {
        std::fprintf(stderr,
                     "audio: %llu callbacks, %llu late, %llu rendered in the callback, %llu frames missed, "
                     "longest gap %.1f ms\n",
                     (unsigned long long)d.callbacks.load(), (unsigned long long)d.lateCallbacks.load(),
                     (unsigned long long)d.selfRendered.load(), (unsigned long long)d.missed.load(),
                     double(d.longestGapNs.load()) * 1e-6);
    }
    if (d.clock.joinable()) {
        d.running = false;
        d.clock.join();
    }
    if (d.render.joinable()) {
        d.rendering.store(false, std::memory_order_release);
        d.Ring();
        d.render.join();
    }
    if (d.tapWriter.joinable()) {
        d.tapRunning = false;
        d.tapWriter.join();
        std::fflush(d.tapFile);
    }
    d.machine->SetThreaded(false);
}

bool RealtimeDriver::HasSound() const { return impl_->device.load() != 0; }

double RealtimeDriver::DeviceRateHz() const {
    // A reopened device may come at another rate; the watch thread sets it under the feed lock.
    std::lock_guard<std::mutex> hold(impl_->feed);
    return impl_->device.load() != 0 ? impl_->deviceRateHz : 0;
}

double RealtimeDriver::LatencySeconds() const {
    return impl_->device.load() != 0 ? impl_->LatencySeconds() : 0;
}

void RealtimeDriver::SwapMachine(Machine& machine, Splice splice, uint64_t endFrame) {
    {
        std::lock_guard<std::mutex> hold(impl_->feed);
        const auto* now = dynamic_cast<const MachineSource*>(impl_->machine);
        if (now != nullptr && now->Of() == &machine) return;
    }
    impl_->Turn(std::make_unique<MachineSource>(machine), nullptr, splice, endFrame, nullptr);
}

void RealtimeDriver::SwapSource(FrameSource& source, Splice splice, uint64_t endFrame) {
    impl_->Turn(nullptr, &source, splice, endFrame, nullptr);
}

void RealtimeDriver::Jump(const std::function<void()>& fn, Splice splice, uint64_t endFrame) {
    impl_->Turn(nullptr, nullptr, splice, endFrame, &fn);
}

void RealtimeDriver::SetEndFrame(uint64_t endFrame) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> hold(d.feed);
        d.endFrame = endFrame;
        if (d.machine->FramesRun() < d.EndOfSource()) {
            d.ended = false;
            d.idle.store(false);
        }
    }
    d.Ring();
}

void RealtimeDriver::QueueNext(Machine& machine, uint64_t endFrame) {
    impl_->Queue(std::make_unique<MachineSource>(machine), nullptr, endFrame);
}

void RealtimeDriver::QueueNext(FrameSource& source, uint64_t endFrame) {
    impl_->Queue(nullptr, &source, endFrame);
}

void RealtimeDriver::ForgetNext() {
    std::unique_ptr<FrameSource> gone;
    std::lock_guard<std::mutex> hold(impl_->feed);
    impl_->next = nullptr;
    gone = std::move(impl_->nextOwned);
}

void RealtimeDriver::WithMachineStill(const std::function<void()>& fn) {
    {
        std::lock_guard<std::mutex> hold(impl_->feed);
        fn();
    }
    impl_->Ring();  // the source may go on again (its end moved)
}

void RealtimeDriver::SetDevice(const std::string& name) { impl_->deviceName = name; }

std::vector<std::string> RealtimeDriver::DeviceNames(std::string* error) {
    std::vector<std::string> names;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    {
        QuietStderr quiet;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            *error = SDL_GetError();
            return names;
        }
    }
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.push_back(name);
    }
    if (count < 0) *error = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (SDL_WasInit(0) == 0) SDL_Quit();
    return names;
}

uint32_t RealtimeDriver::Serial() const { return impl_->swappedSerial.load(); }

void RealtimeDriver::SetPaused(bool paused) {
    impl_->paused.store(paused);
    impl_->Ring();
}

bool RealtimeDriver::Paused() const { return impl_->paused.load(); }

double RealtimeDriver::PlayingFrame() const {
    const Heard h = impl_->Playing();
    if (h.machine < impl_->swappedSerial.load()) return impl_->swappedStart.load();
    return h.frame;
}

RealtimeDriver::Heard RealtimeDriver::Playing() const { return impl_->Playing(); }

bool RealtimeDriver::Drained() const {
    const Impl& d = *impl_;
    return d.idle.load() && d.Ready() == 0 && d.endHeardNs.load() <= NowNs();
}

uint64_t RealtimeDriver::FramesMissed() const { return impl_->missed.load(); }

void RealtimeDriver::SetNotice(std::function<void(const std::string&)> notice) {
    impl_->notice = std::move(notice);
}

bool RealtimeDriver::TapCardFrames(const std::string& path) {
    Impl& d = *impl_;
    if (d.started) return false;
    if (d.tapFile != nullptr) std::fclose(d.tapFile);
    d.tapFile = std::fopen(path.c_str(), "wb");
    if (d.tapFile == nullptr) return false;
    d.tapRing.resize(kTapBlocks);
    return true;
}

}  // namespace platform::audio
