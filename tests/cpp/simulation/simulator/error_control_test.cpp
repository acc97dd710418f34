#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "bridge_rectifier.hpp"
#include "simulation/simulator/simulator_test_support.hpp"
#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::add_bridge_rectifier;
using tarvex::testing::add_floating_bridge_rectifier;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;
using tarvex::testing::RecordingNonlinearSolve;

// Variable steps judged by their local error against each unknown's own tolerance, from
// the first step on; references are closed forms, phasors and fine fixed-step runs of
// another integrator.

namespace {

SimulationOptions variable_options(double tstop, double dt) {
    SimulationOptions options;
    options.tstop = tstop;
    options.dt = dt;
    options.set_step_mode(TransientStepMode::Variable);
    return options;
}

struct BridgeRectifier {
    Circuit circuit;
    int out = add_bridge_rectifier(circuit);
    int source_current = circuit.system_size() - 1;
};

struct PeriodFigures {
    double average = 0.0;  // of the output
    double rms = 0.0;      // of the source current
};

// Trapezoidal average and RMS from the first sample at or after start to the end.
PeriodFigures figures_from(const SimulationResult& result, int out, int current, double start) {
    double area = 0.0;
    double square = 0.0;
    double first = result.time.back();
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        if (result.time[k - 1] < start - 1e-12) {
            continue;
        }
        first = std::min(first, result.time[k - 1]);
        const double h = result.time[k] - result.time[k - 1];
        const double i0 = result.states[k - 1][current];
        const double i1 = result.states[k][current];
        area += 0.5 * (result.states[k][out] + result.states[k - 1][out]) * h;
        square += 0.5 * (i0 * i0 + i1 * i1) * h;
    }
    const double span = result.time.back() - first;
    return {area / span, std::sqrt(square / span)};
}

// 10 V, 1.5 kHz into 2.5 Ohm, 1 mH and 11.258 uF in series (resonance 1.5 kHz, Q 3.8): a
// current of 4 A; node "o" is the capacitor, the inductor current the last unknown.
struct SeriesRlc {
    static constexpr double volts = 10.0;
    static constexpr double frequency = 1.5e3;
    static constexpr double resistance = 2.5;
    static constexpr double inductance = 1e-3;
    static constexpr double capacitance = 11.258e-6;
    Circuit circuit;
    int current = -1;

    SeriesRlc() {
        const int a = circuit.add_node("a");
        const int m = circuit.add_node("m");
        const int o = circuit.add_node("o");
        circuit.add_sine_voltage_source("Vs", a, -1, volts, frequency);
        circuit.add_resistor("R1", a, m, resistance);
        circuit.add_inductor("L1", m, o, inductance);
        circuit.add_capacitor("C1", o, -1, capacitance);
        current = circuit.system_size() - 1;
    }

    // Steady-state current phasor against the source's sine.
    static std::complex<double> phasor() {
        const double w = 2.0 * std::numbers::pi * frequency;
        const std::complex<double> z(resistance, w * inductance - 1.0 / (w * capacitance));
        return volts / z;
    }
};

struct SineFit {
    double amplitude_error = 0.0;  // relative to the phasor's magnitude
    double largest_error = 0.0;    // of any sample, relative to the phasor's magnitude
};

// Compares the current over [start, end of run] with the phasor; the amplitude is that of
// the least-squares sine through the samples.
SineFit against_phasor(const SimulationResult& result, int current, double start) {
    const std::complex<double> i = SeriesRlc::phasor();
    const double w = 2.0 * std::numbers::pi * SeriesRlc::frequency;
    double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;
    SineFit fit;
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        const double t = result.time[k];
        if (t < start) {
            continue;
        }
        const double y = result.states[k][current];
        const double s = std::sin(w * t);
        const double c = std::cos(w * t);
        ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c;
        const double exact = std::abs(i) * std::sin(w * t + std::arg(i));
        fit.largest_error = std::max(fit.largest_error, std::abs(y - exact) / std::abs(i));
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    fit.amplitude_error = std::abs(std::hypot(a, b) - std::abs(i)) / std::abs(i);
    return fit;
}

}  // namespace

