#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/virtual_component.hpp"
#include "tarvex/simulation/losses/loss_records.hpp"
#include "tarvex/simulation/records/run_telemetry.hpp"
#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/simulation/records/simulation_event.hpp"
#include "tarvex/simulation/thermal/thermal_telemetry.hpp"
#include "tarvex/solvers/linear/linear_solver_telemetry.hpp"
#include "tarvex/solvers/solver_status.hpp"

namespace tarvex::v1 {

// Result of a transient run. A run starts from a successful default and marks a failure
// through success, final_status, diagnostic, message and backend_telemetry.failure_reason.
struct SimulationResult {
    std::vector<double> time;
    std::vector<Eigen::VectorXd> states;  // node voltages, then branch currents
    std::vector<SimulationEvent> events;
    std::vector<std::string> mixed_domain_phase_order;
    // One value per emitted sample, NaN where a channel has none.
    std::unordered_map<std::string, std::vector<double>> virtual_channels;
    std::unordered_map<std::string, VirtualChannelMetadata> virtual_channel_metadata;
    bool success = true;
    SolverStatus final_status = SolverStatus::Success;
    SimulationDiagnosticCode diagnostic = SimulationDiagnosticCode::None;
    std::string message;
    int total_steps = 0;
    int newton_iterations_total = 0;
    int timestep_rejections = 0;
    double total_time_seconds = 0.0;
    LinearSolverTelemetry linear_solver_telemetry;
    std::vector<FallbackTraceEntry> fallback_trace;
    BackendTelemetry backend_telemetry;
    SystemLossSummary loss_summary;
    ThermalSummary thermal_summary;
    std::vector<ComponentElectrothermalTelemetry> component_electrothermal;
};

}  // namespace tarvex::v1
