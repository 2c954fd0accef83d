/*
 * Converts interleaved stereo int16 frames to another rate through the soxr handle held in Impl.
 * Each block soxr gives lands in a float buffer, and Emit appends it to the caller's vector as
 * int16. Process can be called repeatedly, then Drain fetches the tail and gives up the handle.
 * Built without soxr, Make returns null and the other calls return false.
 */
#include "lib/resampler.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(DMDL_HAVE_SOXR)
#include "platform/audio/soxr_recipe.h"
#endif

namespace libdmdl {

#if defined(DMDL_HAVE_SOXR)
namespace {
constexpr size_t kOutputChunk = 4096;

// Scaled, clamped and rounded to nearest even, as lrint does.
void ToPcm(const float* in, int16_t* out, size_t samples) {
    // 0.5 becomes 16384, and 1.0 is held at 32767. The clamp must precede the conversion: SSE
    // turns an oversized float into the most negative integer, so a loud peak would flip sign.
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(32768.0f), low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    for (; i + 8 <= samples; i += 8) {
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), low), high);
        const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale), low), high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
    }
#endif
    for (; i < samples; ++i) out[i] = int16_t(std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
}
}  // namespace

struct Resampler::Impl {
    soxr_t soxr = nullptr;
    std::vector<float> resampled = std::vector<float>(2 * kOutputChunk);
    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }
    void Emit(size_t frames, std::vector<int16_t>& out) {
        const size_t at = out.size();
        out.resize(at + 2 * frames);
        ToPcm(resampled.data(), out.data() + at, 2 * frames);
    }
};

bool Resampler::Available() { return true; }

std::unique_ptr<Resampler> Resampler::Make(double fromHz, double toHz) {
    std::unique_ptr<Resampler> r(new Resampler);
    r->impl_ = std::make_unique<Impl>();
    soxr_error_t e = nullptr;
    r->impl_->soxr = platform::audio::MakeSoxr(fromHz, toHz, 2, &e);
    if (!r->impl_->soxr) return nullptr;
    return r;
}

bool Resampler::Process(const int16_t* stereo, size_t frames, std::vector<int16_t>& out) {
    if (!impl_->soxr) return false;
    while (frames > 0) {
        size_t idone = 0, odone = 0;
        if (soxr_process(impl_->soxr, stereo, frames, &idone, impl_->resampled.data(), kOutputChunk, &odone))
            return false;
        impl_->Emit(odone, out);
        // soxr may stop before all input is taken, when its output block is full, so the loop
        // advances by idone, two samples a frame.
        stereo += 2 * idone;
        frames -= idone;
    }
    return true;
}

bool Resampler::Drain(std::vector<int16_t>& out) {
    if (!impl_->soxr) return true;
    for (;;) {
        size_t odone = 0;
        if (soxr_process(impl_->soxr, nullptr, 0, nullptr, impl_->resampled.data(), kOutputChunk, &odone))
            return false;
        impl_->Emit(odone, out);
        // A full block may have more behind it; a short one, even of zero frames, ends the tail.
        if (odone < kOutputChunk) break;
    }
    // With the handle gone, a later Process returns false and a later Drain returns true, adding
    // nothing.
    soxr_delete(impl_->soxr);
    impl_->soxr = nullptr;
    return true;
}
#else
struct Resampler::Impl {};
bool Resampler::Available() { return false; }
std::unique_ptr<Resampler> Resampler::Make(double, double) { return nullptr; }
bool Resampler::Process(const int16_t*, size_t, std::vector<int16_t>&) { return false; }
bool Resampler::Drain(std::vector<int16_t>&) { return false; }
#endif

Resampler::~Resampler() = default;

}  // namespace libdmdl
