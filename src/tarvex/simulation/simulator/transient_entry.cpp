/*
 * Entry points for a transient run, starting either from a DC operating point solved first or from
 * a state the caller supplies. Both public overloads hold an AnalysisHold for the run's span. When
 * the DC point fails and linear-solver fallback is allowed, a second Simulator with hardened
 * Newton and solver options starts from the circuit's initial state, or from zeros. It copies this
 * simulator's output settings, and its message is rewritten to name the DC failure. The state path
 * checks its inputs against the output byte limit before entering the native loop.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/simulator/transient_validation.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"
#include "tarvex/solvers/newton/newton_hardening.hpp"

namespace tarvex::v1 {

namespace {

// A start without a DC operating point: hardened Newton and solver, a generous traced ladder.
SimulationOptions startup_fallback_options(const SimulationOptions& options) {
    SimulationOptions hardened = options;
    harden_newton_options(hardened.newton_options, 120);
    // Emptying both order lists and turning on auto_select leaves the choice of linear solver to
    // automatic selection before it is hardened.
    hardened.linear_solver.order.clear();
    hardened.linear_solver.fallback_order.clear();
    hardened.linear_solver.auto_select = true;
    harden_linear_solver_config(hardened.linear_solver, true);
    // These settings are only ever raised. A caller asking for 20 retries keeps 20, while one
    // asking for 3 gets 12.
    hardened.max_step_retries = std::max(hardened.max_step_retries, 12);
    hardened.fallback_policy.trace_retries = true;
    hardened.fallback_policy.enable_transient_gmin = true;
    hardened.fallback_policy.gmin_retry_threshold = std::max(hardened.fallback_policy.gmin_retry_threshold, 1);
    return hardened;
}

// The circuit's initial state, or zeros when it does not fit the circuit or is not finite.
Eigen::VectorXd startup_state(const Circuit& circuit) {
    Eigen::VectorXd x0 = circuit.initial_state();
    // A vector of the wrong size would not fit the system being solved, so zeros give a start of
    // the right size.
    if (x0.size() != circuit.system_size() || !x0.allFinite()) {
        x0 = Eigen::VectorXd::Zero(circuit.system_size());
    }
    return x0;
}

}  // namespace

SimulationResult Simulator::run_transient(DataCallback data_callback, EventCallback event_callback,
                                          tarvex::SimulationControl* control) {
    const AnalysisHold hold(*this);
    return transient_from_dc_point(std::move(data_callback), std::move(event_callback), control, hold.claim());
}

SimulationResult Simulator::run_transient(const Eigen::VectorXd& x0, DataCallback data_callback,
                                          EventCallback event_callback, tarvex::SimulationControl* control) {
    const AnalysisHold hold(*this);
    return transient_from_state(x0, std::move(data_callback), std::move(event_callback), control);
}

SimulationResult Simulator::transient_from_dc_point(DataCallback data_callback, EventCallback event_callback,
                                                    tarvex::SimulationControl* control, const AnalysisClaim& claim) {
    // Option and circuit checks come before the DC solve, so an invalid setup fails without
    // solving anything.
    if (std::optional<SimulationResult> failed = transient_option_failure(options)) {
        return std::move(*failed);
    }
    if (std::optional<SimulationResult> failed = transient_circuit_failure(circuit, options)) {
        return std::move(*failed);
    }
    const DCAnalysisResult dc = solve_dc_point();
    if (dc.success) {
        return transient_from_state(dc.newton_result.solution, std::move(data_callback), std::move(event_callback),
                                    control);
    }
    const std::string dc_failure = dc_operating_point_failure_message(dc.message);
    // Without fallback, the DC failure ends the run and reports its Newton status and
    // linear-solver telemetry.
    if (!options.linear_solver.allow_fallback) {
        SimulationResult failed;
        failed.success = false;
        failed.final_status = dc.newton_result.status;
        failed.diagnostic = SimulationDiagnosticCode::DcOperatingPointFailure;
        failed.message = dc_failure;
        failed.linear_solver_telemetry = dc.linear_solver_telemetry;
        return failed;
    }

    // The fallback uses the same circuit, the hardened options and this call's claim. The three
    // output settings are copied next so that it keeps this run's limits and recording.
    Simulator fallback(circuit, startup_fallback_options(options), claim);
    fallback.output_byte_limit = output_byte_limit;
    fallback.keep_output = keep_output;
    fallback.record_edge_states = record_edge_states;
    SimulationResult result =
        fallback.run_transient(startup_state(circuit), std::move(data_callback), std::move(event_callback), control);
    // Each of these counts rises once per fallback, on top of whatever the fallback run recorded
    // itself.
    result.backend_telemetry.escalation_count += 1;
    result.backend_telemetry.backend_recovery_count += 1;
    if (result.diagnostic == SimulationDiagnosticCode::UserStopRequested) {
        // "completed" would pass the cut-short run off as finished.
        return result;
    }
    if (result.success) {
        result.message = "Transient completed (startup fallback after DC operating point failure)";
    } else if (result.message.empty()) {
        result.message = dc_failure + "; startup fallback failed";
    } else {
        result.message = dc_failure + "; startup fallback failed: " + result.message;
    }
    return result;
}

SimulationResult Simulator::transient_from_state(const Eigen::VectorXd& x0, DataCallback data_callback,
                                                 EventCallback event_callback, tarvex::SimulationControl* control) {
    // Output that is not kept cannot outgrow memory.
    const std::size_t byte_limit = keep_output ? output_byte_limit : std::numeric_limits<std::size_t>::max();
    // byte_limit goes to the input checks. When output is discarded it is the largest size_t, so
    // no output size can exceed it.
    if (std::optional<SimulationResult> failed = transient_input_failure(circuit, options, x0, byte_limit)) {
        return std::move(*failed);
    }
    return run_transient_native_impl(x0, std::move(data_callback), std::move(event_callback), control);
}

}  // namespace tarvex::v1
