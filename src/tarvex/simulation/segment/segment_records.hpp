#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tarvex/solvers/newton/newton_result.hpp"

namespace tarvex::v1 {

// The segment path: while no device changes its piecewise-linear state, a step is one
// linear solve of a state space built once per topology and step. The step formulation
// that takes it first is called projected (FormulationMode::ProjectedWrapper), the steps
// it takes are counted as state_space_primary_steps, and its model's reason reads
// "piecewise_linear_segment": all four names mean this path.
//
// One step of a piecewise-linear segment solves E (x_new - x) = c + B u, x being the state
// the step starts from, for the change of the state rather than for the state itself: c is
// the negated residual at x, each device's own current summed, and E the Jacobian. A
// companion of a big capacitor over a short step (1 F over 1 ps: 1e12 S) beside conductances
// of millisiemens makes E x round to milliamperes at a few volts, and its factors lose as
// much against the small conductances; the change carries that loss only in proportion to
// itself, and the next step's residual corrects it.
struct SegmentLinearStateSpace {
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> E;
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> B;
    Eigen::VectorXd c;
    Eigen::VectorXd u;
    // The circuit's residual is affine in the state with Jacobian E (no device bends with
    // it), so the residual at the new state is E (x_new - x) - (c + B u) and needs no
    // assembly. False unless the model's builder knows it.
    bool affine_residual = false;
    // Names the values E holds: a builder that writes E gives it a number no other E had, and
    // leaves it while E stays unchanged, so that a user of E can tell it is the one it saw
    // before without comparing it. 0: unknown, compare.
    std::uint64_t matrix_version = 0;
};

struct SegmentModel {
    bool admissible = false;
    std::uint64_t topology_signature = 0;
    double time = 0.0;
    double target_time = 0.0;
    double dt = 0.0;
    bool cache_hit = false;
    // Reasons and invalidation reasons are static texts, so that a step copies no string.
    std::string_view reason;
    std::shared_ptr<SegmentLinearStateSpace> state_space;
};

struct SegmentStepResult {
    NewtonResult result;  // the step's solution only when not declined
    bool declined = true;
    bool factor_cache_hit = false;
    bool factor_cache_miss = false;
    std::string_view invalidation_reason;
    std::string_view reason;
};

}  // namespace tarvex::v1
