// The synthesis' inner loops. Each vector path does the scalar loop's arithmetic
// lane by lane, so the frames are the same with and without it.
#include "platform/gf1/gf1_kernels.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif
#if defined(__x86_64__)
// g++ 12 takes the undefined pass-through operand inside its own AVX-512 headers for
// a value that may be used uninitialised (the full mask never uses it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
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
__attribute__((target("avx2"), always_inline)) inline __m256i Block8(uint32_t position, uint32_t delta,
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
__attribute__((target("avx2"), always_inline)) inline __m256i Block16(uint32_t position, uint32_t delta,
                                                                      const uint8_t* dram, int32_t offset) {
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

// Eight frames' samples added to the mix at once, as AddScaledWide adds them.
template <bool Measure>
__attribute__((target("avx2"), always_inline)) inline void AddBlock(float* left, float* right, __m256i si,
                                                                    __m256 gl, __m256 gr, __m256i* sums) {
    const __m256 s = _mm256_cvtepi32_ps(si);
    _mm256_storeu_ps(left, _mm256_add_ps(_mm256_loadu_ps(left), _mm256_mul_ps(s, gl)));
    _mm256_storeu_ps(right, _mm256_add_ps(_mm256_loadu_ps(right), _mm256_mul_ps(s, gr)));
    if constexpr (Measure) *sums = _mm256_add_epi32(*sums, _mm256_abs_epi32(si));
}

template <Reach R, bool Sixteen>
__attribute__((target("avx2"), always_inline)) inline __m256i BlockOf(uint32_t position, uint32_t delta,
                                                                      const uint8_t* dram, int32_t offset) {
    if constexpr (Sixteen) {
        return Block16<R>(position, delta, dram, offset);
    } else {
        return Block8<R>(position, delta, dram);
    }
}

// Interpolation and mixing in one pass, for a voice whose gains hold: the samples
// never go through memory. The last few frames of a run of eight or more are the
// top lanes of the eight that end with it, the others stored back as they were.
template <Reach R, bool Sixteen, bool Measure>
__attribute__((target("avx2"))) void MixInterpolatedAt(uint32_t position, uint32_t delta, size_t frames,
                                                       const uint8_t* dram, int32_t offset, float* left,
                                                       float* right, float gainLeft, float gainRight,
                                                       int64_t* absSum) {
    const __m256 gl = _mm256_set1_ps(gainLeft), gr = _mm256_set1_ps(gainRight);
    __m256i sums = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        AddBlock<Measure>(left + i, right + i,
                          BlockOf<R, Sixteen>(position + uint32_t(i) * delta, delta, dram, offset), gl, gr,
                          &sums);
    }
    if (i < frames) {
        const size_t last = frames - 8;
        const __m256i si = BlockOf<R, Sixteen>(position + uint32_t(last) * delta, delta, dram, offset);
        // Lanes i - last to 7: the frames not yet added.
        const __m256i take = _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                _mm256_set1_epi32(int32_t(i - last) - 1));
        const __m256 s = _mm256_cvtepi32_ps(si), m = _mm256_castsi256_ps(take);
        const __m256 l = _mm256_loadu_ps(left + last), r = _mm256_loadu_ps(right + last);
        _mm256_storeu_ps(left + last, _mm256_blendv_ps(l, _mm256_add_ps(l, _mm256_mul_ps(s, gl)), m));
        _mm256_storeu_ps(right + last, _mm256_blendv_ps(r, _mm256_add_ps(r, _mm256_mul_ps(s, gr)), m));
        if constexpr (Measure) sums = _mm256_add_epi32(sums, _mm256_and_si256(_mm256_abs_epi32(si), take));
    }
    if constexpr (Measure) {
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
        for (uint32_t lane : lanes) *absSum += lane;
    }
}

template <bool Sixteen, bool Measure>
__attribute__((target("avx2"))) void MixInterpolatedWide(uint32_t position, uint32_t delta, size_t frames,
                                                         const uint8_t* dram, int32_t offset, float* left,
                                                         float* right, float gl, float gr, int64_t* absSum) {
    if (Within(delta, kNearStep)) {
        return MixInterpolatedAt<Reach::kNear, Sixteen, Measure>(position, delta, frames, dram, offset, left,
                                                                 right, gl, gr, absSum);
    }
    if (Within(delta, kMidStep)) {
        return MixInterpolatedAt<Reach::kMid, Sixteen, Measure>(position, delta, frames, dram, offset, left,
                                                                right, gl, gr, absSum);
    }
    MixInterpolatedAt<Reach::kFar, Sixteen, Measure>(position, delta, frames, dram, offset, left, right, gl,
                                                     gr, absSum);
}

