#include "tarvex/solvers/telemetry_clock.hpp"

#include <chrono>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define TARVEX_TIME_STAMP_COUNTER 1
#endif

namespace tarvex::v1 {

namespace {

// The monotonic clock's span over which the counter's rate is measured: its reads jitter by
// tens of nanoseconds, so the rate is good to about 1e-4.
constexpr std::int64_t calibration_span_ns = 1'000'000;

std::int64_t monotonic_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Only a counter that ticks at one rate whatever the core's frequency and sleep state
// measures time: on x86-64 the "invariant TSC" of the power-management leaf says so.
bool counter_runs_at_constant_rate() {
#if defined(TARVEX_TIME_STAMP_COUNTER)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(0x80000000U, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007U) {
        return false;
    }
    if (__get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (edx & (1U << 8)) != 0;
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
    return true;  // the generic timer counts at one fixed frequency by architecture
#else
    return false;
#endif
}

}  // namespace

TelemetryClock::TelemetryClock() : counter_usable(counter_runs_at_constant_rate()) {}

TelemetryClock::Mark TelemetryClock::start_uncalibrated() const {
    return {counter_usable ? counter_ticks() : 0, monotonic_nanoseconds(), false};
}

double TelemetryClock::seconds_since_uncalibrated(const Mark& mark, Mark* now_mark) {
    const std::uint64_t ticks = counter_usable ? counter_ticks() : 0;
    const std::int64_t now = monotonic_nanoseconds();
    if (counter_usable && !calibrated) {
        calibrate(ticks, now);
    }
    if (now_mark != nullptr) {
        // Both reads, as a mark taken before calibration holds them.
        *now_mark = {ticks, now, false};
    }
    return now > mark.nanoseconds ? static_cast<double>(now - mark.nanoseconds) / 1e9 : 0.0;
}

void TelemetryClock::calibrate(std::uint64_t ticks, std::int64_t nanoseconds) {
    if (!origin_taken) {
        origin_taken = true;
        origin_ticks = ticks;
        origin_nanoseconds = nanoseconds;
        return;
    }
    const std::int64_t span = nanoseconds - origin_nanoseconds;
    if (span < calibration_span_ns || ticks <= origin_ticks) {
        return;
    }
    seconds_per_tick = static_cast<double>(span) / 1e9 / static_cast<double>(ticks - origin_ticks);
    calibrated = true;
}

}  // namespace tarvex::v1
