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
    // A diode or IGBT that commuted within the step changed the topology as a switching
    // does: left to the old derivatives, the trapezoidal rule rings on a node the commutation
    // left floating. Only accepted states are compared, never Newton's tentative ones.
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
    // A method that carries no derivative from step to step restarts by itself; only the
    // error judgement needs the state after the discontinuity.
    if (!variable_mode && stepper.run_method().first_order()) {
        return restart;
    }
    double t = from.t;
    double dt = from.dt;
    Eigen::VectorXd& x = state;
    // The micro steps keep their length: a millionth of the step at most, which far from
    // zero the time axis may not show at all. The step that follows starts where the axis
    // stands and integrates over its own length as stored, so the two together pass the
    // run's time on by no more than a micro step more than the axis records, and the states
    // after the discontinuity stay those of an instant just after it.
    const double h = bounds->restart_step(dt);
    // Whether the micro steps follow a discontinuity that earlier micro steps of this step took.
    entered = first_micro_step > 0.0 && from.earlier_offset > 0.0;
    if (first_micro_step > 0.0) {
        entry.resize(x.size());
        std::copy_n(x.data(), x.size(), entry.data());
    }
    // A span that would take most of the step is the step: it is taken with backward Euler.
    const double first = first_micro_step > 0.0 ? (first_micro_step < 0.5 * dt ? first_micro_step : 0.0) : h;
    if (!(first > 0.0)) {
        restart.one_step = true;
        return restart;
    }
    // The first micro step takes whatever the discontinuity forces on the states (an ideal
    // source's jump across a capacitor, say): its derivative is then that jump over h, not a
    // rate, and the trapezoidal rule would carry it on undamped, alternating from step to
    // step. A second one starts after the jump, so the derivatives it leaves are those that
    // go on from it, and so are the currents the state holds (over the first, a source's
    // current is the charge it moved across the jump over h); after a located commutation it
    // is as long as the first, which damps the fast modes the first left behind (a diode's
    // leakage against an inductor: picoseconds) by as much again.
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
        // What the micro steps leave of a mode faster than the step floor is damped by
        // backward Euler, until the trapezoidal rule's own error is within the tolerance
        // again (settle_commutation). Micro steps across a located commutation are as long
        // as its bracket and damp such modes themselves.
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
        // micro.solution keeps the state before the micro step, for the ringing test.
        x.swap(micro.solution);
    }
    if (!(restart.offset > 0.0)) {
        return restart;
    }
    take_restart_currents(restart, t, x, dt, from.room - restart.offset);
    // Micro steps across a located commutation last as long as its bracket, long enough for
    // the losses and events within them to count: the modules see them as a piece of their
    // own, which the step then goes on from.
    restart.accounted = first_micro_step > 0.0;
    // Devices that commute at the discontinuity do so within the micro steps: the step that
    // goes on from it starts in their new states. The micro steps across a located
    // commutation damp the modes it sets off that are faster than they are long; slower
    // ones, up to the step, would ring under the trapezoidal rule (its amplification is
    // negative once a step exceeds twice a mode's time constant), so the steps settle them
    // as after a commutation found at a step's end.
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
    // Where several ideal devices commute at once (the diodes of a converter taking over an
    // inductor's current at a turn-off), Newton guesses their states from its iterates; over a
    // step this short the inductors hold their currents as stiff sources, and a wrong guess
    // forces one through a blocking device, so the iterates swing by its off-resistance and
    // Newton gives up. A longer backward-Euler step from the same state settles into the
    // states the devices take after the discontinuity; started from its solution (the
    // histories stay those of x), the short step converges in them.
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
    // Backward-Euler companions read no current from the history, and inductors' voltages
    // are read from the state itself.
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
    // The micro step's currents are its voltage changes over its length, each voltage good
    // to its last places, so they are good to a band that grows as the micro step shrinks:
    // there the probes' currents replace them. A mode faster than the probes leaves their
    // currents outside the band, and the micro step's stand.
    const double largest_voltage = x.head(circuit.num_nodes()).lpNorm<Eigen::Infinity>();
    const double band = 64.0 * std::numeric_limits<double>::epsilon() * largest_voltage / restart.micro_step;
    circuit.refine_capacitor_currents(x, probe_near.solution, probe_far.solution, h, band);
}

bool Discontinuity::damps_first_stage_after(const Restart& restart) const {
    // Right after a discontinuity a stiff mode may start far from rest, which TR-BDF2's
    // trapezoidal first stage would carry undamped into the step's end. Micro steps that took
    // the discontinuity leave a fixed step the derivatives that go on from it, and the
    // trapezoidal stage then integrates the step to second order; a damped one would take
    // each capacitor's current at the stage's end for the whole stage, which across a diode's
    // falling current loses charge every switching period. A fixed step is damped only when
    // it shows a mode the micro steps left ringing (rings_after). A variable run's error
    // control sizes the steps after a restart from the damped stage's error.
    return variable_mode || !(restart.offset > 0.0);
}

