#include <string>
#include <utility>

#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/core/ground_paths.hpp"
#include "tarvex/core/virtual_component_checks.hpp"
#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/overflow_cause.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

DCAnalysisResult Simulator::dc_operating_point() {
    const AnalysisHold hold(*this);
    return solve_dc_point();
}

namespace {

// A DC point refused before any solve, with the reason in both messages.
DCAnalysisResult refused_dc_point(std::string message, SolverStatus status = SolverStatus::NumericalError) {
    DCAnalysisResult refused;
    refused.message = std::move(message);
    refused.newton_result.status = status;
    refused.newton_result.error_message = refused.message;
    return refused;
}

}  // namespace

DCAnalysisResult Simulator::solve_dc_point() {
    if (const std::optional<InvalidOption> invalid = find_invalid_dc_option(options)) {
        return refused_dc_point(invalid_option_message(*invalid));
    }
    // A block or driver that cannot run would decide the switches the point is solved with.
    if (std::string refusal = virtual_component_refusal(circuit); !refusal.empty()) {
        return refused_dc_point(std::move(refusal));
    }
    // Found here at once, where the strategies would try every restart in vain. The
    // operating point starts from zero.
    const Eigen::VectorXd start = Eigen::VectorXd::Zero(circuit.system_size());
    if (const std::optional<UngroundedDrive> drive =
            find_ungrounded_drive(circuit, false, AnalysisStart{start, options.tstart})) {
        return refused_dc_point(ungrounded_drive_message(circuit.connections[drive->source].name,
                                                         circuit.node_name(drive->node), false),
                                SolverStatus::SingularMatrix);
    }
    // The stamps divide by the thermal scales: a DC point starts from those of the options'
    // initial temperatures, not from the ones an earlier run heated the devices to.
    if (services.thermal) {
        services.thermal->initialize();
    }
    DCAnalysisResult point = compute_dc_operating_point(circuit, options);
    if (!point.success && point.newton_result.overflow.found()) {
        point.message += "; " + overflow_cause(circuit, point.newton_result.overflow);
    }
    return point;
}

}  // namespace tarvex::v1
