#include "tarvex/simulation/dc_operating_point.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::v1 {

DCAnalysisResult Simulator::dc_operating_point() {
    const AnalysisHold hold(*this);
    return solve_dc_point();
}

DCAnalysisResult Simulator::solve_dc_point() { return compute_dc_operating_point(circuit, options); }

}  // namespace tarvex::v1