// With Measure, the sum of |samples| goes to absSum.
template <bool Measure>
__attribute__((target("avx2"))) void AddScaledWide(float* left, float* right, const int32_t* samples,
                                                   size_t frames, float gainLeft, float gainRight,
                                                   int64_t* absSum) {
    const __m256 gl = _mm256_set1_ps(gainLeft), gr = _mm256_set1_ps(gainRight);
    // At most 512 frames of |sample| up to 32768 a call: 64 to a lane stay within 32 bits.
    __m256i sums = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i si = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        const __m256 s = _mm256_cvtepi32_ps(si);
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), _mm256_mul_ps(s, gl)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), _mm256_mul_ps(s, gr)));
        if constexpr (Measure) sums = _mm256_add_epi32(sums, _mm256_abs_epi32(si));
    }
    if (i < frames) {
        // The last few frames under a mask, so nothing after them is touched.
        const __m256i m = FirstLanes(frames - i);
        const __m256i si = _mm256_maskload_epi32(reinterpret_cast<const int*>(samples + i), m);
        const __m256 s = _mm256_cvtepi32_ps(si);
        _mm256_maskstore_ps(left + i, m,
                            _mm256_add_ps(_mm256_maskload_ps(left + i, m), _mm256_mul_ps(s, gl)));
        _mm256_maskstore_ps(right + i, m,
                            _mm256_add_ps(_mm256_maskload_ps(right + i, m), _mm256_mul_ps(s, gr)));
        if constexpr (Measure) sums = _mm256_add_epi32(sums, _mm256_abs_epi32(si));
    }
    if constexpr (Measure) {
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
        for (uint32_t lane : lanes) *absSum += lane;
    }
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

// With Measure, the sum of |sample| x gain goes to gainSum.
template <bool Measure>
__attribute__((target("avx2"))) size_t AddRampedWide(float* left, float* right, const int32_t* samples,
                                                     size_t frames, int32_t* volume, int32_t delta,
                                                     float panLeft, float panRight, double* gainSum) {
    const __m256 pl = _mm256_set1_ps(panLeft), pr = _mm256_set1_ps(panRight);
    __m256i v = _mm256_add_epi32(_mm256_set1_epi32(*volume),
                                 _mm256_mullo_epi32(_mm256_set1_epi32(delta),
                                                    _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8)));
    const __m256i advance = _mm256_set1_epi32(8 * delta);
    __m256d sums = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 gain = VolumeGains(v);
        const __m256i si = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        const __m256 s = _mm256_cvtepi32_ps(si);
        _mm256_storeu_ps(left + i,
                         _mm256_add_ps(_mm256_loadu_ps(left + i), _mm256_mul_ps(s, _mm256_mul_ps(gain, pl))));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i),
                                                  _mm256_mul_ps(s, _mm256_mul_ps(gain, pr))));
        if constexpr (Measure) {
            // |sample| x gain is exact in a float: 16 bits by the gain's 9.
            const __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_abs_epi32(si)), gain);
            sums = _mm256_add_pd(sums, _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(g)),
                                                     _mm256_cvtps_pd(_mm256_extractf128_ps(g, 1))));
        }
        v = _mm256_add_epi32(v, advance);
    }
    if constexpr (Measure) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, sums);
        *gainSum += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
    *volume += int32_t(i) * delta;
    return i;
}

// The widest kernels: sixteen frames at a time in 512 bits (AVX-512 F, BW and VL),
// for voices stepping at most four samples a frame, as the 256-bit ones do eight.
// A 16-bit voice's sixteen frames' words lie among the 64 from the lowest, which
// permutes pick out of the 32-bit pairs starting at the lowest word (even distances)
// and at the one after it (odd distances); an 8-bit voice's bytes among the 64 from
// the lowest (Block8x16).
#define DMDL_WIDEST __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

DMDL_WIDEST inline __m512i Positions16(uint32_t position, uint32_t delta) {
    const __m512i lanes = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    return _mm512_add_epi32(_mm512_set1_epi32(int32_t(position)),
                            _mm512_mullo_epi32(_mm512_set1_epi32(int32_t(delta)), lanes));
}

