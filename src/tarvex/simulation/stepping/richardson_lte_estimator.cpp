#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ranges>

#include "tarvex/simulation/stepping/step_control_math.hpp"

namespace tarvex::v1 {

namespace {

using Index = Eigen::Index;

// Only the newest three entries are read; more would only risk an allocation failure.
constexpr std::uint64_t reserved_entries_limit = 16;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Largest of |deviation(i)| / tolerance(i) over the indices, NaN as soon as one term is NaN.
template <typename Indices, typename Deviation, typename Tolerance>
double largest_ratio(Indices&& indices, Deviation deviation, Tolerance tolerance) {
    double largest = 0.0;
    for (const Index i : indices) {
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

// Of order p + 1, in place; p fixed at compile time so the loops unroll.
template <int p>
double divided_difference(PointValues& d, const PointValues& times) {
    for (int level = 1; level <= p + 1; ++level) {
        for (int k = 0; k + level <= p + 1; ++k) {
            d[k] = (d[k] - d[k + 1]) / (times[k] - times[k + level]);
        }
    }
    return d[0];
}

// Formed again on values scaled by a power of two where finite values overflowed: the
// scaling is exact, so where nothing overflows the result is the plain form's bit for bit.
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

// Whether every value is finite, in a pass the compiler vectorises: a value that is not has
// every exponent bit set, so adding one to its exponent carries into the sign bit.
bool all_finite(const double* values, Index length) {
    constexpr std::uint64_t exponent = 0x7ff0000000000000;
    constexpr std::uint64_t exponent_one = 0x0010000000000000;
    std::uint64_t carried = 0;
    for (Index i = 0; i < length; ++i) {
        carried |= (std::bit_cast<std::uint64_t>(values[i]) & exponent) + exponent_one;
    }
    return (carried >> 63) == 0;
}

struct ErrorTerm {
    double value = 0.0;
    bool finite() const { return std::isfinite(value); }
    ErrorTerm scaled_by(int exponent) const { return {std::ldexp(value, exponent)}; }
};

// factor times the divided difference of order p + 1 of each unknown over [0, length), from
// its value at the new point and the entries' values at times, into terms: the operations of
// divided_difference, written out so that the loop runs over the unknowns in vector lanes.
// Second order, lower_terms (unless null) takes lower_factor times the first order's.
template <int p>
void fill_error_terms(const double* now, const std::array<const double*, max_model_order + 1>& entries,
                      const PointValues& times, double factor, Index length, double* terms,
                      double* lower_terms = nullptr, double lower_factor = 0.0) {
    const double* e0 = entries[0];
    const double* e1 = entries[1];
    const double s01 = times[0] - times[1];
    const double s12 = times[1] - times[2];
    const double s02 = times[0] - times[2];
    if constexpr (p == 1) {
        for (Index i = 0; i < length; ++i) {
            const double d0 = (now[i] - e0[i]) / s01;
            const double d1 = (e0[i] - e1[i]) / s12;
            terms[i] = factor * ((d0 - d1) / s02);
        }
    } else {
        const double* e2 = entries[2];
        const double s23 = times[2] - times[3];
        const double s13 = times[1] - times[3];
        const double s03 = times[0] - times[3];
        const auto fill = [&](auto lower) {
            for (Index i = 0; i < length; ++i) {
                const double a0 = (now[i] - e0[i]) / s01;
                const double a1 = (e0[i] - e1[i]) / s12;
                const double a2 = (e1[i] - e2[i]) / s23;
                const double b0 = (a0 - a1) / s02;
                const double b1 = (a1 - a2) / s13;
                terms[i] = factor * ((b0 - b1) / s03);
                if constexpr (decltype(lower)::value) {
                    lower_terms[i] = lower_factor * b0;
                }
            }
        };
        if (lower_terms != nullptr) {
            fill(std::true_type{});
        } else {
            fill(std::false_type{});
        }
    }
}

// What unknown i's relative tolerance scales with: the larger of a and b, or of the run so far.
double scaled_magnitude(const RichardsonLTEEstimator& estimator, Index i, double a, double b) {
    const double now = std::max(std::abs(a), std::abs(b));
    return i < estimator.magnitude_scale.size() ? std::max(now, estimator.magnitude_scale[i]) : now;
}

// Newest first: the step's end, then p + 1 entries; false where two coincide.
bool model_points(const std::vector<LTEHistoryEntry>& history, double step, int p, PointValues& times,
                  Index& length) {
    times[0] = history[0].time + step;
    for (int k = 0; k <= p; ++k) {
        times[k + 1] = history[k].time;
        length = std::min(length, history[k].state.size());
    }
    for (int k = 0; k <= p; ++k) {
        for (int j = k + 1; j <= p + 1; ++j) {
            if (!(times[k] > times[j])) {
                return false;
            }
        }
    }
    return true;
}

// C h^(p+1) (p+1)!: times the divided difference of order p + 1, the local error.
double error_factor(double constant, double step, int p) {
    double factor = constant;
    for (int k = 1; k <= p + 1; ++k) {
        factor *= step * k;
    }
    return factor;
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

void RichardsonLTEEstimator::start_run(const Eigen::VectorXd& x0, int num_nodes) {
    clear();
    magnitude_scale = x0.cwiseAbs();
    std::vector<char> read(static_cast<std::size_t>(x0.size()), 0);
    for (const ErrorQuantity& q : quantities) {
        for (const Eigen::Index i : {q.plus, q.minus}) {
            if (i >= 0 && i < x0.size()) {
                read[static_cast<std::size_t>(i)] = 1;
            }
        }
    }
    algebraic.clear();
    for (Eigen::Index i = quantities.empty() ? 0 : std::max(num_nodes, 0); i < x0.size(); ++i) {
        if (read[static_cast<std::size_t>(i)] == 0) {
            algebraic.push_back(i);
        }
    }
    quantity_scale.resize(static_cast<Eigen::Index>(quantities.size()));
    for (std::size_t q = 0; q < quantities.size(); ++q) {
        quantity_scale[static_cast<Eigen::Index>(q)] = std::abs(quantities[q].value(x0));
    }
}

void RichardsonLTEEstimator::push_history(const Eigen::VectorXd& x, double t, double dt) {
    if (magnitude_scale.size() == x.size()) {
        magnitude_scale = magnitude_scale.cwiseMax(x.cwiseAbs());
    }
    const std::size_t count = std::min(quantities.size(), static_cast<std::size_t>(quantity_scale.size()));
    double* scales = quantity_scale.data();
    for (std::size_t k = 0; k < count; ++k) {
        scales[k] = std::max(scales[k], std::abs(quantities[k].value(x)));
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
    // The states trade storage, not values: the oldest's takes the new state, allocating nothing.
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

// Unknown i of x (or its error term), 0 for ground; i below x's length.
inline double unknown_at(const double* x, Index i) { return i >= 0 ? x[i] : 0.0; }

// For each judged quantity k held in the first length unknowns of a and b, in order, the
// ratios of its N deviations (deviations(plus, minus) gives them, signed) to its tolerance:
// the one given, else its atol + rtol |x| at the larger of its values at a, b and its scale.
// judge(k, ratios, deviations, per_length) stops the pass by returning false, and the pass
// returns false then.
template <std::size_t N, typename Deviations, typename Judge>
bool judge_quantities_in(const RichardsonLTEEstimator& estimator, Index length, const Eigen::VectorXd& a,
                         const Eigen::VectorXd& b, bool weighted, std::span<const QuantityTolerance> given,
                         Deviations deviations, Judge judge) {
    const RichardsonLTEConfig& config = estimator.config;
    const std::vector<ErrorQuantity>& quantities = estimator.quantities;
    const std::size_t count = quantities.size();
    const std::size_t scales = static_cast<std::size_t>(estimator.quantity_scale.size());
    const double* a_values = a.data();
    const double* b_values = b.data();
    for (std::size_t k = 0; k < count; ++k) {
        const ErrorQuantity& q = quantities[k];
        if (q.plus >= length || q.minus >= length || (q.plus < 0 && q.minus < 0)) {
            continue;
        }
        QuantityTolerance tolerance;
        if (k < given.size()) {
            tolerance = given[k];
        } else {
            const double at_a = unknown_at(a_values, q.plus) - unknown_at(a_values, q.minus);
            const double at_b = unknown_at(b_values, q.plus) - unknown_at(b_values, q.minus);
            const double scale = k < scales ? estimator.quantity_scale[static_cast<Index>(k)] : 0.0;
            const double ref = std::max({std::abs(at_a), std::abs(at_b), scale});
            const double atol = weighted ? (q.current ? config.current_tolerance : config.voltage_tolerance) : 0.0;
            tolerance.value = atol + estimator.relative_tolerance * ref;
        }
        const std::array<double, N> d = deviations(q.plus, q.minus);
        std::array<double, N> ratios{};
        for (std::size_t n = 0; n < N; ++n) {
            ratios[n] = error_ratio(std::abs(d[n]), tolerance.value);
        }
        if (!judge(k, ratios, d, tolerance.per_length)) {
            return false;
        }
    }
    return true;
}

// With judged quantities their deviations are measured, for a step from b to a, against the
// tolerances judged gives (each quantity's own where none), the largest noted; without any,
// every unknown is judged per step.
template <typename Deviation>
double error_norm(const RichardsonLTEEstimator& estimator, Index length, int num_nodes, int num_branches,
                  Deviation deviation, const Eigen::VectorXd& a, const Eigen::VectorXd& b,
                  QuantityJudgement* judged = nullptr) {
    const RichardsonLTEConfig& config = estimator.config;
    const double rtol = estimator.relative_tolerance;
    const auto reference = [&](Index i) { return scaled_magnitude(estimator, i, a[i], b[i]); };
    if (!estimator.quantities.empty()) {
        const bool weighted = num_nodes >= 1 && config.use_weighted_norm;
        double largest = 0.0;
        long limiting = -1;
        bool per_length = false;
        const auto at = [&](Index i) { return i >= 0 ? deviation(i) : 0.0; };
        const std::span<double> errors = judged != nullptr ? judged->errors : std::span<double>{};
        const bool judged_pass = judge_quantities_in<1>(
            estimator, length, a, b, weighted,
            judged != nullptr ? judged->tolerances : std::span<const QuantityTolerance>{},
            [&](Index plus, Index minus) { return std::array<double, 1>{at(plus) - at(minus)}; },
            [&](std::size_t k, const std::array<double, 1>& ratio, const std::array<double, 1>& d, bool length_share) {
                const double v = ratio[0];
                if (std::isnan(v)) {
                    return false;
                }
                if (k < errors.size()) {
                    errors[k] = d[0];
                }
                if (v > largest || limiting < 0) {
                    limiting = static_cast<long>(k);
                    per_length = length_share;
                }
                largest = std::max(largest, v);
                return true;
            });
        if (!judged_pass) {
            return nan;
        }
        if (judged != nullptr) {
            judged->limiting = limiting;
            judged->per_length = per_length;
        }
        return largest;
    }
    if (num_nodes >= 1 && config.use_weighted_norm) {
        const Index node_end = std::min<Index>(num_nodes, length);
        const Index branch_end = std::clamp<Index>(Index{num_nodes} + Index{num_branches}, node_end, length);
        const auto tolerance = [&](Index i) { return estimator.unknown_tolerance(i, num_nodes, reference(i)); };
        return largest_ratio(std::views::iota(Index{0}, branch_end), deviation, tolerance);
    }
    return largest_ratio(std::views::iota(Index{0}, length), deviation, [rtol](Index) { return rtol; });
}

}  // namespace

double RichardsonLTEEstimator::estimate_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches,
                                              double step, QuantityJudgement* judged) const {
    if (config.method != TimestepMethod::Richardson || history.size() < 2) {
        return -1.0;
    }
    const LTEHistoryEntry& e0 = history[0];
    const LTEHistoryEntry& e1 = history[1];
    Index length = std::min({x_new.size(), e0.state.size(), e1.state.size()});
    // Over the step's own length: one over the newest step's would not shrink with a retry.
    const double slope_scale = step > 0.0 ? step / std::max(e0.time - e1.time, 1e-15) : e0.dt / std::max(e1.dt, 1e-15);
    const auto linear = [&](Index i) { return e0.state[i] + (e0.state[i] - e1.state[i]) * slope_scale; };
    const auto from_linear = [&](Index i) { return (x_new[i] - linear(i)) / 3.0; };

    if ((num_nodes >= 1 && config.use_weighted_norm) || config.extrapolation_order < 2 || history.size() < 3) {
        return error_norm(*this, length, num_nodes, num_branches, from_linear, x_new, e0.state, judged);
    }
    const LTEHistoryEntry& e2 = history[2];
    const double t0 = e0.time;
    const double t1 = e1.time;
    const double t2 = e2.time;
    if (t0 == t1 || t0 == t2 || t1 == t2) {
        // Coinciding times have no quadratic through them; the linear prediction still works.
        return error_norm(*this, length, num_nodes, num_branches, from_linear, x_new, e0.state, judged);
    }
    length = std::min(length, e2.state.size());
    const double T = t0 + (step > 0.0 ? step : e0.dt);
    const double l0 = (T - t1) * (T - t2) / ((t0 - t1) * (t0 - t2));
    const double l1 = (T - t0) * (T - t2) / ((t1 - t0) * (t1 - t2));
    const double l2 = (T - t0) * (T - t1) / ((t2 - t0) * (t2 - t1));
    const auto from_quadratic = [&](Index i) {
        return (x_new[i] - (l0 * e0.state[i] + l1 * e1.state[i] + l2 * e2.state[i])) / 3.0;
    };
    return error_norm(*this, length, num_nodes, num_branches, from_quadratic, x_new, e0.state, judged);
}

namespace {

// Over the unknowns without a state of their own.
template <typename Deviation>
double algebraic_norm(const RichardsonLTEEstimator& estimator, int num_nodes, Deviation deviation,
                      const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    const auto held = [&](Index i) { return i < a.size() && i < b.size(); };
    return largest_ratio(estimator.algebraic | std::views::filter(held), deviation, [&](Index i) {
        return estimator.unknown_tolerance(i, num_nodes, scaled_magnitude(estimator, i, a[i], b[i]));
    });
}

// A chord misses a curve midway by an eighth of its bend from the chord's extension a step on.
constexpr double midway_of_extension = 0.125;

}  // namespace

double RichardsonLTEEstimator::interpolation_error(const Eigen::VectorXd& x_new, int num_nodes, int,
                                                   double step) const {
    if (history.size() < 2 || !(step > 0.0)) {
        return -1.0;
    }
    const LTEHistoryEntry& e0 = history[0];
    const LTEHistoryEntry& e1 = history[1];
    const double span = e0.time - e1.time;
    if (!(span > 0.0) || e0.state.size() != x_new.size() || e1.state.size() != x_new.size()) {
        return -1.0;
    }
    const double slope_scale = step / span;
    return algebraic_norm(
        *this, num_nodes,
        [&](Index i) {
            return midway_of_extension * (x_new[i] - (e0.state[i] + (e0.state[i] - e1.state[i]) * slope_scale));
        },
        x_new, e0.state);
}

namespace {

// Scaled to midway: a parabola strays from its chord by f (1 - f) of its bend.
auto chord_deviation(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full, const Eigen::VectorXd& x_half,
                     double f) {
    const double midway = 0.25 / (f * (1.0 - f));
    return [&x_start, &x_full, &x_half, f, midway](Index i) {
        return midway * ((1.0 - f) * x_start[i] + f * x_full[i] - x_half[i]);
    };
}

}  // namespace

double RichardsonLTEEstimator::interpolation_error(const Eigen::VectorXd& x_start, const Eigen::VectorXd& x_full,
                                                   const Eigen::VectorXd& x_half, int num_nodes, int,
                                                   double fraction) const {
    if (x_start.size() != x_full.size() || x_half.size() != x_full.size() || !(fraction > 0.0 && fraction < 1.0)) {
        return -1.0;
    }
    return algebraic_norm(*this, num_nodes, chord_deviation(x_start, x_full, x_half, fraction), x_full, x_start);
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
                                               double step, const LocalErrorModel& model, double fraction,
                                               QuantityJudgement* judged) const {
    static_cast<void>(step);
    const Index length = std::min({x_start.size(), x_full.size(), x_half.size()});
    const auto deviation = chord_deviation(x_start, x_full, x_half, fraction);
    const auto bend = [&](Index i) { return 2.0 * deviation(i); };
    // Backward Euler's own error; for a higher order a bound.
    static_cast<void>(model);
    return error_norm(*this, length, num_nodes, num_branches, bend, x_full, x_start, judged);
}

double RichardsonLTEEstimator::local_error(const Eigen::VectorXd& x_new, int num_nodes, int num_branches,
                                           double step, const LocalErrorModel& model,
                                           QuantityJudgement* judged) const {
    const int p = model.order;
    if (config.method != TimestepMethod::Richardson || p < 1 || p > max_model_order || !(step > 0.0) ||
        history.size() < static_cast<std::size_t>(p) + 1) {
        return -1.0;
    }
    PointValues times{};
    Index length = x_new.size();
    if (!model_points(history, step, p, times, length)) {
        return -1.0;
    }
    const double factor = error_factor(model.constant, step, p);
    std::array<const double*, max_model_order + 1> entries{};
    for (int k = 0; k <= p; ++k) {
        entries[k] = history[k].state.data();
    }
    // Every unknown's error term first, in one pass without branches that the compiler
    // vectorises: the same operations on the same values as one unknown at a time. A term
    // that overflowed on the way is formed again without overflow, one unknown at a time.
    if (error_terms.size() < length) {
        error_terms.resize(length);
    }
    if (p == 1) {
        fill_error_terms<1>(x_new.data(), entries, times, factor, length, error_terms.data());
    } else {
        fill_error_terms<2>(x_new.data(), entries, times, factor, length, error_terms.data());
    }
    const double* now = x_new.data();
    double* terms = error_terms.data();
    // Overflow is rare: one pass tells whether any term needs forming again.
    if (!all_finite(terms, length)) {
        for (Index i = 0; i < length; ++i) {
            if (std::isfinite(terms[i])) {
                continue;
            }
            PointValues d{};
            d[0] = now[i];
            for (int k = 0; k <= p; ++k) {
                d[k + 1] = entries[k][i];
            }
            terms[i] = without_overflow(d, p + 2, [&](PointValues& values) {
                           return ErrorTerm{factor * (p == 1 ? divided_difference<1>(values, times)
                                                             : divided_difference<2>(values, times))};
                       }).value;
        }
    }
    return error_norm(*this, length, num_nodes, num_branches, [terms](Index i) { return terms[i]; }, x_new,
                      history[0].state, judged);
}

void RichardsonLTEEstimator::local_errors(const Eigen::VectorXd& x_new, int num_nodes, int num_branches, double step,
                                          const LocalErrorModel& first, const LocalErrorModel& second,
                                          double& first_error, double& second_error,
                                          QuantityJudgement* judged) const {
    const bool pair = first.order + second.order == 3 && (first.order == 1 || second.order == 1) &&
                      !quantities.empty() &&
                      config.method == TimestepMethod::Richardson && step > 0.0 && history.size() >= 3;
    PointValues times{};
    Index length = x_new.size();
    // local_error's first order reads only the newer two entries: the third must be as long.
    const bool distinct = pair && model_points(history, step, 2, times, length) &&
                          length == std::min({x_new.size(), history[0].state.size(), history[1].state.size()});
    if (!distinct) {
        // The same tolerances; only the first model's findings are kept.
        QuantityJudgement by_second;
        if (judged != nullptr) {
            by_second.tolerances = judged->tolerances;
        }
        second_error = local_error(x_new, num_nodes, num_branches, step, second, judged != nullptr ? &by_second : nullptr);
        first_error = local_error(x_new, num_nodes, num_branches, step, first, judged);
        return;
    }
    const LocalErrorModel& lower = first.order == 1 ? first : second;
    const LocalErrorModel& higher = first.order == 1 ? second : first;
    const double lower_factor = error_factor(lower.constant, step, 1);
    const double higher_factor = error_factor(higher.constant, step, 2);
    const double* now = x_new.data();
    const std::array<const double*, max_model_order + 1> entries{history[0].state.data(), history[1].state.data(),
                                                                 history[2].state.data()};
    // As divided_difference forms them: the first two levels are the first order's whole.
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
    // Both orders' terms of every unknown in one pass the compiler vectorises, as local_error's;
    // where either overflowed on the way, both are formed again without overflow.
    if (error_terms.size() < length) {
        error_terms.resize(length);
    }
    if (lower_terms.size() < length) {
        lower_terms.resize(length);
    }
    double* higher_at = error_terms.data();
    double* lower_at = lower_terms.data();
    fill_error_terms<2>(now, entries, times, higher_factor, length, higher_at, lower_at, lower_factor);
    if (!all_finite(higher_at, length) || !all_finite(lower_at, length)) {
        for (Index i = 0; i < length; ++i) {
            if (std::isfinite(lower_at[i]) && std::isfinite(higher_at[i])) {
                continue;
            }
            const Terms terms =
                without_overflow(PointValues{now[i], entries[0][i], entries[1][i], entries[2][i]}, 4, form_terms);
            lower_at[i] = terms.lower;
            higher_at[i] = terms.higher;
        }
    }
    // error_norm's pass over the judged quantities for both terms; each is NaN from its first NaN on.
    const Eigen::VectorXd& newest = history[0].state;
    const bool weighted = num_nodes >= 1 && config.use_weighted_norm;
    double largest_lower = 0.0;
    double largest_higher = 0.0;
    long first_limiting = -1;
    bool first_per_length = false;
    double first_largest = 0.0;
    const std::span<double> errors = judged != nullptr ? judged->errors : std::span<double>{};
    judge_quantities_in<2>(
        *this, length, x_new, newest, weighted,
        judged != nullptr ? judged->tolerances : std::span<const QuantityTolerance>{},
        [&](Index plus, Index minus) {
            return std::array<double, 2>{unknown_at(lower_at, plus) - unknown_at(lower_at, minus),
                                         unknown_at(higher_at, plus) - unknown_at(higher_at, minus)};
        },
        [&](std::size_t k, const std::array<double, 2>& ratio, const std::array<double, 2>& d, bool per_length) {
            if (k < errors.size()) {
                errors[k] = first.order == 1 ? d[0] : d[1];
            }
            const double lower = ratio[0];
            const double higher = ratio[1];
            if (!std::isnan(largest_lower)) {
                largest_lower = std::isnan(lower) ? nan : std::max(largest_lower, lower);
            }
            if (!std::isnan(largest_higher)) {
                largest_higher = std::isnan(higher) ? nan : std::max(largest_higher, higher);
            }
            const double judged_ratio = first.order == 1 ? lower : higher;
            if (judged_ratio > first_largest || first_limiting < 0) {
                first_limiting = static_cast<long>(k);
                first_per_length = per_length;
                first_largest = judged_ratio;
            }
            return true;
        });
    if (judged != nullptr) {
        judged->limiting = first_limiting;
        judged->per_length = first_per_length;
    }
    first_error = first.order == 1 ? largest_lower : largest_higher;
    second_error = first.order == 1 ? largest_higher : largest_lower;
}

}  // namespace tarvex::v1
