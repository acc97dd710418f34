#pragma once

#include <cstdint>

namespace tarvex::v1 {

// Durations of the calls that telemetry times (assemblies, factorisations, solves). Reading
// the monotonic clock costs tens of nanoseconds, a noticeable share of a Newton iteration
// that times three or four calls; a constant-rate counter of the processor (the x86-64
// invariant time-stamp counter, the Arm generic timer's virtual count) costs a fraction of
// it. Each clock calibrates the counter against the
// monotonic clock over its own first millisecond of use, and times with the monotonic clock
// until then, so that no duration depends on a guessed rate.
class TelemetryClock {
public:
    struct Mark {
        std::uint64_t ticks = 0;
        std::int64_t nanoseconds = 0;
        bool by_ticks = false;
    };

    TelemetryClock();

    Mark start() {
        if (calibrated) {
            return {counter_ticks(), 0, true};
        }
        return start_uncalibrated();
    }

    // Seconds since the mark, never negative.
    double seconds_since(const Mark& mark) {
        if (mark.by_ticks) {
            const std::uint64_t now = counter_ticks();
            // a thread moved to a core whose counter lags a little reads no negative time
            return now > mark.ticks ? static_cast<double>(now - mark.ticks) * seconds_per_tick : 0.0;
        }
        return seconds_since_uncalibrated(mark, nullptr);
    }

    // Seconds since the mark, as above; now becomes the mark of the moment read, so that a
    // timed call that starts where this one ends takes no read of its own.
    double seconds_since(const Mark& mark, Mark& now) {
        if (mark.by_ticks) {
            now = {counter_ticks(), 0, true};
            return now.ticks > mark.ticks ? static_cast<double>(now.ticks - mark.ticks) * seconds_per_tick : 0.0;
        }
        return seconds_since_uncalibrated(mark, &now);
    }

private:
    static std::uint64_t counter_ticks() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        return __builtin_ia32_rdtsc();
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
        std::uint64_t ticks = 0;
        asm volatile("mrs %0, cntvct_el0" : "=r"(ticks));
        return ticks;
#else
        return 0;
#endif
    }

    Mark start_uncalibrated() const;
    double seconds_since_uncalibrated(const Mark& mark, Mark* now);
    void calibrate(std::uint64_t ticks, std::int64_t nanoseconds);

    bool counter_usable = false;
    bool calibrated = false;
    bool origin_taken = false;
    std::uint64_t origin_ticks = 0;
    std::int64_t origin_nanoseconds = 0;
    double seconds_per_tick = 0.0;
};

}  // namespace tarvex::v1