// As Interpolated: (a (512 - f) + b f) >> 9 in one multiply-add of 16-bit pairs.
DMDL_WIDEST inline __m512i Interpolated16(__m512i pairs, __m512i p) {
    const __m512i f = _mm512_and_si512(p, _mm512_set1_epi32(int32_t(kFractionMask)));
    const __m512i weights =
        _mm512_or_si512(_mm512_sub_epi32(_mm512_set1_epi32(1 << kFractionBits), f), _mm512_slli_epi32(f, 16));
    return _mm512_srai_epi32(_mm512_madd_epi16(pairs, weights), kFractionBits);
}

// Sixteen frames after position. A near step's words are within 32 of the lowest
// (one 64-byte load for each parity), a middle one's within 64 (two).
template <Reach R>
DMDL_WIDEST __attribute__((always_inline)) inline __m512i Block16x16(uint32_t position, uint32_t delta,
                                                                     const uint8_t* dram, int32_t offset) {
    static_assert(R != Reach::kFar);
    const __m512i p = Positions16(position, delta);
    const __m512i a = _mm512_srli_epi32(p, kFractionBits);
    const uint32_t lowest = LowestAddress<16>(position, delta);
    const uint8_t* at = dram + (2 * int32_t(lowest) + offset);
    const __m512i k = _mm512_sub_epi32(a, _mm512_set1_epi32(int32_t(lowest)));
    const __m512i half = _mm512_srli_epi32(k, 1);
    const __mmask16 fromOdd = _mm512_test_epi32_mask(k, _mm512_set1_epi32(1));
    __m512i even, odd;
    if constexpr (R == Reach::kNear) {
        even = _mm512_permutexvar_epi32(half, _mm512_loadu_si512(at));
        odd = _mm512_permutexvar_epi32(half, _mm512_loadu_si512(at + 2));
    } else {
        even = _mm512_permutex2var_epi32(_mm512_loadu_si512(at), half, _mm512_loadu_si512(at + 64));
        odd = _mm512_permutex2var_epi32(_mm512_loadu_si512(at + 2), half, _mm512_loadu_si512(at + 66));
    }
    return Interpolated16(_mm512_mask_blend_epi32(fromOdd, even, odd), p);
}

// Sixteen frames of an 8-bit voice stepping at most four samples a frame: bytes k
// and k + 1 from the lowest, k at most 61. A 16-bit half takes its byte as the low
// byte of a word among the 32 from the lowest (k even) or among the 32 from one byte
// after it (k odd): word index k >> 1, and 32 for the second; a shift then sets the
// byte above a zero one, as the 256-bit shuffles set it.
DMDL_WIDEST __attribute__((always_inline)) inline __m512i Block8x16(uint32_t position, uint32_t delta,
                                                                    const uint8_t* dram) {
    const __m512i p = Positions16(position, delta);
    const uint32_t lowest = LowestAddress<16>(position, delta);
    const __m512i k =
        _mm512_sub_epi32(_mm512_srli_epi32(p, kFractionBits), _mm512_set1_epi32(int32_t(lowest)));
    // k below, k + 1 above.
    const __m512i both =
        _mm512_add_epi32(_mm512_add_epi32(k, _mm512_slli_epi32(k, 16)), _mm512_set1_epi32(0x10000));
    const __m512i index =
        _mm512_or_si512(_mm512_srli_epi16(both, 1),
                        _mm512_slli_epi16(_mm512_and_si512(both, _mm512_set1_epi32(0x10001)), 5));
    const __m512i bytes = _mm512_permutex2var_epi16(_mm512_loadu_si512(dram + lowest), index,
                                                    _mm512_loadu_si512(dram + lowest + 1));
    return Interpolated16(_mm512_slli_epi16(bytes, 8), p);
}

template <bool Sixteen, Reach R>
DMDL_WIDEST __attribute__((always_inline)) inline __m512i BlockOf16(uint32_t position, uint32_t delta,
                                                                    const uint8_t* dram, int32_t offset) {
    if constexpr (Sixteen) {
        return Block16x16<R>(position, delta, dram, offset);
    } else {
        return Block8x16(position, delta, dram);
    }
}

template <bool Sixteen, Reach R>
DMDL_WIDEST void InterpolateWidestAt(uint32_t position, uint32_t delta, size_t frames, const uint8_t* dram,
                                     int32_t offset, int32_t* out) {
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        _mm512_storeu_si512(out + i,
                            BlockOf16<Sixteen, R>(position + uint32_t(i) * delta, delta, dram, offset));
    }
    if (i < frames) {
        // The last sixteen again: the frames before the new ones come out the same.
        i = frames - 16;
        _mm512_storeu_si512(out + i,
                            BlockOf16<Sixteen, R>(position + uint32_t(i) * delta, delta, dram, offset));
    }
}

