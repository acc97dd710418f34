#pragma once

#include <cstddef>
#include <vector>

namespace tarvex::v1 {

// The step test of one unknown.
struct VariableConvergence {
    int index = 0;
    double value = 0.0;
    double delta = 0.0;
    double tolerance = 0.0;
    double normalized_error = 0.0;
    bool converged = false;
    bool is_voltage = true;
};

// The step tests of the tested unknowns, in row order.
class PerVariableConvergence {
public:
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    bool all_converged() const;
    // The first entry with the largest normalized error; null for an empty table.
    const VariableConvergence* worst() const;
    double max_error() const { return largest; }
    std::size_t non_converged_count() const;
    // Throws std::out_of_range for an index at or past the size.
    const VariableConvergence& at(std::size_t index) const;
    const std::vector<VariableConvergence>& variables() const { return entries; }

    void add(const VariableConvergence& entry) {
        entries.push_back(entry);
        // written so that a NaN error never becomes the largest, as in a pass over the table
        if (entry.normalized_error > largest) {
            largest = entry.normalized_error;
        }
    }
    void reserve(std::size_t count) { entries.reserve(count); }
    // Keeps the storage, so a table refilled every iteration allocates only once.
    void clear() {
        entries.clear();
        largest = 0.0;
    }

private:
    std::vector<VariableConvergence> entries;
    double largest = 0.0;  // of the entries' normalized errors, 0 for none
};

}  // namespace tarvex::v1
