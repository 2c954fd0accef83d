#pragma once
// Measurements of rendered line-out buffers (interleaved stereo 16-bit): level,
// balance and pitch, for tests that check what the card sounded like.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

enum class Side { Left = 0, Right = 1 };

// One side of an interleaved stereo buffer, skipping the first `skip` frames.
std::vector<double> SideOf(const std::vector<int16_t>& stereo, Side side, size_t skip = 0);

// Root mean square in 16-bit steps.
double Rms(const std::vector<double>& x);
// Mean (the DC level) in 16-bit steps.
double Mean(const std::vector<double>& x);
// 20 log10(right RMS / left RMS): positive when the right side is louder.
double BalanceDb(const std::vector<int16_t>& stereo, size_t skip = 0);

// Frequency from the rising zero crossings (interpolated between frames); 0 when
// there are fewer than two.
double ZeroCrossingHz(const std::vector<double>& x, double rateHz);
// Amplitude of the component at freqHz (a single DFT bin, Hann window): a sine of
// amplitude A gives about A.
double ToneAmplitude(const std::vector<double>& x, double freqHz, double rateHz);
// The strongest frequency between loHz and hiHz, found with ToneAmplitude on a grid
// and refined around the peak.
double PeakHz(const std::vector<double>& x, double rateHz, double loHz, double hiHz);

}  // namespace testsupport