// An 8-bit voice's sixteen frames take one path at every step up to four samples.
template <bool Sixteen>
DMDL_WIDEST void InterpolateWidest(uint32_t position, uint32_t delta, size_t frames, const uint8_t* dram,
                                   int32_t offset, int32_t* out) {
    if constexpr (Sixteen) {
        if (Within(delta, kNearStep))
            return InterpolateWidestAt<true, Reach::kNear>(position, delta, frames, dram, offset, out);
    }
    InterpolateWidestAt<Sixteen, Reach::kMid>(position, delta, frames, dram, offset, out);
}

// As MixInterpolatedAt, sixteen frames at a time; the last few of a run are the top
// lanes of the sixteen that end with it, the others left as they were.
template <bool Sixteen, Reach R, bool Measure>
DMDL_WIDEST void MixInterpolatedWidestAt(uint32_t position, uint32_t delta, size_t frames,
                                         const uint8_t* dram, int32_t offset, float* left, float* right,
                                         float gainLeft, float gainRight, int64_t* absSum) {
    const __m512 gl = _mm512_set1_ps(gainLeft), gr = _mm512_set1_ps(gainRight);
    // At most 512 frames of |sample| up to 32768 a call: a lane's sum stays within 32 bits.
    __m512i sums = _mm512_setzero_si512();
    const auto add = [&](size_t at, __m512i si, __mmask16 take) DMDL_WIDEST {
        const __m512 s = _mm512_cvtepi32_ps(si);
        _mm512_mask_storeu_ps(left + at, take,
                              _mm512_add_ps(_mm512_loadu_ps(left + at), _mm512_mul_ps(s, gl)));
        _mm512_mask_storeu_ps(right + at, take,
                              _mm512_add_ps(_mm512_loadu_ps(right + at), _mm512_mul_ps(s, gr)));
        if constexpr (Measure) sums = _mm512_add_epi32(sums, _mm512_maskz_abs_epi32(take, si));
    };
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        add(i, BlockOf16<Sixteen, R>(position + uint32_t(i) * delta, delta, dram, offset), 0xFFFF);
    }
    if (i < frames) {
        const size_t last = frames - 16;
        // Lanes i - last to 15: the frames not yet added.
        add(last, BlockOf16<Sixteen, R>(position + uint32_t(last) * delta, delta, dram, offset),
            __mmask16(0xFFFFu << (i - last)));
    }
    if constexpr (Measure) *absSum += uint32_t(_mm512_reduce_add_epi32(sums));
}

template <bool Sixteen, bool Measure>
DMDL_WIDEST void MixInterpolatedWidest(uint32_t position, uint32_t delta, size_t frames, const uint8_t* dram,
                                       int32_t offset, float* left, float* right, float gl, float gr,
                                       int64_t* absSum) {
    if constexpr (Sixteen) {
        if (Within(delta, kNearStep)) {
            return MixInterpolatedWidestAt<true, Reach::kNear, Measure>(position, delta, frames, dram, offset,
                                                                        left, right, gl, gr, absSum);
        }
    }
    MixInterpolatedWidestAt<Sixteen, Reach::kMid, Measure>(position, delta, frames, dram, offset, left, right,
                                                           gl, gr, absSum);
}

// Whether the widest kernels take a run: sixteen frames or more, at most four
// samples a frame.
bool WidestTakes(Vectors vectors, uint32_t delta, size_t frames) {
    return vectors == Vectors::kWidest && frames >= 16 && Within(delta, kMidStep);
}

}  // namespace

bool ProcessorHasWideVectors() { return __builtin_cpu_supports("avx2"); }
bool ProcessorHasWidestVectors() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}
#else
bool ProcessorHasWideVectors() { return false; }
bool ProcessorHasWidestVectors() { return false; }
#endif

#if defined(__SSE2__)
#define DMDL_NARROW_KERNELS 1

namespace {

// Four frames at a time in 128 bits, with the pairs formed as the wide kernels form
// them (see Interpolated there): a x (512 - f) + b x f in one multiply-add, >> 9.
inline __m128i Interpolated4(__m128i pairs, __m128i p) {
    const __m128i f = _mm_and_si128(p, _mm_set1_epi32(int32_t(kFractionMask)));
    const __m128i weights =
        _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(1 << kFractionBits), f), _mm_slli_epi32(f, 16));
    return _mm_srai_epi32(_mm_madd_epi16(pairs, weights), kFractionBits);
}

