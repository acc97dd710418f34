#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

using namespace tarvex::v1;
using Eigen::VectorXd;

namespace {

VectorXd vec(std::initializer_list<double> values) {
    VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) {
        v[i++] = x;
    }
    return v;
}

// Without weights every unknown is measured against the relative tolerance alone; the
// estimators below take 1, so that the ratio is the deviation itself.
RichardsonLTEConfig unweighted(int extrapolation_order) {
    RichardsonLTEConfig c;
    c.use_weighted_norm = false;
    c.extrapolation_order = extrapolation_order;
    return c;
}

}  // namespace

TEST(RichardsonLTEEstimator, NeedsTwoEntriesAndRichardson) {
    RichardsonLTEEstimator estimator;
    EXPECT_EQ(estimator.estimate_error(vec({1.0}), 1, 0), -1.0);
    estimator.push_history(vec({0.0}), 1e-6, 1e-6);
    EXPECT_EQ(estimator.estimate_error(vec({1.0}), 1, 0), -1.0);
    estimator.push_history(vec({1.0}), 2e-6, 1e-6);
    EXPECT_GE(estimator.estimate_error(vec({2.0}), 1, 0), 0.0);

    RichardsonLTEEstimator doubling(RichardsonLTEConfig::step_doubling());
    doubling.push_history(vec({0.0}), 1e-6, 1e-6);
    doubling.push_history(vec({1.0}), 2e-6, 1e-6);
    EXPECT_EQ(doubling.estimate_error(vec({2.0}), 1, 0), -1.0);
}

TEST(RichardsonLTEEstimator, WeightedLinearPrediction) {
    // Node voltage and branch current on straight lines; the prediction of the third point is
    // exact, so the error is a third of the deviation over each kind's tolerance.
    struct Case {
        const char* name;
        double e0_dt;
        VectorXd x_new;
        double expected;
    };
    const Case cases[] = {
        {"on the lines", 1e-6, vec({2.0, 2e-3}), 0.0},
        {"voltage off by 1 mV", 1e-6, vec({2.003, 2e-3}), 1.0},
        {"current off by 0.3 uA", 1e-6, vec({2.0, 2e-3 + 3e-7}), 0.1},
        {"larger of both", 1e-6, vec({2.0015, 2e-3 + 6e-6}), 2.0},
        // A newest step twice the previous one doubles the extrapolated slope.
        {"uneven steps", 2e-6, vec({3.0, 3e-3}), 0.0},
    };
    for (const Case& c : cases) {
        RichardsonLTEEstimator estimator;  // tolerances 1e-3 V and 1e-6 A
        estimator.push_history(vec({0.0, 0.0}), 1e-6, 1e-6);
        estimator.push_history(vec({1.0, 1e-3}), 1e-6 + c.e0_dt, c.e0_dt);
        EXPECT_NEAR(estimator.estimate_error(c.x_new, 1, 1), c.expected, 1e-9) << c.name;
    }
}

TEST(RichardsonLTEEstimator, QuadraticPredictionIsExactOnAParabola) {
    // x = t^2 at t = 1, 2, 4; the next point is T = 4 + 2 = 6 with x = 36.
    RichardsonLTEEstimator quadratic(unweighted(2), 1.0);
    RichardsonLTEEstimator linear(unweighted(1), 1.0);
    for (RichardsonLTEEstimator* e : {&quadratic, &linear}) {
        e->push_history(vec({1.0, -1.0}), 1.0, 1.0);
        e->push_history(vec({4.0, -4.0}), 2.0, 1.0);
        e->push_history(vec({16.0, -16.0}), 4.0, 2.0);
    }
    EXPECT_NEAR(quadratic.estimate_error(vec({36.0, -36.0}), 1, 1), 0.0, 1e-12);
    EXPECT_NEAR(quadratic.estimate_error(vec({36.0, -33.0}), 1, 1), 1.0, 1e-12);
    // Linear: 16 + (16 - 4) * 2 = 40.
    EXPECT_NEAR(linear.estimate_error(vec({36.0, -36.0}), 1, 1), 4.0 / 3.0, 1e-12);

    // With two entries only, the quadratic setting falls back to the linear prediction.
    RichardsonLTEEstimator two(unweighted(2), 1.0);
    two.push_history(vec({4.0}), 2.0, 1.0);
    two.push_history(vec({16.0}), 4.0, 2.0);
    EXPECT_NEAR(two.estimate_error(vec({36.0}), 1, 0), 4.0 / 3.0, 1e-12);

    // Coinciding times have no parabola through them: the linear prediction is used.
    RichardsonLTEEstimator coinciding(unweighted(2), 1.0);
    coinciding.push_history(vec({4.0}), 2.0, 1.0);
    coinciding.push_history(vec({4.0}), 2.0, 1.0);
    coinciding.push_history(vec({16.0}), 4.0, 2.0);
    EXPECT_NEAR(coinciding.estimate_error(vec({40.0}), 1, 0), 0.0, 1e-12);
}

