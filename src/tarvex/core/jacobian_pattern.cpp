/*
 * Fills a sparse Jacobian from triplets, reusing the remembered structure when the positions and
 * J's compressed layout match. On that path the value array is zeroed and each triplet added into
 * its stored slot. Otherwise rebuild lets Eigen assemble J, then records positions, structure and
 * per-triplet slots, and counts the rebuild.
 */
#include "tarvex/core/jacobian_pattern.hpp"

#include <algorithm>
#include <cstddef>

namespace tarvex::v1 {

void JacobianPattern::fill(Matrix& J, int n, const std::vector<Triplet>& triplets) {
    if (!matches(J, n, triplets)) {
        rebuild(J, n, triplets);
        return;
    }
    double* values = J.valuePtr();
    std::fill(values, values + J.nonZeros(), 0.0);
    // Same summation order as setFromTriplets, so both paths give identical values.
    for (std::size_t t = 0; t < triplets.size(); ++t) {
        values[slots[t]] += triplets[t].value();
    }
}

bool JacobianPattern::matches(const Matrix& J, int n, const std::vector<Triplet>& triplets) const {
    // A size of zero never matches, so an empty system always goes through rebuild.
    if (n != size || n == 0 || triplets.size() != rows.size()) {
        return false;
    }
    for (std::size_t t = 0; t < triplets.size(); ++t) {
        if (triplets[t].row() != rows[t] || triplets[t].col() != cols[t]) {
            return false;
        }
    }
    return holds_structure_of(J, n);
}

bool JacobianPattern::holds_structure_of(const Matrix& J, int n) const {
    // The caller owns J and may have changed it since (another matrix, an inserted entry).
    if (n != size || n == 0 || J.rows() != n || J.cols() != n || !J.isCompressed() ||
        static_cast<std::size_t>(J.nonZeros()) != inner.size()) {
        return false;
    }
    return std::equal(outer.begin(), outer.end(), J.outerIndexPtr()) &&
           std::equal(inner.begin(), inner.end(), J.innerIndexPtr());
}

void JacobianPattern::rebuild(Matrix& J, int n, const std::vector<Triplet>& triplets) {
    J.resize(n, n);
    J.setFromTriplets(triplets.begin(), triplets.end());
    J.makeCompressed();
    size = n;
    ++rebuilds;
    rows.resize(triplets.size());
    cols.resize(triplets.size());
    slots.resize(triplets.size());
    const int* outer_index = J.outerIndexPtr();
    const int* inner_index = J.innerIndexPtr();
    // n columns need n + 1 outer offsets, the last being the entry count.
    outer.assign(outer_index, outer_index + n + 1);
    inner.assign(inner_index, inner_index + J.nonZeros());
    for (std::size_t t = 0; t < triplets.size(); ++t) {
        const int row = triplets[t].row();
        const int col = triplets[t].col();
        rows[t] = row;
        cols[t] = col;
        // Converting storage order inside setFromTriplets leaves every column sorted.
        const int* first = inner_index + outer_index[col];
        const int* last = inner_index + outer_index[col + 1];
        slots[t] = static_cast<int>(std::lower_bound(first, last, row) - inner_index);
    }
}

}  // namespace tarvex::v1
