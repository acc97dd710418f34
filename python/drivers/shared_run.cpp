#include "drivers/shared_run.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "drivers/device_history.hpp"
#include "drivers/transient_options.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/core/pwm_generator_checks.hpp"
#include "tarvex/simulation/node_shunt.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/services/step_breakpoints.hpp"
#include "tarvex/simulation/simulator/source_edge_limit.hpp"
#include "tarvex/simulation/stepping/fixed_step_grid.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/solvers/fixed_notation.hpp"
#include "tarvex/solvers/dc/gmin_stepper.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"

namespace tarvex::v1 {

namespace {

constexpr int max_step_cuts = 5;
constexpr double step_cut_factor = 0.2;

// The run as the simulator would describe it: a fixed-step run of the module-level step
// bounds with the source breakpoints on. Only the step and breakpoint rules read it.
SimulationOptions shared_run_options(const Circuit& circuit, double t_start, double t_stop, double dt) {
    SimulationOptions options = make_robust_transient_options(circuit, {}, {}, t_start, t_stop, dt);
    options.step_mode = TransientStepMode::Fixed;
    options.step_mode_explicit = true;
    options.enable_events = true;
    // The steps are dt, however short: the module-level floor of a variable-step run would
    // otherwise widen the grid of a run below it.
    options.dt_min = std::min(options.dt_min, dt);
    return options;
}

// Why a run ended at t, short of t_stop, after its budget of steps.
std::string short_of_stop_message(double t, double t_stop, std::int64_t budget, std::int64_t rows) {
    std::ostringstream text;
    if (budget == rows - 1) {
        text << "Buffer full at t=" << t << " (" << rows << " rows), short of t_stop=" << t_stop;
    } else {
        text << "Transient stopped at t=" << t << " before t_stop=" << t_stop << ": the run took its budget of "
             << budget << " steps";
    }
    return text.str();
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

    void start() {
        word(0).store(0, std::memory_order_relaxed);
        word(1).store(shared_running, std::memory_order_relaxed);
        word(2).store(shared_no_error, std::memory_order_release);
    }

    // Row k, then the count that makes it visible. A row narrower than the state takes its
    // first entries (the node voltages of a one-column-per-node buffer).
    void publish_row(std::int64_t k, double t, const Eigen::VectorXd& x) {
        assert(k < rows);
        buffers.time[k] = t;
        const std::int64_t written = std::min<std::int64_t>(x.size(), buffers.state_columns);
        std::copy(x.data(), x.data() + written, buffers.states + k * buffers.state_columns);
        word(0).store(k + 1, std::memory_order_release);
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
};

class SharedRun {
public:
    SharedRun(Circuit& circuit, const SimulationOptions& options, const NewtonOptions& newton_options,
              const LinearSolverStackConfig& linear_solver)
        : circuit(circuit),
          options(options),
          dt(options.dt),
          bounds(RunStepBounds::for_run(options, options.timestep_config, false)),
          grid(FixedStepGrid::start(options)),
          solver(hardened_newton(newton_options, circuit)),
          scheduler(make_default_event_scheduler_service(circuit, options)) {
        LinearSolverStackConfig stack = linear_solver;
        harden_linear_solver_config(stack, true);
        solver.linear_solver().set_config(stack);
        plain_system = [this](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) {
            this->circuit.assemble_jacobian(J, f, x);
        };
    }

    std::pair<bool, std::string> run(double t_start, double t_stop, const Eigen::VectorXd& x0, SharedOutput& output,
                                     const SharedCancelCheck& cancel_requested, int cancel_check_interval,
                                     const SharedCancelCheck& interrupted);

private:
    static NewtonOptions hardened_newton(const NewtonOptions& options, const Circuit& circuit) {
        NewtonOptions copy = options;
        harden_transient_newton_options(copy, circuit);
        return copy;
    }

    // Solves the step from t to t_next into x and advances the histories, stopping at every
    // source breakpoint inside it, where the drivers switch; false leaves the last failed
    // solve in failure. A step of full length keeps the circuit's timestep, dt.
    bool solve_step(double t, double t_next, bool full_length);
    // The end of the piece of the step from t towards t_next: the first source breakpoint,
    // else t_next. on_edge says that a breakpoint lies there (at t_next too).
    double piece_end(double t, double t_next, bool& on_edge);
    // One piece from t to end, the whole step or a part of it; false leaves x and the
    // histories at t.
    bool solve_piece(double t, double end, bool whole_step);
    // Integration restarts at t, before a piece of the given length: a very short
    // backward-Euler step finds the state just after the discontinuity and the derivatives
    // after it, which the histories take on. True when it was taken: t then lies that much
    // further on, and x is the state there.
    bool restart_at(double& t, double piece);
    NewtonResult gmin_fallback();
    NewtonResult gmin_solve(double gmin, const Eigen::VectorXd& start);
    bool cut_step(double t, double t_next);

    Circuit& circuit;
    // The run described as the simulator's fixed-step run with source breakpoints, whose
    // rules for breakpoints and pieces it follows.
    const SimulationOptions& options;
    double dt;
    RunStepBounds bounds;
    // The points the steps end on: t_start + k * dt, and t_stop.
    FixedStepGrid grid;
    // The circuit's count of switchings when the last piece was solved.
    std::uint64_t switch_changes_seen = 0;
    NewtonRaphsonSolver<RuntimeLinearSolver> solver;
    std::shared_ptr<EventSchedulerService> scheduler;
    NewtonSystemFunction plain_system;
    Eigen::VectorXd x;
    Eigen::VectorXd sub_x;
    NewtonResult failure;
    DeviceHistorySnapshot history;
    NodeShuntAssembly gmin_assembly;
    // The next piece starts at a discontinuity: the run's start, a breakpoint or a switching.
    bool restart_pending = true;
    int gmin_fallbacks = 0;
    int dt_reductions = 0;
};

std::pair<bool, std::string> SharedRun::run(double t_start, double t_stop, const Eigen::VectorXd& x0,
                                            SharedOutput& output, const SharedCancelCheck& cancel_requested,
                                            int cancel_check_interval, const SharedCancelCheck& interrupted) {
    x = x0;
    sub_x = x0;
    circuit.set_current_time(t_start);
    circuit.update_history(x, true);
    switch_changes_seen = circuit.switch_state_changes();
    output.publish_row(0, t_start, x);

    const std::int64_t budget = shared_step_budget(t_start, t_stop, dt, output.row_capacity());
    double t = t_start;
    for (std::int64_t step = 0; t < t_stop && step < budget; ++step) {
        if ((interrupted && interrupted()) || (cancel_requested && cancel_check_interval >= 1 &&
                                               step % cancel_check_interval == 0 && cancel_requested())) {
            output.finish(shared_cancelled);
            return {false, "Cancelled by user"};
        }
        const double length = grid.step_from(t, dt);
        const double t_next = grid.step_end(t, length);
        if (!(t_next > t)) {
            output.finish(shared_error, shared_time_stalled);
            return {false, stalled_time_message(t, dt)};
        }
        if (!solve_step(t, t_next, length == dt)) {
            output.finish(shared_error, shared_newton_failure);
            return {false, "Newton failed at t=" + fixed_notation(t_next) + ": " + failure.error_message};
        }
        output.publish_row(step + 1, t_next, x);
        t = t_next;
    }
    if (t < t_stop) {
        output.finish(shared_error, shared_buffer_full);
        return {false, short_of_stop_message(t, t_stop, budget, output.row_capacity())};
    }
    output.finish(shared_completed);
    if (gmin_fallbacks == 0 && dt_reductions == 0) {
        return {true, "Transient completed"};
    }
    return {true, "Transient completed (Gmin fallbacks: " + std::to_string(gmin_fallbacks) +
                      ", dt reductions: " + std::to_string(dt_reductions) + ")"};
}

bool SharedRun::solve_step(double t, double t_next, bool full_length) {
    for (double start = t;;) {
        circuit.follow_switch_drivers(start);
        // Whoever switched a device since the last piece (a driver, the caller's callback),
        // the histories hold the derivatives of the old topology.
        if (circuit.switch_state_changes() != switch_changes_seen) {
            switch_changes_seen = circuit.switch_state_changes();
            restart_pending = true;
        }
        bool on_edge = false;
        const double end = piece_end(start, t_next, on_edge);
        bool whole_step = full_length && start == t && end == t_next;
        if (restart_pending && restart_at(start, end - start)) {
            whole_step = false;
        }
        // A piece that ends on an edge sees the sources' levels before it.
        circuit.sources_before_edge = on_edge;
        const bool solved = solve_piece(start, end, whole_step);
        circuit.sources_before_edge = false;
        if (!solved) {
            return false;
        }
        restart_pending = on_edge;
        if (!(end < t_next)) {
            return true;
        }
        start = end;
    }
}

double SharedRun::piece_end(double t, double t_next, bool& on_edge) {
    StepAttemptContext attempt;
    attempt.time = t;
    attempt.target_time = t_next;
    attempt.dt = t_next - t;
    attempt.dt_min = options.dt_min;
    const StepBreakpoint found = find_step_breakpoint(*scheduler, options, attempt);
    on_edge = found.inside || found.at_end;
    return found.inside ? found.time : t_next;
}

bool SharedRun::solve_piece(double t, double end, bool whole_step) {
    if (!whole_step) {
        circuit.set_timestep(end - t);
    }
    circuit.set_current_time(end);
    NewtonResult solved = solver.solve(x, plain_system);
    if (!solved.success()) {
        solved = gmin_fallback();
        if (solved.success()) {
            ++gmin_fallbacks;
        }
    }
    bool ok = true;
    if (solved.success()) {
        x = std::move(solved.solution);
        circuit.update_history(x, false);
    } else {
        // Sub-steps advance the histories as they go.
        ok = cut_step(t, end);
    }
    if (!whole_step) {
        circuit.set_timestep(dt);
    }
    return ok;
}

bool SharedRun::restart_at(double& t, double piece) {
    restart_pending = false;
    const double h = bounds.restart_step(piece);
    if (!(h > 0.0)) {
        return false;
    }
    const int order = circuit.companion_order;
    circuit.companion_order = 1;
    circuit.set_timestep(h);
    circuit.set_current_time(t + h);
    NewtonResult start = solver.solve(x, plain_system);
    if (start.success()) {
        circuit.update_history(start.solution, false);
        x = std::move(start.solution);
        t += h;
    }
    circuit.companion_order = order;
    circuit.set_timestep(dt);
    return start.success();
}

NewtonResult SharedRun::gmin_fallback() {
    GminConfig config;
    config.initial_gmin = 0.1;
    config.final_gmin = 1e-12;
    config.reduction_factor = 10.0;
    config.max_steps = 30;
    config.enable_logging = false;
    GminStepper stepper(config);
    return stepper.execute(
        x, [this, &stepper](const Eigen::VectorXd& start) { return gmin_solve(stepper.current_gmin(), start); });
}

NewtonResult SharedRun::gmin_solve(double gmin, const Eigen::VectorXd& start) {
    // The residual stays the circuit's own: the shunt only conditions the Newton steps.
    return solver.solve(start, [this, gmin](const Eigen::VectorXd& y, Eigen::VectorXd& f, SparseMatrix& J) {
        gmin_assembly.assemble_shunted_jacobian(circuit, y, gmin, J, f);
    });
}

bool SharedRun::cut_step(double t, double t_next) {
    // Every attempt starts from the last accepted step: its state and its histories.
    history.save(circuit);
    const double length = t_next - t;
    double h = length;
    int cuts = 0;
    for (;;) {
        h *= step_cut_factor;
        circuit.set_timestep(h);
        sub_x = x;
        // Half a sub-step of slack absorbs the rounding of the running sum.
        const double end = t_next - 0.5 * h;
        bool failed = false;
        if (t < end) {
            ++cuts;
            for (double tt = t; tt < end;) {
                if (!(tt + h > tt)) {
                    failure = NewtonResult{};
                    failure.error_message = stalled_time_message(tt, h);
                    failed = true;
                    break;
                }
                tt += h;
                circuit.set_current_time(tt);
                NewtonResult sub = solver.solve(sub_x, plain_system);
                if (!sub.success()) {
                    failure = std::move(sub);
                    failed = true;
                    break;
                }
                sub_x = std::move(sub.solution);
                circuit.update_history(sub_x, false);
            }
        }
        if (!failed) {
            ++dt_reductions;
            circuit.set_timestep(dt);
            x = sub_x;
            return true;
        }
        history.restore(circuit);
        if (cuts >= max_step_cuts) {
            circuit.set_timestep(dt);
            return false;
        }
    }
}

}  // namespace

std::int64_t shared_step_budget(double t_start, double t_stop, double dt, std::int64_t rows) {
    const double nominal = 1.0 + ((t_stop - t_start) / dt) * 10.0;
    const std::int64_t cap = std::max<std::int64_t>(rows - 1, 0);
    if (!(nominal > 0.0)) {
        return 0;
    }
    if (nominal >= static_cast<double>(cap)) {
        return cap;
    }
    return static_cast<std::int64_t>(nominal);
}

std::pair<bool, std::string> run_shared_transient(Circuit& circuit, double t_start, double t_stop, double dt,
                                                  const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                                  const LinearSolverStackConfig& linear_solver,
                                                  const SharedRunBuffers& buffers,
                                                  const SharedCancelCheck& cancel_requested,
                                                  int cancel_check_interval, const SharedCancelCheck& interrupted) {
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
    // A window the simulator refuses is refused here as well, except an endless one: the
    // rows bound this run, which then goes on until they are full or it is cancelled.
    if (!std::isfinite(t_start) || std::isnan(t_stop) || t_stop < t_start) {
        output.finish(shared_error, shared_run_refused);
        return {false, invalid_time_window_message};
    }
    if (!x0.allFinite()) {
        output.finish(shared_error, shared_run_refused);
        return {false, non_finite_initial_state_message};
    }
    const SimulationOptions options = shared_run_options(circuit, t_start, t_stop, dt);
    if (std::string refusal = invalid_pwm_generator(circuit.virtual_components()); !refusal.empty()) {
        output.finish(shared_error, shared_run_refused);
        return {false, std::move(refusal)};
    }
    if (std::string refusal = unfollowable_source(circuit, options); !refusal.empty()) {
        output.finish(shared_error, shared_run_refused);
        return {false, std::move(refusal)};
    }
    const BusyScope busy = circuit.busy_scope();
    try {
        // The method is a label callers read back; companion order 2 is what makes the
        // stamps trapezoidal.
        circuit.integrator = Integrator::TRBDF2;
        circuit.companion_order = 2;
        circuit.set_timestep(dt);
        SharedRun run(circuit, options, newton_options, linear_solver);
        return run.run(t_start, t_stop, x0, output, cancel_requested, cancel_check_interval, interrupted);
    } catch (...) {
        output.finish(shared_error, shared_run_aborted);
        throw;
    }
}

}  // namespace tarvex::v1
