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

// A voice that steps at most this far per frame (two samples) finds the samples of
// eight frames among the sixteen after the first of them, so two plain loads and a
// shuffle take the place of a gather.
constexpr uint32_t kNearStep = 2u << kFractionBits;
// At most four samples a frame, each half of eight frames finds its samples among
// the sixteen after its own first: two such loads take the place of a gather.
constexpr uint32_t kMidStep = 4u << kFractionBits;

enum class Reach { kNear, kMid, kFar };

bool Within(uint32_t delta, uint32_t step) { return delta <= step || uint32_t(-delta) <= step; }

// The positions of the eight frames after position.
__attribute__((target("avx2"))) inline __m256i Positions(uint32_t position, uint32_t delta) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    return _mm256_add_epi32(_mm256_set1_epi32(int32_t(position)),
                            _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(delta)), lanes));
}

// The lowest sample address among the n frames after position: the first frame's
// going forward, the last one's going backward.
template <uint32_t N = 8>
inline uint32_t LowestAddress(uint32_t position, uint32_t delta) {
    const uint32_t first = position + delta, last = position + N * delta;
    return (int32_t(delta) < 0 ? last : first) >> kFractionBits;
}

// Lanes 0 to 3 of low, 4 to 7 of high.
__attribute__((target("avx2"))) inline __m256i Halves(uint32_t low, uint32_t high) {
    return _mm256_set_m128i(_mm_set1_epi32(int32_t(high)), _mm_set1_epi32(int32_t(low)));
}

// Both kernels interpolate as a + ((b - a) x f) >> 9, which is (a (512 - f) + b f) >> 9
// since a x 512 is a multiple of 512: one multiply-add of 16-bit pairs. A lane holds
// a in its low half and b in its high half; an 8-bit sample stands in the upper byte
// of its half (x 256), so that the shift by 9 leaves s0 << 8 + ((s1 - s0) x f) >> 1.
__attribute__((target("avx2"))) inline __m256i Interpolated(__m256i pairs, __m256i p) {
    const __m256i f = _mm256_and_si256(p, _mm256_set1_epi32(int32_t(kFractionMask)));
    const __m256i weights =
        _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(1 << kFractionBits), f), _mm256_slli_epi32(f, 16));
    return _mm256_srai_epi32(_mm256_madd_epi16(pairs, weights), kFractionBits);
}

// Eight frames after position. A near step shuffles each frame's two bytes out of
// the sixteen from the lowest address, a middle one each half's out of the sixteen
// from its own lowest; any other gathers them, one 32-bit load a frame.
template <Reach R>
__attribute__((target("avx2"))) inline __m256i Block8(uint32_t position, uint32_t delta,
                                                      const uint8_t* dram) {
    const __m256i p = Positions(position, delta);
    const __m256i a = _mm256_srli_epi32(p, kFractionBits);
    __m256i pairs;
    if constexpr (R != Reach::kFar) {
        __m256i bytes, base;
        if constexpr (R == Reach::kNear) {
            const uint32_t lowest = LowestAddress(position, delta);
            bytes =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dram + lowest)));
            base = _mm256_set1_epi32(int32_t(lowest));
        } else {
            const uint32_t low = LowestAddress<4>(position, delta);
            const uint32_t high = LowestAddress<4>(position + 4 * delta, delta);
            bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dram + high)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(dram + low)));
            base = Halves(low, high);
        }
        // Bytes k and k + 1 into the upper bytes of a lane's halves, zeros below.
        const __m256i k = _mm256_sub_epi32(a, base);
        const __m256i control =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(k, 8), _mm256_slli_epi32(k, 24)),
                             _mm256_set1_epi32(int32_t(0x01800080u)));
        pairs = _mm256_shuffle_epi8(bytes, control);
    } else {
        const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dram), a, 1);
        // Each lane's bytes 0 and 1 into the upper bytes of its halves.
        const __m256i control = _mm256_set1_epi32(int32_t(0x01800080u));
        const __m256i lane =
            _mm256_setr_epi32(0, 0x04000400, 0x08000800, 0x0C000C00, 0, 0x04000400, 0x08000800, 0x0C000C00);
        pairs = _mm256_shuffle_epi8(w, _mm256_add_epi32(control, lane));
    }
    return Interpolated(pairs, p);
}

