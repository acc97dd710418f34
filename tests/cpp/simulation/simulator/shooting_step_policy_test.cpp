/*
 * Tests ShootingStepPolicy across scripted sequences of shooting cycles on a one-node circuit. For
 * each cycle, the test starts it from a given state and checks whether the policy says it follows
 * the recorded step plan. It then reports whether the cycle came back and checks the verdict: go
 * on, check again or converged. Candidates handed to the policy set whether it is checking, and
 * the test finally checks which candidate, if any, the policy kept for a stalled search.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulator/shooting_step_policy.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

using namespace tarvex::v1;

namespace tarvex::v1 {
// Lets gtest print verdicts by name; the array follows the enum's order, so its values must run
// from 0 in that order.
void PrintTo(CycleVerdict verdict, std::ostream* out) {
    const char* names[] = {"go_on", "check_again", "converged"};
    *out << names[static_cast<int>(verdict)];
}
}  // namespace tarvex::v1

namespace {

// NaN marks "no candidate" or "nothing kept" and is tested with std::isnan, since NaN never
// compares equal.
constexpr double none = std::numeric_limits<double>::quiet_NaN();
// Starts of one node voltage: nearby ones differ from start by far less than a step's error
// may (1 mV by default), distant by far more.
constexpr double start = 1.0;
// A difference of 1e-9 sits far below the step error, while distant is 0.5 away, far above it.
constexpr double nearby = 1.0 + 1e-9;
constexpr double nearby_again = 1.0 + 2e-9;
constexpr double distant = 1.5;

struct Cycle {
    double from;
    bool came_back;
    bool follows_plan;  // expected
    CycleVerdict verdict;  // expected
    double candidate = none;  // its end, which the next cycle checks
};

struct PolicyCase {
    const char* name;
    bool variable_steps;
    std::vector<Cycle> cycles;
    double kept;  // the candidate kept for when the search stalls
};

Eigen::VectorXd state(double v) { return Eigen::VectorXd::Constant(1, v); }

}  // namespace

// The cycles a shooting runs, as the policy sees them: each from its start, on the plan's
// steps or (recording them) its own, with or without coming back within the tolerance.
TEST(ShootingStepPolicy, ACandidateThatCameBackOnPlannedStepsIsPeriodicOnceItComesBackOnItsOwn) {
    using V = CycleVerdict;
    // First case traced: cycle 1 has no plan, does not come back, goes on and hands over the
    // candidate nearby. Cycle 2 starts from nearby on the plan, comes back and is checked again.
    // Cycle 3 runs on its own steps, comes back and converges.
    const std::vector<PolicyCase> cases = {
        {"back on planned steps and then on its own: periodic",
         true,
         {{start, false, false, V::go_on, nearby}, {nearby, true, true, V::check_again}, {nearby, true, false, V::converged}},
         nearby},
        {"back on planned steps but not on its own: the search goes on, on its own steps",
         true,
         {{start, false, false, V::go_on, nearby},
          {nearby, true, true, V::check_again},
          {nearby, false, false, V::go_on, nearby_again},
          {nearby_again, true, false, V::converged}},
         nearby},
        {"not back on planned steps: the search goes on, still on plans",
         true,
         {{start, false, false, V::go_on, nearby}, {nearby, false, true, V::go_on}, {nearby_again, false, true, V::go_on}},
         none},
        {"a start the steps can tell apart takes steps of its own",
         true,
         {{start, false, false, V::go_on, distant}, {distant, true, false, V::converged}},
         none},
        {"fixed steps: no plan",
         false,
         {{start, false, false, V::go_on, nearby}, {nearby, true, false, V::converged}},
         none},
    };
    const RichardsonLTEEstimator steps_error;
    for (const PolicyCase& c : cases) {
        Circuit circuit;
        circuit.add_node("a");
        // A null estimator stands for fixed steps, so begin_cycle should never report a plan to
        // follow.
        ShootingStepPolicy policy(circuit, c.variable_steps ? &steps_error : nullptr);
        for (std::size_t k = 0; k < c.cycles.size(); ++k) {
            const Cycle& cycle = c.cycles[k];
            const std::string row = std::string(c.name) + ", cycle " + std::to_string(k + 1);
            const bool follows = policy.begin_cycle(state(cycle.from));
            EXPECT_EQ(follows, cycle.follows_plan) << row;
            // When the cycle takes its own steps, the plan is replaced by one recorded entry, so
            // that a later cycle has a plan to follow.
            if (!follows) {
                policy.plan().clear();
                policy.plan().record(1.0, 2);
            }
            const CycleVerdict verdict = policy.judge(cycle.came_back);
            EXPECT_EQ(verdict, cycle.verdict) << row;
            // A converged cycle's candidate is the state that cycle started from; no new candidate
            // is offered after it.
            if (verdict == CycleVerdict::converged) {
                EXPECT_EQ(policy.candidate().state, state(cycle.from)) << row;
                continue;
            }
            if (!std::isnan(cycle.candidate)) {
                policy.check_candidate(state(cycle.candidate), 0.0, SimulationResult{});
            }
            // The policy is checking exactly when this cycle handed it a candidate or asked for
            // another check.
            EXPECT_EQ(policy.checking(), !std::isnan(cycle.candidate) || verdict == CycleVerdict::check_again) << row;
        }
        // kept must be null when the case's kept is NaN; otherwise it must hold the candidate that
        // came back on planned steps.
        ShootingStepPolicy::Candidate* kept = policy.kept();
        ASSERT_EQ(kept != nullptr, !std::isnan(c.kept)) << c.name;
        if (kept != nullptr) {
            EXPECT_EQ(kept->state, state(c.kept)) << c.name;
        }
    }
}
