#include "tarvex/core/pwm_timing.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/core/period_remainder.hpp"
#include "tarvex/core/source_params.hpp"
#include "tarvex/core/time_axis.hpp"

namespace tarvex::v1 {

double pwm_phase_shift(double period, double phase) {
    // fmod is exact: the reduced phase is the stored one less whole turns.
    double turns = phase >= 0.0 && phase < two_pi ? phase : std::fmod(phase, two_pi);
    if (turns < 0.0) {
        turns += two_pi;
    }
    const double shift = period * (turns / two_pi);
    // A phase a rounding short of a whole turn is none; so is one that is not a number.
    return shift < period ? shift : 0.0;
}

double pwm_edge_tolerance(double period, double t, double shift) {
    return std::max(std::min(1e-9 * period, 1e-12 * std::max(std::abs(t), std::abs(t + shift))),
                    time_axis_rounding(t, t + shift));
}

double pwm_position(double t, double shift, double period) {
    double position = period_remainder(t + shift, period);
    if (position < 0.0) {
        position += period;
    }
    return position;
}

GeneratorWindow GeneratorWindow::of(double frequency, double phase, double dead_time, double duty) {
    GeneratorWindow window;
    window.period = 1.0 / frequency;
    window.shift = pwm_phase_shift(window.period, phase);
    const double half_on = 0.5 * duty * window.period;
    window.width = std::clamp(duty * window.period - dead_time, 0.0, window.period);
    window.start = window.period - half_on + dead_time;
    if (window.start >= window.period) {
        window.start -= window.period;
    }
    return window;
}

bool GeneratorWindow::on_at(double t) const {
    if (!switches()) {
        return width >= period;
    }
    double x = pwm_position(t, shift, period) - start;
    if (x < 0.0) {
        x += period;
    }
    const double tolerance = pwm_edge_tolerance(period, t, shift);
    if (period - x <= tolerance) {
        return true;
    }
    if (x < width && width - x <= tolerance) {
        return false;
    }
    return x < width;
}

double GeneratorWindow::carrier_at(double t) const {
    const double fraction = pwm_position(t, shift, period) / period;
    return fraction <= 0.5 ? 2.0 * fraction : 2.0 * (1.0 - fraction);
}

std::array<double, 2> GeneratorWindow::edge_offsets() const {
    const double end = start + width;
    return {start, end >= period ? end - period : end};
}

}  // namespace tarvex::v1
