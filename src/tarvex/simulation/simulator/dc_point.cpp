#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/core/ground_paths.hpp"
#include "tarvex/simulation/option_checks.hpp"
#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

DCAnalysisResult Simulator::dc_operating_point() {
    const AnalysisHold hold(*this);
    return solve_dc_point();
}

DCAnalysisResult Simulator::solve_dc_point() {
    if (const std::optional<InvalidOption> invalid = find_invalid_dc_option(options)) {
        DCAnalysisResult refused;
        refused.message = invalid_option_message(*invalid);
        refused.newton_result.error_message = refused.message;
        return refused;
    }
    // Found here at once, where the strategies would try every restart in vain. The
    // operating point starts from zero.
    const Eigen::VectorXd start = Eigen::VectorXd::Zero(circuit.system_size());
    if (const std::optional<UngroundedDrive> drive =
            find_ungrounded_drive(circuit, false, AnalysisStart{start, options.tstart})) {
        DCAnalysisResult refused;
        refused.message = ungrounded_drive_message(circuit.connections[drive->source].name,
                                                   circuit.node_name(drive->node), false);
        refused.newton_result.status = SolverStatus::SingularMatrix;
        refused.newton_result.error_message = refused.message;
        return refused;
    }
    // The stamps divide by the thermal scales: a DC point starts from those of the options'
    // initial temperatures, not from the ones an earlier run heated the devices to.
    if (services.thermal) {
        services.thermal->initialize();
    }
    return compute_dc_operating_point(circuit, options);
}

}  // namespace tarvex::v1
