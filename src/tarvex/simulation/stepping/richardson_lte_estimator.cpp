#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

namespace {

using Index = Eigen::Index;

// Only the newest three entries are ever read; reserving beyond that for a huge
// history_depth would only risk an allocation failure at construction.
constexpr std::uint64_t reserved_entries_limit = 16;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Largest of |deviation(i)| / tolerance(i) over [begin, end), NaN as soon as one term is NaN.
template <typename Deviation, typename Tolerance>
double largest_ratio(Index begin, Index end, Deviation deviation, Tolerance tolerance, double largest) {
    for (Index i = begin; i < end; ++i) {
        const double v = error_ratio(std::abs(deviation(i)), tolerance(i));
        if (std::isnan(v)) {
            return nan;
        }
        largest = std::max(largest, v);
    }
    return largest;
}

constexpr int max_model_order = 2;

// Values at the points of a local-error estimate, newest first.
using PointValues = std::array<double, max_model_order + 2>;

// The divided difference of order p + 1 of the values d at times, formed in place; p fixed
// at compile time so that the loops unroll.
template <int p>
double divided_difference(PointValues& d, const PointValues& times) {
    for (int level = 1; level <= p + 1; ++level) {
        for (int k = 0; k + level <= p + 1; ++k) {
            d[k] = (d[k] - d[k + 1]) / (times[k] - times[k + level]);
        }
    }
    return d[0];
}

// form(d), a divided difference of the first count values d times its factor, formed again
// on the values scaled down by a power of two where the values are finite but the plain form
// overflowed on the way (values near the top of the double range over short steps): the
// scaling is exact, so where nothing overflows the result is the plain form's, bit for bit.
template <typename Form>
auto without_overflow(const PointValues& d, int count, Form form) {
    PointValues plain = d;
    const auto term = form(plain);
    if (term.finite()) {
        return term;
    }
    double largest = 0.0;
    for (int k = 0; k < count; ++k) {
        largest = std::max(largest, std::abs(d[k]));
    }
    if (!std::isfinite(largest) || !(largest > 0.0)) {
        return term;
    }
    const int exponent = std::ilogb(largest);
    PointValues scaled{};
    for (int k = 0; k < count; ++k) {
        scaled[k] = std::ldexp(d[k], -exponent);
    }
    return form(scaled).scaled_by(exponent);
}

// A local-error term, for without_overflow.
struct ErrorTerm {
    double value = 0.0;
    bool finite() const { return std::isfinite(value); }
    ErrorTerm scaled_by(int exponent) const { return {std::ldexp(value, exponent)}; }
};

// The magnitude an unknown's relative tolerance scales with: the largest it has been in the
// run, or else the larger of the two values compared.
double scaled_magnitude(const RichardsonLTEEstimator& estimator, Index i, double a, double b) {
    const double now = std::max(std::abs(a), std::abs(b));
    return i < estimator.magnitude_scale.size() ? std::max(now, estimator.magnitude_scale[i]) : now;
}

// The part of the tolerance a step of the given length may spend.
double share_of_window(double window, double step) {
    return window > 0.0 && step > 0.0 ? std::min(step / window, 1.0) : 1.0;
}

}  // namespace

RichardsonLTEEstimator::RichardsonLTEEstimator(const RichardsonLTEConfig& settings, double relative_tolerance)
    : config(settings), relative_tolerance(relative_tolerance), capacity(settings.history_depth) {
    history.reserve(static_cast<std::size_t>(std::min(capacity, reserved_entries_limit)));
    spare_entries.reserve(history.capacity());
}

void RichardsonLTEEstimator::clear() {
    for (LTEHistoryEntry& entry : history) {
        spare_entries.push_back(std::move(entry));
    }
    history.clear();
}

void RichardsonLTEEstimator::judge_quantities(const std::vector<ErrorQuantity>& judged) {
    quantities = judged;
    quantity_scale = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(quantities.size()));
}

void RichardsonLTEEstimator::start_run(const Eigen::VectorXd& x0, double run_window) {
    clear();
    magnitude_scale = x0.cwiseAbs();
    quantity_scale.resize(static_cast<Eigen::Index>(quantities.size()));
    for (std::size_t q = 0; q < quantities.size(); ++q) {
        quantity_scale[static_cast<Eigen::Index>(q)] = std::abs(quantities[q].value(x0));
    }
    window = std::isfinite(run_window) && run_window > 0.0 ? run_window : 0.0;
}