TEST(ErrorControl, FirstStepsAreJudgedThoughTheyHaveNoHistory) {
    // A step as long as the window (one time constant): the first step is as unchecked as
    // any later one would be; it must be cut until the end lands within its tolerance of
    // 1 - 1/e: 1 mV plus 1e-3 of it, and order control starting at the first order too.
    // Backward Euler asked for errs by its own standard, each step within the tolerance: its
    // errors pile up over the time constant, to a few tolerances.
    struct Case {
        const char* name;
        Integrator integrator;
        bool order_control;
        double tolerances;
    };
    const Case cases[] = {
        {"trapezoidal", Integrator::Trapezoidal, false, 1.0},
        {"TR-BDF2", Integrator::TRBDF2, false, 1.0},
        {"SDIRK2", Integrator::SDIRK2, false, 1.0},
        {"backward Euler", Integrator::BDF1, false, 5.0},
        {"order control from the first order", Integrator::Trapezoidal, true, 1.0},
    };
    for (const Case& c : cases) {
        RcStep rc;
        SimulationOptions options = variable_options(RcStep::rc, RcStep::rc);
        options.integrator = c.integrator;
        if (c.order_control) {
            options.enable_bdf_order_control = true;
            options.bdf_config.min_order = 1;
            options.bdf_config.max_order = 2;
            options.bdf_config.initial_order = 1;
        }
        Simulator simulator(rc.circuit, options);
        const SimulationResult result = simulator.run_transient(rc.zero_state());
        ASSERT_TRUE(result.success) << result.message;
        const double exact = RcStep::response(RcStep::rc);
        EXPECT_NEAR(result.time.back(), RcStep::rc, 1e-15);
        EXPECT_NEAR(result.states.back()[rc.out], exact, c.tolerances * (1e-3 + 1e-3 * exact)) << c.name;
        EXPECT_GT(result.total_steps, 3);
    }
}

TEST(ErrorControl, BridgeRectifierMatchesAFineFixedRun) {
    // Two mains periods from rest; the last one against backward Euler at 2 us. Every diode
    // turn-on is a sharp current pulse the steps must follow, not run past.
    BridgeRectifier variable;
    Simulator variable_run(variable.circuit, variable_options(0.04, 1e-5));
    const SimulationResult result = variable_run.run_transient(Eigen::VectorXd::Zero(variable.circuit.system_size()));
    ASSERT_TRUE(result.success) << result.message;

    BridgeRectifier fine;
    SimulationOptions options = fixed_step_options(0.04, 2e-6);
    options.integrator = Integrator::BDF1;
    Simulator fine_run(fine.circuit, options);
    const SimulationResult reference = fine_run.run_transient(Eigen::VectorXd::Zero(fine.circuit.system_size()));
    ASSERT_TRUE(reference.success) << reference.message;

    const PeriodFigures got = figures_from(result, variable.out, variable.source_current, 0.02);
    const PeriodFigures want = figures_from(reference, fine.out, fine.source_current, 0.02);
    EXPECT_NEAR(got.average, want.average, 2e-3 * want.average);
    // The source current's RMS sets the diodes' conduction losses.
    EXPECT_NEAR(got.rms, want.rms, 1e-2 * want.rms);
    // The errors of the whole run stay within the tolerance, so the run follows the fine
    // one more closely than a step of its own would need, yet in fewer steps.
    EXPECT_LT(result.total_steps, reference.total_steps / 2);
}

