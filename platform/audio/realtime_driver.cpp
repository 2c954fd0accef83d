#include "platform/audio/realtime_driver.h"

#include <SDL2/SDL.h>
#include <soxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/gf1/gf1_card.h"
#include "platform/machine.h"

namespace platform::audio {

namespace {

constexpr size_t kInputChunk = 256;  // card frames run at a time
// The card runs at its clock divided by 14 to 32 active voices (14 without a card).
constexpr int kFewestVoices = gf1::Gf1Card::kMinVoices;
constexpr int kRates = gf1::Gf1Card::kMaxVoices - kFewestVoices + 1;

int RateIndex(double rateHz) {
    const long voices = std::lround(double(gf1::Gf1Card::kClockHz) / rateHz);
    return int(std::clamp<long>(voices, kFewestVoices, gf1::Gf1Card::kMaxVoices)) - kFewestVoices;
}

// Sends stderr to /dev/null while it lives: the sound libraries below SDL (ALSA's
// configuration parser above all) print their own lines when no device opens, and
// the driver says why in one line of its own. Only the starting thread runs here.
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

}  // namespace

struct RealtimeDriver::Impl {
    explicit Impl(Machine& m) : machine(m) {}

    Machine& machine;
    SDL_AudioDeviceID device = 0;
    bool sdlStarted = false;
    double deviceRateHz = 0;
    // A fixed-ratio resampler for each rate the card can run at, all made when the
    // device opens: a fixed ratio costs a fraction of a variable one, and the
    // callback only switches between them when the card's rate changes.
    std::array<soxr_t, kRates> resamplers{};
    soxr_t soxr = nullptr;
    double cardRateHz = 0;
    // Card frames run but not yet taken by the resampler.
    std::array<int16_t, 2 * kInputChunk> input{};
    size_t inputStart = 0, inputEnd = 0;

    std::thread clock;
    std::atomic<bool> running{false};
    bool started = false;

    static void Callback(void* state, Uint8* stream, int bytes) {
        static_cast<Impl*>(state)->Fill(reinterpret_cast<float*>(stream), size_t(bytes) / (2 * sizeof(float)));
    }

    void FollowCardRate() {
        const double rate = machine.OutputRateHz();
        if (rate == cardRateHz) return;
        cardRateHz = rate;
        soxr = resamplers[size_t(RateIndex(rate))];
    }

    // Runs the machine for as many card frames as the device needs now.
    void Fill(float* out, size_t frames) {
        while (frames > 0) {
            if (inputStart == inputEnd) {
                FollowCardRate();
                const double wanted = std::ceil(double(frames) * cardRateHz / deviceRateHz);
                const size_t n = std::clamp<size_t>(size_t(wanted), 16, kInputChunk);
                machine.Run(n, input.data());
                inputStart = 0;
                inputEnd = n;
            }
            size_t idone = 0, odone = 0;
            const soxr_error_t e = soxr_process(soxr, input.data() + 2 * inputStart, inputEnd - inputStart, &idone,
                                                out, frames, &odone);
            if (e) {
                std::fill(out, out + 2 * frames, 0.0f);
                return;
            }
            inputStart += idone;
            out += 2 * odone;
            frames -= odone;
        }
    }

    bool OpenDevice() {
        // The program handles its signals itself; SDL's handlers would only queue
        // a quit event that nobody reads.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        QuietStderr quiet;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        sdlStarted = true;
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
        if (!MakeResamplers(rate)) return false;
        SDL_AudioSpec have{};
        // The device's own rate: the card's rate is converted here, not by SDL.
        device = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                     SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
        if (device == 0) {
            DeleteResamplers();
            return false;
        }
        deviceRateHz = have.freq;
        if (have.freq != rate && !MakeResamplers(deviceRateHz)) {
            SDL_CloseAudioDevice(device);
            device = 0;
            return false;
        }
        cardRateHz = machine.OutputRateHz();
        soxr = resamplers[size_t(RateIndex(cardRateHz))];
        return true;
    }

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
            // Let the resampler make its buffers now rather than in the callback: a
            // few milliseconds of silence go through it first.
            std::array<int16_t, 2 * kInputChunk> silence{};
            std::array<float, 2 * kInputChunk> discard{};
            for (int k = 0; k < 8; ++k) {
                size_t idone = 0, odone = 0;
                soxr_process(resamplers[size_t(i)], silence.data(), kInputChunk, &idone, discard.data(),
                             kInputChunk, &odone);
            }
        }
        return true;
    }

    void DeleteResamplers() {
        for (soxr_t& r : resamplers) {
            if (r) soxr_delete(r);
            r = nullptr;
        }
        soxr = nullptr;
    }

    void ClockThread() {
        using Clock = std::chrono::steady_clock;
        auto last = Clock::now();
        double owed = 0;  // card frames due
        while (running.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = Clock::now();
            owed += std::chrono::duration<double>(now - last).count() * machine.OutputRateHz();
            last = now;
            const size_t frames = size_t(owed);
            if (frames > 0) {
                machine.Run(frames, nullptr);
                owed -= double(frames);
            }
        }
    }
};

RealtimeDriver::RealtimeDriver(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {}

RealtimeDriver::~RealtimeDriver() {
    Stop();
    impl_->DeleteResamplers();
    if (impl_->sdlStarted) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        if (SDL_WasInit(0) == 0) SDL_Quit();
    }
}

void RealtimeDriver::Start() {
    Impl& d = *impl_;
    if (d.started) return;
    d.started = true;
    d.machine.SetThreaded(true);
    if (d.OpenDevice()) {
        SDL_PauseAudioDevice(d.device, 0);
        return;
    }
    std::fprintf(stderr, "No sound: %s\n", SDL_GetError());
    d.running = true;
    d.clock = std::thread([&d] { d.ClockThread(); });
}

void RealtimeDriver::Stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    d.started = false;
    if (d.device != 0) {
        SDL_CloseAudioDevice(d.device);  // waits for a running callback
        d.device = 0;
    }
    if (d.clock.joinable()) {
        d.running = false;
        d.clock.join();
    }
    d.machine.SetThreaded(false);
}

bool RealtimeDriver::HasSound() const { return impl_->device != 0; }

double RealtimeDriver::DeviceRateHz() const { return impl_->device != 0 ? impl_->deviceRateHz : 0; }

}  // namespace platform::audio