bool Discontinuity::rings_after(const Restart& restart, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new,
                                double dt, const StepMethod& method) const {
    // A mode far faster than the step, set off by the discontinuity, shows in the micro
    // step as a rate that would carry a state across the whole step, while the step moves it
    // the same way by about the mode's own size, a small part of that reach: their ratio is
    // near the mode's time constant over the step. The step's method leaves the mode
    // multiplied by its amplification there, which for the trapezoidal rule is near -1, and
    // the derivative it leaves alternates from step to step, undamped, over fixed steps. The
    // step is taken again damped when what it leaves exceeds the tolerance. A state that only
    // slows within the step (a capacitor current falling with its diode's towards zero)
    // moves half its reach or more, and one that turns back (a capacitor discharging into its
    // load until an inductor's rising current takes over) moves against it or hardly at all:
    // each is left to the second-order step. A variable run's error control shortens such
    // steps itself.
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
    // After a commutation the steps go on with backward Euler while the transient it started
    // settles (settle_commutation); only the trapezoidal rule needs it.
    bool settle = settling_commutation && trapezoidal;
    if (settling_restart_steps > 0) {
        settle = settle || trapezoidal;
        --settling_restart_steps;
    }
    return settle;
}

void Discontinuity::settle_commutation(bool commuted, const Eigen::VectorXd& x, double dt) {
    // A commutation leaves modes far faster than any step the run takes (an inductor against
    // the leakage of a blocking diode: picoseconds) away from their rest. The trapezoidal rule
    // does not damp them: they ring from step to step, and since their error does not shrink
    // with the step, the step falls to its floor until they die out. Backward Euler damps
    // each by about its time constant over the step per step, so the run stays on it until
    // the trapezoidal rule's own error of the points it produced is within the tolerance.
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
    // Steps held at the floor by the transient itself (a snubber's nanoseconds under a floor
    // of a few) follow it better with the trapezoidal rule once its error is the smaller.
    const double backward_error = estimator.local_error(x, nodes, branches, dt, backward_euler_model);
    settling_commutation =
        !(trapezoidal_error >= 0.0 && (trapezoidal_error <= 1.0 || trapezoidal_error <= backward_error));
}

bool Discontinuity::forced_across(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const {
    // Over a micro step a state that moves at any physical rate changes by far less than its
    // absolute tolerance; one that moved by more was forced across. So was a branch current
    // judged by its waveform that moved by more than its tolerance: it holds the charge the
    // jump moved over the micro step.
    const bool reactive = std::any_of(estimator.quantities.begin(), estimator.quantities.end(), [&](const ErrorQuantity& q) {
        return std::abs(q.value(after) - q.value(before)) > estimator.absolute_tolerance(q);
    });
    return reactive || std::any_of(estimator.algebraic.begin(), estimator.algebraic.end(), [&](Eigen::Index i) {
               return i >= circuit.num_nodes() && i < after.size() && i < before.size() &&
                      std::abs(after[i] - before[i]) >
                          estimator.config.current_tolerance +
                              estimator.relative_tolerance * std::max(std::abs(before[i]), std::abs(after[i]));
           });
}

bool Discontinuity::jump_left_after(const Eigen::VectorXd& before, const Eigen::VectorXd& first,
                                    const Eigen::VectorXd& second, double h) const {
    // Each backward-Euler micro step takes a decaying mode of time constant tau down by the
    // same factor r = 1 / (1 + h / tau): the second move over the first. What the two leave of
    // it is the second move times r / (1 - r). A mode far faster than the step floor (an
    // inductor current cut by a switch, which its off-conductance ends in femtoseconds) is one
    // that the error control cannot follow and the trapezoidal rule carries on undamped,
    // alternating from step to step; where what is left of it is above the tolerance, the
    // step that goes on takes backward Euler, which damps it. Modes near the floor (a diode
    // charging a capacitor in nanoseconds) the step after the restart damps as it rings
    // (rings_after) without backward Euler's first-order error over the whole step.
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
    // Against each unknown's error weight, absolute and relative: over a micro or a probe
    // step an unknown that moves at its rate (an inductor's current, say, many amperes a
    // step) changes by a ten-thousandth of a step's change at most, within its relative
    // tolerance.
    const Eigen::Index nodes = circuit.num_nodes();
    for (Eigen::Index i = 0; i < after.size() && i < before.size(); ++i) {
        const double tolerance =
            (i < nodes ? estimator.config.voltage_tolerance : estimator.config.current_tolerance) +
            estimator.relative_tolerance * std::max(std::abs(before[i]), std::abs(after[i]));
        if (std::abs(after[i] - before[i]) > tolerance) {
            return true;
        }
    }
    return false;
}

}  // namespace tarvex::v1
