#pragma once
// The card's frames at another rate, as dmdlrender's file sink makes them: libsoxr
// at high quality, int16 in, float out, rounded back to int16 to nearest even.
// Absent where the library is built without libsoxr (the browser resamples itself).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace libdmdl {

class Resampler {
public:
    static bool Available();
    // Null when it cannot be made.
    static std::unique_ptr<Resampler> Make(double fromHz, double toHz);
    ~Resampler();

    // Takes frames and appends what comes out to out (interleaved stereo).
    bool Process(const int16_t* stereo, size_t frames, std::vector<int16_t>& out);
    // Everything still held comes out; the resampler is then spent.
    bool Drain(std::vector<int16_t>& out);

private:
    Resampler() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace libdmdl