void RichardsonLTEEstimator::push_history(const Eigen::VectorXd& x, double t, double dt) {
    if (magnitude_scale.size() == x.size()) {
        magnitude_scale = magnitude_scale.cwiseMax(x.cwiseAbs());
    }
    for (std::size_t q = 0; q < quantities.size() && static_cast<Eigen::Index>(q) < quantity_scale.size(); ++q) {
        double& scale = quantity_scale[static_cast<Eigen::Index>(q)];
        scale = std::max(scale, std::abs(quantities[q].value(x)));
    }
    if (capacity == 0) {
        return;
    }
    if (history.size() < capacity) {
        if (spare_entries.empty()) {
            history.emplace_back();
        } else {
            history.push_back(std::move(spare_entries.back()));
            spare_entries.pop_back();
        }
    }
    // The oldest entry moves to the front and its storage takes the new state, so a full
    // history copies without allocating; the states trade their storage, not their values.
    for (std::size_t k = history.size() - 1; k > 0; --k) {
        history[k].state.swap(history[k - 1].state);
        history[k].time = history[k - 1].time;
        history[k].dt = history[k - 1].dt;
    }
    LTEHistoryEntry& newest = history.front();
    newest.state = x;
    newest.time = t;
    newest.dt = dt;
}

namespace {

// Relative size of the differences between solved states that are the solves' own noise.
constexpr double resolution_floor = 1e-9;

// The tolerance judged quantity k is measured against: its own in the weighted form, the
// relative one alone otherwise, whose part scales with the larger of the quantity in the
// compared states a and b, or the largest of the run.
double quantity_tolerance(const RichardsonLTEEstimator& estimator, std::size_t k, const Eigen::VectorXd& a,
                          const Eigen::VectorXd& b, bool weighted, double share) {
    const double rtol = estimator.relative_tolerance;
    const ErrorQuantity& q = estimator.quantities[k];
    const double now = std::max(std::abs(q.value(a)), std::abs(q.value(b)));
    const Index slot = static_cast<Index>(k);
    const double ref = slot < estimator.quantity_scale.size() ? std::max(now, estimator.quantity_scale[slot]) : now;
    const double atol = weighted ? estimator.absolute_tolerance(q) : 0.0;
    const double full = atol + rtol * ref;
    return share >= 1.0 || (weighted && ref <= atol) ? full
           : weighted                               ? std::max(full * share, resolution_floor * ref)
                                                    : rtol * share;
}

// The error ratio of deviations over [0, length): against each unknown's own tolerance in
// the weighted form, against the relative tolerance alone otherwise. The relative part
// scales with the larger of the compared states a and b, or the largest of the run.
// With judged quantities, their deviations are measured instead of the unknowns'.
template <typename Deviation>
double error_norm(const RichardsonLTEEstimator& estimator, Index length, int num_nodes, int num_branches,
                  Deviation deviation, const Eigen::VectorXd& a, const Eigen::VectorXd& b, double share = 1.0) {
    const RichardsonLTEConfig& config = estimator.config;
    const double rtol = estimator.relative_tolerance;
    const auto reference = [&](Index i) { return scaled_magnitude(estimator, i, a[i], b[i]); };
    if (!estimator.quantities.empty()) {
        const bool weighted = num_nodes >= 1 && config.use_weighted_norm;
        double largest = 0.0;
        const auto at = [&](Index i) { return i >= 0 ? deviation(i) : 0.0; };
        for (std::size_t k = 0; k < estimator.quantities.size(); ++k) {
            const ErrorQuantity& q = estimator.quantities[k];
            if (q.plus >= length || q.minus >= length || (q.plus < 0 && q.minus < 0)) {
                continue;
            }
            const double tol = quantity_tolerance(estimator, k, a, b, weighted, share);
            const double v = error_ratio(std::abs(at(q.plus) - at(q.minus)), tol);
            if (std::isnan(v)) {
                return nan;
            }
            largest = std::max(largest, v);
        }
        return largest;
    }
    if (num_nodes >= 1 && config.use_weighted_norm) {
        const Index node_end = std::min<Index>(num_nodes, length);
        const Index branch_end = std::clamp<Index>(Index{num_nodes} + Index{num_branches}, node_end, length);
        const double vtol = config.voltage_tolerance;
        const double itol = config.current_tolerance;
        // An unknown that has stayed within its absolute tolerance cannot be wrong by more
        // than that over the run: it is judged per step. A share of the tolerance below what
        // the solves resolve would chase their noise.
        const auto tolerance = [&](double atol, Index i) {
            const double ref = reference(i);
            const double full = atol + rtol * ref;
            if (share >= 1.0 || ref <= atol) {
                return full;
            }
            return std::max(full * share, resolution_floor * ref);
        };
        const double nodes = largest_ratio(
            0, node_end, deviation, [&](Index i) { return tolerance(vtol, i); }, 0.0);
        return largest_ratio(
            node_end, branch_end, deviation, [&](Index i) { return tolerance(itol, i); }, nodes);
    }
    return largest_ratio(0, length, deviation, [rtol, share](Index) { return rtol * share; }, 0.0);
}

}  // namespace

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
    const auto from_linear = [&](Index i) { return (x_new[i] - linear(i)) / 3.0; };

    if (num_nodes >= 1 && config.use_weighted_norm) {
        return error_norm(*this, length, num_nodes, num_branches, from_linear, x_new, e0.state);
    }
    if (config.extrapolation_order < 2 || history.size() < 3) {
        return error_norm(*this, length, num_nodes, num_branches, from_linear, x_new, e0.state);
    }
    const LTEHistoryEntry& e2 = history[2];
    const double t0 = e0.time;
    const double t1 = e1.time;
    const double t2 = e2.time;
    if (t0 == t1 || t0 == t2 || t1 == t2) {
        // Coinciding times have no quadratic through them; the linear prediction still works.
        return error_norm(*this, length, num_nodes, num_branches, from_linear, x_new, e0.state);
    }
    length = std::min(length, e2.state.size());
    const double T = t0 + (step > 0.0 ? step : e0.dt);
    const double l0 = (T - t1) * (T - t2) / ((t0 - t1) * (t0 - t2));
    const double l1 = (T - t0) * (T - t2) / ((t1 - t0) * (t1 - t2));
    const double l2 = (T - t0) * (T - t1) / ((t2 - t0) * (t2 - t1));
    const auto from_quadratic = [&](Index i) {
        return (x_new[i] - (l0 * e0.state[i] + l1 * e1.state[i] + l2 * e2.state[i])) / 3.0;
    };
    return error_norm(*this, length, num_nodes, num_branches, from_quadratic, x_new, e0.state);
}

