#pragma once
// Inside the card only: the inner loops of the synthesis, each vector path beside
// the scalar loop it must match to the bit.
#include <cstddef>
#include <cstdint>

#include "platform/gf1/gf1_voice.h"

namespace platform::gf1::detail {

bool ProcessorHasWideVectors();
bool ProcessorHasWidestVectors();
// Whether this build has the 128-bit paths (SSE2 or WebAssembly SIMD).
bool BuildHasNarrowVectors();
// The widest of the allowed paths that the build and the processor have.
Vectors ChooseVectors(bool widest, bool wide, bool narrow);

// The samples of a running voice over frames in which it only steps inside its
// boundaries, delta being its signed step; returns the position after them.
uint32_t Interpolate8(uint32_t position, uint32_t delta, const uint8_t* dram, int32_t* out, size_t frames,
                      Vectors vectors);
uint32_t Interpolate16(uint32_t position, uint32_t delta, const uint8_t* dram, int32_t* out, size_t frames,
                       Vectors vectors);

// left += samples x gainLeft, right += samples x gainRight; with level, adds to it
// the sum of |left| + |right| added (from the sum of |samples|, as the gains hold).
void AddScaled(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
               float gainRight, Vectors vectors, double* level = nullptr);
// The same with the sum of |samples| added to *absSum (when not null) instead.
void AddScaledSum(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
                  float gainRight, Vectors vectors, int64_t* absSum);
// Interpolate8 or Interpolate16 and AddScaledSum in one pass, for frames in which a
// voice only steps inside its boundaries at gains that hold; false where this build,
// the processor or the frames have no such path (nothing is then done).
bool MixInterpolated(bool sixteen, uint32_t position, uint32_t delta, const uint8_t* dram, float* left,
                     float* right, size_t frames, float gainLeft, float gainRight, Vectors vectors,
                     int64_t* absSum);
// The same for a ramp that moves the volume by delta before each frame, starting
// from volume; returns the volume after the last frame.
int32_t AddRamped(float* left, float* right, const int32_t* samples, size_t frames, int32_t volume,
                  int32_t delta, float panLeft, float panRight, Vectors vectors, double* level = nullptr);

}  // namespace platform::gf1::detail
