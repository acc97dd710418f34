#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/simulation/simulator/shooting_step_policy.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/simulator/steady_state_inputs.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"
#include "tarvex/simulation/simulator/transient_validation.hpp"

namespace tarvex::v1 {

namespace {

// Every cycle runs the same window from 0, so that the sources see the same period, and
// steps as a plain transient over that window would: on the same source edges and events.
SimulationOptions cycle_options_of(const SimulationOptions& options, double period) {
    SimulationOptions cycle = options;
    cycle.tstart = 0.0;
    cycle.tstop = period;
    if (cycle.dt <= 0.0) {
        cycle.dt = period / 100.0;
    } else if (cycle.dt > period) {
        cycle.dt = period;
    }
    return cycle;
}

// Why the cycles cannot resolve the period, or nothing: a period shorter than the smallest
// step has no step inside it, and one that needs more than max_steps_per_period of the
// largest step would fill memory with its samples.
std::optional<std::string> unresolvable_period(const SimulationOptions& cycle, double period) {
    if (cycle.dt_min > 0.0 && period < cycle.dt_min) {
        return "Periodic shooting period (" + detail::message_number(period) + " s) is shorter than dt_min (" +
               detail::message_number(cycle.dt_min) + " s)";
    }
    const double largest_step = variable_stepping_in_effect(cycle) ? std::min(cycle.dt_max, period) : cycle.dt;
    if (largest_step > 0.0 && period / largest_step > detail::max_steps_per_period) {
        return "Periodic shooting period (" + detail::message_number(period) + " s) needs more than " +
               detail::message_number(detail::max_steps_per_period) + " steps of " +
               detail::message_number(largest_step) + " s per cycle";
    }
    return std::nullopt;
}

// Whether the residual has stopped falling: round-off (or a tolerance of 0) can leave
// nothing for more cycles to gain. A converging residual need not fall every cycle, though:
// where a slow mode rings (an output filter, say) it falls and rises again with that mode,
// reaching a new low once a ringing period. So the residual counts as stalled only when no
// new low has come for at least stalled_cycle_floor cycles and for twice its longest rise
// and fall so far: the longest stretch between two of its local minima, the first counted
// from the first cycle (a residual falls to its first trough in about one such period).
constexpr int stalled_cycle_floor = 50;

class StallWatch {
public:
    // Takes the residual of cycle j (from 1 on); true when it has stalled.
    bool stalled(int j, double residual) {
        if (j > 1 && residual > previous && previous < before_previous) {
            const int trough = j - 1;
            longest_ringing = std::max(longest_ringing, trough - last_trough);
            last_trough = trough;
        }
        before_previous = j > 1 ? previous : std::numeric_limits<double>::infinity();
        previous = residual;
        if (residual < lowest) {
            lowest = residual;
            lowest_cycle = j;
            return false;
        }
        return j - lowest_cycle >= window();
    }
    int window() const { return std::max(stalled_cycle_floor, 2 * longest_ringing); }
    double lowest_residual() const { return lowest; }

private:
    double lowest = std::numeric_limits<double>::infinity();
    int lowest_cycle = 0;
    double previous = std::numeric_limits<double>::infinity();
    double before_previous = std::numeric_limits<double>::infinity();
    int last_trough = 1;
    int longest_ringing = 0;
};

// What the circuit's sampled blocks (a PI or PID controller at the control sample period, a
// sample_hold at its own period) hold from one sample to the next: each one's output and,
// where it keeps them, its integral, held sample and last error; an absent entry reads 0.
// Their clocks start again with each cycle's first sample, so that each cycle samples at the
// same instants. A state whose blocks still move from period to period is not periodic.
void read_sampled_block_state(const Circuit& circuit, std::vector<double>& values) {
    values.clear();
    const auto read = [&](const std::unordered_map<std::string, double>& map, const std::string& key) {
        const auto found = map.find(key);
        values.push_back(found != map.end() ? found->second : 0.0);
    };
    for (const VirtualComponent& component : circuit.virtual_components()) {
        if (!(block_sample_period(component, circuit.control_sample_period) > 0.0)) {
            continue;
        }
        const std::string& name = component.name;
        read(circuit.control_values, name);
        read(circuit.control_values, name + ".integral");
        read(circuit.control_values, name + ".held_value");
        read(circuit.control_previous_inputs, name + ".prev_error");
    }
}

// The change over a period of the whole periodic state, the unknowns and what the sampled
// blocks hold: its root mean square, and its largest entry.
struct PeriodicChange {
    double residual = 0.0;
    double largest = 0.0;
};

class PeriodicResidual {
public:
    explicit PeriodicResidual(const Circuit& circuit) : circuit(circuit) {}
    // Takes what the blocks hold as a cycle starts.
    void start() { read_sampled_block_state(circuit, blocks_before); }
    // The change over the cycle: change in the unknowns, and in the blocks since start().
    PeriodicChange over(const Eigen::VectorXd& change) {
        read_sampled_block_state(circuit, blocks_after);
        double squares = change.squaredNorm();
        double largest = change.size() > 0 ? change.lpNorm<Eigen::Infinity>() : 0.0;
        for (std::size_t k = 0; k < blocks_after.size() && k < blocks_before.size(); ++k) {
            const double moved = blocks_after[k] - blocks_before[k];
            squares += moved * moved;
            largest = std::max(largest, std::abs(moved));
        }
        const Eigen::Index values = change.size() + static_cast<Eigen::Index>(blocks_after.size());
        return {std::sqrt(squares / static_cast<double>(values)), largest};
    }

private:
    const Circuit& circuit;
    std::vector<double> blocks_before;
    std::vector<double> blocks_after;
};

// Fills result with why the shooting cannot run; false when it can.
bool refuse_shooting(PeriodicSteadyStateResult& result, const PeriodicSteadyStateOptions& periodic,
                     const Eigen::VectorXd& x0, Eigen::Index size, const SimulationOptions& cycle_options) {
    if (detail::refuse_inputs(result, periodic.period, x0, size, SimulationDiagnosticCode::PeriodicInvalidPeriod,
                              "Periodic shooting requires a positive finite period",
                              SimulationDiagnosticCode::PeriodicInvalidInitialState)) {
        return true;
    }
    // Refused as the period is: the search could not end on such a setting.
    if (const std::optional<InvalidOption> invalid = find_invalid_periodic_option(periodic, "periodic_options.")) {
        result.diagnostic = SimulationDiagnosticCode::PeriodicInvalidPeriod;
        result.message = invalid_option_message(*invalid);
        return true;
    }
    if (std::optional<std::string> problem = unresolvable_period(cycle_options, periodic.period)) {
        result.diagnostic = SimulationDiagnosticCode::PeriodicInvalidPeriod;
        result.message = std::move(*problem);
        return true;
    }
    return false;
}

void stop_shooting(PeriodicSteadyStateResult& result, Eigen::VectorXd x) {
    result.success = false;
    result.diagnostic = SimulationDiagnosticCode::UserStopRequested;
    result.steady_state = std::move(x);
    result.message = "Periodic shooting stopped by user";
}

// A cycle stopped by the run control or failed ends the shooting: fills result, with the
// state x reached; false for a cycle that completed.
bool cycle_ends_shooting(PeriodicSteadyStateResult& result, SimulationResult& cycle, Eigen::VectorXd& x) {
    if (cycle.diagnostic == SimulationDiagnosticCode::UserStopRequested) {
        stop_shooting(result, std::move(x));
    } else if (!cycle.success || cycle.states.empty()) {
        result.diagnostic = SimulationDiagnosticCode::PeriodicCycleFailure;
        result.message = "Shooting cycle failed: " + cycle.message;
    } else {
        return false;
    }
    result.last_cycle = std::move(cycle);
    return true;
}

void settle_on(PeriodicSteadyStateResult& result, ShootingStepPolicy::Candidate& periodic_state, Circuit& circuit,
               bool store_cycle) {
    // The blocks stay as they were with the state: a later run continues from both.
    circuit.restore_mixed_domain_memory(periodic_state.blocks);
    result.success = true;
    result.steady_state = std::move(periodic_state.state);
    result.residual_norm = periodic_state.residual;
    result.message = "Periodic steady-state converged";
    result.diagnostic = SimulationDiagnosticCode::None;
    if (store_cycle) {
        result.last_cycle = std::move(periodic_state.cycle);
    }
}

// The search ended without a periodic state: stalled, or out of cycles.
void give_up(PeriodicSteadyStateResult& result, Eigen::VectorXd x, const StallWatch* stall, double tolerance) {
    result.diagnostic = SimulationDiagnosticCode::PeriodicNoConvergence;
    result.steady_state = std::move(x);
    result.message = stall == nullptr
                         ? "Periodic steady-state did not converge within max iterations"
                         : "Periodic steady-state stalled: the residual has not fallen below " +
                               detail::message_number(stall->lowest_residual()) + " for " +
                               std::to_string(stall->window()) + " cycles, above the tolerance of " +
                               detail::message_number(tolerance);
}

}  // namespace

PeriodicSteadyStateResult Simulator::run_periodic_shooting(const PeriodicSteadyStateOptions& periodic,
                                                           tarvex::SimulationControl* control) {
    const AnalysisHold hold(*this);
    return detail::from_dc_operating_point<PeriodicSteadyStateResult>(solve_dc_point(), [&](const Eigen::VectorXd& x0) {
        return shooting_from_state(x0, periodic, control, hold.claim());
    });
}

PeriodicSteadyStateResult Simulator::run_periodic_shooting(const Eigen::VectorXd& x0,
                                                           const PeriodicSteadyStateOptions& periodic,
                                                           tarvex::SimulationControl* control) {
    const AnalysisHold hold(*this);
    return shooting_from_state(x0, periodic, control, hold.claim());
}

SimulationResult Simulator::run_cycle(const Eigen::VectorXd& x0, tarvex::SimulationControl* control, StepPlan& plan,
                                     bool follow_plan) {
    if (std::optional<SimulationResult> failed = transient_input_failure(circuit, options, x0, output_byte_limit)) {
        return std::move(*failed);
    }
    // A cycle is one plain transient period from x0: like every run it starts as a fresh
    // simulator would, not from the step sizes the cycle before ended with, and either sizes
    // its steps as a plain run would or takes those of an earlier cycle again.
    TransientRun run(*this, x0, {}, {}, control);
    if (follow_plan) {
        run.follow_steps_of(plan);
    } else {
        plan.clear();
        run.record_steps_into(plan);
    }
    return run.run();
}

PeriodicSteadyStateResult Simulator::shooting_from_state(const Eigen::VectorXd& x0,
                                                         const PeriodicSteadyStateOptions& periodic,
                                                         tarvex::SimulationControl* control,
                                                         const AnalysisClaim& claim) {
    PeriodicSteadyStateResult result;
    const SimulationOptions cycle_options = cycle_options_of(options, periodic.period);
    if (refuse_shooting(result, periodic, x0, circuit.system_size(), cycle_options)) {
        return result;
    }
    Simulator cycle_simulator(circuit, cycle_options, claim);
    ShootingStepPolicy policy(circuit,
                              variable_stepping_in_effect(cycle_options) ? &cycle_simulator.lte_estimator : nullptr);
    PeriodicResidual residual(circuit);
    StallWatch stall;
    bool stalled = false;
    Eigen::VectorXd x = x0;
    Eigen::VectorXd change;
    int j = 0;
    // A candidate's check runs whatever the count: it decides whether the cycles converged.
    while (policy.checking() || j < periodic.max_iterations) {
        if (detail::stop_requested(control)) {
            stop_shooting(result, std::move(x));
            return result;
        }
        const bool follow_plan = policy.begin_cycle(x);
        residual.start();  // after begin_cycle, which may put the candidate's blocks back
        SimulationResult cycle = cycle_simulator.run_cycle(x, control, policy.plan(), follow_plan);
        if (cycle_ends_shooting(result, cycle, x)) {
            return result;
        }
        change = cycle.states.back() - x;
        const PeriodicChange moved = residual.over(change);
        const CycleVerdict verdict = policy.judge(moved.largest <= periodic.tolerance);
        if (verdict == CycleVerdict::check_again) {
            continue;
        }
        if (verdict == CycleVerdict::converged) {
            settle_on(result, policy.candidate(), circuit, periodic.store_last_transient);
            return result;
        }
        // A check that did not come back is a cycle of the search; past the count, its last.
        const bool counted = j < periodic.max_iterations;
        if (counted) {
            result.iterations = ++j;
            result.residual_norm = moved.residual;
            if (moved.residual <= periodic.tolerance) {
                x += change;
                policy.check_candidate(x, moved.residual,
                                       periodic.store_last_transient ? std::move(cycle) : SimulationResult{});
                continue;
            }
        }
        if (periodic.store_last_transient) {
            result.last_cycle = std::move(cycle);
        }
        stalled = counted && stall.stalled(j, moved.residual);
        if (stalled) {
            break;
        }
        x += periodic.relaxation * change;
    }
    if (ShootingStepPolicy::Candidate* kept = policy.kept()) {
        settle_on(result, *kept, circuit, periodic.store_last_transient);
    } else {
        give_up(result, std::move(x), stalled ? &stall : nullptr, periodic.tolerance);
    }
    return result;
}

}  // namespace tarvex::v1
