// A voice as it plays: the position's step with its loops and stops at the
// boundaries, and the volume ramp. Rendering and fast-forward share these rules.
#include "platform/gf1/gf1_voice.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/gf1/gf1_kernels.h"

namespace platform::gf1::detail {

namespace {

// Linear gain of the 12-bit volume V: 2^(E-16) (1 + M/256) with E = V >> 8,
// M = V & 0xFF, which is exactly (256 + M) << E in 1/2^24.
std::array<float, 4096> MakeVolumeFloats() {
    std::array<float, 4096> table{};
    for (uint32_t v = 1; v < 4096; ++v) {
        table[v] = float(std::ldexp(double(int32_t((256 + (v & 0xFF)) << (v >> 8))), -24));
    }
    return table;
}

// Constant-power pan: left sqrt((15 - p) / 15), right sqrt(p / 15).
std::array<float, 16> MakePan(bool right) {
    std::array<float, 16> gains{};
    for (int p = 0; p < 16; ++p) gains[size_t(p)] = float(std::sqrt((right ? p : 15.0 - p) / 15.0));
    return gains;
}

// One frame's step of a running voice, with its loop or stop at the boundaries.
inline uint32_t Step(Voice& v, uint32_t pos, uint32_t step) {
    uint8_t control = v.Control();
    if (!(control & kVoiceBackwards)) {
        pos = (pos + step) & kPositionMask;
        if (pos >= v.end) {
            if (control & kVoiceLoop) {
                if (control & kVoiceBidirectional) {
                    pos = (v.end - (pos - v.end)) & kPositionMask;
                    control |= kVoiceBackwards;
                } else {
                    pos = (v.start + (pos - v.end)) & kPositionMask;
                }
            } else {
                pos = v.end;
                control |= kVoiceStopped;
            }
        }
    } else {
        pos = (pos - step) & kPositionMask;
        if (pos <= v.start) {
            if (control & kVoiceLoop) {
                if (control & kVoiceBidirectional) {
                    pos = (v.start + (v.start - pos)) & kPositionMask;
                    control &= uint8_t(~kVoiceBackwards);
                } else {
                    pos = (v.end - (v.start - pos)) & kPositionMask;
                }
            } else {
                pos = v.start;
                control |= kVoiceStopped;
            }
        }
    }
    v.SetControl(control);
    return pos;
}

// Frames in which a running voice moves without reaching a boundary.
inline size_t FramesInside(const Voice& v, uint32_t pos, uint32_t step) {
    if (step == 0) return SIZE_MAX;
    if (!v.Backwards()) return pos < v.end ? (v.end - 1 - pos) / step : 0;
    return pos > v.start ? (pos - 1 - v.start) / step : 0;
}

// One ramp step: toward ramp end x 16 upward or ramp start x 16 downward.
inline void RampStep(Voice& v) {
    const int32_t step = v.RampStepSize();
    int32_t volume = v.Volume();
    const int32_t low = v.RampLow();
    const int32_t high = v.RampHigh();
    uint8_t control = v.VolumeControl();
    bool reached = false;
    if (!(control & kRampDown)) {
        if (volume >= high) {
            volume = high;
            reached = true;
        } else {
            volume += step;
            if (volume >= high) {
                volume = high;
                reached = true;
            }
        }
    } else {
        if (volume <= low) {
            volume = low;
            reached = true;
        } else {
            volume -= step;
            if (volume <= low) {
                volume = low;
                reached = true;
            }
        }
    }
    if (reached) {
        if (control & kRampLoop) {
            if (control & kRampBidirectional) {
                control ^= kRampDown;
            } else {
                volume = (control & kRampDown) ? high : low;
            }
        } else {
            control |= kRampStopped;
        }
    }
    v.SetVolumeControl(control);
    v.SetVolume(volume);
}

// Ramp steps that still fall short of the target: each moves the volume by the
// whole step.
inline int32_t StepsBeforeTarget(const Voice& v) {
    const int32_t step = v.RampStepSize();
    if (step == 0) return 0;
    const bool down = v.VolumeControl() & kRampDown;
    const int32_t distance = down ? v.Volume() - v.RampLow() : v.RampHigh() - v.Volume();
    return distance > step ? (distance - 1) / step : 0;
}

template <bool Wide>
void Samples(Voice& v, const uint8_t* dram, int32_t* heard, size_t frames, Vectors vectors) {
    const uint32_t step = v.StepPerFrame();
    uint32_t pos = v.Position();
    size_t i = 0;
    while (i < frames) {
        if (!v.Running()) {
            std::fill(heard + i, heard + frames, Heard<Wide>(dram, pos));
            break;
        }
        // Runs of frames in which the position only steps are done in bulk, a frame
        // that meets a boundary on its own.
        const size_t quiet = std::min(frames - i, FramesInside(v, pos, step));
        const uint32_t delta = v.Backwards() ? uint32_t(-int32_t(step)) : step;
        if constexpr (Wide) {
            pos = Interpolate16(pos, delta, dram, heard + i, quiet, vectors);
        } else {
            pos = Interpolate8(pos, delta, dram, heard + i, quiet, vectors);
        }
        i += quiet;
        if (i == frames) break;
        pos = Step(v, pos, step);
        heard[i++] = Heard<Wide>(dram, pos);
    }
    v.SetPosition(pos);
}

// Samples for a voice whose gains hold over the frames, added to the mix as they are
// made; heard is room for the stretches that the one-pass kernel does not take.
template <bool Wide>
void MixedSamples(Voice& v, const uint8_t* dram, int32_t* heard, float* left, float* right, size_t frames,
                  Vectors vectors, int64_t* absSum) {
    const uint32_t step = v.StepPerFrame();
    const float gainLeft = v.gainLeft, gainRight = v.gainRight;
    uint32_t pos = v.Position();
    const auto add = [&](size_t at, int32_t sample) {
        const float s = float(sample);
        left[at] += s * gainLeft;
        right[at] += s * gainRight;
        if (absSum) *absSum += sample < 0 ? -int64_t(sample) : int64_t(sample);
    };
    size_t i = 0;
    while (i < frames) {
        if (!v.Running()) {
            // A stopped voice holds its sample: added as the kernels add any.
            std::fill(heard, heard + (frames - i), Heard<Wide>(dram, pos));
            AddScaledSum(left + i, right + i, heard, frames - i, gainLeft, gainRight, vectors, absSum);
            break;
        }
        const size_t quiet = std::min(frames - i, FramesInside(v, pos, step));
        const uint32_t delta = v.Backwards() ? uint32_t(-int32_t(step)) : step;
        if (MixInterpolated(Wide, pos, delta, dram, left + i, right + i, quiet, gainLeft, gainRight, vectors,
                            absSum)) {
            pos += uint32_t(quiet) * delta;
        } else {
            if constexpr (Wide) {
                pos = Interpolate16(pos, delta, dram, heard, quiet, vectors);
            } else {
                pos = Interpolate8(pos, delta, dram, heard, quiet, vectors);
            }
            AddScaledSum(left + i, right + i, heard, quiet, gainLeft, gainRight, vectors, absSum);
        }
        i += quiet;
        if (i == frames) break;
        pos = Step(v, pos, step);
        add(i++, Heard<Wide>(dram, pos));
    }
    v.SetPosition(pos);
}

}  // namespace

const std::array<float, 4096> kVolumeFloat = MakeVolumeFloats();
const std::array<float, 16> kPanLeft = MakePan(false);
const std::array<float, 16> kPanRight = MakePan(true);

void VoiceSamples(Voice& v, const uint8_t* dram, int32_t* heard, size_t frames, Vectors vectors) {
    if (v.Sixteen()) {
        Samples<true>(v, dram, heard, frames, vectors);
    } else {
        Samples<false>(v, dram, heard, frames, vectors);
    }
}

void MixHeldVoice(Voice& v, const uint8_t* dram, int32_t* heard, float* left, float* right, size_t frames,
                  Vectors vectors, double* level) {
    int64_t absSum = 0;
    if (v.Sixteen()) {
        MixedSamples<true>(v, dram, heard, left, right, frames, vectors, level ? &absSum : nullptr);
    } else {
        MixedSamples<false>(v, dram, heard, left, right, frames, vectors, level ? &absSum : nullptr);
    }
    if (level) *level += (double(v.gainLeft) + double(v.gainRight)) * double(absSum);
}

void MixVoice(Voice& v, const int32_t* heard, float* left, float* right, size_t frames, Vectors vectors,
              double* level) {
    size_t i = 0;
    if (v.Ramping()) {
        const uint32_t period = v.RampPeriod();
        while (i < frames && v.Ramping()) {
            // Frames before the next ramp step keep the gain; the step's own frame has the new one.
            const size_t before =
                std::min<size_t>(frames - i, period - 1 - std::min(v.rampCount, period - 1));
            if (before > 0) {
                AddScaled(left + i, right + i, heard + i, before, v.gainLeft, v.gainRight, vectors, level);
                v.rampCount += uint32_t(before);
                i += before;
            }
            if (i == frames) return;
            if (period == 1) {
                // A ramp stepping at every frame, for the frames before the one that meets its target.
                const size_t n = std::min(frames - i, size_t(StepsBeforeTarget(v)));
                if (n > 0) {
                    const int32_t delta =
                        v.VolumeControl() & kRampDown ? -v.RampStepSize() : v.RampStepSize();
                    v.SetVolume(AddRamped(left + i, right + i, heard + i, n, v.Volume(), delta,
                                          kPanLeft[v.Pan()], kPanRight[v.Pan()], vectors, level));
                    i += n;
                }
                if (i == frames) return;
            }
            v.rampCount = 0;
            RampStep(v);
            const float s = float(heard[i]);
            left[i] += s * v.gainLeft;
            right[i] += s * v.gainRight;
            if (level) *level += std::fabs(double(s * v.gainLeft)) + std::fabs(double(s * v.gainRight));
            ++i;
        }
    }
    AddScaled(left + i, right + i, heard + i, frames - i, v.gainLeft, v.gainRight, vectors, level);
}

void AdvancePosition(Voice& v, size_t frames) {
    const uint32_t step = v.StepPerFrame();
    uint32_t pos = v.Position();
    if (!v.Running()) return;
    // Most short stretches meet no boundary: no division for them.
    const uint64_t distance = uint64_t(frames) * step;
    if (!v.Backwards() ? pos + distance < v.end : pos > v.start && pos - v.start > distance) {
        v.SetPosition(pos + uint32_t(distance) * (v.Backwards() ? uint32_t(-1) : 1u));
        return;
    }
    size_t i = 0;
    while (i < frames && v.Running()) {
        const size_t quiet = std::min(frames - i, FramesInside(v, pos, step));
        const uint32_t delta = v.Backwards() ? uint32_t(-int32_t(step)) : step;
        pos += uint32_t(quiet) * delta;
        i += quiet;
        if (i == frames) break;
        pos = Step(v, pos, step);
        ++i;
    }
    v.SetPosition(pos);
}

void AdvanceRamp(Voice& v, size_t frames) {
    size_t i = 0;
    const uint32_t period = v.RampPeriod();
    // Most short stretches do not take a ramp to its target: no division for them.
    if (v.Ramping() && frames > 0) {
        const size_t before = period - 1 - std::min(v.rampCount, period - 1);
        if (frames <= before) {
            v.rampCount += uint32_t(frames);
            return;
        }
        const int periodBits = 3 * (v.regs[kRampRate] >> kRampPeriodShift);
        const size_t after = frames - before - 1;  // frames after the first step
        const uint64_t steps = 1 + (after >> periodBits);
        const bool down = v.VolumeControl() & kRampDown;
        const int64_t distance = down ? v.Volume() - v.RampLow() : v.RampHigh() - v.Volume();
        if (int64_t(steps * uint64_t(v.RampStepSize())) < distance) {
            v.SetVolume(v.Volume() + int32_t(steps) * (down ? -v.RampStepSize() : v.RampStepSize()));
            if (period > 1) v.rampCount = uint32_t(after & (period - 1));
            return;
        }
    }
    while (i < frames && v.Ramping()) {
        const size_t before = std::min<size_t>(frames - i, period - 1 - std::min(v.rampCount, period - 1));
        v.rampCount += uint32_t(before);
        i += before;
        if (i == frames) return;
        // Here a step falls on frame i: the steps short of the target go in one.
        const size_t steps = std::min(size_t(StepsBeforeTarget(v)), (frames - i - 1) / period + 1);
        if (steps > 0) {
            const int32_t delta = v.VolumeControl() & kRampDown ? -v.RampStepSize() : v.RampStepSize();
            v.SetVolume(v.Volume() + int32_t(steps) * delta);
            if (period > 1) v.rampCount = 0;  // at every frame the count is not kept
            i += (steps - 1) * period + 1;
            continue;
        }
        if (v.RampStepSize() == 0 &&
            (v.VolumeControl() & kRampDown ? v.Volume() > v.RampLow() : v.Volume() < v.RampHigh())) {
            // A step of 0 short of its target never moves: only the frame count goes on.
            v.rampCount = uint32_t((frames - i - 1) % period);
            return;
        }
        v.rampCount = 0;
        RampStep(v);
        ++i;
    }
}

}  // namespace platform::gf1::detail
