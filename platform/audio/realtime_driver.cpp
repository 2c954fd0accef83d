#include "platform/audio/realtime_driver.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gf1/gf1_card.h"
#include "platform/machine.h"

namespace platform::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kInputChunk = 256;  // card frames run at a time
// The card runs at its clock divided by 14 to 32 active voices (14 without a card).
constexpr int kFewestVoices = gf1::Gf1Card::kMinVoices;
constexpr int kRates = gf1::Gf1Card::kMaxVoices - kFewestVoices + 1;
constexpr double kFadeSeconds = 0.006;  // long enough not to click
constexpr auto kWatchInterval = std::chrono::milliseconds(50);
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr size_t kTapBlocks = 4096;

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

}  // namespace

struct RealtimeDriver::Impl {
    explicit Impl(FrameSource& s) : source(&s) {}

    // Held while the source runs and while it is swapped.
    std::mutex feed;
    FrameSource* source;
    std::unique_ptr<FrameSource> ownedSource;  // a machine's, made by the driver
    uint32_t serial = 0;

    std::atomic<SDL_AudioDeviceID> device{0};
    std::string deviceName;  // SDL's name for it; "" the default
    bool sdlStarted = false;
    int wantedRate = 48000;
    double deviceRateHz = 0;
    std::atomic<double> latencySeconds{0};
    // A fixed-ratio resampler for each rate the card can run at, all made when the
    // device opens: a fixed ratio costs a fraction of a variable one, and the
    // callback only switches between them when the card's rate changes.
    std::array<soxr_t, kRates> resamplers{};
    soxr_t soxr = nullptr;
    double cardRateHz = 0;
    // Card frames run but not yet taken by the resampler.
    std::array<int16_t, 2 * kInputChunk> input{};
    size_t inputStart = 0, inputEnd = 0;

    std::atomic<bool> paused{false};
    float gain = 1;  // the fade's, in the callback only

    // Where the sound is: the card frame that the last callback's output ends with,
    // heard latency seconds after that callback. A sequence count keeps a reader
    // from mixing two callbacks' values.
    std::atomic<uint32_t> timingSequence{0};
    std::atomic<double> endFrame{0};
    std::atomic<int64_t> endHeardNs{0};

    std::thread clock;
    std::atomic<bool> running{false};
    bool started = false;

    // The device's watch: loss and reopening.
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

