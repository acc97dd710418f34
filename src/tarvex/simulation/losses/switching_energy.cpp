#include "tarvex/simulation/losses/switching_energy.hpp"

#include <cmath>
#include <limits>

namespace tarvex::v1 {
namespace {

struct AxisBracket {
    std::size_t lo = 0;
    std::size_t hi = 0;
    double weight = 0.0;
};

// Beyond the ends of an axis: the end point, or the line through the end cell.
enum class Beyond { clamp, extend };

// Bracket of q on an axis of at least one point, or false for a NaN query that the
// axis cannot ignore. The bisection keeps axis[lo] <= q < axis[hi] with both ends
// inside the axis, so an axis that is not ascending gives a wrong blend, never a bad
// index.
bool bracket(const std::vector<double>& axis, double q, Beyond beyond, AxisBracket& out) {
    const std::size_t k = axis.size();
    out = {};
    if (k == 1) {
        return true;
    }
    if (std::isnan(q)) {
        return false;
    }
    if (q <= axis.front() || q >= axis.back()) {
        const bool below = q <= axis.front();
        if (beyond == Beyond::clamp) {
            out.lo = out.hi = below ? 0 : k - 1;
            return true;
        }
        out.lo = below ? 0 : k - 2;
        out.hi = out.lo + 1;
        const double span = axis[out.hi] - axis[out.lo];
        if (span > 0.0) {
            out.weight = (q - axis[out.lo]) / span;
        }
        return true;
    }
    std::size_t lo = 0;
    std::size_t hi = k - 1;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (axis[mid] <= q) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    out.lo = lo;
    out.hi = hi;
    const double span = axis[hi] - axis[lo];
    if (span > 0.0) {
        const double w = (q - axis[lo]) / span;
        // Written so that a NaN weight (from infinite axis points) becomes 0.
        out.weight = w >= 0.0 ? (w <= 1.0 ? w : 1.0) : 0.0;
    }
    return true;
}

double blend(double x0, double x1, double w) { return std::fma(w, x1, x0 * (1.0 - w)); }

}  // namespace

std::size_t SwitchingEnergySurface3D::expected_table_size() const {
    const std::size_t ni = current_axis.size();
    const std::size_t nv = voltage_axis.size();
    const std::size_t nt = temperature_axis.size();
    if (ni == 0 || nv == 0 || nt == 0) {
        return 0;
    }
    constexpr std::size_t max_size = std::numeric_limits<std::size_t>::max();
    // A wrapped product could match a short table and send indices past its end.
    if (nv > max_size / ni || nt > max_size / (ni * nv)) {
        return 0;
    }
    return ni * nv * nt;
}

bool SwitchingEnergySurface3D::valid_shape() const {
    const std::size_t n = expected_table_size();
    if (n == 0) {
        return false;
    }
    for (const auto* table : {&eon_table, &eoff_table, &err_table}) {
        if (!table->empty() && table->size() != n) {
            return false;
        }
    }
    return true;
}

double SwitchingEnergySurface3D::evaluate_table(const std::vector<double>& table, double current,
                                                double voltage, double temperature) const {
    return interpolate(table, current, voltage, temperature, false);
}

double SwitchingEnergySurface3D::extrapolate_table(const std::vector<double>& table, double current,
                                                   double voltage, double temperature) const {
    const double energy = interpolate(table, current, voltage, temperature, true);
    return std::isfinite(energy) ? energy : 0.0;
}

double SwitchingEnergySurface3D::interpolate(const std::vector<double>& table, double current, double voltage,
                                             double temperature, bool extend) const {
    // The size check of the requested table itself guards a caller that passes a vector
    // which is not one of this surface's tables.
    if (!valid_shape() || table.size() != expected_table_size()) {
        return 0.0;
    }
    const Beyond beyond = extend ? Beyond::extend : Beyond::clamp;
    AxisBracket bi;
    AxisBracket bv;
    AxisBracket bt;
    if (!bracket(current_axis, current, beyond, bi) || !bracket(voltage_axis, voltage, beyond, bv) ||
        !bracket(temperature_axis, temperature, beyond, bt)) {
        return 0.0;
    }
    const std::size_t nv = voltage_axis.size();
    const std::size_t nt = temperature_axis.size();
    const auto at = [&](std::size_t i, std::size_t j, std::size_t l) { return table[(i * nv + j) * nt + l]; };
    const auto along_current = [&](std::size_t j, std::size_t l) {
        return blend(at(bi.lo, j, l), at(bi.hi, j, l), bi.weight);
    };
    const double low_t = blend(along_current(bv.lo, bt.lo), along_current(bv.hi, bt.lo), bv.weight);
    const double high_t = blend(along_current(bv.lo, bt.hi), along_current(bv.hi, bt.hi), bv.weight);
    return blend(low_t, high_t, bt.weight);
}

}  // namespace tarvex::v1
