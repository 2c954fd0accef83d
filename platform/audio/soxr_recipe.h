#pragma once
// The one recipe for resampling the card's frames: 16-bit samples in, floats out, at
// libsoxr's high quality, one thread. The file sink and libdmdl make every resampler
// with it, so that their frames agree to the bit.
#include <soxr.h>

namespace platform::audio {

// A resampler of `channels` interleaved channels from fromHz to toHz; nullptr with
// *error set when it cannot be made.
inline soxr_t MakeSoxr(double fromHz, double toHz, unsigned channels, soxr_error_t* error) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    *error = nullptr;
    soxr_t soxr = soxr_create(fromHz, toHz, channels, error, &io, &quality, &runtime);
    if (!soxr && !*error) *error = "cannot be made";
    if (*error && soxr) {
        soxr_delete(soxr);
        soxr = nullptr;
    }
    return soxr;
}

}  // namespace platform::audio
