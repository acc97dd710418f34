#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

DCAnalysisResult Simulator::dc_operating_point() {
    const AnalysisHold hold(*this);
    return solve_dc_point();
}

DCAnalysisResult Simulator::solve_dc_point() {
    // The stamps divide by the thermal scales: a DC point starts from those of the options'
    // initial temperatures, not from the ones an earlier run heated the devices to.
    if (services.thermal) {
        services.thermal->initialize();
    }
    return compute_dc_operating_point(circuit, options);
}

}  // namespace tarvex::v1
