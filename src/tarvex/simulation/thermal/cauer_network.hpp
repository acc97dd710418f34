#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tarvex/simulation/thermal/thermal_stage_list.hpp"

namespace tarvex::v1 {

// One layer of a Cauer ladder: series resistance (K/W) and shunt capacitance (J/K).
struct CauerStage {
    double Rth = 0.0;
    double Cth = 0.0;

    CauerStage(double Rth_value, double Cth_value) : Rth(Rth_value), Cth(Cth_value) {}

    double tau() const { return Rth * Cth; }
};

// Cauer ladder, one stage per physical layer; stage 0 is on the junction side.
class CauerNetwork : public ThermalStageList<CauerStage> {
public:
    CauerNetwork() = default;
    CauerNetwork(const std::vector<CauerStage>& stages, std::string name = "")
        : ThermalStageList(stages, std::move(name)) {}
    // Throws std::invalid_argument "Rth and Cth vectors must have same size".
    CauerNetwork(const std::vector<double>& Rth_values, const std::vector<double>& Cth_values,
                 std::string name = "")
        : ThermalStageList(Rth_values, Cth_values, std::move(name), "Rth and Cth vectors must have same size") {}

    void add_stage(double Rth, double Cth) { append(CauerStage(Rth, Cth)); }

    // Summed at each call, so it follows edits made through stage references.
    double total_Cth() const {
        double sum = 0.0;
        for (const CauerStage& s : stages()) {
            sum += s.Cth;
        }
        return sum;
    }
};

}  // namespace tarvex::v1
