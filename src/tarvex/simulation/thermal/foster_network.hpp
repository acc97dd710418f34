#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/simulation/thermal/thermal_stage_list.hpp"

namespace tarvex::v1 {

// One parallel RC of a Foster network, given as resistance (K/W) and time constant (s).
struct FosterStage {
    double Rth = 0.0;
    double tau = 0.0;

    FosterStage(double Rth_value, double tau_value) : Rth(Rth_value), tau(tau_value) {}

    double Cth() const { return tau / Rth; }
    // Step response per watt; 0 for t <= 0.
    double Zth(double t) const;
    double delta_T(double P, double t) const { return P * Zth(t); }
};

// The rise of one parallel RC after dt under constant power, from the exact solution, so
// that any step is stable and a step of any length lands on the steady state P * Rth.
inline double foster_stage_rise(double rise, double power, double Rth, double tau, double dt) {
    const double a = std::exp(-dt / tau);
    return power * Rth * (1.0 - a) + a * rise;
}

// Foster network: Zth(t) = sum_i Rth_i * (1 - exp(-t / tau_i)), the form datasheets fit
// their transient thermal impedance curves to.
class FosterNetwork : public ThermalStageList<FosterStage> {
public:
    FosterNetwork() = default;
    FosterNetwork(const std::vector<FosterStage>& stages, std::string name = "")
        : ThermalStageList(stages, std::move(name)) {}
    // Throws std::invalid_argument "Rth and tau vectors must have same size".
    FosterNetwork(const std::vector<double>& Rth_values, const std::vector<double>& tau_values,
                  std::string name = "")
        : ThermalStageList(Rth_values, tau_values, std::move(name), "Rth and tau vectors must have same size") {}

    void add_stage(double Rth, double tau) { append(FosterStage(Rth, tau)); }

    double Zth(double t) const;
    double delta_T(double P, double t) const { return P * Zth(t); }
    // num_points samples from t_start to t_end; a single point lies at t_start.
    std::vector<std::pair<double, double>> Zth_curve(double t_start, double t_end, std::size_t num_points) const;
};

}  // namespace tarvex::v1
