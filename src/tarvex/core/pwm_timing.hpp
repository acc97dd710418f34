#pragma once

#include <array>
#include <optional>

namespace tarvex::v1 {

// The shift, in [0, period), that moves a periodic waveform earlier by phase / 2 pi periods
// (phase in radians). The phase is reduced modulo 2 pi first: a phase of many turns, added
// as time, would swallow the time it is added to.
double pwm_phase_shift(double period, double phase);

// Within this distance of an edge a time counts as on it: the rounding of a time reached as
// a sum of steps, or of a step end placed on an edge. Bounded by the times themselves (t
// and t + shift, from which the waveform's position is formed), never more than a billionth
// of the period (a tolerance taken from a long period alone could span the whole run) unless
// the time axis itself rounds more coarsely there, far from zero.
double pwm_edge_tolerance(double period, double t, double shift);

// Where a time lies in its period: t + shift reduced into [0, period).
double pwm_position(double t, double shift, double period);

// The on window of a pwm_generator over its carrier's period. The triangle carrier rises
// from 0 at the period's start to 1 at its middle and falls back; the output is on while the
// carrier lies below the duty: from (1 - duty / 2) T to duty T / 2 of the next period, with a
// dead time delaying the turn-on.
struct GeneratorWindow {
    double period = 1.0;
    double shift = 0.0;  // the phase, as pwm_phase_shift gives it
    double start = 0.0;  // turn-on within the period, in [0, period)
    double width = 0.0;  // on time, in [0, period]

    // frequency floored at 1 Hz and duty within [0, 1], as the bindings hold them.
    static GeneratorWindow of(double frequency, double phase, double dead_time, double duty);

    // The output at t. Within the edge tolerance before an edge, the level after it, so that
    // a step ended on an edge sees the edge passed.
    bool on_at(double t) const;
    // The carrier's value at t, in [0, 1].
    double carrier_at(double t) const;
    // False when the output never changes (always off, or always on).
    bool switches() const { return width > 0.0 && width < period; }
    // The turn-on and turn-off offsets within the period.
    std::array<double, 2> edge_offsets() const;
};

// The output of a pwm_generator whose duty follows its input (natural sampling). Between two
// readings of the input the duty moves along the line through the last reading at the rate
// the input moved at up to it, within the duty limits; the output is on while the carrier
// lies below the duty of the same instant, each turn-on delayed by the dead time. On a flat
// line it switches where GeneratorWindow does.
struct NaturalWindow {
    double period = 1.0;
    double shift = 0.0;  // the phase, as pwm_phase_shift gives it
    double dead_time = 0.0;
    double low = 0.0;  // the duty limits, within [0, 1], low <= high
    double high = 1.0;
    double time = 0.0;   // the reading the line runs through
    double value = 0.0;  // the duty read then, before the limits
    double slope = 0.0;  // per second
    // Edges up to this far after a time count as passed at it (never less than the edge
    // tolerance): a step placed on an edge that its end then finds a little further on
    // still sees it passed.
    double reach = 0.0;

    double duty_at(double t) const;
    // The output at t: the level after every edge within the reach.
    bool on_at(double t) const;
    // The first edge after the reach from t, none past end.
    std::optional<double> next_edge(double t, double end) const;
};

}  // namespace tarvex::v1
