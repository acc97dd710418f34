#include "tarvex/core/pwm_timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "tarvex/core/period_remainder.hpp"
#include "tarvex/core/reduced_phase.hpp"
#include "tarvex/core/source_params.hpp"
#include "tarvex/core/time_axis.hpp"

namespace tarvex::v1 {

double pwm_phase_shift(double period, double phase) {
    const double shift = period * (reduced_phase(phase) / two_pi);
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

namespace {

// One span of the carrier from a peak through a valley to the next peak, with the stretches
// of it over which the duty lies above the carrier. The carrier is 1 at both peaks, where
// the duty (at most 1) never lies above it: no stretch reaches into the next span.
struct CarrierSpan {
    double start = 0.0;  // the peaks
    double valley = 0.0;
    double end = 0.0;
    // The duty is the same at every instant of the span.
    bool flat = false;
    double flat_duty = 0.0;
    // Start and end of each stretch, in order. The difference is at most zero at both
    // peaks and linear on at most four pieces between, so a span holds at most two.
    std::array<double, 4> stretches{};
    int count = 0;

    double stretch_start(int k) const { return stretches[static_cast<std::size_t>(2 * k)]; }
    double stretch_end(int k) const { return stretches[static_cast<std::size_t>(2 * k + 1)]; }
    // A stretch that starts right at the first peak, and one that ends right at the last:
    // a duty of 1 there touches the carrier's peak without falling below it.
    bool touches_start() const { return count > 0 && stretch_start(0) == start; }
    bool touches_end() const { return count > 0 && stretch_end(count - 1) == end; }
};

double line_at(const NaturalWindow& w, double t) { return w.slope == 0.0 ? w.value : w.value + w.slope * (t - w.time); }

CarrierSpan carrier_span(const NaturalWindow& w, double valley) {
    CarrierSpan span;
    const double half = 0.5 * w.period;
    span.valley = valley;
    span.start = valley - half;
    span.end = valley + half;
    const double first = line_at(w, span.start);
    const double last = line_at(w, span.end);
    span.flat = w.slope == 0.0 || (first >= w.high && last >= w.high) || (first <= w.low && last <= w.low);
    span.flat_duty = w.duty_at(span.start);

    // The difference duty - carrier is linear between the peaks, the valley and the instants
    // at which the line meets a limit.
    std::array<double, 5> points{};
    std::array<double, 5> differences{};
    int n = 0;
    double kinks[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    if (w.slope != 0.0 && !span.flat) {
        const double to_low = w.time + (w.low - w.value) / w.slope;
        const double to_high = w.time + (w.high - w.value) / w.slope;
        kinks[0] = std::min(to_low, to_high);
        kinks[1] = std::max(to_low, to_high);
    }
    const auto add = [&](double t, double carrier) {
        points[static_cast<std::size_t>(n)] = t;
        differences[static_cast<std::size_t>(n)] = w.duty_at(t) - carrier;
        ++n;
    };
    const auto add_kinks = [&](double from, double to) {
        for (const double k : kinks) {
            if (k > from && k < to) {
                add(k, 2.0 * std::abs(k - valley) / w.period);
            }
        }
    };
    add(span.start, 1.0);
    add_kinks(span.start, valley);
    add(valley, 0.0);
    add_kinks(valley, span.end);
    add(span.end, 1.0);

    // Where the difference changes sign on a piece; a zero at either end is that end.
    const auto zero = [&](int j) {
        const double t0 = points[static_cast<std::size_t>(j - 1)];
        const double t1 = points[static_cast<std::size_t>(j)];
        const double d0 = differences[static_cast<std::size_t>(j - 1)];
        const double d1 = differences[static_cast<std::size_t>(j)];
        if (d1 == 0.0) {
            return t1;
        }
        if (d0 == 0.0) {
            return t0;
        }
        return std::clamp(t0 + (t1 - t0) * (d0 / (d0 - d1)), t0, t1);
    };
    bool above = differences[0] > 0.0;
    double from = points[0];
    const auto close = [&](double until) {
        if (until > from && span.count < 2) {
            span.stretches[static_cast<std::size_t>(2 * span.count)] = from;
            span.stretches[static_cast<std::size_t>(2 * span.count + 1)] = until;
            ++span.count;
        }
    };
    for (int j = 1; j < n; ++j) {
        const bool now_above = differences[static_cast<std::size_t>(j)] > 0.0;
        if (above && !now_above) {
            close(zero(j));
        } else if (!above && now_above) {
            from = zero(j);
        }
        above = now_above;
    }
    if (above) {
        close(points[static_cast<std::size_t>(n - 1)]);
    }
    return span;
}

// The valley of the span that t lies in.
double valley_around(const NaturalWindow& w, double t) {
    const double position = pwm_position(t, w.shift, w.period);
    return position < 0.5 * w.period ? t - position : t - position + w.period;
}

double reach_at(const NaturalWindow& w, double t) {
    return std::max(w.reach, pwm_edge_tolerance(w.period, t, w.shift));
}

// An infinite reading is a duty at a limit; any other number that is not finite leaves no
// output to follow.
bool usable(const NaturalWindow& w) {
    return std::isfinite(w.period) && w.period > 0.0 && std::isfinite(w.shift) && std::isfinite(w.time) &&
           !std::isnan(w.value) && std::isfinite(w.slope) && std::isfinite(w.dead_time) && w.low <= w.high;
}

}  // namespace

double NaturalWindow::duty_at(double t) const { return std::clamp(line_at(*this, t), low, high); }

bool NaturalWindow::on_at(double t) const {
    if (!usable(*this) || !std::isfinite(t)) {
        return false;
    }
    const double a = t + reach_at(*this, t);
    const CarrierSpan span = carrier_span(*this, valley_around(*this, a));
    for (int k = 0; k < span.count; ++k) {
        const double on = span.stretch_start(k) + dead_time;
        const double off = span.stretch_end(k);
        if (on < off && on <= a && a < off) {
            return true;
        }
    }
    return false;
}

std::optional<double> NaturalWindow::next_edge(double t, double end) const {
    if (!usable(*this) || !std::isfinite(t) || !(end > t)) {
        return std::nullopt;
    }
    const double a = t + reach_at(*this, t);
    const double last = std::isfinite(end) ? end : std::numeric_limits<double>::max();
    CarrierSpan previous = carrier_span(*this, valley_around(*this, a) - period);
    CarrierSpan current = carrier_span(*this, previous.valley + period);
    // A duty that no longer moves repeats its pulses every period: spans past it add nothing.
    int flat_spans = 0;
    while (current.start <= last) {
        const CarrierSpan following = carrier_span(*this, current.valley + period);
        // Times so far out that a period no longer moves them hold no edge one could place.
        if (!(following.valley > current.valley)) {
            return std::nullopt;
        }
        for (int k = 0; k < current.count; ++k) {
            const double on = current.stretch_start(k) + dead_time;
            const double off = current.stretch_end(k);
            if (!(on < off)) {
                continue;
            }
            // Without a dead time the output stays on through a peak that the duty touches.
            const bool on_from_before = dead_time == 0.0 && k == 0 && current.touches_start() && previous.touches_end();
            const bool on_into_next =
                dead_time == 0.0 && k == current.count - 1 && current.touches_end() && following.touches_start();
            if (!on_from_before && on > a) {
                return on <= end ? std::optional<double>(on) : std::nullopt;
            }
            if (!on_into_next && off > a) {
                return off <= end ? std::optional<double>(off) : std::nullopt;
            }
        }
        flat_spans = current.flat && previous.flat && current.flat_duty == previous.flat_duty ? flat_spans + 1 : 0;
        if (flat_spans >= 2) {
            return std::nullopt;
        }
        previous = current;
        current = following;
    }
    return std::nullopt;
}

}  // namespace tarvex::v1