    void FollowCardRate() {
        const double rate = source->OutputRateHz();
        if (rate == cardRateHz) return;
        cardRateHz = rate;
        soxr = resamplers[size_t(RateIndex(rate))];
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

    // Card frames into the device's frames; at most `frames`, fewer only when the
    // resampler fails.
    void Produce(float* out, size_t frames) {
        while (frames > 0) {
            if (inputStart == inputEnd) {
                FollowCardRate();
                const double wanted = std::ceil(double(frames) * cardRateHz / deviceRateHz);
                const size_t n = std::clamp<size_t>(size_t(wanted), 16, kInputChunk);
                const uint64_t first = source->FramesRun();
                source->Run(n, input.data());
                Tap(first, input.data(), n);
                inputStart = 0;
                inputEnd = n;
            }
            size_t idone = 0, odone = 0;
            const soxr_error_t e = soxr_process(soxr, input.data() + 2 * inputStart, inputEnd - inputStart,
                                                &idone, out, frames, &odone);
            if (e) {
                std::fill(out, out + 2 * frames, 0.0f);
                return;
            }
            inputStart += idone;
            out += 2 * odone;
            frames -= odone;
        }
    }

    void NoteTiming(double frame, int64_t heardNs) {
        timingSequence.fetch_add(1, std::memory_order_acq_rel);
        endFrame.store(frame, std::memory_order_relaxed);
        endHeardNs.store(heardNs, std::memory_order_relaxed);
        timingSequence.fetch_add(1, std::memory_order_acq_rel);
    }

    // Runs the machine for as many card frames as the device needs now.
    void Fill(float* out, size_t frames) {
        std::lock_guard<std::mutex> hold(feed);
        const bool pause = paused.load(std::memory_order_relaxed);
        const float step = float(1.0 / (kFadeSeconds * deviceRateHz));
        size_t sounding = frames;
        if (pause) sounding = std::min(frames, size_t(std::ceil(gain / step)));
        if (sounding > 0) {
            Produce(out, sounding);
            for (size_t i = 0; i < sounding; ++i) {
                gain = pause ? std::max(0.0f, gain - step) : std::min(1.0f, gain + step);
                out[2 * i] *= gain;
                out[2 * i + 1] *= gain;
            }
        }
        std::fill(out + 2 * sounding, out + 2 * frames, 0.0f);
        if (sounding == 0) return;  // the sound stands where it stopped
        // The frames still inside the resampler are not in this output yet.
        const double delayed =
            double(inputEnd - inputStart) + (soxr ? soxr_delay(soxr) * cardRateHz / deviceRateHz : 0);
        const double end = double(source->FramesRun()) - delayed;
        const double heardAfter =
            latencySeconds.load(std::memory_order_relaxed) + double(frames) / deviceRateHz;
        NoteTiming(end, NowNs() + int64_t(heardAfter * 1e9));
    }

    double PlayingFrame() const {
        for (;;) {
            const uint32_t before = timingSequence.load(std::memory_order_acquire);
            if (before & 1) continue;
            const double end = endFrame.load(std::memory_order_relaxed);
            const int64_t heard = endHeardNs.load(std::memory_order_relaxed);
            if (timingSequence.load(std::memory_order_acquire) != before) continue;
            const double rate = cardRateHzForReaders.load(std::memory_order_relaxed);
            const double behind = double(heard - NowNs()) * 1e-9 * rate;
            return std::max(0.0, end - std::max(0.0, behind));
        }
    }
    std::atomic<double> cardRateHzForReaders{44100};

    bool MakeResamplers(double deviceRate) {
        DeleteResamplers();  // those of an earlier start or another device rate
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        for (int i = 0; i < kRates; ++i) {
            soxr_error_t e = nullptr;
            const double cardRate = double(gf1::Gf1Card::kClockHz) / (kFewestVoices + i);
            resamplers[size_t(i)] = soxr_create(cardRate, deviceRate, 2, &e, &io, &quality, &runtime);
            if (e || !resamplers[size_t(i)]) {
                DeleteResamplers();
                SDL_SetError("resampler: %s", e ? e : "cannot be made");
                return false;
            }
            Prime(resamplers[size_t(i)]);
        }
        deviceRateHz = deviceRate;
        return true;
    }

    // Lets a resampler make its buffers now rather than in the callback: a few
    // milliseconds of silence go through it first.
    static void Prime(soxr_t r) {
        std::array<int16_t, 2 * kInputChunk> silence{};
        std::array<float, 2 * kInputChunk> discard{};
        for (int k = 0; k < 8; ++k) {
            size_t idone = 0, odone = 0;
            soxr_process(r, silence.data(), kInputChunk, &idone, discard.data(), kInputChunk, &odone);
        }
    }

    void DeleteResamplers() {
        for (soxr_t& r : resamplers) {
            if (r) soxr_delete(r);
            r = nullptr;
        }
        soxr = nullptr;
    }

    // Opens the default device. Resamplers made for the same device rate before
    // are kept, so a reopened device goes on exactly where the sound stopped.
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
        // Made before the device opens: a device writes silence until the driver
        // lets it run, and the resamplers take some milliseconds to make.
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
        // The buffer being filled is heard after the one that is playing.
        latencySeconds.store(double(have.samples) / have.freq);
        cardRateHz = source->OutputRateHz();
        cardRateHzForReaders.store(cardRateHz);
        soxr = resamplers[size_t(RateIndex(cardRateHz))];
        device.store(opened);
        return true;
    }

    void CloseDevice() {
        const SDL_AudioDeviceID d = device.exchange(0);
        if (d != 0) SDL_CloseAudioDevice(d);  // waits for a running callback
    }

