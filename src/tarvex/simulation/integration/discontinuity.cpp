#include "tarvex/simulation/integration/discontinuity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/integration/error_models.hpp"
#include "tarvex/simulation/integration/integrator_coefficients.hpp"
#include "tarvex/simulation/integration/stepper.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"

namespace tarvex::v1 {

void Discontinuity::start_run(const Eigen::VectorXd& x, bool variable, const RunStepBounds& run_bounds) {
    bounds = &run_bounds;
    variable_mode = variable;
    // Nothing is known of the derivatives at the start, only the state.
    restart_due = true;
    commutation_span = 0.0;
    settling_commutation = false;
    settling_restart_steps = 0;
    commutations.start(circuit, x, estimator.config.current_tolerance);
}

bool Discontinuity::note_step_end(const Eigen::VectorXd& x, bool breakpoint, bool split, bool commutation_split,
                                  double span) {
    // A commutation changes the topology as a switching does: on the old derivatives the
    // trapezoidal rule rings. Only accepted states are compared, never Newton's tentative ones.
    const bool commuted = commutations.changed(circuit, x);
    restart_due = breakpoint || split || commuted || commutation_split;
    commutation_span = commutation_split ? span : 0.0;
    return commuted;
}

Restart Discontinuity::restart(const RestartFrom& from, double first_micro_step) {
    restart_due = false;
    estimator.clear();
    Restart restart;
    restart.restarted = true;
    restart.time = from.t;
    restart.dt = from.dt;
    state.resize(from.x.size());
    std::copy_n(from.x.data(), from.x.size(), state.data());
    // A method that carries no derivative restarts by itself.
    if (!variable_mode && stepper.run_method().first_order()) {
        return restart;
    }
    double t = from.t;
    double dt = from.dt;
    Eigen::VectorXd& x = state;
    // The micro steps keep their length even where the time axis cannot show it: the run's
    // time then lags by at most a micro step, and the states stay those just after the edge.
    const double h = bounds->restart_step(dt);
    entered = first_micro_step > 0.0 && from.earlier_offset > 0.0;
    if (first_micro_step > 0.0) {
        entry.resize(x.size());
        std::copy_n(x.data(), x.size(), entry.data());
    }
    // A span that would take most of the step is the step, taken with backward Euler.
    const double first = first_micro_step > 0.0 ? (first_micro_step < 0.5 * dt ? first_micro_step : 0.0) : h;
    if (!(first > 0.0)) {
        restart.one_step = true;
        return restart;
    }
    // The first micro step takes the jump the discontinuity forces (a source across a
    // capacitor): its derivative is that jump over h, which the trapezoidal rule would carry on
    // undamped. A second starts after the jump, so the derivatives and currents it leaves are
    // those that go on; after a located commutation it is as long as the first, damping the
    // fast modes the first left (a diode's leakage against an inductor) as much again.
    for (int micro_step = 0; micro_step < 2; ++micro_step) {
        double length = first;
        if (micro_step == 1) {
            if (!forced_across(from.x_prev, x)) {
                break;
            }
            length = first_micro_step > 0.0 && first < 0.5 * dt ? first : h;
            if (!(length > 0.0)) {
                break;
            }
        }
        step_across(micro, t, length, x, dt, from.room - restart.offset, false);
        if (!micro.success()) {
            restart.one_step = true;
            break;
        }
        stepper.complete(micro.solution);
        // Backward Euler damps what is left of a mode faster than the floor (settle_commutation);
        // micro steps across a located commutation are long enough to damp it themselves.
        if (micro_step == 1 && first_micro_step <= 0.0 && jump_left_after(from.x_prev, x, micro.solution, length)) {
            restart.one_step = true;
            settling_commutation = true;
        }
        restart.offset += length;
        restart.micro_step = length;
        t += length;
        dt -= length;
        restart.time = t;
        restart.dt = dt;
        x.swap(micro.solution);
    }
    if (!(restart.offset > 0.0)) {
        return restart;
    }
    take_restart_currents(restart, t, x, dt, from.room - restart.offset);
    // Micro steps across a located commutation are long enough for their losses and events to
    // count: the modules see them as a piece of their own.
    restart.accounted = first_micro_step > 0.0;
    // They damp only modes faster than themselves; slower ones up to the step would ring under
    // the trapezoidal rule (negative amplification past twice a time constant), so the steps
    // settle them as after a commutation found at a step's end.
    if (commutations.changed(circuit, x) && first_micro_step > 0.0 && variable_mode &&
        dt > 2.0 * restart.micro_step) {
        settling_commutation = true;
    }
    if (variable_mode && estimator.config.method == TimestepMethod::Richardson) {
        estimator.push_history(x, t, restart.micro_step);
    }
    return restart;
}

void Discontinuity::step_across(NewtonResult& result, double t, double h, const Eigen::VectorXd& x, double dt,
                                 double room, bool probe) {
    const auto solve = [&](const Eigen::VectorXd& start) {
        if (probe) {
            stepper.probe_backward_euler(result, t + h, h, start);
        } else {
            stepper.solve_backward_euler(result, t + h, h, start);
        }
    };
    solve(x);
    if (result.success()) {
        return;
    }
    // Where several ideal devices commute at once, over so short a step the inductors force
    // their currents through any wrongly guessed blocking device and Newton gives up. A longer
    // backward-Euler step settles into the devices' states after the discontinuity; started
    // from its solution (histories still those of x), the short step converges.
    for (const double length : {bounds->probe_step(dt, room), dt}) {
        if (!(length > h) || !(t + length > t)) {
            continue;
        }
        stepper.probe_backward_euler(guess, t + length, length, x);
        if (!guess.success()) {
            continue;
        }
        solve(guess.solution);
        if (result.success()) {
            return;
        }
    }
}

void Discontinuity::take_restart_currents(const Restart& restart, double t, const Eigen::VectorXd& x, double dt,
                                          double room) {
    // Backward-Euler companions read no current from the history; inductors' voltages come
    // from the state itself.
    const std::vector<ErrorQuantity>& quantities = estimator.quantities;
    if (stepper.run_method().companion_order == 1 ||
        std::none_of(quantities.begin(), quantities.end(), [](const ErrorQuantity& q) { return !q.current; })) {
        return;
    }
    const double probe = bounds->probe_step(dt, room);
    const double h = t + probe > t ? probe : 0.0;
    if (!(h > 0.0) || !(t + 2.0 * h > t + h)) {
        return;
    }
    stepper.probe_backward_euler(probe_near, t + h, h, x);
    if (!probe_near.success()) {
        return;
    }
    stepper.probe_backward_euler(probe_far, t + 2.0 * h, 2.0 * h, x);
    if (!probe_far.success()) {
        return;
    }
    // The micro step's currents are voltage changes over its length, good only to a band that
    // grows as it shrinks: within it the probes' currents replace them. A mode faster than the
    // probes leaves theirs outside the band, and the micro step's stand.
    const double largest_voltage = x.head(circuit.num_nodes()).lpNorm<Eigen::Infinity>();
    const double band = 64.0 * std::numeric_limits<double>::epsilon() * largest_voltage / restart.micro_step;
    circuit.refine_capacitor_currents(x, probe_near.solution, probe_far.solution, h, band);
}

bool Discontinuity::damps_first_stage_after(const Restart& restart) const {
    // After micro steps a fixed step has the derivatives that go on, and its trapezoidal stage
    // is second order; a damped stage would lose charge across a diode's falling current every
    // period. It is damped only when it rings (rings_after). A variable run's error control
    // sizes the steps after a restart from the damped stage's error.
    return variable_mode || !(restart.offset > 0.0);
}

bool Discontinuity::rings_after(const Restart& restart, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new,
                                double dt, const StepMethod& method) const {
    // A mode far faster than the step shows in the micro step as a rate reaching far across
    // the step, while the step moves the state the same way by a small part of that reach:
    // their ratio is near the mode's time constant over the step. The method leaves the mode
    // times its amplification there (near -1 for the trapezoidal rule): taken again damped when
    // that exceeds the tolerance. A state that only slows moves half its reach or more, one that
    // turns back moves against it: both are left to the second-order step. A variable run's
    // error control shortens such steps itself.
    if (variable_mode || !restart.restarted || !(restart.micro_step > 0.0) || restart.one_step) {
        return false;
    }
    const bool trapezoidal = method.trapezoidal();
    if (!trapezoidal && !method.first_stage_dampable()) {
        return false;
    }
    const Eigen::VectorXd& before = micro.solution;
    return std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        const double tolerance = estimator.absolute_tolerance(q);
        const double reach = (q.value(x) - q.value(before)) / restart.micro_step * dt;
        const double moved = q.value(x_new) - q.value(x);
        if (!(moved * reach > 0.0 && moved * reach < 0.25 * reach * reach)) {
            return false;
        }
        const double z = -reach / moved;
        const double left = trapezoidal ? trapezoidal_amplification(z) : trbdf2_amplification(z);
        return std::abs(left * moved) > tolerance;
    });
}

