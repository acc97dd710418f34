/*
 * Builds Foster networks from plain parameters: three fixed time constants with the caller's
 * resistances, four caller-given stages, or a single stage, each pairing its resistance and
 * time-constant lists index by index.
 */
#include "tarvex/simulation/thermal/thermal_model_factory.hpp"

namespace tarvex::v1 {

FosterNetwork create_mosfet_thermal_model(double Rth_jc, double Rth_cs, double Rth_sa, const std::string& name) {
    return FosterNetwork(std::vector<double>{Rth_jc, Rth_cs, Rth_sa}, std::vector<double>{0.005, 0.05, 2.0}, name);
}

FosterNetwork create_from_datasheet_4param(double R1, double tau1, double R2, double tau2, double R3, double tau3,
                                           double R4, double tau4, const std::string& name) {
    return FosterNetwork(std::vector<double>{R1, R2, R3, R4}, std::vector<double>{tau1, tau2, tau3, tau4}, name);
}

FosterNetwork create_simple_thermal_model(double Rth_ja, double tau, const std::string& name) {
    return FosterNetwork(std::vector<double>{Rth_ja}, std::vector<double>{tau}, name);
}

}  // namespace tarvex::v1