TEST(ErrorControl, BridgeRectifierWithAFloatingReservoirMatchesAFineFixedRun) {
    // The reservoir and load sit between the bridge's rails, so while all four diodes are off
    // only their leakage ties the rails' common level to ground: the residuals of the two
    // rails must carry the capacitor's current with opposite signs exactly, or that level
    // drifts by the round-off of C/h times the voltage over the leakage, and the steps
    // after each diode turn-off collapse.
    const auto average_from = [](const SimulationResult& result, std::pair<int, int> rails, double start) {
        double area = 0.0;
        double first = result.time.back();
        for (std::size_t k = 1; k < result.time.size(); ++k) {
            if (result.time[k - 1] < start - 1e-12) {
                continue;
            }
            first = std::min(first, result.time[k - 1]);
            const auto v = [&](std::size_t j) {
                return result.states[j][rails.first] - result.states[j][rails.second];
            };
            area += 0.5 * (v(k) + v(k - 1)) * (result.time[k] - result.time[k - 1]);
        }
        return area / (result.time.back() - first);
    };
    Circuit variable;
    const auto rails = add_floating_bridge_rectifier(variable);
    Simulator variable_run(variable, variable_options(0.04, 1e-5));
    const SimulationResult result = variable_run.run_transient(Eigen::VectorXd::Zero(variable.system_size()));
    ASSERT_TRUE(result.success) << result.message;

    Circuit fine;
    add_floating_bridge_rectifier(fine);
    SimulationOptions options = fixed_step_options(0.04, 2e-6);
    options.integrator = Integrator::BDF1;
    Simulator fine_run(fine, options);
    const SimulationResult reference = fine_run.run_transient(Eigen::VectorXd::Zero(fine.system_size()));
    ASSERT_TRUE(reference.success) << reference.message;

    const double want = average_from(reference, rails, 0.02);
    EXPECT_NEAR(average_from(result, rails, 0.02), want, 2e-3 * want);
    EXPECT_LT(result.total_steps, reference.total_steps / 4);
}

namespace {

double diode_conduction_losses(const Circuit& circuit, const SimulationResult& result) {
    double losses = 0.0;
    for (const DeviceVariant& device : circuit.devices) {
        if (const auto* diode = std::get_if<IdealDiode>(&device)) {
            for (const LossResult& row : result.loss_summary.device_losses) {
                losses += row.device_name == diode->name() ? row.breakdown.conduction : 0.0;
            }
        }
    }
    return losses;
}

}  // namespace

TEST(ErrorControl, RectifierDiodeLossesMatchAFineFixedRun) {
    // Two mains periods from rest. The steps that end at a diode's turn-on or turn-off, and
    // the backward-Euler steps that settle the transient each commutation starts, keep the
    // diodes' conduction losses (their i^2 R over the run) within 2 % of backward Euler at
    // a fixed step two decades shorter than the variable run's longest.
    struct Case {
        const char* name;
        bool bridge;
        double fine_step;
    };
    const auto build = [](Circuit& circuit, bool bridge) {
        if (bridge) {
            add_bridge_rectifier(circuit);
        } else {
            const int in = circuit.add_node("in");
            const int out = circuit.add_node("out");
            circuit.add_sine_voltage_source("Vs", in, -1, 10.0, 50.0);
            circuit.add_diode("D1", in, out);
            circuit.add_capacitor("C1", out, -1, 100e-6);
            circuit.add_resistor("R1", out, -1, 100.0);
        }
    };
    for (const Case c : {Case{"half-wave", false, 1e-6}, Case{"bridge", true, 2e-6}}) {
        Circuit variable;
        build(variable, c.bridge);
        Simulator variable_run(variable, variable_options(0.04, 1e-5));
        const SimulationResult result = variable_run.run_transient(Eigen::VectorXd::Zero(variable.system_size()));
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;

        Circuit fine;
        build(fine, c.bridge);
        SimulationOptions options = fixed_step_options(0.04, c.fine_step);
        options.integrator = Integrator::BDF1;
        Simulator fine_run(fine, options);
        const SimulationResult reference = fine_run.run_transient(Eigen::VectorXd::Zero(fine.system_size()));
        ASSERT_TRUE(reference.success) << c.name << ": " << reference.message;

        const double want = diode_conduction_losses(fine, reference);
        ASSERT_GT(want, 0.0) << c.name;
        EXPECT_NEAR(diode_conduction_losses(variable, result), want, 2e-2 * want) << c.name;
    }
}