bool Discontinuity::settles_on_backward_euler(bool trapezoidal) {
    bool settle = settling_commutation && trapezoidal;
    if (settling_restart_steps > 0) {
        settle = settle || trapezoidal;
        --settling_restart_steps;
    }
    return settle;
}

void Discontinuity::settle_commutation(bool commuted, const Eigen::VectorXd& x, double dt) {
    // A commutation leaves modes far faster than any step away from rest (an inductor against a
    // blocking diode's leakage). Undamped by the trapezoidal rule they ring, with an error that
    // does not shrink with the step, pinning it to the floor. The run stays on backward Euler
    // until the trapezoidal rule's own error of its points is within the tolerance.
    if (commuted) {
        settling_commutation = true;
        return;
    }
    if (!settling_commutation) {
        return;
    }
    if (estimator.config.method != TimestepMethod::Richardson) {
        settling_commutation = false;
        return;
    }
    const int nodes = circuit.num_nodes();
    const int branches = circuit.num_branches();
    const double trapezoidal_error = estimator.local_error(x, nodes, branches, dt, trapezoidal_model);
    // Steps held at the floor by the transient itself follow it better with the trapezoidal
    // rule once its error is the smaller.
    const double backward_error = estimator.local_error(x, nodes, branches, dt, backward_euler_model);
    settling_commutation =
        !(trapezoidal_error >= 0.0 && (trapezoidal_error <= 1.0 || trapezoidal_error <= backward_error));
}

