#include "platform/gf1/gf1_line_out.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace platform::gf1::detail {

namespace {

constexpr double kLowPassHz = 8000;
constexpr double kHighPassHz = 5;
constexpr float kLow = -32768.0f, kHigh = 32767.0f;

inline int16_t ToSample(float x) {
    x = std::clamp(x, kLow, kHigh);
#if defined(__SSE2__)
    return int16_t(_mm_cvtss_si32(_mm_set_ss(x)));  // to nearest, as the vector paths
#else
    return int16_t(std::lrint(x));
#endif
}

inline bool Saturates(float x) { return x < kLow || x > kHigh; }

#if defined(__SSE2__)
// x within lo and hi, lane by lane. emscripten's SSE minimum and maximum are a
// compare and a select each; WebAssembly's pmin and pmax are SSE's own rule (they
// differ only for NaNs and zeros, which never meet these bounds).
inline __m128 Clamp(__m128 x, __m128 lo, __m128 hi) {
#if defined(__wasm_simd128__)
    return wasm_f32x4_pmin(wasm_f32x4_pmax(x, lo), hi);
#else
    return _mm_min_ps(_mm_max_ps(x, lo), hi);
#endif
}

// Four saturated sums to the nearest integer, ties to even. WebAssembly has no such
// conversion (emscripten makes one of four library calls): there the sums, already
// within 16 bits, are rounded as floats and then converted exactly.
inline __m128i Nearest(__m128 x) {
#if defined(__wasm_simd128__)
    return wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_nearest(x));
#else
    return _mm_cvtps_epi32(x);
#endif
}
#endif

#if defined(__SSE2__)
// Lanes set in a four-lane compare mask, without the library call that a popcount
// becomes where the processor's instruction is not assumed.
inline unsigned Lanes(__m128 mask) {
    constexpr uint8_t kCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return kCount[_mm_movemask_ps(mask)];
}
#endif

}  // namespace

void LineOut::SetRate(double rateHz) {
    lowPass_ = float(1.0 - std::exp(-2.0 * std::numbers::pi * kLowPassHz / rateHz));
    const double pole = std::exp(-2.0 * std::numbers::pi * kHighPassHz / rateHz);
    highPole_ = float(pole);
    highGain_ = float((1.0 + pole) / 2.0);
}

void LineOut::SetGain(double gain) { gain_.store(gain, std::memory_order_relaxed); }

void LineOut::Process(const float* left, const float* right, int16_t* stereo, size_t frames) {
    if (analog_) {
        ProcessAnalog(left, right, stereo, frames);
    } else {
        ProcessDac(left, right, stereo, frames);
    }
}

// The DAC's own output: the sum saturated, then scaled by the gain and saturated again.
void LineOut::ProcessDac(const float* left, const float* right, int16_t* stereo, size_t frames) {
    const float gain = float(gain_.load(std::memory_order_relaxed));
    uint64_t saturated = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 lo = _mm_set1_ps(kLow), hi = _mm_set1_ps(kHigh), g = _mm_set1_ps(gain);
    for (; i + 4 <= frames; i += 4) {
        const __m128 x = _mm_loadu_ps(left + i), y = _mm_loadu_ps(right + i);
        __m128 l = Clamp(x, lo, hi);
        __m128 r = Clamp(y, lo, hi);
        const __m128 dacLeft = _mm_or_ps(_mm_cmplt_ps(x, lo), _mm_cmpgt_ps(x, hi));
        const __m128 dacRight = _mm_or_ps(_mm_cmplt_ps(y, lo), _mm_cmpgt_ps(y, hi));
        unsigned lanes = Lanes(dacLeft) + Lanes(dacRight);
        if (gain != 1.0f) {
            l = _mm_mul_ps(l, g);
            r = _mm_mul_ps(r, g);
            // A sample that the DAC saturated already counts once.
            const __m128 outLeft =
                _mm_andnot_ps(dacLeft, _mm_or_ps(_mm_cmplt_ps(l, lo), _mm_cmpgt_ps(l, hi)));
            const __m128 outRight =
                _mm_andnot_ps(dacRight, _mm_or_ps(_mm_cmplt_ps(r, lo), _mm_cmpgt_ps(r, hi)));
            lanes += Lanes(outLeft) + Lanes(outRight);
            l = Clamp(l, lo, hi);
            r = Clamp(r, lo, hi);
        }
        saturated += lanes;
        const __m128i li = Nearest(l), ri = Nearest(r);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(stereo + 2 * i),
                         _mm_packs_epi32(_mm_unpacklo_epi32(li, ri), _mm_unpackhi_epi32(li, ri)));
    }
