#pragma once

#include <utility>

#include <Eigen/Core>

#include "tarvex/core/commutation_states.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;
struct StepMethod;
struct RichardsonLTEEstimator;
struct RunStepBounds;

// What a restart did; the run moves on by its micro steps to Discontinuity::restarted_state().
struct Restart {
    bool restarted = false;
    // The step runs on backward Euler (no derivatives found, or a fast mode left to settle).
    bool one_step = false;
    // The micro steps' total and each one's length (0: none); the run goes on from time with dt.
    double offset = 0.0;
    double micro_step = 0.0;
    double time = 0.0;
    double dt = 0.0;
    // The micro steps spanned a located commutation: the modules see them as a piece of their own.
    bool accounted = false;
};

// room: to the next source breakpoint; earlier_offset: how far micro steps earlier in the
// same step moved the run (0: none).
struct RestartFrom {
    double t = 0.0;
    const Eigen::VectorXd& x;
    double dt = 0.0;
    const Eigen::VectorXd& x_prev;
    double room = 0.0;
    double earlier_offset = 0.0;
};

// A restart takes one or two backward-Euler micro steps across a discontinuity, so the
// histories hold the derivatives that go on, starts the error history afresh, and judges
// whether the next step must damp a mode it set off. Commuting devices are watched here.
class Discontinuity {
public:
    Discontinuity(Circuit& circuit, Stepper& stepper, RichardsonLTEEstimator& estimator)
        : circuit(circuit), stepper(stepper), estimator(estimator) {}

    // A restart is due; the commuting devices read at x.
    void start_run(const Eigen::VectorXd& x, bool variable_mode, const RunStepBounds& bounds);

    bool pending() const { return restart_due; }
    // The step ended on a breakpoint, a threshold split or before a located commutation (whose
    // span the first micro step crosses): a restart is due. True when a device commuted.
    bool note_step_end(const Eigen::VectorXd& x, bool breakpoint, bool split, bool commutation_split,
                       double commutation_span);
    // A held step, or a switching since the last step.
    void request() { restart_due = true; }

    // first_micro_step, when positive, is a located commutation's span, crossed by micro steps
    // that long. offset and micro_step are this restart's own.
    Restart restart(const RestartFrom& from, double first_micro_step = 0.0);
    // After the micro steps; entry_state: where those across a located commutation started,
    // when earlier ones of the step moved the run.
    Eigen::VectorXd& restarted_state() { return state; }
    const Eigen::VectorXd* entry_state() const { return entered ? &entry : nullptr; }
    // Where the last restart's first micro step ended, until the run takes the restarted state;
    // null when it took none.
    const Eigen::VectorXd* first_micro_state() const {
        return micro_steps == 2 ? &micro.solution : micro_steps == 1 ? &state : nullptr;
    }
    // A backward-Euler probe of restart_probe_step() from where the last restart's micro steps
    // ended, where it solved one for the currents; null otherwise.
    const Eigen::VectorXd* restart_probe() const { return probe_length > 0.0 ? &probe_near.solution : nullptr; }
    double restart_probe_step() const { return probe_length; }
    // Used up by the next restart.
    double take_commutation_span() { return std::exchange(commutation_span, 0.0); }

    bool damps_first_stage_after(const Restart& restart) const;
    // A fixed step just after a restart leaves a mode far faster than itself ringing above the
    // tolerance under its method (the trapezoidal rule, or dampable TR-BDF2).
    bool rings_after(const Restart& restart, const Eigen::VectorXd& x, const Eigen::VectorXd& x_new, double dt,
                     const StepMethod& method) const;
    // The next step runs on backward Euler while a commutation's fast mode settles, or for the
    // steps a ringing restart asked for; only the trapezoidal rule needs it.
    bool settles_on_backward_euler(bool trapezoidal);
    bool settling_after_commutation() const { return settling_commutation; }
    void settle_next_step() { settling_restart_steps = 1; }
    // After an accepted variable step: whether the backward-Euler steps after a commutation go on.
    void settle_commutation(bool commuted, const Eigen::VectorXd& x, double dt);

    const CommutationStates& commuting() const { return commutations; }

    // A backward-Euler step of h across a discontinuity; a probe leaves the state as it was.
    void step_across(NewtonResult& result, double t, double h, const Eigen::VectorXd& x, double dt, double room,
                     bool probe);

    // Some unknown moved by more than its tolerance.
    bool state_jumped(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const;

private:
    // A state, or a branch current judged by its waveform, was forced across.
    bool forced_across(const Eigen::VectorXd& before, const Eigen::VectorXd& after) const;
    // The micro steps of h leave a mode faster than the step floor above the tolerance.
    bool jump_left_after(const Eigen::VectorXd& before, const Eigen::VectorXd& first, const Eigen::VectorXd& second,
                         double h) const;
    // The capacitors' currents from two probes, where they agree within the micro steps' rounding.
    void take_restart_currents(const Restart& restart, double t, const Eigen::VectorXd& x, double dt, double room);

    Circuit& circuit;
    Stepper& stepper;
    RichardsonLTEEstimator& estimator;
    const RunStepBounds* bounds = nullptr;
    bool variable_mode = false;

    bool restart_due = false;
    double commutation_span = 0.0;
    bool settling_commutation = false;
    // Trapezoidal fixed steps still to take with backward Euler after a ringing restart.
    int settling_restart_steps = 0;
    // The commuting devices' states where integration last went on from.
    CommutationStates commutations;
    Eigen::VectorXd state;
    Eigen::VectorXd entry;
    bool entered = false;
    int micro_steps = 0;  // the last restart's
    // Holds the state before the last micro step, for the ringing test.
    NewtonResult micro;
    NewtonResult probe_near;
    double probe_length = 0.0;
    // A longer step's solution, to start a step across a discontinuity that failed from x.
    NewtonResult guess;
    NewtonResult probe_far;
};

}  // namespace tarvex::v1