    // Notices a device that went away and opens the default one again.
    void Watch() {
        std::unique_lock<std::mutex> lock(watchLock);
        bool lost = false;
        Clock::time_point nextTry{};
        while (watching) {
            watchWake.wait_for(lock, kWatchInterval);
            if (!watching) break;
            if (!lost) {
                const SDL_AudioDeviceID d = device.load();
                if (d == 0 || SDL_GetAudioDeviceStatus(d) != SDL_AUDIO_STOPPED) continue;
                const std::string why = SDL_GetError();
                CloseDevice();
                lost = true;
                nextTry = Clock::now() + kRetryInterval;
                Say("Sound device lost" + (why.empty() ? std::string() : ": " + why) +
                    "; trying it again every second");
                continue;
            }
            if (Clock::now() < nextTry) continue;
            nextTry = Clock::now() + kRetryInterval;
            // A sound server that restarted is only found by starting SDL's audio anew.
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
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
                SDL_PauseAudioDevice(device.load(), 0);
                Say("Sound device back");
            }
        }
        // What SDL keeps for this thread (its error text) goes with it.
        SDL_TLSCleanup();
    }

    void ClockThread() {
        auto last = Clock::now();
        double owed = 0;  // card frames due
        while (running.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = Clock::now();
            std::lock_guard<std::mutex> hold(feed);
            const double rate = source->OutputRateHz();
            if (!paused.load()) owed += std::chrono::duration<double>(now - last).count() * rate;
            last = now;
            const size_t frames = size_t(owed);
            if (frames > 0) {
                source->Run(frames, nullptr);
                owed -= double(frames);
            }
            cardRateHzForReaders.store(rate);
            NoteTiming(double(source->FramesRun()), NowNs());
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

private:
    Machine& machine_;
};

}  // namespace

RealtimeDriver::RealtimeDriver(Machine& machine) {
    auto own = std::make_unique<MachineSource>(machine);
    impl_ = std::make_unique<Impl>(*own);
    impl_->ownedSource = std::move(own);
}

RealtimeDriver::RealtimeDriver(FrameSource& source) : impl_(std::make_unique<Impl>(source)) {}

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
    d.source->SetThreaded(true);
    if (d.tapFile != nullptr) {
        d.tapRunning = true;
        d.tapWriter = std::thread([&d] { d.TapThread(); });
    }
    if (d.OpenDevice()) {
        SDL_PauseAudioDevice(d.device.load(), 0);
        d.watching = true;
        d.watcher = std::thread([&d] { d.Watch(); });
        return;
    }
    d.Say(std::string("No sound: ") + SDL_GetError());
    d.running = true;
    d.clock = std::thread([&d] { d.ClockThread(); });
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
    if (d.clock.joinable()) {
        d.running = false;
        d.clock.join();
    }
    if (d.tapWriter.joinable()) {
        d.tapRunning = false;
        d.tapWriter.join();
        std::fflush(d.tapFile);
    }
    d.source->SetThreaded(false);
}

bool RealtimeDriver::HasSound() const { return impl_->device.load() != 0; }

double RealtimeDriver::DeviceRateHz() const {
    // A reopened device may come at another rate; the watch thread sets it under the feed lock.
    std::lock_guard<std::mutex> hold(impl_->feed);
    return impl_->device.load() != 0 ? impl_->deviceRateHz : 0;
}

double RealtimeDriver::LatencySeconds() const {
    return impl_->device.load() != 0 ? impl_->latencySeconds.load() : 0;
}

void RealtimeDriver::SwapMachine(Machine& machine) {
    auto own = std::make_unique<MachineSource>(machine);
    SwapSource(*own);
    impl_->ownedSource = std::move(own);
}

void RealtimeDriver::SwapSource(FrameSource& source) {
    Impl& d = *impl_;
    if (&source == d.source) return;
    if (d.started) source.SetThreaded(true);
    FrameSource* old;
    {
        std::lock_guard<std::mutex> hold(d.feed);
        old = d.source;
        d.source = &source;
        d.serial++;
        d.inputStart = d.inputEnd = 0;
        d.cardRateHz = 0;
        if (d.device.load() != 0) {
            const soxr_t before = d.soxr;
            d.FollowCardRate();
            // A resampler last used long ago still holds that sound's tail.
            if (d.soxr != before && d.soxr != nullptr) {
                soxr_clear(d.soxr);
                Impl::Prime(d.soxr);
            }
        }
        d.cardRateHzForReaders.store(source.OutputRateHz());
        d.NoteTiming(double(source.FramesRun()), NowNs());
    }
    old->SetThreaded(false);
}

void RealtimeDriver::WithMachineStill(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> hold(impl_->feed);
    fn();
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

void RealtimeDriver::SetPaused(bool paused) { impl_->paused.store(paused); }

bool RealtimeDriver::Paused() const { return impl_->paused.load(); }

double RealtimeDriver::PlayingFrame() const { return impl_->PlayingFrame(); }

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
