#pragma once

#include <string>

#include "tarvex/simulation/thermal/foster_network.hpp"

namespace tarvex::v1 {

// Junction-case, case-sink and sink-ambient stages with time constants 5 ms, 50 ms and 2 s.
FosterNetwork create_mosfet_thermal_model(double Rth_jc, double Rth_cs, double Rth_sa, const std::string& name = "");
// The four (R, tau) pairs of a datasheet Foster fit, in order.
FosterNetwork create_from_datasheet_4param(double R1, double tau1, double R2, double tau2, double R3, double tau3,
                                           double R4, double tau4, const std::string& name = "");
FosterNetwork create_simple_thermal_model(double Rth_ja, double tau = 1.0, const std::string& name = "");

}  // namespace tarvex::v1
