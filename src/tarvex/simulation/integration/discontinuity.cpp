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
    restart_due = true;
    commutation_span = 0.0;
    settling_commutation = false;
    settling_restart_steps = 0;
    commutations.start(circuit, x, estimator.config.current_tolerance);
}

bool Discontinuity::note_step_end(const Eigen::VectorXd& x, bool breakpoint, bool split, bool commutation_split,
                                  double span) {
    // A commutation changes the topology as a switching does; only accepted states are compared.
    const bool commuted = commutations.changed(circuit, x);
    restart_due = breakpoint || split || commuted || commutation_split;
    commutation_span = commutation_split ? span : 0.0;
    return commuted;
}

Restart Discontinuity::restart(const RestartFrom& from, double first_micro_step) {
    restart_due = false;
    estimator.clear();
    probe_length = 0.0;
    micro_steps = 0;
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
    // Kept even where the axis cannot show it: time lags by at most a micro step.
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
    // The first micro step takes the forced jump, its derivative the jump over h, which the
    // trapezoidal rule would carry on undamped; a second leaves the derivatives and currents
    // that go on (after a located commutation, as long as the first, damping its fast modes again).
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
        // Micro steps across a located commutation damp such a mode themselves.
        if (micro_step == 1 && first_micro_step <= 0.0 && jump_left_after(from.x_prev, x, micro.solution, length)) {
            restart.one_step = true;
            settling_commutation = true;
        }
        restart.offset += length;
        restart.micro_step = length;
        ++micro_steps;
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
    // Long enough for their losses and events to count: the modules see them on their own.
    restart.accounted = first_micro_step > 0.0;
    // Slower modes up to the step would ring under the trapezoidal rule (negative amplification
    // past twice a time constant): settled as after a commutation found at a step's end.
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
    // Where several devices commute at once, inductors force their currents through any wrongly
    // guessed blocking device and Newton gives up; from a longer step's solution, which settles
    // into the new states, the short step converges.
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
    // Backward Euler reads no current from the history; inductors' voltages come from the state.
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
    probe_length = h;
    stepper.probe_backward_euler(probe_far, t + 2.0 * h, 2.0 * h, x);
    if (!probe_far.success()) {
        return;
    }
    // The micro step's currents are good only to a band that grows as it shrinks: the probes'
    // replace them within it (a mode faster than the probes leaves theirs outside).
    const double largest_voltage = x.head(circuit.num_nodes()).lpNorm<Eigen::Infinity>();
    const double band = 64.0 * std::numeric_limits<double>::epsilon() * largest_voltage / restart.micro_step;
    circuit.refine_capacitor_currents(x, probe_near.solution, probe_far.solution, h, band);
}

bool Discontinuity::damps_first_stage_after(const Restart& restart) const {
    // After micro steps a fixed step's trapezoidal stage is second order, while a damped one
    // loses charge across a falling diode current every period: damped only when it rings. A
    // variable run's error control sizes its steps from the damped stage.
    return variable_mode || !(restart.offset > 0.0);
}

bool Discontinuity::rings_after(const Restart& restart, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new,
                                double dt, const StepMethod& method) const {
    // A fast mode shows in the micro step as a rate reaching far across the step, while the step
    // moves the state the same way by a small part of it: their ratio is near the mode's time
    // constant over the step. What its amplification (near -1 trapezoidal) leaves above the
    // tolerance is damped; a state that slows or turns back moves half its reach or more, or
    // against it. A variable run's error control shortens such steps itself.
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
    // A commutation leaves modes far faster than any step away from rest; under the trapezoidal
    // rule they ring with an error that does not shrink with the step, pinning it to the floor.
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
    // Steps the transient holds at the floor follow it better on the smaller error.
    const double backward_error = estimator.local_error(x, nodes, branches, dt, backward_euler_model);
    settling_commutation =
        !(trapezoidal_error >= 0.0 && (trapezoidal_error <= 1.0 || trapezoidal_error <= backward_error));
}

bool Discontinuity::forced_across(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const {
    // Over a micro step a state or waveform current moving at any physical rate changes by far
    // less than its tolerance.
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
    // Each micro step shrinks a mode by r = 1 / (1 + h / tau), the second move over the first,
    // leaving the second move times r / (1 - r). One far faster than the floor the trapezoidal
    // rule carries on undamped; modes near the floor are damped as they ring (rings_after).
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
    // Moving at its rate, an unknown changes within its relative tolerance over a micro or probe step.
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
