#pragma once

#include <Eigen/Core>

#include "tarvex/core/commutation_states.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;
struct StepMethod;
struct RichardsonLTEEstimator;
struct RunStepBounds;

// What a restart did: integration restarted there (the run's start, a source breakpoint, a
// switching, a commutation), and how. The run applies it: its time and step move on by the
// micro steps, and its state becomes Discontinuity::restarted_state().
struct Restart {
    // The step started at a discontinuity.
    bool restarted = false;
    // The step runs on backward Euler (the restart's derivatives could not be found, or a
    // fast mode it left is settled so).
    bool one_step = false;
    // How far the micro steps moved the run on, and the length of each; 0 without. The run
    // goes on from time, with dt left of its step.
    double offset = 0.0;
    double micro_step = 0.0;
    double time = 0.0;
    double dt = 0.0;
    // The micro steps spanned a located commutation: the runtime modules see them as a piece
    // of their own.
    bool accounted = false;
};

// Where a restart starts: the run's time and state, the step's length, the state at the
// step's start, the room to the next source breakpoint, and how far micro steps earlier in
// the same step moved the run (0: none).
struct RestartFrom {
    double t = 0.0;
    const Eigen::VectorXd& x;
    double dt = 0.0;
    const Eigen::VectorXd& x_prev;
    double room = 0.0;
    double earlier_offset = 0.0;
};

// The discontinuities of a run and what integration does at them. A restart takes one or two
// backward-Euler micro steps across the discontinuity, so that the histories hold the
// derivatives that go on from it, and the error history starts afresh; it then judges
// whether the step that follows must damp a mode the discontinuity set off. The devices that
// commute between linear pieces (diodes, IGBTs) are watched here at accepted states.
class Discontinuity {
public:
    Discontinuity(Circuit& circuit, Stepper& stepper, RichardsonLTEEstimator& estimator)
        : circuit(circuit), stepper(stepper), estimator(estimator) {}

    // A run starts at x: a restart is due, nothing settles, the commuting devices read at x.
    void start_run(const Eigen::VectorXd& x, bool variable_mode, const RunStepBounds& bounds);

    // A restart is due before the next step: it starts at a discontinuity.
    bool pending() const { return restart_due; }
    // What the last accepted step ended on, which makes the next one start at a
    // discontinuity: a source breakpoint, a threshold split, a located commutation (its
    // bracket's span: the first micro step crosses it). Reads whether a commuting device
    // changed state over the step (true then).
    bool note_step_end(const Eigen::VectorXd& x, bool breakpoint, bool split, bool commutation_split,
                       double commutation_span);
    // A held step, or a switching since the last step: a restart is due.
    void request() { restart_due = true; }

    // Restarts integration at from; first_micro_step, when positive, is the span of a
    // located commutation within the step, crossed by micro steps that long. Returns what it
    // did; offset and micro_step are this restart's own.
    Restart restart(const RestartFrom& from, double first_micro_step = 0.0);
    // The state after the last restart's micro steps (its from.x without any), for the run
    // to take on; the state the micro steps across a located commutation started from, when
    // earlier micro steps of the same step moved the run (nullptr otherwise).
    Eigen::VectorXd& restarted_state() { return state; }
    const Eigen::VectorXd* entry_state() const { return entered ? &entry : nullptr; }
    // The span the next step's restart crosses (0 without a located commutation), used up.
    double take_commutation_span() {
        const double span = commutation_span;
        commutation_span = 0.0;
        return span;
    }

    // Whether TR-BDF2 takes its first stage damped right after the restart: unless micro
    // steps left a fixed step the derivatives that go on from the discontinuity.
    bool damps_first_stage_after(const Restart& restart) const;
    // A fixed step just after a restart whose solution x_new rings: a mode far faster than
    // the step, which the step's method (the trapezoidal rule, or TR-BDF2 whose first stage
    // is dampable) leaves above its tolerance.
    bool rings_after(const Restart& restart, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double dt,
                     const StepMethod& method) const;
    // The step about to be taken runs on backward Euler while a fast mode a commutation left
    // settles, and for the steps a ringing restart asked for (trapezoidal: the run steps on
    // the trapezoidal rule, the one method that needs it).
    bool settles_on_backward_euler(bool trapezoidal);
    bool settling_after_commutation() const { return settling_commutation; }
    void settle_next_step() { settling_restart_steps = 1; }
    // After an accepted variable step of dt to x: whether the backward-Euler steps after a
    // commutation go on (commuted: one happened over the step).
    void settle_commutation(bool commuted, const Eigen::VectorXd& x, double dt);

    // Whether x differs from the last accepted reading of the commuting devices.
    const CommutationStates& commuting() const { return commutations; }

    // A backward-Euler step of h from x at t across a discontinuity, at the start of a step
    // of dt with room to the next source breakpoint, into result; a probe leaves the
    // integration state as it was.
    void step_across(NewtonResult& result, double t, double h, const Eigen::VectorXd& x, double dt, double room,
                     bool probe);

    // Some unknown (a node voltage, a branch current) moved by more than its tolerance.
    bool state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const;

private:
    // The discontinuity forced a state or a branch current judged by its waveform across
    // between the two states.
    bool forced_across(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const;
    // Whether the micro steps of length h from before to first to second leave above the
    // tolerance a mode faster than the step floor.
    bool jump_left_after(const Eigen::VectorXd& before, const Eigen::VectorXd& first, const Eigen::VectorXd& second,
                         double h) const;
    // The capacitors' currents after the micro steps of restart, from two backward-Euler
    // probes where they agree within the micro steps' rounding.
    void take_restart_currents(const Restart& restart, double t, const Eigen::VectorXd& x, double dt, double room);

    Circuit& circuit;
    Stepper& stepper;
    RichardsonLTEEstimator& estimator;
    const RunStepBounds* bounds = nullptr;
    bool variable_mode = false;

    bool restart_due = false;
    double commutation_span = 0.0;
    // A commutation's fast transient is being damped by backward-Euler steps.
    bool settling_commutation = false;
    // Fixed steps on the trapezoidal rule still to take with backward Euler after a restart
    // that set off a mode far faster than the step.
    int settling_restart_steps = 0;
    // The commuting devices' states at the point integration last went on from.
    CommutationStates commutations;
    // The state the micro steps move on, and the one those across a located commutation
    // started from (entered: after earlier micro steps of the same step).
    Eigen::VectorXd state;
    Eigen::VectorXd entry;
    bool entered = false;
    // The state after the last micro step's predecessor, for the ringing test.
    NewtonResult micro;
    NewtonResult probe_near;
    // A longer step's solution, the start of a step across a discontinuity that failed from x.
    NewtonResult guess;
    NewtonResult probe_far;
};

}  // namespace tarvex::v1
