#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "tarvex/simulation/thermal/foster_network.hpp"

namespace tarvex::v1 {

// Junction temperature of a Foster network under piecewise-constant power. Each step is
// the exact solution of every stage's RC over the interval, so the result does not depend
// on how a constant-power interval is cut into steps.
class ThermalSimulator {
public:
    explicit ThermalSimulator(FosterNetwork network, double T_ambient = 25.0);

    // Tj = ambient, time 0, one zero rise per stage of the network's current stage list.
    void reset();
    // Changes the ambient only; Tj follows at the next step or reset.
    void set_ambient(double T_amb) { ambient_ = T_amb; }
    double ambient() const { return ambient_; }
    double junction_temperature() const { return Tj_; }
    double Tj() const { return Tj_; }
    double time() const { return time_; }
    FosterNetwork& network() { return network_; }
    const FosterNetwork& network() const { return network_; }
    const std::vector<double>& stage_temperatures() const { return rises_; }

    // Constant power over dt; dt <= 0 changes nothing.
    void step(double power, double dt);
    double steady_state_temperature(double power) const { return ambient_ + network_.total_Rth() * power; }
    // One temperature per time point; interval i ends at times[i] and carries powers[i].
    // Throws std::invalid_argument "times and powers must have same size".
    std::vector<double> simulate(const std::vector<double>& times, const std::vector<double>& powers);
    // (time, rise per watt) after a reset, stepping P_step over equal intervals up to t_end.
    std::vector<std::pair<double, double>> Zth_curve(double t_end, std::size_t num_points, double P_step = 1.0);

private:
    FosterNetwork network_;
    double ambient_;
    double time_ = 0.0;
    double Tj_;
    std::vector<double> rises_;
};

}  // namespace tarvex::v1
