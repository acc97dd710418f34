#pragma once

#include <Eigen/Core>
#include <pybind11/pybind11.h>

#include "drivers/transient_options.hpp"
#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

// A Simulator run with the robust module-level options and the interpreter lock released
// for the run. Every emit_interval-th recorded sample (100 for a value below 1, with a
// UserWarning that says so) goes to
// data_callback(time, {"V(node)": volts}) and progress_callback(percent, text);
// cancel_check() is asked at every sample and a true answer stops the run before its next
// step. After the run the last sample and (100.0, message) are reported once more. Each
// callable may be None. What they raise is ignored, except a KeyboardInterrupt: from a
// callback, or from Ctrl-C, whose handler runs in a callback or at a signal poll between
// steps, it stops the run at its next step, and the call raises it without the final
// reports (RunInterrupt). An exception of a PWM duty callback ends the run and propagates.
//
// Called with the lock held: the options are copied and the circuit claimed before the
// lock is let go, and the callables stay referenced by the caller until it is taken back.
TransientTuple run_transient_streaming_impl(Circuit& circuit, double t_start, double t_stop, double dt,
                                            const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                            const LinearSolverStackConfig& linear_solver,
                                            const pybind11::object& data_callback,
                                            const pybind11::object& progress_callback,
                                            const pybind11::object& cancel_check, int emit_interval);

}  // namespace tarvex::v1
