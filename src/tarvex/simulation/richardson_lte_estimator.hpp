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
//
// Every estimate is an error ratio that passes at 1: with the weighted norm each unknown's
// error is measured against its own tolerance, the absolute tolerance of its kind
// (config.voltage_tolerance for node voltages, config.current_tolerance for branch
// currents) plus relative_tolerance times its magnitude, and the largest ratio is taken.
// The unweighted form measures every unknown against relative_tolerance alone.
struct RichardsonLTEEstimator {
    RichardsonLTEEstimator() : RichardsonLTEEstimator(RichardsonLTEConfig{}) {}
    explicit RichardsonLTEEstimator(const RichardsonLTEConfig& settings, double relative_tolerance = 0.0);

    // Error ratio of x_new, or -1 without an estimate (another method, fewer than two
    // entries); NaN when the compared values hold a NaN. step is the length of the step that
    // produced x_new: the prediction extrapolates the history over it. Without one (0) the
    // prediction reaches as far past the newest entry as that entry's own step.
    double estimate_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step = 0.0) const;
    // Error ratio of a step from x_start to x_full that needs no history: x_half is the state
    // half-way, solved from x_start with the same method. For a one-step method the
    // deviation of x_half from the straight line between the ends is a quarter of the local
    // error of the step, h^2 x''/2 for backward Euler; for any method it measures how far the
    // step is from straight, as the linear prediction of estimate_error does.
    double half_step_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                           const Eigen::VectorXd& x_half, int num_nodes, int num_branches) const;
    void push_history(const Eigen::VectorXd& x, double t, double dt);
    // Empties the history; the entries' storage is kept for the states pushed next, so a run
    // that restarts its history at every switching edge allocates nothing for it.
    void clear();

    RichardsonLTEConfig config;
    // The step controller's error_tolerance.
    double relative_tolerance = 0.0;
    std::vector<LTEHistoryEntry> history;
    std::uint64_t capacity = 0;

private:
    std::vector<LTEHistoryEntry> spare_entries;
};

}  // namespace tarvex::v1