double RichardsonLTEEstimator::difference_ratio(const Eigen::VectorXd& a, const Eigen::VectorXd& b, int num_nodes,
                                                int num_branches) const {
    const Index length = std::min(a.size(), b.size());
    return error_norm(*this, length, num_nodes, num_branches, [&](Index i) { return a[i] - b[i]; }, a, b);
}

double RichardsonLTEEstimator::half_step_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                                               const Eigen::VectorXd& x_half, int num_nodes,
                                               int num_branches) const {
    return half_step_error(x_start, x_full, x_half, num_nodes, num_branches, 0.0, LocalErrorModel{});
}

double RichardsonLTEEstimator::half_step_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                                               const Eigen::VectorXd& x_half, int num_nodes, int num_branches,
                                               double step, const LocalErrorModel& model) const {
    const Index length = std::min({x_start.size(), x_full.size(), x_half.size()});
    const auto bend = [&](Index i) { return 2.0 * (0.5 * (x_start[i] + x_full[i]) - x_half[i]); };
    // The bend is backward Euler's own local error; for a higher order it only bounds the
    // error from above, and is judged per step.
    const double share =
        model.order == 1 && model.spread ? share_of_window(model.window > 0.0 ? model.window : window, step) : 1.0;
    return error_norm(*this, length, num_nodes, num_branches, bend, x_full, x_start, share);
}

double RichardsonLTEEstimator::local_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches,
                                           double step, const LocalErrorModel& model) const {
    const int p = model.order;
    if (config.method != TimestepMethod::Richardson || p < 1 || p > max_model_order || !(step > 0.0) ||
        history.size() < static_cast<std::size_t>(p) + 1) {
        return -1.0;
    }
    // Times of the points, newest first: the end of the step, then the entries.
    PointValues times{};
    times[0] = history[0].time + step;
    Index length = x_new.size();
    for (int k = 0; k <= p; ++k) {
        times[k + 1] = history[k].time;
        length = std::min(length, history[k].state.size());
    }
    for (int k = 0; k <= p; ++k) {
        for (int j = k + 1; j <= p + 1; ++j) {
            if (!(times[k] > times[j])) {
                return -1.0;  // coinciding times have no divided difference
            }
        }
    }
    // C h^(p+1) x^(p+1), with x^(p+1) = (p+1)! times the divided difference of order p+1.
    double factor = model.constant;
    for (int k = 1; k <= p + 1; ++k) {
        factor *= step * k;
    }
    std::array<const double*, max_model_order + 1> entries{};
    for (int k = 0; k <= p; ++k) {
        entries[k] = history[k].state.data();
    }
    const double* now = x_new.data();
    const auto error_term = [&](Index i) {
        PointValues d{};
        d[0] = now[i];
        for (int k = 0; k <= p; ++k) {
            d[k + 1] = entries[k][i];
        }
        return without_overflow(d, p + 2, [&](PointValues& values) {
                   return ErrorTerm{factor * (p == 1 ? divided_difference<1>(values, times)
                                                     : divided_difference<2>(values, times))};
               })
            .value;
    };
    return error_norm(*this, length, num_nodes, num_branches, error_term, x_new, history[0].state,
                      model.spread ? share_of_window(model.window > 0.0 ? model.window : window, step) : 1.0);
}

