/*
 * Answers queries over the table of per-unknown step tests: whether every entry passed, which
 * entry has the largest normalized error, how many failed, and bounds-checked access by index.
 */
#include "tarvex/solvers/newton/per_variable_convergence.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarvex::v1 {

bool PerVariableConvergence::all_converged() const {
    // An empty table counts as all converged.
    return std::all_of(entries.begin(), entries.end(), [](const VariableConvergence& v) { return v.converged; });
}

const VariableConvergence* PerVariableConvergence::worst() const {
    if (entries.empty()) {
        return nullptr;
    }
    const VariableConvergence* worst_entry = &entries.front();
    for (const auto& entry : entries) {
        // The strict comparison keeps the first of equal maxima, and a NaN error never displaces
        // the current entry, though a NaN first entry stays.
        if (entry.normalized_error > worst_entry->normalized_error) {
            worst_entry = &entry;
        }
    }
    return worst_entry;
}

std::size_t PerVariableConvergence::non_converged_count() const {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const VariableConvergence& v) { return !v.converged; }));
}

const VariableConvergence& PerVariableConvergence::at(std::size_t index) const {
    if (index >= entries.size()) {
        throw std::out_of_range("Per-variable convergence index out of range");
    }
    return entries[index];
}

}  // namespace tarvex::v1
