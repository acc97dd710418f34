#pragma once

#include <cstddef>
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

    bool has_eon() const { return !eon_table.empty(); }
    bool has_eoff() const { return !eoff_table.empty(); }
    bool has_err() const { return !err_table.empty(); }

    // nI * nV * nT; 0 when an axis is empty or the product does not fit in a size.
    std::size_t expected_table_size() const;
    // Every non-empty table matches the grid; all three may be empty.
    bool valid_shape() const;

    double evaluate_eon(double current, double voltage, double temperature) const {
        return evaluate_table(eon_table, current, voltage, temperature);
    }
    double evaluate_eoff(double current, double voltage, double temperature) const {
        return evaluate_table(eoff_table, current, voltage, temperature);
    }
    double evaluate_err(double current, double voltage, double temperature) const {
        return evaluate_table(err_table, current, voltage, temperature);
    }

    // Trilinear interpolation in one table of this surface, each coordinate clamped to
    // its axis. 0 when the shape is not valid, the table is empty, or a coordinate on an
    // axis of more than one point is NaN. Never reads outside the axes or the table,
    // whatever the axis order.
    double evaluate_table(const std::vector<double>& table, double current, double voltage,
                          double temperature) const;
    // The same interpolation extended beyond the axes along the lines through their end
    // cells, so that a table sampled from a law linear in each coordinate (energy growing
    // with current and voltage) gives that law everywhere. What a run books for a transition
    // outside the datasheet's range: a clamped value would book an overcurrent's turn-off
    // as one at the table's largest current. 0 for a result that is not finite.
    double extrapolate_table(const std::vector<double>& table, double current, double voltage,
                             double temperature) const;

private:
    double interpolate(const std::vector<double>& table, double current, double voltage, double temperature,
                       bool extend) const;
};

}  // namespace tarvex::v1
