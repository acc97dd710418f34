#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"

namespace tarvex::v1 {

// The caller's storage a shared-buffer transient writes while another thread reads it.
// time holds time_rows doubles; states is row-major, state_rows by state_columns; status
// holds status_words 64-bit words, aligned for atomic access.
struct SharedRunBuffers {
    double* time = nullptr;
    std::int64_t time_rows = 0;
    double* states = nullptr;
    std::int64_t state_rows = 0;
    std::int64_t state_columns = 0;
    std::int64_t* status = nullptr;
    std::int64_t status_words = 0;
};

// Status word 0 counts the rows written; word 1 is the run state, word 2 the error code.
enum SharedRunState : std::int64_t { shared_running = 0, shared_completed = 1, shared_error = 2, shared_cancelled = 3 };
enum SharedRunError : std::int64_t {
    shared_no_error = 0,
    // The run failed after it started writing, as the simulator's run fails: a step it
    // could not solve, whatever its recovery tried, or a loss that overflowed.
    shared_newton_failure = 1,
    // The run raised to its caller: a bad timestep, or an exception from the circuit, the
    // solvers or a callback.
    shared_run_aborted = 2,
    // t + dt rounds back to t: the time axis has no room left for the step.
    shared_time_stalled = 3,
    // The run stopped short of t_stop: the buffers had no row left for the next step.
    shared_buffer_full = 4,
    // Refused before its first step, for what a Simulator run refuses: a time window that
    // is NaN or runs backwards, a start state that is not finite, a source whose edges lie
    // closer than the run's steps can follow, a current source with no path to ground.
    shared_run_refused = 5,
};

// Asked between steps; true ends the run as cancelled.
using SharedCancelCheck = std::function<bool()>;

// How a shared-buffer run is steered: cancel_requested is asked before every
// cancel_check_interval-th step (never when the interval is below 1), interrupted (an
// interrupt poll) before every step. exception_cancels is asked, while an exception leaves
// the run, whether that exception stops it as a cancellation does (a KeyboardInterrupt from
// a duty callback): the status then says cancelled rather than error.
struct SharedRunControl {
    SharedCancelCheck cancel_requested;
    int cancel_check_interval = 1000;
    SharedCancelCheck interrupted;
    SharedCancelCheck exception_cancels;
};

// A transient from x0 written straight into the caller's buffers while it runs. It is the
// run a Simulator makes with fixed steps of dt from t_start to t_stop under the caller's
// Newton and linear-solver settings (SimulationOptions otherwise at their defaults, adapted
// to the circuit as every simulator adapts them), so the rows hold that run's states and its
// steps follow the same rules as every other entry point's: the control blocks, generators,
// switch drivers and event devices act, each step is cut at every source edge inside it,
// and what the simulator refuses is refused here: before a run with error code
// shared_run_refused, nothing written but the status; after it (a loss that overflowed)
// as that run fails, the rows written. The rows are the samples on the fixed grid, one per
// point t_start + k * dt and the last on t_stop exactly, whatever the steps between them;
// the run keeps none of them itself, so a run of any length holds the same memory.
//
// Every row is written before the count that makes it visible, with release ordering, and
// word 1 last, so a reader that loads word 1 or word 0 with acquire ordering sees complete
// rows. A run whose rows run out before t_stop ends as failed (shared_buffer_full) at the
// last row, with the time it reached in the message; an infinite t_stop runs until then
// or until it is cancelled.
//
// Each row receives the first min(state_columns, unknowns) entries of the state; further
// columns keep the caller's values. Refuses, with std::invalid_argument and before writing
// anything, fewer than 3 status words, an empty time or states buffer and an x0 that is
// not the circuit's size. A dt that is not finite and positive, or an exception from the
// run, leaves the status words terminal (shared_run_aborted, state shared_error, or state
// shared_cancelled when exception_cancels says so) and propagates. Returns
// (success, message).
std::pair<bool, std::string> run_shared_transient(Circuit& circuit, double t_start, double t_stop, double dt,
                                                  const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                                  const LinearSolverStackConfig& linear_solver,
                                                  const SharedRunBuffers& buffers, const SharedRunControl& control);

}  // namespace tarvex::v1