bool Discontinuity::forced_across(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const {
    // Over a micro step a state moving at any physical rate changes by far less than its
    // tolerance; so does a branch current judged by its waveform, unless it carries the jump's
    // charge over the micro step.
    const bool reactive = std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        return std::abs(q.value(after) - q.value(before)) > estimator.absolute_tolerance(q);
    });
    const Eigen::Index nodes = circuit.num_nodes();
    return reactive || std::any_of(estimator.algebraic.begin(), estimator.algebraic.end(), [&](Eigen::Index i) {
               return i >= nodes && i < after.size() && i < before.size() &&
                      std::abs(after[i] - before[i]) >
                          estimator.unknown_tolerance(i, nodes, std::max(std::abs(before[i]), std::abs(after[i])));
           });
}

bool Discontinuity::jump_left_after(const Eigen::VectorXd& before, const Eigen::VectorXd& first,
                                    const Eigen::VectorXd& second, double h) const {
    // Each backward-Euler micro step shrinks a mode of time constant tau by r = 1 / (1 + h / tau),
    // the second move over the first; what is left is the second move times r / (1 - r). A mode
    // far faster than the floor the error control cannot follow and the trapezoidal rule carries
    // on undamped: left above the tolerance, the next step takes backward Euler. Modes near the
    // floor are damped as they ring (rings_after) without backward Euler's first-order error.
    return std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        const double tolerance = estimator.absolute_tolerance(q);
        const double moved_first = std::abs(q.value(first) - q.value(before));
        const double moved_second = std::abs(q.value(second) - q.value(first));
        const double r = moved_second / moved_first;
        if (!(moved_second > tolerance) || !(r < 1.0)) {
            return false;
        }
        const double left = r / (1.0 - r);
        return moved_second * left > tolerance && h * left < 0.01 * bounds->dt_floor;
    });
}

bool Discontinuity::state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const {
    // Over a micro or probe step an unknown moving at its rate changes by a ten-thousandth of a
    // step's change at most, within its relative tolerance.
    const Eigen::Index nodes = circuit.num_nodes();
    for (Eigen::Index i = 0; i < after.size() && i < before.size(); ++i) {
        const double magnitude = std::max(std::abs(before[i]), std::abs(after[i]));
        if (std::abs(after[i] - before[i]) > estimator.unknown_tolerance(i, nodes, magnitude)) {
            return true;
        }
    }
    return false;
}

}  // namespace tarvex::v1
