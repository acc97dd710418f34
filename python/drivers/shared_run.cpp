#include "drivers/shared_run.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "drivers/transient_options.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/simulation/simulation_control.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

namespace {

// The module-level robust options as a fixed-step run on dt. The rows hold states only, so
// the run books no losses and traces no retries: nothing it would keep grows with its length.
SimulationOptions shared_run_options(const Circuit& circuit, const NewtonOptions& newton_options,
                                     const LinearSolverStackConfig& linear_solver, double t_start, double t_stop,
                                     double dt) {
    SimulationOptions options =
        make_robust_transient_options(circuit, newton_options, linear_solver, t_start, t_stop, dt);
    options.set_step_mode(TransientStepMode::Fixed);
    // The steps are dt, however short: the module-level floor of a variable-step run would
    // otherwise widen the grid of a run below it.
    options.dt_min = std::min(options.dt_min, dt);
    options.enable_losses = false;
    options.fallback_policy.trace_retries = false;
    return options;
}

// Where the run stops: t_stop, or for an endless run the grid point after the last row,
// which the rows never reach; a point the step cannot move to from t_start is the next
// time after it, where the run then finds that its steps do not advance time.
double run_stop_time(double t_start, double t_stop, double dt, std::int64_t rows) {
    if (!std::isinf(t_stop)) {
        return t_stop;
    }
    return std::max(t_start + static_cast<double>(rows) * dt,
                    std::nextafter(t_start, std::numeric_limits<double>::infinity()));
}

void check_buffers(const Circuit& circuit, const Eigen::VectorXd& x0, const SharedRunBuffers& buffers) {
    if (buffers.status_words < 3) {
        throw std::invalid_argument("status_buffer must hold at least 3 elements");
    }
    if (buffers.time_rows < 1) {
        throw std::invalid_argument("time_buffer must hold at least one element");
    }
    if (buffers.state_rows < 1) {
        throw std::invalid_argument("states_buffer must hold at least one row");
    }
    if (x0.size() != circuit.system_size()) {
        throw std::invalid_argument(vector_size_mismatch_message("Initial state", x0.size(), circuit.system_size()));
    }
}

// Writes to the caller's memory and the status protocol on it.
class SharedOutput {
public:
    explicit SharedOutput(const SharedRunBuffers& buffers)
        : buffers(buffers), rows(std::min(buffers.time_rows, buffers.state_rows)) {}

    std::int64_t row_capacity() const { return rows; }
    std::int64_t rows_written() const { return written; }
    double last_time() const { return buffers.time[written - 1]; }

    void start() {
        word(0).store(0, std::memory_order_relaxed);
        word(1).store(shared_running, std::memory_order_relaxed);
        word(2).store(shared_no_error, std::memory_order_release);
    }

    // The next row, then the count that makes it visible. A row narrower than the state
    // takes its first entries (the node voltages of a one-column-per-node buffer).
    void publish_row(double t, const Eigen::VectorXd& x) {
        // The run stops once the rows are full, before its next step; nothing is ever
        // written past them.
        if (written >= rows) {
            return;
        }
        buffers.time[written] = t;
        const std::int64_t columns = std::min<std::int64_t>(x.size(), buffers.state_columns);
        std::copy(x.data(), x.data() + columns, buffers.states + written * buffers.state_columns);
        ++written;
        word(0).store(written, std::memory_order_release);
    }

    void finish(SharedRunState state, SharedRunError error = shared_no_error) {
        if (error != shared_no_error) {
            word(2).store(error, std::memory_order_relaxed);
        }
        word(1).store(state, std::memory_order_release);
    }

private:
    std::atomic_ref<std::int64_t> word(int index) const { return std::atomic_ref<std::int64_t>(buffers.status[index]); }

    const SharedRunBuffers& buffers;
    std::int64_t rows;
    std::int64_t written = 0;
};

// Polled by the simulator before each of its steps, several of which may make up one grid
// step when source edges cut it: ends the run once the rows are full, and asks the cancel
// check once per grid step it is due at.
class SharedStepControl final : public tarvex::SimulationControl {
public:
    SharedStepControl(const SharedOutput& output, const SharedRunControl& control)
        : output(output), control(control) {}

