#include "tarvex/simulation/richardson_lte_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex/simulation/step_control_math.hpp"

namespace tarvex::v1 {

namespace {

using Index = Eigen::Index;

// Only the newest three entries are ever read; reserving beyond that for a huge
// history_depth would only risk an allocation failure at construction.
constexpr std::uint64_t reserved_entries_limit = 16;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Largest of scale(|x_new_i - p_i| / 3) over [begin, end), NaN as soon as one term is NaN.
template <typename Prediction, typename Scale>
double largest_deviation(const Eigen::VectorXd& x_new, Index begin, Index end, Prediction predict, Scale scale,
                         double largest) {
    for (Index i = begin; i < end; ++i) {
        const double v = scale(std::abs(x_new[i] - predict(i)) / 3.0);
        if (std::isnan(v)) {
            return nan;
        }
        largest = std::max(largest, v);
    }
    return largest;
}

}  // namespace

RichardsonLTEEstimator::RichardsonLTEEstimator(const RichardsonLTEConfig& settings)
    : config(settings), capacity(settings.history_depth) {
    history.reserve(static_cast<std::size_t>(std::min(capacity, reserved_entries_limit)));
}

void RichardsonLTEEstimator::push_history(const Eigen::VectorXd& x, double t, double dt) {
    if (capacity == 0) {
        return;
    }
    if (history.size() < capacity) {
        history.emplace_back();
    }
    // The oldest entry moves to the front and its storage takes the new state, so a full
    // history copies without allocating.
    std::rotate(history.rbegin(), history.rbegin() + 1, history.rend());
    LTEHistoryEntry& newest = history.front();
    newest.state = x;
    newest.time = t;
    newest.dt = dt;
}

double RichardsonLTEEstimator::estimate_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches,
                                              double step) const {
    if (config.method != TimestepMethod::Richardson || history.size() < 2) {
        return -1.0;
    }
    const LTEHistoryEntry& e0 = history[0];
    const LTEHistoryEntry& e1 = history[1];
    // States of one circuit have one length; a shorter vector bounds the comparison.
    Index length = std::min({x_new.size(), e0.state.size(), e1.state.size()});
    // A step other than the newest one's is measured against the straight line through the
    // two newest states; a prediction over the newest step's length would not shrink with
    // the step and reject every retry down to the floor.
    const double slope_scale = step > 0.0 ? step / std::max(e0.time - e1.time, 1e-15) : e0.dt / std::max(e1.dt, 1e-15);
    const auto linear = [&](Index i) { return e0.state[i] + (e0.state[i] - e1.state[i]) * slope_scale; };

    if (num_nodes >= 1 && config.use_weighted_norm) {
        const Index node_end = std::min<Index>(num_nodes, length);
        const Index branch_end = std::clamp<Index>(Index{num_nodes} + Index{num_branches}, node_end, length);
        const double vtol = config.voltage_tolerance;
        const double itol = config.current_tolerance;
        const double nodes = largest_deviation(
            x_new, 0, node_end, linear, [vtol](double d) { return error_ratio(d, vtol); }, 0.0);
        return largest_deviation(
            x_new, node_end, branch_end, linear, [itol](double d) { return error_ratio(d, itol); }, nodes);
    }

    const auto unscaled = [](double d) { return d; };
    if (config.extrapolation_order < 2 || history.size() < 3) {
        return largest_deviation(x_new, 0, length, linear, unscaled, 0.0);
    }
    const LTEHistoryEntry& e2 = history[2];
    const double t0 = e0.time;
    const double t1 = e1.time;
    const double t2 = e2.time;
    if (t0 == t1 || t0 == t2 || t1 == t2) {
        // Coinciding times have no quadratic through them; the linear prediction still works.
        return largest_deviation(x_new, 0, length, linear, unscaled, 0.0);
    }
    length = std::min(length, e2.state.size());
    const double T = t0 + (step > 0.0 ? step : e0.dt);
    const double l0 = (T - t1) * (T - t2) / ((t0 - t1) * (t0 - t2));
    const double l1 = (T - t0) * (T - t2) / ((t1 - t0) * (t1 - t2));
    const double l2 = (T - t0) * (T - t1) / ((t2 - t0) * (t2 - t1));
    const auto quadratic = [&](Index i) { return l0 * e0.state[i] + l1 * e1.state[i] + l2 * e2.state[i]; };
    return largest_deviation(x_new, 0, length, quadratic, unscaled, 0.0);
}

}  // namespace tarvex::v1