// The same for 16-bit words inside one 128 K-word block, where word A lies at byte
// 2 A + offset. A near step takes each frame's two words from the 32-bit pairs that
// start at the lowest word (even distances) and at the one after it (odd distances);
// a middle one does so for each half from its own lowest word.
template <Reach R>
__attribute__((target("avx2"))) inline __m256i Block16(uint32_t position, uint32_t delta, const uint8_t* dram,
                                                       int32_t offset) {
    const __m256i p = Positions(position, delta);
    const __m256i a = _mm256_srli_epi32(p, kFractionBits);
    __m256i w;
    if constexpr (R == Reach::kMid) {
        const uint32_t low = LowestAddress<4>(position, delta);
        const uint32_t high = LowestAddress<4>(position + 4 * delta, delta);
        const uint8_t* atLow = dram + (2 * int32_t(low) + offset);
        const uint8_t* atHigh = dram + (2 * int32_t(high) + offset);
        const __m256i k = _mm256_sub_epi32(a, Halves(low, high));
        const __m256i half = _mm256_srli_epi32(k, 1);
        const auto pick = [&](const uint8_t* at) __attribute__((target("avx2"))) {
            return _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                               half);
        };
        const __m256i even = _mm256_blend_epi32(pick(atLow), pick(atHigh), 0xF0);
        const __m256i odd = _mm256_blend_epi32(pick(atLow + 2), pick(atHigh + 2), 0xF0);
        const __m256 fromOdd = _mm256_castsi256_ps(_mm256_slli_epi32(k, 31));
        w = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(even), _mm256_castsi256_ps(odd), fromOdd));
    } else if constexpr (R == Reach::kNear) {
        const uint32_t lowest = LowestAddress(position, delta);
        const uint8_t* at = dram + (2 * int32_t(lowest) + offset);
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
        const __m256i k = _mm256_sub_epi32(a, _mm256_set1_epi32(int32_t(lowest)));
        const __m256i half = _mm256_srli_epi32(k, 1);
        const __m256 fromOdd = _mm256_castsi256_ps(_mm256_slli_epi32(k, 31));
        w = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, half)),
                                                 _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(odd, half)),
                                                 fromOdd));
    } else {
        w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dram),
                                   _mm256_add_epi32(_mm256_slli_epi32(a, 1), _mm256_set1_epi32(offset)), 1);
    }
    return Interpolated(w, p);
}

// Eight frames at a time; the last few of a run of eight or more again with the
// frames before them, which come out the same.
template <typename BlockAt>
__attribute__((target("avx2"))) inline void Blocks(uint32_t position, uint32_t delta, size_t frames,
                                                   int32_t* out, BlockAt block) {
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), block(position + uint32_t(i) * delta));
    }
    if (i < frames) {
        i = frames - 8;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), block(position + uint32_t(i) * delta));
    }
}

template <Reach R>
__attribute__((target("avx2"))) void Interpolate8At(uint32_t position, uint32_t delta, size_t frames,
                                                    const uint8_t* dram, int32_t* out) {
    Blocks(
        position, delta, frames,
        out, [&](uint32_t p) __attribute__((target("avx2"))) { return Block8<R>(p, delta, dram); });
}

template <Reach R>
__attribute__((target("avx2"))) void Interpolate16At(uint32_t position, uint32_t delta, size_t frames,
                                                     const uint8_t* dram, int32_t offset, int32_t* out) {
    Blocks(
        position, delta, frames,
        out, [&](uint32_t p) __attribute__((target("avx2"))) { return Block16<R>(p, delta, dram, offset); });
}

__attribute__((target("avx2"))) void Interpolate8Wide(uint32_t position, uint32_t delta, size_t frames,
                                                      const uint8_t* dram, int32_t* out) {
    if (Within(delta, kNearStep)) return Interpolate8At<Reach::kNear>(position, delta, frames, dram, out);
    if (Within(delta, kMidStep)) return Interpolate8At<Reach::kMid>(position, delta, frames, dram, out);
    Interpolate8At<Reach::kFar>(position, delta, frames, dram, out);
}

__attribute__((target("avx2"))) void Interpolate16Wide(uint32_t position, uint32_t delta, size_t frames,
                                                       const uint8_t* dram, int32_t offset, int32_t* out) {
    if (Within(delta, kNearStep)) {
        return Interpolate16At<Reach::kNear>(position, delta, frames, dram, offset, out);
    }
    if (Within(delta, kMidStep))
        return Interpolate16At<Reach::kMid>(position, delta, frames, dram, offset, out);
    Interpolate16At<Reach::kFar>(position, delta, frames, dram, offset, out);
}

