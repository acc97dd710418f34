#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

// C h^(p+1) x^(p+1) (order 0: none).
struct LocalErrorModel {
    int order = 0;
    double constant = 0.0;
};

// A judged quantity's tolerance for one step; per_length: it is a share of the step's length,
// so that the error ratio grows with one power of the step fewer.
struct QuantityTolerance {
    double value = 0.0;
    bool per_length = false;
};

// Judging by quantities: the tolerances to judge by (empty: each quantity's atol + rtol |x|),
// and what the judgement found besides its ratio.
struct QuantityJudgement {
    std::span<const QuantityTolerance> tolerances;
    // Each quantity's signed local error by the judged (first) model, when given room.
    std::span<double> errors;
    long limiting = -1;
    bool per_length = false;
};

// A capacitor's voltage between two unknowns (-1: ground) or an inductor's current.
struct ErrorQuantity {
    Eigen::Index plus = -1;
    Eigen::Index minus = -1;
    bool current = false;
    // Its capacitance or inductance: charge or flux per unit (0: not known).
    double storage = 0.0;

    // An unknown x does not hold reads 0.
    double value(const Eigen::VectorXd& x) const {
        const auto at = [&x](Eigen::Index i) { return i >= 0 && i < x.size() ? x.coeff(i) : 0.0; };
        return at(plus) - at(minus);
    }
};

struct LTEHistoryEntry {
    Eigen::VectorXd state;
    double time = 0.0;  // s, time of the state
    double dt = 0.0;    // s, length of the step that produced it
};

// Local error of a new state against the accepted ones before it (newest first; capacity 0
// estimates nothing), as a ratio passing at 1: weighted, each unknown against its kind's
// absolute tolerance plus the relative one of its magnitude; unweighted, the relative alone.
struct RichardsonLTEEstimator {
    RichardsonLTEEstimator() : RichardsonLTEEstimator(RichardsonLTEConfig{}) {}
    explicit RichardsonLTEEstimator(const RichardsonLTEConfig& settings, double relative_tolerance = 0.0);

    // -1 without an estimate, NaN when a compared value is. step 0: the newest entry's own.
    double estimate_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step = 0.0,
                          QuantityJudgement* judged = nullptr) const;
    // No history: x_half's deviation from the chord is a quarter of a one-step method's local
    // error; for any method, how far the step is from straight.
    double half_step_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                           const Eigen::VectorXd& x_half, int num_nodes, int num_branches) const;
    // The (p+1)-th derivative by divided differences over the newest p + 1 entries. Spread, a
    // step spends step / span of the tolerance, so a run's errors add up to no more than it.
    double local_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step,
                       const LocalErrorModel& model, QuantityJudgement* judged = nullptr) const;
    // local_error under both, bit for bit: first and second order share one pass.
    void local_errors(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step,
                      const LocalErrorModel& first, const LocalErrorModel& second, double& first_error,
                      double& second_error, QuantityJudgement* judged = nullptr) const;
    // The bend is the method's own error for the first order, judged by the tolerances given;
    // for a higher order only a bound, judged per step. Far from zero the axis may not hold the
    // middle.
    double half_step_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                           const Eigen::VectorXd& x_half, int num_nodes, int num_branches, double step,
                           const LocalErrorModel& model, double fraction = 0.5,
                           QuantityJudgement* judged = nullptr) const;
    // How far a step's chord strays from the unknowns without a state of their own, per step.
    double interpolation_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step) const;
    // The same from x_half, solved at fraction of the step from x_start to x_full.
    double interpolation_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                               const Eigen::VectorXd& x_half, int num_nodes, int num_branches,
                               double fraction = 0.5) const;
    // Measured as the whole error a step may make: at most 1, steps cannot tell the two apart.
    double difference_ratio(const Eigen::VectorXd& a, const Eigen::VectorXd& b, int num_nodes,
                            int num_branches) const;
    void push_history(const Eigen::VectorXd& x, double t, double dt);
    // Keeps the entries' storage, so restarting the history at every edge allocates nothing.
    void clear();
    // No history, magnitudes from x0; num_nodes tells node voltages from branch currents.
    void start_run(const Eigen::VectorXd& x0, int num_nodes);
    // Set before start_run; an empty list judges every unknown.
    void judge_quantities(const std::vector<ErrorQuantity>& judged);
    double absolute_tolerance(const ErrorQuantity& q) const {
        return q.current ? config.current_tolerance : config.voltage_tolerance;
    }
    // Unknown i's tolerance (a node voltage below num_nodes, else a branch current) at a magnitude.
    double unknown_tolerance(Eigen::Index i, Eigen::Index num_nodes, double magnitude) const {
        return (i < num_nodes ? config.voltage_tolerance : config.current_tolerance) + relative_tolerance * magnitude;
    }

    RichardsonLTEConfig config;
    // The step controller's error_tolerance.
    double relative_tolerance = 0.0;
    std::vector<LTEHistoryEntry> history;
    std::uint64_t capacity = 0;
    // Largest so far: one passing through zero keeps the tolerance of its size.
    Eigen::VectorXd magnitude_scale;
    // Only reactive states carry an error of their own: one set by a tiny conductance would
    // magnify their errors without storing anything.
    std::vector<ErrorQuantity> quantities;
    // Judged by their waveforms: branch currents no quantity reads (a rectifier's pulses), or
    // every unknown. Not node voltages: one held by leakage would set the step storing nothing.
    std::vector<Eigen::Index> algebraic;
    Eigen::VectorXd quantity_scale;

private:
    std::vector<LTEHistoryEntry> spare_entries;
    // Scratch of local_error: the error term of each unknown; of local_errors: the second
    // order's, and the first order's beside it.
    mutable Eigen::VectorXd error_terms;
    mutable Eigen::VectorXd lower_terms;
};

}  // namespace tarvex::v1
