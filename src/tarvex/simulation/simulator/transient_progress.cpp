/*
 * Runs a transient analysis while counting each data sample, passing it on to the caller's data
 * callback and, when a progress callback is set, reporting progress at a throttled pace. The
 * counters and last-report time are locals that the wrapping lambda captures by reference. After
 * the run, one final report is always sent if a progress callback is set.
 */
#include <chrono>
#include <cstdint>
#include <utility>

#include "tarvex/simulation/monotonic_clock.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

namespace {

tarvex::SimulationProgress progress_report(double time, double tstop, std::int64_t samples, double elapsed_seconds) {
    tarvex::SimulationProgress report;
    report.time = time;
    report.tstop = tstop;
    // A tstop of zero or less gives 0 percent rather than dividing by it; for example t=2e-3 with
    // tstop=4e-3 gives 50.
    report.percent = tstop > 0.0 ? time * 100.0 / tstop : 0.0;
    report.samples = samples;
    report.elapsed_seconds = elapsed_seconds;
    return report;
}

}  // namespace

SimulationResult Simulator::run_transient_with_progress(DataCallback data_callback, EventCallback event_callback,
                                                        tarvex::SimulationControl* control,
                                                        const tarvex::ProgressCallbackConfig& progress) {
    const MonotonicClock::time_point started = MonotonicClock::now();
    MonotonicClock::time_point last_report = started;
    std::int64_t total_samples = 0;
    std::int64_t samples_since_report = 0;
    const double tstop = options.tstop;

    DataCallback reporting = [&](double t, const Eigen::VectorXd& x) {
        ++total_samples;
        ++samples_since_report;
        if (data_callback) {
            data_callback(t, x);
        }
        if (!progress.callback) {
            return;
        }
        const MonotonicClock::time_point now = MonotonicClock::now();
        const double since_report_ms = std::chrono::duration<double, std::milli>(now - last_report).count();
        // Both limits must hold: with 100 ms and 50 samples as the limits, 200 ms holding only 10
        // samples sends nothing yet.
        if (since_report_ms >= progress.min_interval_ms && samples_since_report >= progress.min_samples) {
            const double elapsed = std::chrono::duration<double>(now - started).count();
            progress.callback(progress_report(t, tstop, total_samples, elapsed));
            last_report = now;
            samples_since_report = 0;
        }
    };
    SimulationResult result = run_transient(std::move(reporting), std::move(event_callback), control);
    if (progress.callback) {
        tarvex::SimulationProgress final_report;
        // With no stored time, only elapsed_seconds is set; the other fields keep their defaults,
        // and the sample count is left out.
        if (!result.time.empty()) {
            final_report = progress_report(result.time.back(), tstop, total_samples, 0.0);
        }
        // Uses the result's own total time rather than this wrapper's clock.
        final_report.elapsed_seconds = result.total_time_seconds;
        progress.callback(final_report);
    }
    return result;
}

}  // namespace tarvex::v1