inline uint32_t Load16(const uint8_t* at) {
    uint16_t w;
    std::memcpy(&w, at, 2);
    return w;
}

inline int32_t Load32(const uint8_t* at) {
    int32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

// The positions of the four frames after position, and the step to the next four.
inline __m128i Positions4(uint32_t position, uint32_t delta) {
    return _mm_setr_epi32(int32_t(position + delta), int32_t(position + 2 * delta),
                          int32_t(position + 3 * delta), int32_t(position + 4 * delta));
}

#if defined(__SSSE3__)
// A voice that steps at most two samples a frame finds the samples of four frames
// among the sixteen bytes from the lowest of them (at most 6 + 1 samples on, 16-bit
// ones too): one load and a shuffle in place of four (see Block8 of the wide kernels).
constexpr uint32_t kNarrowNearStep = 2u << kFractionBits;

template <uint32_t N = 4>
inline uint32_t LowestAddress4(uint32_t position, uint32_t delta) {
    const uint32_t first = position + delta, last = position + N * delta;
    return (int32_t(delta) < 0 ? last : first) >> kFractionBits;
}

inline bool Near4(uint32_t delta) { return delta <= kNarrowNearStep || uint32_t(-delta) <= kNarrowNearStep; }
#endif

// Each frame's bytes s0 and s1 as one 16-bit load; the four side by side, each byte
// into the upper byte of a 16-bit half (s0 x 256 low, s1 x 256 high).
size_t Interpolate8Narrow(uint32_t pos, uint32_t delta, size_t frames, const uint8_t* dram, int32_t* out) {
    __m128i p = Positions4(pos, delta);
    const __m128i advance = _mm_set1_epi32(int32_t(4 * delta));
    size_t i = 0;
#if defined(__SSSE3__)
    if (Near4(delta)) {
        for (; i + 4 <= frames; i += 4) {
            const uint32_t lowest = LowestAddress4(pos, delta);
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dram + lowest));
            const __m128i k =
                _mm_sub_epi32(_mm_srli_epi32(p, kFractionBits), _mm_set1_epi32(int32_t(lowest)));
            // Bytes k and k + 1 into the upper bytes of a lane's halves, zeros below.
            const __m128i control = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(k, 8), _mm_slli_epi32(k, 24)),
                                                  _mm_set1_epi32(int32_t(0x01800080u)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             Interpolated4(_mm_shuffle_epi8(bytes, control), p));
            p = _mm_add_epi32(p, advance);
            pos += 4 * delta;
        }
        return i;
    }
#endif
    for (; i + 4 <= frames; i += 4) {
        const uint32_t p0 = pos + delta, p1 = p0 + delta, p2 = p1 + delta, p3 = p2 + delta;
        pos = p3;
        const uint64_t words = uint64_t(Load16(dram + (p0 >> kFractionBits))) |
                               (uint64_t(Load16(dram + (p1 >> kFractionBits))) << 16) |
                               (uint64_t(Load16(dram + (p2 >> kFractionBits))) << 32) |
                               (uint64_t(Load16(dram + (p3 >> kFractionBits))) << 48);
        const __m128i pairs = _mm_unpacklo_epi8(_mm_setzero_si128(), _mm_set_epi64x(0, int64_t(words)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Interpolated4(pairs, p));
        p = _mm_add_epi32(p, advance);
    }
    return i;
}

// A frame's two words are one 32-bit load, already a pair.
size_t Interpolate16Narrow(uint32_t pos, uint32_t delta, size_t frames, const uint8_t* dram, int32_t offset,
                           int32_t* out) {
    __m128i p = Positions4(pos, delta);
    const __m128i advance = _mm_set1_epi32(int32_t(4 * delta));
    size_t i = 0;
#if defined(__SSSE3__)
    if (Near4(delta)) {
        for (; i + 4 <= frames; i += 4) {
            const uint32_t lowest = LowestAddress4(pos, delta);
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(dram + (2 * int32_t(lowest) + offset)));
            const __m128i k =
                _mm_sub_epi32(_mm_srli_epi32(p, kFractionBits), _mm_set1_epi32(int32_t(lowest)));
            // Bytes 2k to 2k + 3: words k and k + 1.
            const __m128i twice = _mm_slli_epi32(k, 1);
            const __m128i pair = _mm_add_epi32(twice, _mm_slli_epi32(twice, 8));
            const __m128i control =
                _mm_add_epi32(_mm_add_epi32(pair, _mm_slli_epi32(pair, 16)), _mm_set1_epi32(0x03020100));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             Interpolated4(_mm_shuffle_epi8(bytes, control), p));
            p = _mm_add_epi32(p, advance);
            pos += 4 * delta;
        }
        return i;
    }