TEST(RichardsonLTEEstimator, HistoryKeepsItsCapacityNewestFirst) {
    struct Case {
        std::uint64_t depth;
        std::size_t kept;
    };
    for (const Case c : {Case{3, 3}, {1, 1}, {0, 0}, {5, 5}}) {
        RichardsonLTEConfig config;
        config.history_depth = c.depth;
        RichardsonLTEEstimator estimator(config);
        for (int k = 1; k <= 6; ++k) {
            estimator.push_history(vec({double(k)}), 1e-6 * k, 1e-6);
        }
        ASSERT_EQ(estimator.history.size(), c.kept) << c.depth;
        for (std::size_t i = 0; i < c.kept; ++i) {
            EXPECT_DOUBLE_EQ(estimator.history[i].state[0], 6.0 - double(i)) << c.depth;
            EXPECT_DOUBLE_EQ(estimator.history[i].time, 1e-6 * (6.0 - double(i))) << c.depth;
        }
        if (c.kept < 2) {
            EXPECT_EQ(estimator.estimate_error(vec({7.0}), 1, 0), -1.0) << c.depth;
        }
    }
    RichardsonLTEConfig huge;
    huge.history_depth = std::numeric_limits<std::uint64_t>::max();
    RichardsonLTEEstimator estimator(huge);  // must not try to reserve that much
    estimator.push_history(vec({1.0}), 1.0, 1.0);
    estimator.clear();
    EXPECT_TRUE(estimator.history.empty());
}

TEST(RichardsonLTEEstimator, MismatchedLengthsStayInsideTheVectors) {
    RichardsonLTEEstimator estimator;
    estimator.push_history(vec({0.0, 0.0, 0.0}), 1e-6, 1e-6);
    estimator.push_history(vec({1.0, 1.0}), 2e-6, 1e-6);
    // Only the first two entries exist in every vector; node and branch counts beyond
    // them are cut off.
    EXPECT_NEAR(estimator.estimate_error(vec({2.0, 2.0, 99.0, 99.0}), 1, 5), 0.0, 1e-12);
    EXPECT_NEAR(estimator.estimate_error(vec({2.003}), 4, 4), 1.0, 1e-9);
    EXPECT_NEAR(estimator.estimate_error(VectorXd(), 1, 1), 0.0, 0.0);
    RichardsonLTEEstimator plain(unweighted(2), 1.0);
    plain.push_history(vec({0.0, 0.0, 0.0}), 1.0, 1.0);
    plain.push_history(vec({1.0, 1.0, 1.0}), 2.0, 1.0);
    plain.push_history(vec({2.0}), 3.0, 1.0);
    EXPECT_NEAR(plain.estimate_error(vec({3.0, 50.0, 50.0}), 1, 2), 0.0, 1e-12);
}

TEST(RichardsonLTEEstimator, ZeroToleranceAndNaN) {
    RichardsonLTEConfig config;
    config.voltage_tolerance = 0.0;
    RichardsonLTEEstimator estimator(config);
    estimator.push_history(vec({0.0}), 1e-6, 1e-6);
    estimator.push_history(vec({1.0}), 2e-6, 1e-6);
    EXPECT_EQ(estimator.estimate_error(vec({2.0}), 1, 0), 0.0);
    EXPECT_TRUE(std::isinf(estimator.estimate_error(vec({2.5}), 1, 0)));
    EXPECT_TRUE(std::isnan(estimator.estimate_error(vec({std::nan("")}), 1, 0)));
}