// Lanes 0 to n - 1 of eight (n below 8).
__attribute__((target("avx2"))) inline __m256i FirstLanes(size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2"))) void AddScaledWide(float* left, float* right, const int32_t* samples,
                                                   size_t frames, float gainLeft, float gainRight) {
    const __m256 gl = _mm256_set1_ps(gainLeft), gr = _mm256_set1_ps(gainRight);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 s =
            _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i)));
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), _mm256_mul_ps(s, gl)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), _mm256_mul_ps(s, gr)));
    }
    if (i == frames) return;
    // The last few frames under a mask, so nothing after them is touched.
    const __m256i m = FirstLanes(frames - i);
    const __m256 s = _mm256_cvtepi32_ps(_mm256_maskload_epi32(reinterpret_cast<const int*>(samples + i), m));
    _mm256_maskstore_ps(left + i, m, _mm256_add_ps(_mm256_maskload_ps(left + i, m), _mm256_mul_ps(s, gl)));
    _mm256_maskstore_ps(right + i, m, _mm256_add_ps(_mm256_maskload_ps(right + i, m), _mm256_mul_ps(s, gr)));
}

// kVolumeFloat[v] for eight volumes, computed as the table is: (256 + M) 2^(E - 24),
// exact in a float, and 0 for volume 0.
__attribute__((target("avx2"))) inline __m256 VolumeGains(__m256i v) {
    const __m256 mantissa = _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xFF)), _mm256_set1_epi32(256)));
    const __m256 scale = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_srli_epi32(v, 8), _mm256_set1_epi32(127 - 24)), 23));
    const __m256 nonzero = _mm256_castsi256_ps(_mm256_cmpgt_epi32(v, _mm256_setzero_si256()));
    return _mm256_and_ps(_mm256_mul_ps(mantissa, scale), nonzero);
}

__attribute__((target("avx2"))) size_t AddRampedWide(float* left, float* right, const int32_t* samples,
                                                     size_t frames, int32_t* volume, int32_t delta,
                                                     float panLeft, float panRight) {
    const __m256 pl = _mm256_set1_ps(panLeft), pr = _mm256_set1_ps(panRight);
    __m256i v = _mm256_add_epi32(_mm256_set1_epi32(*volume),
                                 _mm256_mullo_epi32(_mm256_set1_epi32(delta),
                                                    _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8)));
    const __m256i advance = _mm256_set1_epi32(8 * delta);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 gain = VolumeGains(v);
        const __m256 s =
            _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i)));
        _mm256_storeu_ps(left + i,
                         _mm256_add_ps(_mm256_loadu_ps(left + i), _mm256_mul_ps(s, _mm256_mul_ps(gain, pl))));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i),
                                                  _mm256_mul_ps(s, _mm256_mul_ps(gain, pr))));
        v = _mm256_add_epi32(v, advance);
    }
    *volume += int32_t(i) * delta;
    return i;
}

}  // namespace

bool ProcessorHasWideVectors() { return __builtin_cpu_supports("avx2"); }
#else
bool ProcessorHasWideVectors() { return false; }
#endif

uint32_t Interpolate8(uint32_t pos, uint32_t delta, const uint8_t* dram, int32_t* __restrict out,
                      size_t frames, bool wideVectors) {
#if DMDL_WIDE_KERNELS
    if (wideVectors && frames >= 8) {
        Interpolate8Wide(pos, delta, frames, dram, out);
        return pos + uint32_t(frames) * delta;
    }
#endif
    (void)wideVectors;
    for (size_t i = 0; i < frames; ++i) {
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
#if DMDL_WIDE_KERNELS
    if (wideVectors && frames >= 8) {
        Interpolate16Wide(pos, delta, frames, dram, offset, out);
        return pos + uint32_t(frames) * delta;
    }
#endif
    (void)wideVectors;
    for (size_t i = 0; i < frames; ++i) {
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
               size_t frames, float gainLeft, float gainRight, bool wideVectors) {
#if DMDL_WIDE_KERNELS
    if (wideVectors) return AddScaledWide(left, right, samples, frames, gainLeft, gainRight);
#endif
    (void)wideVectors;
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
                  size_t frames, int32_t volume, int32_t delta, float panLeft, float panRight,
                  bool wideVectors) {
    size_t i = 0;
#if DMDL_WIDE_KERNELS
    if (wideVectors) i = AddRampedWide(left, right, samples, frames, &volume, delta, panLeft, panRight);
#endif
    (void)wideVectors;
    for (; i < frames; ++i) {
        volume += delta;
        const float gain = kVolumeFloat[size_t(volume)];
        const float s = float(samples[i]);
        left[i] += s * (gain * panLeft);
        right[i] += s * (gain * panRight);
    }
    return volume;
}

}  // namespace platform::gf1::detail