#endif
    for (; i + 4 <= frames; i += 4) {
        const uint32_t p0 = pos + delta, p1 = p0 + delta, p2 = p1 + delta, p3 = p2 + delta;
        pos = p3;
        const auto at = [&](uint32_t q) { return dram + (2 * int32_t(q >> kFractionBits) + offset); };
        const __m128i pairs = _mm_setr_epi32(Load32(at(p0)), Load32(at(p1)), Load32(at(p2)), Load32(at(p3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Interpolated4(pairs, p));
        p = _mm_add_epi32(p, advance);
    }
    return i;
}

inline __m128i Abs4(__m128i x) {
    const __m128i sign = _mm_srai_epi32(x, 31);
    return _mm_sub_epi32(_mm_xor_si128(x, sign), sign);
}

template <bool Measure>
size_t AddScaledNarrow(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
                       float gainRight, int64_t* absSum) {
    const __m128 gl = _mm_set1_ps(gainLeft), gr = _mm_set1_ps(gainRight);
#if defined(__SSSE3__)
    // |sample| summed in whole numbers, at most 128 of up to 32768 to a lane: one
    // absolute value and an integer add a block, where a float add made each block
    // wait for the last (the web build has SSSE3).
    __m128i sums = _mm_setzero_si128();
#else
    // SSE2 alone has no absolute value in one instruction: |sample| as a float,
    // summed exactly (at most 128 of up to 32768 to a lane).
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 sums = _mm_setzero_ps();
#endif
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i si = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        const __m128 s = _mm_cvtepi32_ps(si);
        _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(s, gl)));
        _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(s, gr)));
        if constexpr (Measure) {
#if defined(__SSSE3__)
            sums = _mm_add_epi32(sums, _mm_abs_epi32(si));
#else
            sums = _mm_add_ps(sums, _mm_and_ps(s, magnitude));
#endif
        }
    }
    if constexpr (Measure) {
#if defined(__SSSE3__)
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
#else
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, sums);
#endif
        *absSum += int64_t(lanes[0]) + int64_t(lanes[1]) + int64_t(lanes[2]) + int64_t(lanes[3]);
    }
    return i;
}

// kVolumeFloat[v] for four volumes (see VolumeGains of the wide kernels).
inline __m128 VolumeGains4(__m128i v) {
    const __m128 mantissa =
        _mm_cvtepi32_ps(_mm_add_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFF)), _mm_set1_epi32(256)));
    const __m128 scale =
        _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_srli_epi32(v, 8), _mm_set1_epi32(127 - 24)), 23));
    const __m128 nonzero = _mm_castsi128_ps(_mm_cmpgt_epi32(v, _mm_setzero_si128()));
    return _mm_and_ps(_mm_mul_ps(mantissa, scale), nonzero);
}

template <bool Measure>
size_t AddRampedNarrow(float* left, float* right, const int32_t* samples, size_t frames, int32_t* volume,
                       int32_t delta, float panLeft, float panRight, double* gainSum) {
    const __m128 pl = _mm_set1_ps(panLeft), pr = _mm_set1_ps(panRight);
    __m128i v =
        _mm_setr_epi32(*volume + delta, *volume + 2 * delta, *volume + 3 * delta, *volume + 4 * delta);
    const __m128i advance = _mm_set1_epi32(4 * delta);
    __m128d sums = _mm_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128 gain = VolumeGains4(v);
        const __m128i si = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        const __m128 s = _mm_cvtepi32_ps(si);
        _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(s, _mm_mul_ps(gain, pl))));
        _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(s, _mm_mul_ps(gain, pr))));
        if constexpr (Measure) {
            const __m128 g = _mm_mul_ps(_mm_cvtepi32_ps(Abs4(si)), gain);  // exact, as in the wide kernel
            sums = _mm_add_pd(sums, _mm_add_pd(_mm_cvtps_pd(g), _mm_cvtps_pd(_mm_movehl_ps(g, g))));
        }
        v = _mm_add_epi32(v, advance);
    }
    if constexpr (Measure) {
        alignas(16) double lanes[2];
        _mm_store_pd(lanes, sums);
        *gainSum += lanes[0] + lanes[1];
    }
    *volume += int32_t(i) * delta;
    return i;
}

}  // namespace