TEST(RichardsonLTEEstimator, PredictionReachesOverTheStepBeingJudged) {
    // x = 2 t, sampled at t = 0 and 1; a half step lands on the line at 3.
    struct StepCase {
        const char* name;
        int extrapolation_order;
        double x_new;
        double step;
        double expected;
    };
    for (const StepCase& c : {StepCase{"half step on the line", 1, 3.0, 0.5, 0.0},
                              {"half step off the line by 0.3", 1, 3.3, 0.5, 0.1},
                              {"full step on the line", 1, 4.0, 1.0, 0.0},
                              {"no step given: a full step is predicted", 1, 3.0, 0.0, 1.0 / 3.0}}) {
        RichardsonLTEEstimator estimator(unweighted(c.extrapolation_order), 1.0);
        estimator.push_history(vec({0.0}), 0.0, 1.0);
        estimator.push_history(vec({2.0}), 1.0, 1.0);
        EXPECT_NEAR(estimator.estimate_error(vec({c.x_new}), 0, 0, c.step), c.expected, 1e-12) << c.name;
    }
    // Three points of x = t^2: the quadratic through them predicts a 0.5 step exactly.
    RichardsonLTEEstimator quadratic(unweighted(2), 1.0);
    quadratic.push_history(vec({0.0}), 0.0, 1.0);
    quadratic.push_history(vec({1.0}), 1.0, 1.0);
    quadratic.push_history(vec({4.0}), 2.0, 1.0);
    EXPECT_NEAR(quadratic.estimate_error(vec({6.25}), 0, 0, 0.5), 0.0, 1e-12);
}

TEST(RichardsonLTEEstimator, EachUnknownHasItsOwnTolerance) {
    // Tolerance of an unknown: its kind's absolute tolerance (1 mV, 1 uA) plus the relative
    // tolerance 1e-3 of its magnitude. A 4 A current is judged against 4 mA, not against
    // the absolute tolerance scaled down once more by the relative one (4 nA).
    struct Case {
        const char* name;
        VectorXd x_new;
        double expected;
    };
    // History on straight lines through 10 V and 4 A; the prediction is 20 V and 8 A, and a
    // third of the deviation from it is the error. The magnitude is the larger of the new
    // and the last value.
    const Case cases[] = {
        {"on the lines", vec({20.0, 8.0}), 0.0},
        {"20 V off by 63 mV", vec({20.063, 8.0}), 0.021 / (1e-3 + 20.063e-3)},
        {"8 A off by 24 mA", vec({20.0, 8.024}), 0.008 / (1e-6 + 8.024e-3)},
        {"8 A off by 9 nA", vec({20.0, 8.0 + 9e-9}), 3e-9 / (1e-6 + 8e-3)},
    };
    for (const Case& c : cases) {
        RichardsonLTEEstimator estimator(RichardsonLTEConfig{}, 1e-3);
        estimator.push_history(vec({0.0, 0.0}), 1e-6, 1e-6);
        estimator.push_history(vec({10.0, 4.0}), 2e-6, 1e-6);
        EXPECT_NEAR(estimator.estimate_error(c.x_new, 1, 1), c.expected, 1e-9) << c.name;
    }
    // Near zero only the absolute tolerance is left.
    RichardsonLTEEstimator estimator(RichardsonLTEConfig{}, 1e-3);
    estimator.push_history(vec({0.0, 0.0}), 1e-6, 1e-6);
    estimator.push_history(vec({0.0, 0.0}), 2e-6, 1e-6);
    EXPECT_NEAR(estimator.estimate_error(vec({0.0, 3e-6}), 1, 1), 1.0 / 1.003, 1e-9);
}

