#pragma once

#include <string>
#include <vector>

namespace tarvex::v1 {

// Temperature waveform of a standalone thermal simulation with its statistics.
struct ThermalResult {
    std::vector<double> times;         // s
    std::vector<double> temperatures;  // degrees Celsius
    std::vector<double> powers;        // W
    double T_max = 0.0;
    double T_avg = 0.0;
    double t_max = 0.0;
    bool exceeded_limit = false;
    std::string message;

    // Peak (first of equal maxima), its time and the mean; nothing without temperatures.
    // A peak with no matching entry in times gets t_max NaN.
    void compute_stats();
};

}  // namespace tarvex::v1