void RichardsonLTEEstimator::local_errors(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step,
                                          const LocalErrorModel& first, const LocalErrorModel& second,
                                          double& first_error, double& second_error) const {
    const bool pair = first.order + second.order == 3 && (first.order == 1 || second.order == 1) &&
                      first.spread == second.spread && first.window == second.window && !quantities.empty() &&
                      config.method == TimestepMethod::Richardson && step > 0.0 && history.size() >= 3;
    // Times of the points, newest first, as local_error takes them for the second order.
    PointValues times{};
    Index length = x_new.size();
    bool same_length = true;
    if (pair) {
        times[0] = history[0].time + step;
        for (int k = 0; k <= 2; ++k) {
            times[k + 1] = history[k].time;
            if (k == 2) {
                // local_error's first order stops at the newer two entries
                same_length = std::min(length, history[2].state.size()) == length;
            }
            length = std::min(length, history[k].state.size());
        }
    }
    bool distinct = pair && same_length;
    for (int k = 0; distinct && k <= 2; ++k) {
        for (int j = k + 1; j <= 3; ++j) {
            distinct = distinct && times[k] > times[j];
        }
    }
    if (!distinct) {
        first_error = local_error(x_new, num_nodes, num_branches, step, first);
        second_error = local_error(x_new, num_nodes, num_branches, step, second);
        return;
    }
    const LocalErrorModel& lower = first.order == 1 ? first : second;
    const LocalErrorModel& higher = first.order == 1 ? second : first;
    double lower_factor = lower.constant;
    for (int k = 1; k <= 2; ++k) {
        lower_factor *= step * k;
    }
    double higher_factor = higher.constant;
    for (int k = 1; k <= 3; ++k) {
        higher_factor *= step * k;
    }
    const double* now = x_new.data();
    const double* e0 = history[0].state.data();
    const double* e1 = history[1].state.data();
    const double* e2 = history[2].state.data();
    // Both models' error terms at unknown i (0 for ground), formed as divided_difference forms
    // them: the first two levels are the first order's whole difference.
    struct Terms {
        double lower = 0.0;
        double higher = 0.0;
        bool finite() const { return std::isfinite(lower) && std::isfinite(higher); }
        Terms scaled_by(int exponent) const { return {std::ldexp(lower, exponent), std::ldexp(higher, exponent)}; }
    };
    const auto form_terms = [&](PointValues& d) {
        for (int k = 0; k < 3; ++k) {
            d[k] = (d[k] - d[k + 1]) / (times[k] - times[k + 1]);
        }
        for (int k = 0; k < 2; ++k) {
            d[k] = (d[k] - d[k + 1]) / (times[k] - times[k + 2]);
        }
        const double lower_difference = d[0];
        d[0] = (d[0] - d[1]) / (times[0] - times[3]);
        return Terms{lower_factor * lower_difference, higher_factor * d[0]};
    };
    const auto terms_at = [&](Index i) {
        if (i < 0) {
            return Terms{};
        }
        return without_overflow(PointValues{now[i], e0[i], e1[i], e2[i]}, 4, form_terms);
    };
    // error_norm's pass over the judged quantities, for both terms at once; each norm is NaN
    // from its first NaN ratio on.
    const Eigen::VectorXd& newest = history[0].state;
    const double share = first.spread ? share_of_window(first.window > 0.0 ? first.window : window, step) : 1.0;
    const bool weighted = num_nodes >= 1 && config.use_weighted_norm;
    double largest_lower = 0.0;
    double largest_higher = 0.0;
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        const ErrorQuantity& q = quantities[k];
        if (q.plus >= length || q.minus >= length || (q.plus < 0 && q.minus < 0)) {
            continue;
        }
        const double tol = quantity_tolerance(*this, k, x_new, newest, weighted, share);
        const Terms plus = terms_at(q.plus);
        const Terms minus = terms_at(q.minus);
        if (!std::isnan(largest_lower)) {
            const double v = error_ratio(std::abs(plus.lower - minus.lower), tol);
            largest_lower = std::isnan(v) ? nan : std::max(largest_lower, v);
        }
        if (!std::isnan(largest_higher)) {
            const double v = error_ratio(std::abs(plus.higher - minus.higher), tol);
            largest_higher = std::isnan(v) ? nan : std::max(largest_higher, v);
        }
    }
    first_error = first.order == 1 ? largest_lower : largest_higher;
    second_error = first.order == 1 ? largest_higher : largest_lower;
}

}  // namespace tarvex::v1