TEST(RichardsonLTEEstimator, HalfStepErrorIsTheLocalErrorOfBackwardEuler) {
    // x' = -x from 1 with backward Euler: one step of h and one of h / 2. The bend of the
    // half step from the straight line between the ends, doubled, is the step's local error
    // (to first order), with no history at all.
    for (const double h : {1e-3, 1e-2, 5e-2}) {
        const double full = 1.0 / (1.0 + h);
        const double half = 1.0 / (1.0 + 0.5 * h);
        const double local_error = full - std::exp(-h);
        RichardsonLTEConfig absolute;
        absolute.voltage_tolerance = 1.0;  // the ratio is the error itself
        const RichardsonLTEEstimator estimator(absolute);
        const double estimate = estimator.half_step_error(vec({1.0}), vec({full}), vec({half}), 1, 0);
        EXPECT_NEAR(estimate, local_error, 0.1 * local_error) << h;
    }
}

TEST(RichardsonLTEEstimator, LocalErrorIsTheMethodsOwnErrorTerm) {
    // Unequal steps through polynomials whose next derivative is known: backward Euler's
    // error h^2 x''/2 on a parabola, the trapezoidal rule's h^3 x'''/12 and TR-BDF2's
    // 0.0404 h^3 x''' on a cubic. Absolute tolerance 1, no relative part: the ratio is the
    // error itself.
    struct Case {
        const char* name;
        LocalErrorModel model;
        double (*x)(double);
        double expected;  // for the step h below
    };
    constexpr double h = 0.1;
    const Case cases[] = {
        {"backward Euler, t^2", {1, 0.5}, [](double t) { return t * t; }, 0.5 * h * h * 2.0},
        {"trapezoidal, t^3", {2, 1.0 / 12.0}, [](double t) { return t * t * t; }, h * h * h / 12.0 * 6.0},
        {"TR-BDF2, t^3", {2, 0.0404401145198808}, [](double t) { return t * t * t; },
         0.0404401145198808 * h * h * h * 6.0},
        {"trapezoidal, t^2 has no error", {2, 1.0 / 12.0}, [](double t) { return t * t; }, 0.0},
    };
    for (const Case& c : cases) {
        RichardsonLTEConfig absolute;
        absolute.voltage_tolerance = 1.0;
        RichardsonLTEEstimator estimator(absolute);
        for (const double t : {0.0, 0.3, 0.45, 0.6}) {
            estimator.push_history(vec({c.x(t)}), t, 0.1);
        }
        EXPECT_NEAR(estimator.local_error(vec({c.x(0.6 + h)}), 1, 0, h, c.model), c.expected, 1e-12) << c.name;
        // Too short a history for the order: no estimate.
        RichardsonLTEEstimator short_history(absolute);
        short_history.push_history(vec({c.x(0.6)}), 0.6, 0.1);
        EXPECT_EQ(short_history.local_error(vec({c.x(0.6 + h)}), 1, 0, h, c.model), -1.0) << c.name;
    }
}

TEST(RichardsonLTEEstimator, ErrorTermsNearTheLargestDoubleStayFinite) {
    // 1.5e308 t^2 from t = 0.3 to 0.7: every state fits in a double, but its slopes overflow
    // on the way to the second difference. Backward Euler's error h^2 x''/2 = 1.5e306 is
    // still finite, and the trapezoidal rule has none on a parabola; alone or both at once,
    // judged per unknown or as a capacitor's voltage. Absolute tolerance 1, no relative part.
    constexpr double scale = 1.5e308;
    constexpr double h = 0.1;
    const auto x = [](double t) { return vec({scale * t * t}); };
    const LocalErrorModel backward_euler{1, 0.5};
    const LocalErrorModel trapezoidal{2, 1.0 / 12.0};
    const double expected_first = h * h * scale;  // 0.5 h^2 (2 scale), which itself would overflow
    RichardsonLTEConfig absolute;
    absolute.voltage_tolerance = 1.0;
    for (const bool judged : {false, true}) {
        RichardsonLTEEstimator estimator(absolute);
        if (judged) {
            estimator.judge_quantities({{0, -1, false}});
        }
        for (const double t : {0.3, 0.45, 0.6}) {
            estimator.push_history(x(t), t, 0.15);
        }
        const VectorXd x_new = x(0.6 + h);
        EXPECT_NEAR(estimator.local_error(x_new, 1, 0, h, backward_euler), expected_first, 1e-12 * expected_first)
            << judged;
        EXPECT_NEAR(estimator.local_error(x_new, 1, 0, h, trapezoidal), 0.0, 1e-12 * expected_first) << judged;
        if (judged) {
            double first = 0.0;
            double second = 0.0;
            estimator.local_errors(x_new, 1, 0, h, backward_euler, trapezoidal, first, second);
            EXPECT_NEAR(first, expected_first, 1e-12 * expected_first);
            EXPECT_NEAR(second, 0.0, 1e-12 * expected_first);
        }
    }
}

