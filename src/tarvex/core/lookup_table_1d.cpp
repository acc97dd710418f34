/*
 * Evaluates the table piecewise-linearly: an empty table gives 0, inputs outside the ends read the
 * end values, and a binary search between them finds the bracketing pair to interpolate.
 */
#include "tarvex/core/lookup_table_1d.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::v1 {

double LookupTable1D::interpolate(double x) const {
    const std::size_t n = std::min(x_.size(), y_.size());
    if (n == 0) {
        return 0.0;
    }
    if (n == 1 || x <= x_[0]) {
        return y_[0];
    }
    // NaN fails every comparison, so it gets past the end tests and is returned as NaN.
    if (std::isnan(x)) {
        return x;
    }
    if (x >= x_[n - 1]) {
        return y_[n - 1];
    }
    const auto first = x_.begin();
    // An unsorted table breaks the search's precondition; the clamp keeps both neighbours inside the table.
    const auto last = first + static_cast<std::ptrdiff_t>(n);
    const auto found = static_cast<std::size_t>(std::lower_bound(first, last, x) - first);
    const std::size_t i = std::clamp<std::size_t>(found, 1, n - 1);
    const double dx = x_[i] - x_[i - 1];
    // Repeated x values take the lower point's y.
    if (dx == 0.0) {
        return y_[i - 1];
    }
    return y_[i - 1] + (x - x_[i - 1]) / dx * (y_[i] - y_[i - 1]);
}

}  // namespace tarvex::v1
