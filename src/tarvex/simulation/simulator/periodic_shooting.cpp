#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvex/simulation/option_checks.hpp"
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

void stop_shooting(PeriodicSteadyStateResult& result, Eigen::VectorXd x) {
    result.success = false;
    result.diagnostic = SimulationDiagnosticCode::UserStopRequested;
    result.steady_state = std::move(x);
    result.message = "Periodic shooting stopped by user";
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
    if (detail::refuse_inputs(result, periodic.period, x0, circuit.system_size(),
                              SimulationDiagnosticCode::PeriodicInvalidPeriod,
                              "Periodic shooting requires a positive finite period",
                              SimulationDiagnosticCode::PeriodicInvalidInitialState)) {
        return result;
    }
    // Refused as the period is: the search could not end on such a setting.
    if (const std::optional<InvalidOption> invalid = find_invalid_periodic_option(periodic, "periodic_options.")) {
        result.diagnostic = SimulationDiagnosticCode::PeriodicInvalidPeriod;
        result.message = invalid_option_message(*invalid);
        return result;
    }
    const SimulationOptions cycle_options = cycle_options_of(options, periodic.period);
    if (std::optional<std::string> problem = unresolvable_period(cycle_options, periodic.period)) {
        result.diagnostic = SimulationDiagnosticCode::PeriodicInvalidPeriod;
        result.message = std::move(*problem);
        return result;
    }
    Simulator cycle_simulator(circuit, cycle_options, claim);

    Eigen::VectorXd x = x0;
    Eigen::VectorXd change;
    std::vector<double> blocks_before;
    std::vector<double> blocks_after;
    read_sampled_block_state(circuit, blocks_before);
    // The change over a period of the whole periodic state, the unknowns and what the sampled
    // blocks hold: its root mean square, and its largest entry.
    double largest_change = 0.0;
    const auto periodic_residual = [&] {
        read_sampled_block_state(circuit, blocks_after);
        double squares = change.squaredNorm();
        largest_change = change.size() > 0 ? change.lpNorm<Eigen::Infinity>() : 0.0;
        for (std::size_t k = 0; k < blocks_after.size() && k < blocks_before.size(); ++k) {
            const double moved = blocks_after[k] - blocks_before[k];
            squares += moved * moved;
            largest_change = std::max(largest_change, std::abs(moved));
        }
        blocks_before.swap(blocks_after);
        return std::sqrt(squares /
                         static_cast<double>(change.size() + static_cast<Eigen::Index>(blocks_before.size())));
    };
    // Variable cycles size their steps by the error of the state they run from: nearby
    // starts may step differently, and the end of the period moves with that choice by up to
    // the steps' own error, so that the period map is noisy at that level and the search
    // stalls wherever the tolerance is finer. A start the steps cannot tell from the one a
    // cycle chose its steps for (within the error a step may make) takes those steps again:
    // the end of the period then follows the start smoothly, on steps as fine as the error
    // control wants for that state.
    const bool variable_cycles = variable_stepping_in_effect(cycle_options);
    StepPlan plan;
    Eigen::VectorXd planned_from;
    const auto steps_planned_for = [&](const Eigen::VectorXd& start) {
        return variable_cycles && !plan.empty() && planned_from.size() == start.size() &&
               cycle_simulator.lte_estimator.difference_ratio(planned_from, start, circuit.num_nodes(),
                                                              circuit.num_branches()) <= 1.0;
    };
    // While x is the end of a cycle that came within the tolerance, it is checked: it counts
    // as periodic once a period from it, with the blocks as they stand, moves none of its
    // values by more than the tolerance. (The end of a converging cycle need not reproduce
    // itself as its start did.) A state that came back on planned steps is kept, and checked
    // once more on steps of its own choosing; where those come back as well, it is periodic.
    // Otherwise the search goes on from it on steps of its own choosing, as before plans,
    // and where that search stalls or runs out of cycles (the choice of steps is then all
    // that still moves the state) the kept state is the periodic one. The blocks as they
    // stood with the state, its residual and its cycle are kept meanwhile.
    enum class Check { none, period, own_steps };
    Check check = Check::none;
    bool own_steps_only = false;
    MixedDomainMemory blocks_with_candidate;
    double candidate_residual = 0.0;
    SimulationResult candidate_cycle;
    std::optional<Eigen::VectorXd> kept_state;
    MixedDomainMemory blocks_with_kept;
    double kept_residual = 0.0;
    SimulationResult kept_cycle;
    const auto converged = [&](Eigen::VectorXd& state, MixedDomainMemory& blocks, double residual,
                               SimulationResult& last) {
        // The blocks stay as they were with the state: a later run continues from both.
        circuit.restore_mixed_domain_memory(blocks);
        result.success = true;
        result.steady_state = std::move(state);
        result.residual_norm = residual;
        result.message = "Periodic steady-state converged";
        result.diagnostic = SimulationDiagnosticCode::None;
        if (periodic.store_last_transient) {
            result.last_cycle = std::move(last);
        }
    };
    const auto kept_state_converged = [&] {
        if (!kept_state) {
            return false;
        }
        converged(*kept_state, blocks_with_kept, kept_residual, kept_cycle);
        return true;
    };
    StallWatch stall;
    int j = 0;
    while (check != Check::none || j < periodic.max_iterations) {
        if (detail::stop_requested(control)) {
            stop_shooting(result, std::move(x));
            return result;
        }
        if (check == Check::period) {
            circuit.save_mixed_domain_memory(blocks_with_candidate);
        } else if (check == Check::own_steps) {
            circuit.restore_mixed_domain_memory(blocks_with_candidate);
            read_sampled_block_state(circuit, blocks_before);
        }
        const bool follow_plan = !own_steps_only && check != Check::own_steps && steps_planned_for(x);
        if (!follow_plan) {
            planned_from = x;
        }
        SimulationResult cycle = cycle_simulator.run_cycle(x, control, plan, follow_plan);
        if (cycle.diagnostic == SimulationDiagnosticCode::UserStopRequested) {
            stop_shooting(result, std::move(x));
            result.last_cycle = std::move(cycle);
            return result;
        }
        if (!cycle.success || cycle.states.empty()) {
            result.diagnostic = SimulationDiagnosticCode::PeriodicCycleFailure;
            result.message = "Shooting cycle failed: " + cycle.message;
            result.last_cycle = std::move(cycle);
            return result;
        }
        change = cycle.states.back() - x;
        const double residual = periodic_residual();
        if (check != Check::none) {
            const bool came_back = largest_change <= periodic.tolerance;
            if (came_back && follow_plan) {
                kept_state = x;
                blocks_with_kept = blocks_with_candidate;
                kept_residual = candidate_residual;
                kept_cycle = candidate_cycle;
                check = Check::own_steps;
                continue;
            }
            if (came_back) {
                converged(x, blocks_with_candidate, candidate_residual, candidate_cycle);
                return result;
            }
            own_steps_only = own_steps_only || check == Check::own_steps;
            check = Check::none;
            // It did not come back: the period run from it is the shooting's next cycle.
            if (j >= periodic.max_iterations) {
                if (periodic.store_last_transient) {
                    result.last_cycle = std::move(cycle);
                }
                x += periodic.relaxation * change;
                break;
            }
        }
        ++j;
        result.iterations = j;
        result.residual_norm = residual;
        if (residual <= periodic.tolerance) {
            check = Check::period;
            candidate_residual = residual;
            x += change;
            if (periodic.store_last_transient) {
                candidate_cycle = std::move(cycle);
            }
            continue;
        }
        if (periodic.store_last_transient) {
            result.last_cycle = std::move(cycle);
        }
        if (stall.stalled(j, result.residual_norm)) {
            if (kept_state_converged()) {
                return result;
            }
            result.diagnostic = SimulationDiagnosticCode::PeriodicNoConvergence;
            result.steady_state = std::move(x);
            result.message = "Periodic steady-state stalled: the residual has not fallen below " +
                             detail::message_number(stall.lowest_residual()) + " for " +
                             std::to_string(stall.window()) + " cycles, above the tolerance of " +
                             detail::message_number(periodic.tolerance);
            return result;
        }
        x += periodic.relaxation * change;
    }
    if (kept_state_converged()) {
        return result;
    }
    result.diagnostic = SimulationDiagnosticCode::PeriodicNoConvergence;
    result.steady_state = std::move(x);
    result.message = "Periodic steady-state did not converge within max iterations";
    return result;
}

}  // namespace tarvex::v1
