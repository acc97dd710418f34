#include "tarvex/core/sine_wave.hpp"

#include <cmath>

#include "tarvex/core/period_remainder.hpp"
#include "tarvex/core/reduced_phase.hpp"

namespace tarvex::v1 {

SineWave SineWave::of(const SineParams& params) {
    SineWave wave{params.amplitude, params.offset, params.frequency, params.phase};
    if (wave.frequency < 0.0) {
        wave.frequency = -wave.frequency;
        wave.amplitude = -wave.amplitude;
        wave.phase = -wave.phase;
    }
    wave.phase = reduced_phase(wave.phase);
    return wave;
}

double SineWave::value_at(double t) const {
    // The cycles since t = 0 less their whole number, formed exactly (the fused multiply-add
    // recovers the product's rounding): far from zero, 2 pi f t would carry the rounding of a
    // product of billions of radians into every value, a noise no step size can resolve.
    const double cycles = frequency * t;
    const double fraction = (cycles - std::round(cycles)) + std::fma(frequency, t, -cycles);
    return offset + amplitude * std::sin(two_pi * fraction + phase);
}

// The peaks and dips lie where the phase passes a quarter cycle and every half cycle after it.
double SineWave::next_turning_point(const EdgeSearch& search) const {
    if (!(std::isfinite(frequency) && frequency > 0.0) || !(amplitude != 0.0) || !std::isfinite(phase)) {
        return EdgeSearch::none;
    }
    const double half = 0.5 / frequency;
    const double first_peak = (0.25 - phase / two_pi) / frequency;
    double since = period_remainder(search.t - first_peak, half);
    if (since < 0.0) {
        since += half;
    }
    double c = search.t - since + half;
    if (!(c > search.t + search.tol)) {
        c += half;
    }
    return search.admits(c) ? c : EdgeSearch::none;
}

double SineWave::period() const { return std::isfinite(frequency) && frequency > 0.0 ? 1.0 / frequency : 0.0; }

}  // namespace tarvex::v1
