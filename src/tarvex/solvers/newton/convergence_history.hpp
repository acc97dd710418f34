#pragma once

#include <cstddef>
#include <vector>

#include "tarvex/solvers/solver_status.hpp"

namespace tarvex::v1 {

// One Newton iteration as seen at its start.
struct IterationRecord {
    int iteration = 0;
    double residual_norm = 0.0;
    double max_voltage_error = 0.0;
    double max_current_error = 0.0;
    double step_norm = 0.0;
    double damping = 1.0;
    bool converged = false;
};

// The iteration records of one solve, oldest first, and the status the solve ended with.
class ConvergenceHistory {
public:
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // Throws std::out_of_range on an empty history.
    const IterationRecord& last() const;
    // Throws std::out_of_range for an index at or past the size.
    const IterationRecord& at(std::size_t index) const;
    const std::vector<IterationRecord>& records() const { return entries; }
    SolverStatus final_status() const { return status; }

    // The newest residual norm against the one `window` records before the end; a window
    // of 0 never fires.
    bool is_stalling(std::size_t window, double threshold) const;
    // Every one of the last `window` norms strictly above its predecessor.
    bool is_diverging(std::size_t window) const;
    // Mean per-iteration reduction factor of the residual norm; 0 when undefined.
    double convergence_rate() const;

    void add_record(const IterationRecord& record) { entries.push_back(record); }
    void set_final_status(SolverStatus final_status) { status = final_status; }
    void reserve(std::size_t count) { entries.reserve(count); }
    // No records and status Success, keeping the storage.
    void clear() {
        entries.clear();
        status = SolverStatus::Success;
    }

private:
    std::vector<IterationRecord> entries;
    SolverStatus status = SolverStatus::Success;
};

}  // namespace tarvex::v1
