#pragma once

#include <algorithm>
#include <cmath>

#include "tarvex/core/time_axis.hpp"

namespace tarvex::v1 {

// The one clock of every block sampled every period (a circuit's PI or PID controller at the
// control sample period, its sample_hold at its own period, a stand-alone SampleHold): its
// samples stand for the instants origin + k * period, origin being its first sample,
// whatever the steps did in between. Each instant is formed from its index k, never by
// adding periods up, so that far from zero no rounding accumulates from sample to sample;
// the event scheduler ends steps on the same instants, from the same arithmetic. A block
// holds until the next instant, less the reach. The reach is a rounding of the times, or
// more: the distance within which the run takes a step's end and an instant for one (the
// event scheduler's tolerance, twice over). A sample taken within the
// reach of an instant counts as taken there; one taken later, past instants no step met,
// stands for the last of them, so that a late step never moves the instants after it.
struct SampleClock {
    double period = 0.0;
    double reach = 0.0;

    static SampleClock of(double period, double run_reach) {
        // An endless period holds the first sample for good.
        const double rounding = std::isfinite(period) && period * 1e-9 > 1e-15 ? period * 1e-9 : 1e-15;
        return {period, run_reach > rounding ? run_reach : rounding};
    }
    double instant(double origin, double k) const { return origin + k * period; }
    // The index of the instant a sample time stands for.
    double index_of(double origin, double sample_time) const {
        return std::round((sample_time - origin) / period);
    }
    // Within this distance of an instant a time is on it: the reach, or the rounding of the
    // time axis there, whichever is larger.
    double reach_at(double instant) const { return std::max(reach, time_axis_rounding(instant, instant)); }
    // The origin the clock goes on from after its last sample: its first sample, while the
    // last one stands on an instant counted from there; the last sample itself where it does
    // not (the period changed since).
    double origin_after(double first, double last) const {
        return std::abs(instant(first, index_of(first, last)) - last) <= reach_at(last) ? first : last;
    }
    // The last sample stood for instant k: true while t lies before the next one.
    bool holds(double origin, double k, double t) const {
        const double next = instant(origin, k + 1.0);
        return t < next - reach_at(next);
    }
    // A time before the last sample's instant by more than the reach belongs to a new run
    // (or shooting cycle) that started earlier than the last one ended: the clock starts
    // again from that run's first sample instead of holding the old one until its next
    // instant.
    bool restarted(double last, double t) const { return t < last - reach_at(last); }
    // The index of the instant a sample taken at t stands for, the last sample having stood
    // for instant k: the last instant reached by t, and at least k + 1 (called only where the
    // block does not hold).
    double index_at(double origin, double k, double t) const {
        double m = std::floor((t - origin) / period);
        // The quotient is rounded: one step either way puts it right.
        const double next = instant(origin, m + 1.0);
        if (t >= next - reach_at(next)) {
            m += 1.0;
        } else if (t < instant(origin, m) - reach_at(instant(origin, m))) {
            m -= 1.0;
        }
        return std::max(m, k + 1.0);
    }
    // The first instant after t, the last sample having stood for instant k.
    double next_instant(double origin, double k, double t) const {
        double m = std::max(k + 1.0, std::floor((t - origin) / period) + 1.0);
        if (m > k + 1.0 && instant(origin, m - 1.0) > t) {
            m -= 1.0;
        } else if (!(instant(origin, m) > t)) {
            m += 1.0;
        }
        return instant(origin, m);
    }
};

}  // namespace tarvex::v1