bool BuildHasNarrowVectors() { return true; }
#else
bool BuildHasNarrowVectors() { return false; }
#endif

Vectors ChooseVectors(bool widest, bool wide, bool narrow) {
    if (widest && wide && ProcessorHasWidestVectors()) return Vectors::kWidest;
    if (wide && ProcessorHasWideVectors()) return Vectors::kWide;
    if ((wide || narrow) && BuildHasNarrowVectors()) return Vectors::kNarrow;
    return Vectors::kScalar;
}

uint32_t Interpolate8(uint32_t pos, uint32_t delta, const uint8_t* dram, int32_t* __restrict out,
                      size_t frames, Vectors vectors) {
    size_t i = 0;
#if DMDL_WIDE_KERNELS
    if (WidestTakes(vectors, delta, frames)) {
        InterpolateWidest<false>(pos, delta, frames, dram, 0, out);
        return pos + uint32_t(frames) * delta;
    }
    if (vectors >= Vectors::kWide && frames >= 8) {
        Interpolate8Wide(pos, delta, frames, dram, out);
        return pos + uint32_t(frames) * delta;
    }
#endif
#if DMDL_NARROW_KERNELS
    if (vectors != Vectors::kScalar) {
        i = Interpolate8Narrow(pos, delta, frames, dram, out);
        pos += uint32_t(i) * delta;
    }
#endif
    (void)vectors;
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
                       size_t frames, Vectors vectors) {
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
    if (WidestTakes(vectors, delta, frames)) {
        InterpolateWidest<true>(pos, delta, frames, dram, offset, out);
        return pos + uint32_t(frames) * delta;
    }
    if (vectors >= Vectors::kWide && frames >= 8) {
        Interpolate16Wide(pos, delta, frames, dram, offset, out);
        return pos + uint32_t(frames) * delta;
    }
#endif
#if DMDL_NARROW_KERNELS
    if (vectors != Vectors::kScalar) {
        i = Interpolate16Narrow(pos, delta, frames, dram, offset, out);
        pos += uint32_t(i) * delta;
    }
#endif
    (void)vectors;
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

#if DMDL_WIDE_KERNELS
namespace {

// The widest kernel that takes the run, measuring or not.
template <bool Sixteen>
void MixInterpolatedWidestOrWide(uint32_t pos, uint32_t delta, size_t frames, const uint8_t* dram,
                                 int32_t offset, float* left, float* right, float gl, float gr,
                                 Vectors vectors, int64_t* absSum) {
    const bool widest = WidestTakes(vectors, delta, frames);
    if (absSum && widest) {
        MixInterpolatedWidest<Sixteen, true>(pos, delta, frames, dram, offset, left, right, gl, gr, absSum);
    } else if (absSum) {
        MixInterpolatedWide<Sixteen, true>(pos, delta, frames, dram, offset, left, right, gl, gr, absSum);
    } else if (widest) {
        MixInterpolatedWidest<Sixteen, false>(pos, delta, frames, dram, offset, left, right, gl, gr, nullptr);
    } else {
        MixInterpolatedWide<Sixteen, false>(pos, delta, frames, dram, offset, left, right, gl, gr, nullptr);
    }
}

}  // namespace
#endif

bool MixInterpolated(bool sixteen, uint32_t pos, uint32_t delta, const uint8_t* dram, float* left,
                     float* right, size_t frames, float gainLeft, float gainRight, Vectors vectors,
                     int64_t* absSum) {
#if DMDL_WIDE_KERNELS
    if (vectors < Vectors::kWide || frames < 8) return false;
    if (!sixteen) {
        MixInterpolatedWidestOrWide<false>(pos, delta, frames, dram, 0, left, right, gainLeft, gainRight,
                                           vectors, absSum);
        return true;
    }
    const bool backwards = int32_t(delta) < 0;
    const uint32_t last = pos + uint32_t(frames) * delta;
    const uint32_t lowWord = (backwards ? last : pos) >> kFractionBits;
    const uint32_t highWord = ((backwards ? pos : last) >> kFractionBits) + 1;
    if ((lowWord >> kWordBits) != (highWord >> kWordBits)) return false;
    const int32_t offset = int32_t(WordAddress(lowWord)) - 2 * int32_t(lowWord);
    MixInterpolatedWidestOrWide<true>(pos, delta, frames, dram, offset, left, right, gainLeft, gainRight,
                                      vectors, absSum);
    return true;
#else
    (void)sixteen, (void)pos, (void)delta, (void)dram, (void)left, (void)right, (void)frames, (void)gainLeft,
        (void)gainRight, (void)vectors, (void)absSum;
    return false;
#endif
}

// Each frame's sum is formed the same way with and without vector instructions. A
// level is the sum of |samples| times the gains, which hold over the call.
template <bool Measure>
void AddScaledSumAt(float* __restrict left, float* __restrict right, const int32_t* __restrict samples,
                    size_t frames, float gainLeft, float gainRight, Vectors vectors, int64_t& absSum) {
    size_t i = 0;
#if DMDL_WIDE_KERNELS
    if (vectors >= Vectors::kWide) {
        AddScaledWide<Measure>(left, right, samples, frames, gainLeft, gainRight, &absSum);
        i = frames;
    }
#endif
#if DMDL_NARROW_KERNELS
    if (vectors == Vectors::kNarrow)
        i = AddScaledNarrow<Measure>(left, right, samples, frames, gainLeft, gainRight, &absSum);
#endif
    (void)vectors;
    for (; i < frames; ++i) {
        const float s = float(samples[i]);
        left[i] += s * gainLeft;
        right[i] += s * gainRight;
        if constexpr (Measure) absSum += samples[i] < 0 ? -int64_t(samples[i]) : int64_t(samples[i]);
    }
}

template <bool Measure>
void AddScaledAt(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
                 float gainRight, Vectors vectors, double* level) {
    int64_t absSum = 0;
    AddScaledSumAt<Measure>(left, right, samples, frames, gainLeft, gainRight, vectors, absSum);
    if constexpr (Measure) *level += (double(gainLeft) + double(gainRight)) * double(absSum);
}

void AddScaledSum(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
                  float gainRight, Vectors vectors, int64_t* absSum) {
    if (absSum != nullptr)
        return AddScaledSumAt<true>(left, right, samples, frames, gainLeft, gainRight, vectors, *absSum);
    int64_t unused = 0;
    AddScaledSumAt<false>(left, right, samples, frames, gainLeft, gainRight, vectors, unused);
}

void AddScaled(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
               float gainRight, Vectors vectors, double* level) {
    if (level != nullptr)
        return AddScaledAt<true>(left, right, samples, frames, gainLeft, gainRight, vectors, level);
    AddScaledAt<false>(left, right, samples, frames, gainLeft, gainRight, vectors, nullptr);
}

// A level is the sum of |sample| x gain times the two pans.
template <bool Measure>
int32_t AddRampedAt(float* __restrict left, float* __restrict right, const int32_t* __restrict samples,
                    size_t frames, int32_t volume, int32_t delta, float panLeft, float panRight,
                    Vectors vectors, double* level) {
    double gainSum = 0;
    size_t i = 0;
#if DMDL_WIDE_KERNELS
    if (vectors >= Vectors::kWide) {
        i = AddRampedWide<Measure>(left, right, samples, frames, &volume, delta, panLeft, panRight, &gainSum);
    }
#endif
#if DMDL_NARROW_KERNELS
    if (vectors == Vectors::kNarrow) {
        i = AddRampedNarrow<Measure>(left, right, samples, frames, &volume, delta, panLeft, panRight,
                                     &gainSum);
    }
#endif
    (void)vectors;
    for (; i < frames; ++i) {
        volume += delta;
        const float gain = kVolumeFloat[size_t(volume)];
        const float s = float(samples[i]);
        left[i] += s * (gain * panLeft);
        right[i] += s * (gain * panRight);
        if constexpr (Measure) gainSum += double(std::fabs(s) * gain);
    }
    if constexpr (Measure) *level += (double(panLeft) + double(panRight)) * gainSum;
    return volume;
}

int32_t AddRamped(float* left, float* right, const int32_t* samples, size_t frames, int32_t volume,
                  int32_t delta, float panLeft, float panRight, Vectors vectors, double* level) {
    if (level != nullptr) {
        return AddRampedAt<true>(left, right, samples, frames, volume, delta, panLeft, panRight, vectors,
                                 level);
    }
    return AddRampedAt<false>(left, right, samples, frames, volume, delta, panLeft, panRight, vectors,
                              nullptr);
}

}  // namespace platform::gf1::detail