    bool should_stop() override {
        if (cancelled || rows_full) {
            return true;
        }
        const std::int64_t rows = output.rows_written();
        if (rows >= output.row_capacity()) {
            rows_full = true;
            return true;
        }
        if (control.interrupted && control.interrupted()) {
            cancelled = true;
            return true;
        }
        const std::int64_t step = rows - 1;
        const int interval = control.cancel_check_interval;
        if (control.cancel_requested && interval >= 1 && step != last_asked && step % interval == 0) {
            last_asked = step;
            cancelled = control.cancel_requested();
        }
        return cancelled;
    }
    bool is_paused() override { return false; }
    void wait_while_paused() override {}

    bool cancelled = false;
    bool rows_full = false;

private:
    const SharedOutput& output;
    const SharedRunControl& control;
    std::int64_t last_asked = -1;
};

std::string buffer_full_message(double t, std::int64_t rows, double t_stop) {
    std::ostringstream text;
    text << "Buffer full at t=" << t << " (" << rows << " rows), short of t_stop=" << t_stop;
    return text.str();
}

// What the simulator reports after a stop of this run's own beyond the stop itself: the
// steps it held before, which failed the run.
std::string after_stop(const SimulationResult& result) {
    const std::string& message = result.message;
    if (!message.starts_with(stopped_by_user_message)) {
        return {};
    }
    const std::size_t rest = std::min(message.size(), stopped_by_user_message.size() + 2);
    return message.substr(rest);
}

std::string joined(std::string first, const std::string& rest) {
    return rest.empty() ? first : first + "; " + rest;
}

// The ending the status words and the caller get for a run the simulator returned. A run
// that held a step failed, whatever else ended it.
std::pair<bool, std::string> end_of_run(const SimulationResult& result, const SharedStepControl& steps,
                                        SharedOutput& output, double t_stop) {
    if (steps.cancelled) {
        output.finish(shared_cancelled);
        return {false, joined("Cancelled by user", after_stop(result))};
    }
    if (steps.rows_full) {
        std::string message = buffer_full_message(output.last_time(), output.row_capacity(), t_stop);
        output.finish(shared_error, result.success ? shared_buffer_full : shared_newton_failure);
        return {false, joined(std::move(message), after_stop(result))};
    }
    if (result.success) {
        output.finish(shared_completed);
        return {true, "Transient completed"};
    }
    if (output.rows_written() == 0) {
        output.finish(shared_error, shared_run_refused);
    } else if (result.diagnostic == SimulationDiagnosticCode::InvalidTimestep) {
        output.finish(shared_error, shared_time_stalled);
    } else {
        output.finish(shared_error, shared_newton_failure);
    }
    return {false, result.message};
}

}  // namespace

std::pair<bool, std::string> run_shared_transient(Circuit& circuit, double t_start, double t_stop, double dt,
                                                  const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                                  const LinearSolverStackConfig& linear_solver,
                                                  const SharedRunBuffers& buffers, const SharedRunControl& control) {
    check_buffers(circuit, x0, buffers);
    // Taken before the status words are touched: a refused run writes nothing.
    const AnalysisClaim claim(circuit.analysis_flag());
    assert(reinterpret_cast<std::uintptr_t>(buffers.status) % std::atomic_ref<std::int64_t>::required_alignment == 0);
    SharedOutput output(buffers);
    output.start();
    // The timestep is checked before the circuit is touched; a poller still sees the run end.
    if (!(std::isfinite(dt) && dt > 0.0)) {
        output.finish(shared_error, shared_run_aborted);
        throw std::invalid_argument("Timestep must be finite and > 0");
    }
    // The simulator refuses such a window too, but an endless one runs here until the rows
    // are full, so the run is given a stop time of its own (run_stop_time).
    if (!std::isfinite(t_start) || std::isnan(t_stop) || t_stop < t_start) {
        output.finish(shared_error, shared_run_refused);
        return {false, invalid_time_window_message};
    }
    try {
        const SimulationOptions options = shared_run_options(
            circuit, newton_options, linear_solver, t_start, run_stop_time(t_start, t_stop, dt, output.row_capacity()),
            dt);
        Simulator simulator(circuit, options, claim);
        simulator.keep_output = false;
        // One row per grid point: the rows' count and times are what the caller sized.
        simulator.record_edge_states = false;
        SharedStepControl steps(output, control);
        const SimulationResult result = simulator.run_transient(
            x0, [&output](double t, const Eigen::VectorXd& x) { output.publish_row(t, x); }, {}, &steps);
        return end_of_run(result, steps, output, t_stop);
    } catch (...) {
        const bool cancels = control.exception_cancels && control.exception_cancels();
        output.finish(cancels ? shared_cancelled : shared_error, cancels ? shared_no_error : shared_run_aborted);
        throw;
    }
}

}  // namespace tarvex::v1
