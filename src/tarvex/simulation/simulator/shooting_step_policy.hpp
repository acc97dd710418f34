#pragma once

#include <optional>

#include <Eigen/Core>

#include "tarvex/core/mixed_domain_memory.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"
#include "tarvex/simulation/stepping/step_plan.hpp"

namespace tarvex::v1 {

class Circuit;
struct RichardsonLTEEstimator;

// What the cycle just run means for the shooting.
enum class CycleVerdict {
    go_on,        // a cycle of the search: it counts, and the search goes on from its end
    check_again,  // the candidate came back on planned steps: run it once more, on its own
    converged,    // the candidate is periodic
};

// Which steps a shooting cycle takes, and when a state that came within the tolerance is
// periodic.
//
// Variable cycles size their steps by the error of the state they run from: nearby starts
// may step differently, and the end of the period moves with that choice by up to the
// steps' own error, so that the period map is noisy at that level and the search stalls
// wherever the tolerance is finer. A start the steps cannot tell from the one a cycle chose
// its steps for (within the error a step may make) takes those steps again: the end of the
// period then follows the start smoothly, on steps as fine as the error control wants for
// that state.
//
// The end of a cycle that came within the tolerance is a candidate, and is checked: it
// counts as periodic once a period from it, with the blocks as they stand, moves none of
// its values by more than the tolerance. (The end of a converging cycle need not reproduce
// itself as its start did.) A candidate that came back on planned steps is kept, and
// checked once more on steps of its own choosing; where those come back as well, it is
// periodic. Otherwise the search goes on from it on steps of its own choosing, as before
// plans, and where that search stalls or runs out of cycles (the choice of steps is then
// all that still moves the state) the kept candidate is the periodic one.
class ShootingStepPolicy {
public:
    // A state taken for periodic, with what came with it: the blocks as they stood with it
    // (a later run continues from both), the residual of the cycle that ended on it and
    // that cycle.
    struct Candidate {
        Eigen::VectorXd state;
        MixedDomainMemory blocks;
        double residual = 0.0;
        SimulationResult cycle;
    };

    // steps_error tells a start from the one a plan was recorded from; null where the
    // cycles' steps do not depend on their start (fixed steps), and no plan is followed.
    ShootingStepPolicy(Circuit& circuit, const RichardsonLTEEstimator* steps_error);

    // Whether a candidate is being checked: its cycles run whatever the count of cycles.
    bool checking() const { return check != Check::none; }

    // Sets up the cycle from x, with the blocks the check in progress needs; true when it
    // takes the steps of plan() again, false when it records its own into plan().
    bool begin_cycle(const Eigen::VectorXd& x);
    StepPlan& plan() { return steps; }

    // The cycle begun last ended within the tolerance of its start (came_back) or not.
    CycleVerdict judge(bool came_back);

    // A counted cycle came within the tolerance and ended on state: the next cycle checks it.
    void check_candidate(const Eigen::VectorXd& state, double residual, SimulationResult cycle);

    // The candidate that came back: after a converged verdict.
    Candidate& candidate() { return current; }
    // The candidate that came back on planned steps, if any: periodic once the search
    // stalls or runs out of cycles.
    Candidate* kept() { return kept_candidate ? &*kept_candidate : nullptr; }

private:
    enum class Check { none, period, own_steps };

    bool planned_for(const Eigen::VectorXd& start) const;

    Circuit& circuit;
    const RichardsonLTEEstimator* steps_error;
    StepPlan steps;
    Eigen::VectorXd planned_from;
    Check check = Check::none;
    bool following = false;
    bool own_steps_only = false;
    Candidate current;
    std::optional<Candidate> kept_candidate;
};

}  // namespace tarvex::v1
