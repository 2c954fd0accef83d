/*
 * Turns rendered stereo samples into single figures that a test can compare. SideOf splits out one
 * channel as doubles, and the level, pitch and tone functions work on such a vector, with
 * BalanceDb doing the split itself. PeakHz searches by calling ToneAmplitude again and again, so
 * its cost grows with the buffer length times the number of grid points.
 */
#include "tests/support/audio_measure.h"

#include <cmath>
#include <numbers>

namespace testsupport {

std::vector<double> SideOf(const std::vector<int16_t>& stereo, Side side, size_t skip) {
    std::vector<double> out;
    // Whole frames only: an odd sample at the end is left out, and a skip past the end gives an
    // empty vector.
    const size_t frames = stereo.size() / 2;
    for (size_t i = skip; i < frames; ++i) out.push_back(stereo[2 * i + size_t(side)]);
    return out;
}

double Rms(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (double v : x) sum += v * v;
    return std::sqrt(sum / double(x.size()));
}

double Mean(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (double v : x) sum += v;
    return sum / double(x.size());
}

double BalanceDb(const std::vector<int16_t>& stereo, size_t skip) {
    const double left = Rms(SideOf(stereo, Side::Left, skip));
    const double right = Rms(SideOf(stereo, Side::Right, skip));
    // A silent right side gives minus infinity, a silent left side plus infinity, and two silent
    // sides NaN.
    return 20.0 * std::log10(right / left);
}

double ZeroCrossingHz(const std::vector<double>& x, double rateHz) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        // A sample of exactly zero counts as the end of a rise and not as the start of one, so it
        // cannot be counted twice.
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Straight line between the two samples: -1 at frame 4 and 3 at frame 5 cross at 4.25.
            const double t = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (crossings == 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // The crossings enclose one period fewer than their number: 11 of them over 1000 frames at
    // 44100 Hz give 441 Hz.
    return double(crossings - 1) * rateHz / (last - first);
}

double ToneAmplitude(const std::vector<double>& x, double freqHz, double rateHz) {
    const size_t n = x.size();
    if (n < 2) return 0;
    // Phasors turned by recurrence: the tone's and the Hann window's.
    const double w = 2.0 * std::numbers::pi * freqHz / rateHz;
    const double h = 2.0 * std::numbers::pi / double(n - 1);
    const double cw = std::cos(w), sw = std::sin(w), ch = std::cos(h), sh = std::sin(h);
    double toneRe = 1, toneIm = 0, hannRe = 1, hannIm = 0;
    double re = 0, im = 0, windowSum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * hannRe;
        re += x[i] * hann * toneRe;
        im -= x[i] * hann * toneIm;
        windowSum += hann;
        const double tr = toneRe * cw - toneIm * sw;
        toneIm = toneRe * sw + toneIm * cw;
        toneRe = tr;
        const double hr = hannRe * ch - hannIm * sh;
        hannIm = hannRe * sh + hannIm * ch;
        hannRe = hr;
    }
    // The sum of the window weights takes out the window's gain, and the 2 makes up for the half
    // of a real sine that lies at the negative frequency.
    return 2.0 * std::hypot(re, im) / windowSum;
}

double PeakHz(const std::vector<double>& x, double rateHz, double loHz, double hiHz) {
    double best = loHz, bestAmp = -1;
    double step = (hiHz - loHz) / 100.0;
    double lo = loHz, hi = hiHz;
    for (int round = 0; round < 3; ++round) {
        for (double f = lo; f <= hi; f += step) {
            const double a = ToneAmplitude(x, f, rateHz);
            if (a > bestAmp) {
                bestAmp = a;
                best = f;
            }
        }
        // The next round covers one old step either side of the best so far, at a twentieth of the
        // step. From 100 to 1100 Hz the steps are 10, 0.5 and 0.025 Hz.
        lo = best - step;
        hi = best + step;
        step /= 20.0;
    }
    return best;
}

}  // namespace testsupport
