#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/timestep_config.hpp"

namespace tarvex::v1 {

struct LTEHistoryEntry {
    Eigen::VectorXd state;
    double time = 0.0;  // s, time of the state
    double dt = 0.0;    // s, length of the step that produced it
};

// Local error of a new state measured against a polynomial extrapolation of the accepted
// states before it. The history is newest first and holds at most `capacity` entries; a
// capacity of 0 keeps no history, so no estimate is ever made.
struct RichardsonLTEEstimator {
    RichardsonLTEEstimator() : RichardsonLTEEstimator(RichardsonLTEConfig{}) {}
    explicit RichardsonLTEEstimator(const RichardsonLTEConfig& settings);

    // Error ratio of x_new, or -1 without an estimate (another method, fewer than two
    // entries); NaN when the compared values hold a NaN. step is the length of the step that
    // produced x_new: the prediction extrapolates the history over it. Without one (0) the
    // prediction reaches as far past the newest entry as that entry's own step.
    double estimate_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step = 0.0) const;
    void push_history(const Eigen::VectorXd& x, double t, double dt);
    void clear() { history.clear(); }

    RichardsonLTEConfig config;
    std::vector<LTEHistoryEntry> history;
    std::uint64_t capacity = 0;
};

}  // namespace tarvex::v1
