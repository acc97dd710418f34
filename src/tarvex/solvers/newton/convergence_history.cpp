/*
 * Stores the records of one solve in order and reads trends from their residual norms. last and at
 * throw instead of reading past the end. is_stalling compares the newest norm with an earlier one.
 * is_diverging demands a strict rise at every step of the window. convergence_rate takes the
 * geometric mean of the per-iteration ratios.
 */
#include "tarvex/solvers/newton/convergence_history.hpp"

#include <cmath>
#include <stdexcept>

namespace tarvex::v1 {

const IterationRecord& ConvergenceHistory::last() const {
    if (entries.empty()) {
        throw std::out_of_range("Convergence history is empty");
    }
    return entries.back();
}

const IterationRecord& ConvergenceHistory::at(std::size_t index) const {
    if (index >= entries.size()) {
        throw std::out_of_range("Convergence history index out of range");
    }
    return entries[index];
}

bool ConvergenceHistory::is_stalling(std::size_t window, double threshold) const {
    if (window == 0 || entries.size() < window) {
        return false;
    }
    // With window 3 and 5 records, entries[4] is tested against threshold·entries[2]. Window 1
    // compares the newest norm with itself.
    return entries.back().residual_norm > threshold * entries[entries.size() - window].residual_norm;
}

bool ConvergenceHistory::is_diverging(std::size_t window) const {
    const std::size_t count = entries.size();
    if (count < window) {
        return false;
    }
    // window - 1 comparisons; a window of 0 or 1 makes none.
    for (std::size_t i = count - window + 1; i < count; ++i) {
        // A NaN norm fails the comparison, so it ends divergence.
        if (!(entries[i].residual_norm > entries[i - 1].residual_norm)) {
            return false;
        }
    }
    return true;
}

double ConvergenceHistory::convergence_rate() const {
    const std::size_t count = entries.size();
    if (count <= 1) {
        return 0.0;
    }
    const double first = entries.front().residual_norm;
    const double newest = entries.back().residual_norm;
    // A zero or negative norm would make the ratio or its root meaningless.
    if (first <= 0.0 || newest <= 0.0) {
        return 0.0;
    }
    // Norms going from 1 to 0.01 over 3 records give (0.01)^(1/2) = 0.1 per iteration.
    return std::pow(newest / first, 1.0 / static_cast<double>(count - 1));
}

}  // namespace tarvex::v1
