#pragma once

#include <string>
#include <utility>

#include <Eigen/Core>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"

namespace tarvex::v1 {

// The shared-buffer transient for Python: checks the caller's arrays, claims the circuit,
// copies the options and then runs with the interpreter lock released, writing straight
// into the arrays (see run_shared_transient). cancel_check (None for none) is asked under
// the lock before every cancel_check_interval-th step; a value below 1 never asks. What it
// raises is ignored, except a KeyboardInterrupt, from it, from a duty callback or from
// Ctrl-C (polled between steps on the main thread): the run then ends as cancelled and the
// call raises it (RunInterrupt).
//
// Only arrays the run can write in place are accepted, so no sample goes to a hidden copy:
// time_buffer and states_buffer float64, status_buffer int64, each aligned and C-contiguous
// (TypeError otherwise), with 1, 2 and 1 dimensions (ValueError "array has incorrect
// number of dimensions: ..."), writeable (ValueError "array is not writeable"), no two
// of them over the same memory (ValueError "... share memory") and none over memory that
// another running call writes (ValueError "... shares memory with a buffer that another
// run is writing"), all checked before anything is written. Called with the lock held; the
// arrays and cancel_check stay referenced by the caller, and no thread can resize the
// arrays while the run writes them (NumPy raises ValueError).
std::pair<bool, std::string> run_transient_shared_impl(Circuit& circuit, double t_start, double t_stop, double dt,
                                                       const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                                       const LinearSolverStackConfig& linear_solver,
                                                       const pybind11::array& time_buffer,
                                                       const pybind11::array& states_buffer,
                                                       const pybind11::array& status_buffer,
                                                       const pybind11::object& cancel_check,
                                                       int cancel_check_interval);

}  // namespace tarvex::v1
