#pragma once
// Inside the card only: the inner loops of the synthesis, each vector path beside
// the scalar loop it must match to the bit.
#include <cstddef>
#include <cstdint>

#include "platform/gf1/gf1_voice.h"

namespace platform::gf1::detail {

bool ProcessorHasWideVectors();

// The samples of a running voice over frames in which it only steps inside its
// boundaries, delta being its signed step; returns the position after them.
uint32_t Interpolate8(uint32_t position, uint32_t delta, const uint8_t* dram, int32_t* out, size_t frames,
                      bool wideVectors);
uint32_t Interpolate16(uint32_t position, uint32_t delta, const uint8_t* dram, int32_t* out, size_t frames,
                       bool wideVectors);

// left += samples x gainLeft, right += samples x gainRight.
void AddScaled(float* left, float* right, const int32_t* samples, size_t frames, float gainLeft,
               float gainRight, bool wideVectors);
// The same for a ramp that moves the volume by delta before each frame, starting
// from volume; returns the volume after the last frame.
int32_t AddRamped(float* left, float* right, const int32_t* samples, size_t frames, int32_t volume,
                  int32_t delta, float panLeft, float panRight, bool wideVectors);

}  // namespace platform::gf1::detail