TEST(RichardsonLTEEstimator, OnlyTheReactiveStatesAreJudged) {
    // Nodes 0 and 1 carry a capacitor whose voltage is a straight line though both nodes
    // bend; node 2 hangs on a leakage and bends a million times harder; unknown 3 is an
    // inductor's current. Judged by its reactive states, backward Euler's error h^2 x''/2 is
    // the current's alone, against the current tolerance; judged by every unknown, the
    // leakage node decides.
    constexpr double h = 0.1;
    const auto state = [](double t) { return vec({t * t + 5.0 * t, t * t, 1e6 * t * t, 3.0 * t * t}); };
    RichardsonLTEConfig absolute;
    absolute.voltage_tolerance = 1.0;
    absolute.current_tolerance = 0.5;
    const LocalErrorModel backward_euler{1, 0.5};
    struct Case {
        const char* name;
        std::vector<ErrorQuantity> judged;
        double expected;
    };
    const Case cases[] = {
        {"every unknown", {}, 0.5 * h * h * 2e6},
        {"capacitor and inductor", {{0, 1, false}, {3, -1, true}}, 0.5 * h * h * 6.0 / 0.5},
        {"capacitor to ground at node 1", {{-1, 1, false}}, 0.5 * h * h * 2.0},
        {"capacitor alone", {{0, 1, false}}, 0.0},
    };
    for (const Case& c : cases) {
        RichardsonLTEEstimator estimator(absolute);
        estimator.judge_quantities(c.judged);
        estimator.start_run(state(0.0), 3);
        for (const double t : {0.3, 0.45, 0.6}) {
            estimator.push_history(state(t), t, 0.15);
        }
        EXPECT_NEAR(estimator.local_error(state(0.6 + h), 3, 1, h, backward_euler), c.expected,
                    1e-9 * std::max(1.0, c.expected))
            << c.name;
    }
}

TEST(RichardsonLTEEstimator, AQuantityIsJudgedByTheToleranceGivenForTheStep) {
    // An inductor current: by its own tolerance the step's backward-Euler error h^2 x''/2 is
    // judged against atol + rtol times the largest magnitude of the run (a current passing
    // through zero keeps the tolerance of its amplitude); against a share of the step's
    // length, the judgement says so, and it gives the quantity's signed error.
    RichardsonLTEEstimator estimator(RichardsonLTEConfig{}, 1e-3);
    const auto x = [](double t) { return 4.0 * (t - 0.5) * (t - 0.5); };  // 1 A at t = 0, 0 at 0.5 s
    estimator.judge_quantities({{1, -1, true}});
    estimator.start_run(vec({0.0, x(0.0)}), 1);
    for (const double t : {0.2, 0.3, 0.4}) {
        estimator.push_history(vec({0.0, x(t)}), t, 0.1);
    }
    const LocalErrorModel backward_euler{1, 0.5};
    const double error = 0.5 * 0.1 * 0.1 * 8.0;  // h^2 x''/2
    EXPECT_NEAR(estimator.local_error(vec({0.0, x(0.5)}), 1, 1, 0.1, backward_euler), error / (1e-6 + 1e-3), 1e-9);
    const std::vector<QuantityTolerance> share = {{1e-5, true}};
    std::vector<double> errors(1, 0.0);
    QuantityJudgement judged{share, errors, -1, false};
    EXPECT_NEAR(estimator.local_error(vec({0.0, x(0.5)}), 1, 1, 0.1, backward_euler, &judged), error / 1e-5, 1e-6);
    EXPECT_EQ(judged.limiting, 0);
    EXPECT_TRUE(judged.per_length);
    // The divided difference of the points: x'' is 8, the error's sign that of the bend.
    EXPECT_NEAR(errors[0], error, 1e-12);
}

