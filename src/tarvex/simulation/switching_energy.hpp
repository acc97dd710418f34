#pragma once

#include <vector>

namespace tarvex::v1 {

// Flat switching energies of one device (J per event).
struct SwitchingEnergy {
    double eon = 0.0;
    double eoff = 0.0;
    double err = 0.0;
};

// Datasheet switching energies over (current, voltage, temperature). A table holds
// nI * nV * nT values, current-major with temperature fastest:
// value(i, j, l) = table[(i * nV + j) * nT + l].
struct SwitchingEnergySurface3D {
    std::vector<double> current_axis;
    std::vector<double> voltage_axis;
    std::vector<double> temperature_axis;
    std::vector<double> eon_table;
    std::vector<double> eoff_table;
    std::vector<double> err_table;
};

}  // namespace tarvex::v1
