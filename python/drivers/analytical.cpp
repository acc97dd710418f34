/*
 * Closed-form reference responses of RC, RL and series RLC circuits, plus the sampler that turns
 * any of them into (time, value) pairs. Each waveform method passes a value lambda to sample. The
 * sampler checks the range and dt, then compares the estimated Python-side size with
 * usable_memory_bytes through sample_pairs_fit_in_memory, and then steps t by repeated addition.
 * The RLC voltage picks its formula from zeta, and its current is derived numerically from that
 * voltage.
 */
#include "drivers/analytical.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tarvex/simulation/machine_memory.hpp"

namespace tarvex::v1 {

namespace {

// What one sample costs once it reaches Python: the native (time, value) pair, then a list
// slot, a 2-tuple and two floats.
constexpr double bytes_per_sample = 16.0 + 8.0 + 56.0 + 2.0 * 24.0;

}  // namespace

// count is a double, so a huge count cannot overflow. At 128 bytes per sample, one million samples
// need 1.28e8 bytes.
bool sample_pairs_fit_in_memory(double count) { return count * bytes_per_sample <= usable_memory_bytes(); }

namespace {

// The sample times accumulate by addition, so the loop ends only if every addition moves
// t; a request that could not end, or whose samples could not all be held, is refused
// instead.
template <typename F>
AnalyticalWaveform sample(double t_start, double t_end, double dt, F value) {
    AnalyticalWaveform samples;
    // A reversed range returns an empty waveform before dt is checked. So does a NaN bound,
    // because every comparison with NaN is false, which leaves the finiteness check below to catch
    // infinite bounds.
    if (!(t_start <= t_end)) {
        return samples;
    }
    if (!(std::isfinite(dt) && dt > 0.0)) {
        throw std::invalid_argument("waveform: dt must be finite and positive");
    }
    if (!(std::isfinite(t_start) && std::isfinite(t_end))) {
        throw std::invalid_argument("waveform: t_start and t_end must be finite");
    }
    // From 0 to 1 at dt 0.25 this gives floor(4) + 1 = 5 samples, at 0, 0.25, 0.5, 0.75 and 1.
    const double count = std::floor((t_end - t_start) / dt) + 1.0;
    if (!sample_pairs_fit_in_memory(count)) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%.6g", count);
        throw std::invalid_argument(std::string("waveform: ") + text.data() +
                                    " samples from t_start to t_end at this dt do not fit in memory");
    }
    // One more than the estimate covers the rounding of the running sum.
    samples.reserve(static_cast<std::size_t>(count) + 1);
    for (double t = t_start; t <= t_end;) {
        samples.emplace_back(t, value(t));
        const double next = t + dt;
        // At t = 1e16 the spacing of doubles is 2, so adding dt = 1 leaves t unchanged and the
        // loop would never end.
        if (next == t) {
            throw std::invalid_argument("waveform: dt is too small to advance the time");
        }
        t = next;
    }
    return samples;
}

}  // namespace

// With tau = R*C, e falls from 1 at t = 0 (giving V_initial) towards 0 (giving V_final). R 1e3 and
// C 1e-6 give tau 1 ms, so charging from 0 towards 5 V reaches about 3.16 V at t = 1 ms.
double RCAnalytical::voltage(double t) const {
    const double e = std::exp(-t / (R_ * C_));
    return V_final_ * (1.0 - e) + V_initial_ * e;
}

AnalyticalWaveform RCAnalytical::waveform(double t_start, double t_end, double dt) const {
    return sample(t_start, t_end, dt, [this](double t) { return voltage(t); });
}

double RLAnalytical::current(double t) const {
    const double e = std::exp(-t / (L_ / R_));
    return I_final() * (1.0 - e) + I_initial_ * e;
}

AnalyticalWaveform RLAnalytical::waveform(double t_start, double t_end, double dt) const {
    return sample(t_start, t_end, dt, [this](double t) { return current(t); });
}

double RLCAnalytical::omega_0() const { return 1.0 / std::sqrt(L_ * C_); }

double RLCAnalytical::zeta() const { return R_ / (2.0 * std::sqrt(L_ / C_)); }

// For example, z = 0.9995 is reported as Critical, while voltage() still takes the underdamped
// branch.
RLCDamping RLCAnalytical::damping_type() const {
    const double z = zeta();
    if (z < 0.999) {
        return RLCDamping::Underdamped;
    }
    if (z > 1.001) {
        return RLCDamping::Overdamped;
    }
    return RLCDamping::Critical;
}

// A is the starting offset from the source. D is chosen so that every branch starts with slope
// I_initial / C, which is the capacitor current law at t = 0. In the overdamped branch, A1 and A2
// solve A1 + A2 = A and s1*A1 + s2*A2 = I_initial / C.
double RLCAnalytical::voltage(double t) const {
    const double w0 = omega_0();
    const double z = zeta();
    const double a = alpha();
    const double A = V_initial_ - V_source_;
    const double D = a * A + I_initial_ / C_;
    if (z < 1.0) {
        const double wd = w0 * std::sqrt(1.0 - z * z);
        return V_source_ + std::exp(-a * t) * (A * std::cos(wd * t) + (D / wd) * std::sin(wd * t));
    }
    if (z > 1.0) {
        // The root is real because zeta > 1 means alpha > omega_0, and it makes both s1 and s2
        // negative.
        const double beta = std::sqrt(a * a - w0 * w0);
        const double s1 = -a + beta;
        const double s2 = -a - beta;
        const double A1 = (A * s2 - I_initial_ / C_) / (s2 - s1);
        const double A2 = A - A1;
        return V_source_ + A1 * std::exp(s1 * t) + A2 * std::exp(s2 * t);
    }
    return V_source_ + (A + D * t) * std::exp(-a * t);
}

double RLCAnalytical::current(double t) const {
    // h is a fixed 1 ns step, so the difference is coarse for circuits whose time constants are
    // near nanoseconds.
    constexpr double h = 1e-9;
    return C_ * (voltage(t + h) - voltage(t)) / h;
}

AnalyticalWaveform RLCAnalytical::waveform(double t_start, double t_end, double dt) const {
    return sample(t_start, t_end, dt, [this](double t) { return voltage(t); });
}

}  // namespace tarvex::v1
