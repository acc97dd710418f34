#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace tarvex::v1 {

// How the method that made a step errs: its order p and the constant C of its local error
// C h^(p+1) x^(p+1). Order 0 stands for no known model. spread: the step spends of each
// quantity's tolerance its share of the span that quantity's errors add up over, rather
// than all of it.
struct LocalErrorModel {
    int order = 0;
    double constant = 0.0;
    bool spread = true;
};

// A quantity the integration formula advances, whose error the estimate judges: the
// voltage between two unknowns (a capacitor's; -1 stands for ground) or one unknown alone
// (an inductor's current, minus = -1). current picks the absolute tolerance of its kind.
struct ErrorQuantity {
    Eigen::Index plus = -1;
    Eigen::Index minus = -1;
    bool current = false;
    // Its device's capacitance or inductance: the charge or flux per unit of the quantity
    // (0: not known).
    double storage = 0.0;

    // Its value in x; an unknown x does not hold reads 0.
    double value(const Eigen::VectorXd& x) const {
        const auto at = [&x](Eigen::Index i) { return i >= 0 && i < x.size() ? x[i] : 0.0; };
        return at(plus) - at(minus);
    }
};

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
    // Local error ratio of x_new from the method's own error term: the (p+1)-th derivative
    // from the divided differences of x_new and the newest p + 1 entries. With a window the
    // step may spend only its share step / window of the tolerance (error per unit step), so
    // that the errors of a whole run add up to no more than the tolerance; without one each
    // step may spend all of it. -1 when the history is too short or the model unknown.
    double local_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step,
                       const LocalErrorModel& model) const;
    // local_error under both models into first_error and second_error, bit for bit: with
    // judged quantities, a first- and a second-order model spread alike share one pass, the
    // lower order's divided difference being a stage of the higher's.
    void local_errors(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step,
                      const LocalErrorModel& first, const LocalErrorModel& second, double& first_error,
                      double& second_error) const;
    // As half_step_error, spread over the window like local_error when the bend is the
    // method's own local error (a first-order method). x_half lies at fraction of the step
    // (far from zero the time axis may not hold its middle).
    double half_step_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                           const Eigen::VectorXd& x_half, int num_nodes, int num_branches, double step,
                           const LocalErrorModel& model, double fraction = 0.5) const;
    // How far the straight line between the samples of a step of length step to x_new strays
    // from the unknowns that carry no state of their own (every unknown in a circuit without
    // reactive quantities), as an error ratio against each one's tolerance, judged per step:
    // from the line through the two newest entries, the state midway missing it by about an
    // eighth of the deviation of x_new. -1 with fewer than two entries.
    double interpolation_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step) const;
    // The same from x_half, solved at fraction of the step from x_start to x_full.
    double interpolation_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                               const Eigen::VectorXd& x_half, int num_nodes, int num_branches,
                               double fraction = 0.5) const;
    // The difference between two states as an error ratio: measured as the whole error a
    // step may make, so that at most 1 the steps cannot tell the two apart.
    double difference_ratio(const Eigen::VectorXd& a, const Eigen::VectorXd& b, int num_nodes,
                            int num_branches) const;
    void push_history(const Eigen::VectorXd& x, double t, double dt);
    // An accepted step of dt from x_before to x_after: the flows' scales follow its rates.
    void note_flows(const Eigen::VectorXd& x_before, const Eigen::VectorXd& x_after, double dt);
    // Empties the history; the entries' storage is kept for the states pushed next, so a run
    // that restarts its history at every switching edge allocates nothing for it.
    void clear();
    // A run starts: no history, magnitudes from its initial state; num_nodes tells the node
    // voltages from the branch currents.
    void start_run(const Eigen::VectorXd& x0, int num_nodes);
    // The quantities judged from now on; an empty list judges every unknown. Set before
    // start_run, which takes their magnitudes from the initial state.
    void judge_quantities(const std::vector<ErrorQuantity>& judged);
    // The absolute tolerance of a quantity of its kind: a current's or a voltage's.
    double absolute_tolerance(const ErrorQuantity& q) const {
        return q.current ? config.current_tolerance : config.voltage_tolerance;
    }

    RichardsonLTEConfig config;
    // The step controller's error_tolerance.
    double relative_tolerance = 0.0;
    std::vector<LTEHistoryEntry> history;
    std::uint64_t capacity = 0;
    // The span each judged quantity's errors add up over (its memory, at most the run's
    // window; 0 or absent: none, each step is judged on its own): a spread estimate lets a
    // step spend step / span of the quantity's tolerance. Set before each judgement.
    std::span<const double> spans;
    // The quantity that set the last estimate over the judged quantities (-1: none), and
    // whether its tolerance was a share of the step's length (spread over its memory, or
    // bounded by what its device passes on), so that its error ratio grows with one power of
    // the step fewer.
    struct Limiting {
        long quantity = -1;
        bool per_length = false;
    };
    mutable Limiting limiting;
    // Largest magnitude of each unknown in the run so far, which the relative tolerance
    // scales with: an unknown passing through zero keeps the tolerance of its size.
    Eigen::VectorXd magnitude_scale;
    // Only the states of the reactive elements carry an error of their own: an algebraic
    // unknown follows them, and one set by a tiny conductance (a node between two open
    // devices) magnifies their errors by its resistance without storing anything.
    std::vector<ErrorQuantity> quantities;
    // The unknowns whose waveforms are judged beside the quantities: the branch currents no
    // judged quantity reads (a source's current follows the states and the source at once:
    // a rectifier's input pulses); every unknown without judged quantities. A node voltage
    // that is not a state is not: one held only by leakage would set the step by its
    // resistance while it stores nothing. Set by start_run.
    std::vector<Eigen::Index> algebraic;
    // Largest magnitude of each quantity in the run so far.
    Eigen::VectorXd quantity_scale;
    // Largest magnitude of what each quantity's device passes on in the run so far: a
    // capacitor's current, an inductor's voltage (its storage times its rate over an
    // accepted step).
    Eigen::VectorXd flow_scale;

private:
    std::vector<LTEHistoryEntry> spare_entries;
};

}  // namespace tarvex::v1
