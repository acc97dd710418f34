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
    shared_newton_failure = 1,
    // The run raised to its caller: a bad timestep, or an exception from the circuit or
    // the solvers.
    shared_run_aborted = 2,
    // t + dt rounds back to t: the time axis has no room left for the step.
    shared_time_stalled = 3,
    // The run stopped short of t_stop: the buffers had no row left for the next step.
    shared_buffer_full = 4,
    // Refused before its first step: a time window that is NaN or runs backwards, a
    // start state that is not finite, or a source that repeats faster than the run's steps
    // can follow.
    shared_run_refused = 5,
};

// Asked between steps; true ends the run as cancelled. cancel_requested is asked before
// every cancel_check_interval-th step, interrupted (an interrupt poll) before every step.
using SharedCancelCheck = std::function<bool()>;

// A fixed-step transient from x0 without a Simulator. It labels the circuit's integration
// method TRBDF2 and leaves it so, but the steps are single trapezoidal-companion solves
// (companion order 2; a short backward-Euler step at each restart), Newton with the
// module-level safeguards, a Gmin continuation and then up to five step cuts for a step
// Newton cannot solve. The steps end on the simulator's fixed grid, t_start + k * dt, and
// the last on t_stop exactly (shorter than dt when t_stop is not on the grid). Steps meet
// the sources' edges by the simulator's rules for a fixed-step run with the module-level
// step floor (1 % of dt, at least 1e-10 s, never above dt): each step is cut at every
// breakpoint at least a minimum split inside it and integration restarts there, and a run
// whose sources have edges closer together than that is refused before its first step
// (error code shared_run_refused, the circuit untouched). Writes every accepted sample into
// the buffers and publishes the status words with release ordering: word 0 after the rows
// it covers, word 1 last, so a reader that loads word 1 or word 0 with acquire ordering
// sees complete rows. A run that stops short of t_stop because the buffers hold no further
// row ends as failed (error code shared_buffer_full), with the time it reached in the
// message.
//
// Each row receives the first min(state_columns, unknowns) entries of the state; further
// columns keep the caller's values. Refuses, with std::invalid_argument and before writing
// anything, fewer than 3 status words, an empty time or states buffer and an x0 that is
// not the circuit's size. A dt that is not finite and positive, or an exception
// from the run, leaves the status words terminal (error code shared_run_aborted, state
// shared_error) and propagates. Returns (success, message).
std::pair<bool, std::string> run_shared_transient(Circuit& circuit, double t_start, double t_stop, double dt,
                                                  const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                                  const LinearSolverStackConfig& linear_solver,
                                                  const SharedRunBuffers& buffers,
                                                  const SharedCancelCheck& cancel_requested,
                                                  int cancel_check_interval,
                                                  const SharedCancelCheck& interrupted = {});

// Steps a run may take: 1 + ten times the nominal step count, at most rows - 1. Computed in
// floating point and clamped before the conversion, so an infinite or huge window is safe;
// 0 when the count is not a positive number.
std::int64_t shared_step_budget(double t_start, double t_stop, double dt, std::int64_t rows);

}  // namespace tarvex::v1