#endif
    for (; i < frames; ++i) {
        const float l = std::clamp(left[i], kLow, kHigh) * gain;
        const float r = std::clamp(right[i], kLow, kHigh) * gain;
        saturated += (Saturates(left[i]) || Saturates(l)) + (Saturates(right[i]) || Saturates(r));
        stereo[2 * i] = ToSample(l);
        stereo[2 * i + 1] = ToSample(r);
    }
    saturatedSamples.fetch_add(saturated, std::memory_order_relaxed);
}

// Through the analogue stage: low-pass, then the coupling's high-pass, then the gain.
void LineOut::ProcessAnalog(const float* left, const float* right, int16_t* stereo, size_t frames) {
    const float a = lowPass_, pole = highPole_, hg = highGain_,
                gain = float(gain_.load(std::memory_order_relaxed));
    uint64_t saturated = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Left and right in the two low lanes.
    const __m128 lo = _mm_set1_ps(kLow), hi = _mm_set1_ps(kHigh);
    const __m128 k = _mm_set1_ps(a), p = _mm_set1_ps(pole), h = _mm_set1_ps(hg), g = _mm_set1_ps(gain);
    __m128 y = _mm_setr_ps(state.lowPass[0], state.lowPass[1], 0.0f, 0.0f);
    __m128 previous = _mm_setr_ps(state.highPassIn[0], state.highPassIn[1], 0.0f, 0.0f);
    __m128 z = _mm_setr_ps(state.highPassOut[0], state.highPassOut[1], 0.0f, 0.0f);
    // Clipped samples counted lane by lane; the two high lanes carry zeros throughout.
    __m128i clips = _mm_setzero_si128();
    for (; i < frames; ++i) {
        const __m128 in = _mm_unpacklo_ps(_mm_load_ss(left + i), _mm_load_ss(right + i));
        const __m128 x = Clamp(in, lo, hi);
        y = _mm_add_ps(y, _mm_mul_ps(k, _mm_sub_ps(x, y)));
        z = _mm_add_ps(_mm_mul_ps(p, z), _mm_mul_ps(h, _mm_sub_ps(y, previous)));
        previous = y;
        const __m128 out = _mm_mul_ps(z, g);
        const __m128 clipped = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(in, lo), _mm_cmpgt_ps(in, hi)),
                                         _mm_or_ps(_mm_cmplt_ps(out, lo), _mm_cmpgt_ps(out, hi)));
        clips = _mm_sub_epi32(clips, _mm_castps_si128(clipped));  // a set lane is -1
        const __m128i o = Nearest(Clamp(out, lo, hi));
        const uint32_t pair = uint32_t(_mm_cvtsi128_si32(_mm_packs_epi32(o, o)));
        std::memcpy(stereo + 2 * i, &pair, sizeof pair);
    }
    saturated += uint32_t(_mm_cvtsi128_si32(clips)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(clips, 4)));
    state.lowPass = {_mm_cvtss_f32(y), _mm_cvtss_f32(_mm_shuffle_ps(y, y, 1))};
    state.highPassIn = {_mm_cvtss_f32(previous), _mm_cvtss_f32(_mm_shuffle_ps(previous, previous, 1))};
    state.highPassOut = {_mm_cvtss_f32(z), _mm_cvtss_f32(_mm_shuffle_ps(z, z, 1))};
#endif
    for (; i < frames; ++i) {
        const float in[2] = {left[i], right[i]};
        for (int c = 0; c < 2; ++c) {
            float& y = state.lowPass[size_t(c)];
            float& previous = state.highPassIn[size_t(c)];
            float& z = state.highPassOut[size_t(c)];
            y += a * (std::clamp(in[c], kLow, kHigh) - y);
            z = pole * z + hg * (y - previous);
            previous = y;
            const float out = z * gain;
            saturated += Saturates(in[c]) || Saturates(out);
            stereo[2 * i + size_t(c)] = ToSample(out);
        }
    }
    saturatedSamples.fetch_add(saturated, std::memory_order_relaxed);
}

}  // namespace platform::gf1::detail
