#pragma once
// Inside the card only: the line out after the mixer. The DAC saturates the stereo
// sum to 16 bits; the analogue stage after it rolls off the top (a first-order
// low-pass at about 8 kHz) and is AC-coupled (a first-order high-pass at about
// 5 Hz); the output gain scales the result before the final 16-bit saturation.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/gf1/gf1_card.h"

namespace platform::gf1::detail {

class LineOut {
public:
    explicit LineOut(bool analog) : analog_(analog) {}

    // The filters' corners follow the card's output rate.
    void SetRate(double rateHz);
    void SetGain(double gain);
    double Gain() const { return gain_.load(std::memory_order_relaxed); }

    // One stretch of the mix in 16-bit steps to interleaved 16-bit frames.
    void Process(const float* left, const float* right, int16_t* stereo, size_t frames);
    // The output is cut off (reset, DACs off, line out off): the filters empty.
    void Silence() { state = {}; }

    LineOutState state;
    // Also read and reset by a front-end while the audio thread renders.
    std::atomic<uint64_t> saturatedSamples{0};

private:
    void ProcessDac(const float* left, const float* right, int16_t* stereo, size_t frames);
    void ProcessAnalog(const float* left, const float* right, int16_t* stereo, size_t frames);

    bool analog_;
    float lowPass_ = 0;   // share of the new input per frame
    float highPole_ = 0;  // share of the old output kept per frame
    float highGain_ = 0;  // unity at the top of the band
    std::atomic<double> gain_{1.0};
};

}  // namespace platform::gf1::detail