TEST(ErrorControl, SeriesRlcAtResonanceMatchesItsPhasor) {
    // 30 ms, 45 periods: the start has decayed (2L/R = 0.8 ms). The phase error of each step
    // persists for the resonance's Q periods, over which the steps' errors add up: the run
    // keeps them within the tolerance, so that every sample of the last period lies within it
    // from the phasor, and a fixed run with a fifth of its steps is less accurate: it takes at
    // most five times the steps of a fixed run of equal accuracy.
    struct Case {
        double error_tolerance;
        double largest_error;
    };
    for (const Case c : {Case{1e-3, 1e-3}, Case{1e-4, 1e-4}}) {
        SeriesRlc rlc;
        SimulationOptions options;
        options.tstop = 0.03;
        options.timestep_config.error_tolerance = c.error_tolerance;
        Simulator simulator(rlc.circuit, options);
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(rlc.circuit.system_size()));
        ASSERT_TRUE(result.success) << result.message;
        const SineFit fit = against_phasor(result, rlc.current, 0.029);
        EXPECT_LT(fit.amplitude_error, 1e-4) << c.error_tolerance;
        EXPECT_LT(fit.largest_error, c.largest_error) << c.error_tolerance;

        SeriesRlc coarse;
        const double fifth = 0.03 / (result.total_steps / 5.0);
        Simulator fixed(coarse.circuit, fixed_step_options(0.03, fifth));
        const SimulationResult fixed_result = fixed.run_transient(Eigen::VectorXd::Zero(coarse.circuit.system_size()));
        ASSERT_TRUE(fixed_result.success) << fixed_result.message;
        EXPECT_GT(against_phasor(fixed_result, coarse.current, 0.029).largest_error, fit.largest_error)
            << c.error_tolerance;
    }
}

TEST(ErrorControl, RetryLimitAtTheLargestIntRetries) {
    // Stages of TR-BDF2 longer than 0.8 us are refused: the 1 us steps need a retry. With no
    // retry limit (the largest int) the ladder retries them, and the run completes.
    RcStep rc;
    SimulationOptions options = fixed_step_options(1e-5, 1e-6);
    options.integrator = Integrator::TRBDF2;
    options.stiffness_config.enable = false;
    options.linear_solver.allow_fallback = false;  // no global recovery to fall back on
    options.max_step_retries = std::numeric_limits<int>::max();
    Simulator simulator(rc.circuit, options);
    RecordingNonlinearSolve::install(simulator)->refuse_above = 0.8e-6;
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Transient completed");
    ASSERT_FALSE(result.fallback_trace.empty());
    EXPECT_EQ(result.fallback_trace.front().action, "recovery_stage_dt_backoff");
    EXPECT_NEAR(result.states.back()[rc.out], RcStep::response(1e-5), 1e-6);

    EXPECT_EQ(attempt_limit(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
    EXPECT_EQ(attempt_limit(6), 7);
    EXPECT_EQ(attempt_limit(-3), 1);
}

TEST(ErrorControl, RetriesThatChangeNothingEndTheStep) {
    // Two sources that clash: no retry can solve a step. Without a retry limit the ladder
    // runs out of changes to make, and the step ends instead of retrying for good.
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 5.0);
    circuit.add_voltage_source("V2", a, -1, 3.0);
    circuit.add_resistor("R1", a, -1, 1e3);
    SimulationOptions options = variable_options(1e-5, 1e-6);
    options.max_step_retries = std::numeric_limits<int>::max();
    Simulator simulator(circuit, options);
    const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
    EXPECT_LT(result.timestep_rejections, 10000);
    EXPECT_TRUE(!result.success || result.message.find("held") != std::string::npos) << result.message;
}
