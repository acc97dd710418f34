/*
 * Steps the per-stage temperature rises of a Foster network under constant power and adds them to
 * the ambient. simulate drives that stepping over a sampled power series, and Zth_curve over a
 * power step from rest. Both reset first, so any earlier state is lost.
 */
#include "tarvex/simulation/thermal/thermal_simulator.hpp"

#include <cmath>
#include <stdexcept>

namespace tarvex::v1 {

ThermalSimulator::ThermalSimulator(FosterNetwork network, double T_ambient)
    : network_(std::move(network)), ambient_(T_ambient), Tj_(T_ambient), rises_(network_.num_stages(), 0.0) {}

void ThermalSimulator::reset() {
    Tj_ = ambient_;
    rises_.assign(network_.num_stages(), 0.0);
    time_ = 0.0;
}

void ThermalSimulator::step(double power, double dt) {
    // The negated test also skips a NaN dt, leaving the state and the time unchanged.
    if (!(dt > 0.0)) {
        return;
    }
    // Stages added through network() since the last reset start from no rise.
    rises_.resize(network_.num_stages(), 0.0);
    double sum = 0.0;
    for (std::size_t i = 0; i < rises_.size(); ++i) {
        const FosterStage& s = network_.stage(i);
        rises_[i] = foster_stage_rise(rises_[i], power, s.Rth, s.tau, dt);
        sum += rises_[i];
    }
    // Tj is rebuilt from the ambient on each step, which is how set_ambient takes effect.
    Tj_ = ambient_ + sum;
    time_ += dt;
}

std::vector<double> ThermalSimulator::simulate(const std::vector<double>& times, const std::vector<double>& powers) {
    if (times.size() != powers.size()) {
        throw std::invalid_argument("times and powers must have same size");
    }
    std::vector<double> temperatures;
    if (times.empty()) {
        return temperatures;
    }
    reset();
    temperatures.reserve(times.size());
    // The first sample is the reset ambient, so powers[0] is never used; for example, times 0, 1,
    // 2 with powers 5, 3, 4 step 3 W and then 4 W.
    temperatures.push_back(Tj_);
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double dt = times[i] - times[i - 1];
        if (dt > 0.0) {
            step(powers[i], dt);
        }
        temperatures.push_back(Tj_);
    }
    return temperatures;
}

std::vector<std::pair<double, double>> ThermalSimulator::Zth_curve(double t_end, std::size_t num_points,
                                                                   double P_step) {
    reset();
    std::vector<std::pair<double, double>> curve;
    curve.reserve(num_points > 1 ? num_points : 1);
    curve.emplace_back(0.0, 0.0);
    if (num_points < 2) {
        return curve;
    }
    // The intervals are equal: t_end 1 s with 11 points steps 0.1 s ten times, while a
    // non-positive dt leaves every point at time 0.
    const double dt = t_end / static_cast<double>(num_points - 1);
    for (std::size_t k = 1; k < num_points; ++k) {
        if (dt > 0.0) {
            step(P_step, dt);
        }
        // The network is linear, so the rise per watt at zero power is its step response.
        const double per_watt = P_step != 0.0 ? (Tj_ - ambient_) / P_step : network_.Zth(time_);
        curve.emplace_back(time_, per_watt);
    }
    return curve;
}

}  // namespace tarvex::v1
