#pragma once

#include <cmath>

namespace tarvex::v1 {

// The one clock of every block sampled every period (a circuit's PI or PID controller at the
// control sample period, its sample_hold at its own period, a stand-alone SampleHold): its samples stand for the instants t0 + k * period,
// t0 being its first sample, whatever the steps did in between. A block holds until the next
// instant, less the reach. The reach is a rounding of the times, or more: the distance by
// which the run lets a step end meet an instant (a fixed grid point takes an instant up to a
// minimum split past it as reached). A sample taken within the reach of an instant counts as
// taken there; one taken later, past instants no step met, stands for the last of them, so
// that a late step never moves the instants after it.
struct SampleClock {
    double period = 0.0;
    double reach = 0.0;

    static SampleClock of(double period, double run_reach) {
        // An endless period holds the first sample for good.
        const double rounding = std::isfinite(period) && period * 1e-9 > 1e-15 ? period * 1e-9 : 1e-15;
        return {period, run_reach > rounding ? run_reach : rounding};
    }
    bool holds(double since) const { return period > since + reach; }
    // A time before the last sample's instant by more than the reach belongs to a new run
    // (or shooting cycle) that started earlier than the last one ended: the clock starts
    // again from that run's first sample instead of holding the old one until its next
    // instant.
    bool restarted(double last, double t) const { return t < last - reach; }
    // Whole periods from the last sample's instant to the one a sample taken since after it
    // stands for (at least 1: called only where the block does not hold).
    double periods_to(double since) const {
        if (since <= period + reach) {
            return 1.0;
        }
        const double periods = std::floor((since + reach) / period);
        return periods > 1.0 ? periods : 1.0;
    }
    // The first instant after t, counted from the last sample's instant.
    double next_instant(double last, double t) const {
        const double next = last + period;
        if (next > t) {
            return next;
        }
        return last + (std::floor((t - last) / period) + 1.0) * period;
    }
};

}  // namespace tarvex::v1
