// The synthesis' inner loops. Each vector path does the scalar loop's arithmetic
// lane by lane, so the frames are the same with and without it.
#include "platform/gf1/gf1_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::gf1::detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DMDL_WIDE_KERNELS 1

namespace {

// Eight frames at a time: one 32-bit gather brings each frame's sample and the one
// after it.
__attribute__((target("avx2"))) size_t Interpolate8Wide(uint32_t* position, uint32_t delta, size_t frames,
                                                        const uint8_t* dram, int32_t* out) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    __m256i p = _mm256_add_epi32(_mm256_set1_epi32(int32_t(*position)),
                                 _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(delta)), lanes));
    const __m256i advance = _mm256_set1_epi32(int32_t(delta * 8));
    const __m256i fraction = _mm256_set1_epi32(int32_t(kFractionMask));
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i a = _mm256_srli_epi32(p, kFractionBits);
        const __m256i f = _mm256_and_si256(p, fraction);
        const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dram), a, 1);
        const __m256i s0 = _mm256_srai_epi32(_mm256_slli_epi32(w, 24), 24);
        const __m256i s1 = _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 24);
        const __m256i d =
            _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(s1, s0), f), kFractionBits - 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_add_epi32(_mm256_slli_epi32(s0, 8), d));
        p = _mm256_add_epi32(p, advance);
    }
    *position += uint32_t(i) * delta;
    return i;
}

// The same for 16-bit words inside one 128 K-word block, where word A lies at byte
// 2 A + offset.
__attribute__((target("avx2"))) size_t Interpolate16Wide(uint32_t* position, uint32_t delta, size_t frames,
                                                         const uint8_t* dram, int32_t offset, int32_t* out) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    __m256i p = _mm256_add_epi32(_mm256_set1_epi32(int32_t(*position)),
                                 _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(delta)), lanes));
    const __m256i advance = _mm256_set1_epi32(int32_t(delta * 8));
    const __m256i fraction = _mm256_set1_epi32(int32_t(kFractionMask));
    const __m256i base = _mm256_set1_epi32(offset);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i b = _mm256_add_epi32(_mm256_slli_epi32(_mm256_srli_epi32(p, kFractionBits), 1), base);
        const __m256i f = _mm256_and_si256(p, fraction);
        const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dram), b, 1);
        const __m256i w0 = _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16);
        const __m256i w1 = _mm256_srai_epi32(w, 16);
        const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(w1, w0), f), kFractionBits);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi32(w0, d));
        p = _mm256_add_epi32(p, advance);
    }
    *position += uint32_t(i) * delta;
    return i;
}

}  // namespace

bool ProcessorHasWideVectors() {
    return __builtin_cpu_supports("avx2");
}
#else
bool ProcessorHasWideVectors() {
    return false;
}
#endif

uint32_t Interpolate8(uint32_t pos, uint32_t delta, const uint8_t* dram, int32_t* __restrict out,
                      size_t frames, bool wideVectors) {
    size_t i = 0;
#if DMDL_WIDE_KERNELS
    if (wideVectors) i = Interpolate8Wide(&pos, delta, frames, dram, out);
#endif
    (void)wideVectors;
    for (; i < frames; ++i) {
        pos += delta;
        const uint32_t a = pos >> kFractionBits;
        const int32_t s0 = int8_t(dram[a]);
        const int32_t s1 = int8_t(dram[a + 1]);  // DRAM keeps a copy of byte 0 after its end
        out[i] = (s0 << 8) + (((s1 - s0) * int32_t(pos & kFractionMask)) >> (kFractionBits - 8));
    }
    return pos;
}

uint32_t Interpolate16(uint32_t pos, uint32_t delta, const uint8_t* dram, int32_t* __restrict out,
                       size_t frames, bool wideVectors) {
    const bool backwards = int32_t(delta) < 0;
    // Inside one 128 K-word block the translation is a plain offset.
    const uint32_t last = pos + uint32_t(frames) * delta;
    const uint32_t lowWord = (backwards ? last : pos) >> kFractionBits;
    const uint32_t highWord = ((backwards ? pos : last) >> kFractionBits) + 1;
    if ((lowWord >> kWordBits) != (highWord >> kWordBits)) {
        for (size_t i = 0; i < frames; ++i) {
            pos += delta;
            out[i] = Heard<true>(dram, pos);
        }
        return pos;
    }
    const int32_t offset = int32_t(WordAddress(lowWord)) - 2 * int32_t(lowWord);
    size_t i = 0;
#if DMDL_WIDE_KERNELS
    if (wideVectors) i = Interpolate16Wide(&pos, delta, frames, dram, offset, out);
#endif
    (void)wideVectors;
    for (; i < frames; ++i) {
        pos += delta;
        const int32_t b = 2 * int32_t(pos >> kFractionBits) + offset;
        int16_t w0, w1;
        std::memcpy(&w0, dram + b, 2);
        std::memcpy(&w1, dram + b + 2, 2);
        out[i] = w0 + (((w1 - w0) * int32_t(pos & kFractionMask)) >> kFractionBits);
    }
    return pos;
}

// Each frame's sum is formed the same way with and without vector instructions.
void AddScaled(float* __restrict left, float* __restrict right, const int32_t* __restrict samples,
               size_t frames, float gainLeft, float gainRight) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 gl = _mm_set1_ps(gainLeft), gr = _mm_set1_ps(gainRight);
    for (; i + 4 <= frames; i += 4) {
        const __m128 s = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i)));
        _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(s, gl)));
        _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(s, gr)));
    }
#endif
    for (; i < frames; ++i) {
        const float s = float(samples[i]);
        left[i] += s * gainLeft;
        right[i] += s * gainRight;
    }
}

int32_t AddRamped(float* __restrict left, float* __restrict right, const int32_t* __restrict samples,
                  size_t frames, int32_t volume, int32_t delta, float panLeft, float panRight) {
    for (size_t i = 0; i < frames; ++i) {
        volume += delta;
        const float gain = kVolumeFloat[size_t(volume)];
        const float s = float(samples[i]);
        left[i] += s * (gain * panLeft);
        right[i] += s * (gain * panRight);
    }
    return volume;
}

}  // namespace platform::gf1::detail