TEST(RichardsonLTEEstimator, BothOrdersAtOnceAreTheSingleEstimates) {
    // Under order control a step is judged by backward Euler's and the trapezoidal rule's
    // error alike: local_errors must give what local_error gives for each, bit for bit, on
    // the pass it shares as on the cases it leaves to local_error. The third newest entry is
    // the one only the second order reaches.
    const LocalErrorModel first_order{1, 0.5};
    const LocalErrorModel second_order{2, 1.0 / 12.0};
    const auto state = [](double t) {
        return vec({48.0 * std::sin(3.0 * t), 23.9 + 0.2 * std::cos(7.0 * t), 1e-9 * t, 4.8 - 2.0 * t * t * t});
    };
    const std::vector<ErrorQuantity> reactive = {{1, -1, false}, {0, 1, false}, {3, -1, true}, {-1, 9, false}};
    const std::vector<double> four = {0.1, 0.25, 0.3, 0.42};  // times of the history, oldest first
    struct Case {
        const char* name;
        std::vector<ErrorQuantity> judged;
        std::vector<double> times;
        LocalErrorModel first;
        LocalErrorModel second;
        double tolerance;
        std::optional<double> third_newest_current;
        bool third_newest_shorter;
    };
    const Case cases[] = {
        {"judged quantities", reactive, four, first_order, second_order, 0.0, {}, false},
        {"second order first", reactive, four, second_order, first_order, 0.0, {}, false},
        {"tolerances given", reactive, four, first_order, second_order, 2e-3, {}, false},
        {"an infinity only the second order reaches", reactive, four, first_order, second_order, 0.0,
         std::numeric_limits<double>::infinity(), false},
        {"a NaN only the second order reaches", reactive, four, second_order, first_order, 2e-3,
         std::numeric_limits<double>::quiet_NaN(), false},
        {"an overflow only the second order reaches", reactive, four, first_order, second_order, 0.0, 1e308,
         false},
        {"a shorter third newest entry", reactive, four, first_order, second_order, 0.0, {}, true},
        {"too short for the second order", reactive, {0.3, 0.42}, first_order, second_order, 0.0, {}, false},
        {"coinciding times", reactive, {0.3, 0.3, 0.42}, first_order, second_order, 0.0, {}, false},
        {"every unknown", {}, four, first_order, second_order, 0.0, {}, false},
    };
    const auto same_bits = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const Case& c : cases) {
        RichardsonLTEEstimator estimator(RichardsonLTEConfig{}, 1e-3);
        estimator.judge_quantities(c.judged);
        estimator.start_run(state(0.0), 2);
        const std::vector<QuantityTolerance> tolerances(c.tolerance > 0.0 ? c.judged.size() : 0,
                                                        QuantityTolerance{c.tolerance, true});
        for (std::size_t k = 0; k < c.times.size(); ++k) {
            VectorXd x = state(c.times[k]);
            if (k + 3 == c.times.size()) {
                x[3] = c.third_newest_current.value_or(x[3]);
                if (c.third_newest_shorter) {
                    x.conservativeResize(3);
                }
            }
            estimator.push_history(x, c.times[k], 0.1);
        }
        const VectorXd x_new = state(0.5);
        double first = 0.0;
        double second = 0.0;
        QuantityJudgement both{tolerances, {}, -1, false};
        QuantityJudgement alone{tolerances, {}, -1, false};
        estimator.local_errors(x_new, 2, 2, 0.08, c.first, c.second, first, second, &both);
        const double first_alone = estimator.local_error(x_new, 2, 2, 0.08, c.first, &alone);
        const double second_alone = estimator.local_error(x_new, 2, 2, 0.08, c.second, &alone);
        EXPECT_TRUE(same_bits(first, first_alone)) << c.name << ": " << first << " against " << first_alone;
        EXPECT_TRUE(same_bits(second, second_alone)) << c.name << ": " << second << " against " << second_alone;
    }
}
