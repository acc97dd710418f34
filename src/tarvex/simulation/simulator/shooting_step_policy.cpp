#include "tarvex/simulation/simulator/shooting_step_policy.hpp"

#include <utility>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

namespace tarvex::v1 {

ShootingStepPolicy::ShootingStepPolicy(Circuit& circuit, const RichardsonLTEEstimator* steps_error)
    : circuit(circuit), steps_error(steps_error) {}

bool ShootingStepPolicy::begin_cycle(const Eigen::VectorXd& x) {
    if (check == Check::period) {
        circuit.save_mixed_domain_memory(current.blocks);
    } else if (check == Check::own_steps) {
        // The second check starts from the candidate as the first did, blocks and all.
        circuit.restore_mixed_domain_memory(current.blocks);
    }
    following = !own_steps_only && check != Check::own_steps && planned_for(x);
    if (!following) {
        planned_from = x;
    }
    return following;
}

bool ShootingStepPolicy::planned_for(const Eigen::VectorXd& start) const {
    return steps_error != nullptr && !steps.empty() && planned_from.size() == start.size() &&
           steps_error->difference_ratio(planned_from, start, circuit.num_nodes(), circuit.num_branches()) <= 1.0;
}

CycleVerdict ShootingStepPolicy::judge(bool came_back) {
    if (check == Check::none) {
        return CycleVerdict::go_on;
    }
    if (came_back && following) {
        kept_candidate = current;
        check = Check::own_steps;
        return CycleVerdict::check_again;
    }
    if (came_back) {
        return CycleVerdict::converged;
    }
    // Came back on planned steps but not on its own: the search goes on from it on steps
    // of its own choosing, as before plans.
    own_steps_only = own_steps_only || check == Check::own_steps;
    check = Check::none;
    return CycleVerdict::go_on;
}

void ShootingStepPolicy::check_candidate(const Eigen::VectorXd& state, double residual, SimulationResult cycle) {
    check = Check::period;
    current.state = state;
    current.residual = residual;
    current.cycle = std::move(cycle);
}

}  // namespace tarvex::v1
