#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <string>
#include <unordered_map>
#include <vector>

#include <unsupported/Eigen/MatrixFunctions>

#include "simulation/simulator/transient_support.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/source_edges.hpp"
#include "vcswitch_inverter.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::add_driven_buck;

// Switched circuits whose sources jump: PWM and pulse edges must be steps' ends, and the
// drivers of switches must follow their sources at every step. References are exact
// solutions of the piecewise-linear circuits.

namespace {

// 48 V buck at 100 kHz: a PWM source drives S1 through its target (no virtual component in
// the circuit), ideal diode, 100 uH, 100 uF, 5 Ohm. Switch and diode conduct 1 kS on and 1 nS
// off, so between edges the circuit is linear.
struct Buck {
    static constexpr double vin = 48.0;
    static constexpr double inductance = 100e-6;
    static constexpr double capacitance = 100e-6;
    static constexpr double load = 5.0;
    static constexpr double g_on = 1e3;
    static constexpr double g_off = 1e-9;
    static constexpr double period = 1e-5;

    Circuit circuit;
    int out = -1;
    int inductor_current = -1;

    explicit Buck(double duty, bool probe = false) {
        out = add_driven_buck(circuit, vin, inductance, capacitance, load, period, duty, g_on, g_off);
        if (probe) {
            circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
        }
        circuit.refresh_topology();
        inductor_current = circuit.connections[circuit.device_index_by_name.at("L1")].branch_index;
    }
};

// The buck's periodic steady state in continuous conduction, exact: the state (inductor
// current, capacitor voltage, integral of the capacitor voltage) moves through each phase
// by the matrix exponential of that phase's linear system.
struct BuckSteadyState {
    double current_min = 0.0;  // at the period's start
    double current_max = 0.0;  // at the end of the on time
    double output_average = 0.0;
    double output_start = 0.0;
};

BuckSteadyState exact_buck(double duty) {
    const auto phase = [](double g_switch, double g_diode) {
        // v_sw = (g_switch vin - i_L) / (g_switch + g_diode); augmented by the constant 1.
        const double a = 1.0 / (g_switch + g_diode);
        Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
        m(0, 0) = -a / Buck::inductance;
        m(0, 1) = -1.0 / Buck::inductance;
        m(0, 3) = g_switch * Buck::vin * a / Buck::inductance;
        m(1, 0) = 1.0 / Buck::capacitance;
        m(1, 1) = -1.0 / (Buck::load * Buck::capacitance);
        m(2, 1) = 1.0;
        return m;
    };
    const Eigen::Matrix4d on = (phase(Buck::g_on, Buck::g_off) * (duty * Buck::period)).exp();
    const Eigen::Matrix4d off = (phase(Buck::g_off, Buck::g_on) * ((1.0 - duty) * Buck::period)).exp();
    const Eigen::Matrix4d cycle = off * on;
    const Eigen::Vector2d start = (Eigen::Matrix2d::Identity() - cycle.topLeftCorner<2, 2>())
                                      .partialPivLu()
                                      .solve(cycle.block<2, 1>(0, 3));
    const Eigen::Vector4d s(start[0], start[1], 0.0, 1.0);
    const Eigen::Vector4d after_on = on * s;
    const Eigen::Vector4d after_off = off * after_on;
    return {start[0], after_on[0], after_off[2] / Buck::period, start[1]};
}

struct BuckPeriodFigures {
    double current_min = 1e300;
    double current_max = -1e300;
    double output_average = 0.0;
};

// Extremes of the samples in the last period and the trapezoidal average of the output.
BuckPeriodFigures last_period(const SimulationResult& result, int out, int current, double period) {
    BuckPeriodFigures p;
    const double start = result.time.back() - period;
    double area = 0.0;
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        if (result.time[k] < start - 1e-12) {
            continue;
        }
        p.current_min = std::min(p.current_min, result.states[k][current]);
        p.current_max = std::max(p.current_max, result.states[k][current]);
        if (k > 0 && result.time[k - 1] >= start - 1e-12) {
            area += 0.5 * (result.states[k][out] + result.states[k - 1][out]) * (result.time[k] - result.time[k - 1]);
        }
    }
    p.output_average = area / period;
    return p;
}

double relative(double value, double reference) { return std::abs(value - reference) / std::abs(reference); }

// An RC low-pass driven by a source that is v_high or 0 V: exact piecewise exponentials
// between the source's edges. 1 kOhm and 100 nF (tau = 100 us) unless given.
struct DrivenRc {
    Circuit circuit;
    int out = -1;
    double tau = 0.0;

    explicit DrivenRc(const std::function<void(Circuit&, int)>& add_source, double resistance = 1e3,
                      double capacitance = 100e-9)
        : tau(resistance * capacitance) {
        const int in = circuit.add_node("in");
        out = circuit.add_node("out");
        add_source(circuit, in);
        circuit.add_resistor("R1", in, out, resistance);
        circuit.add_capacitor("C1", out, -1, capacitance);
    }
};

// Largest distance of the samples from the exact response of rc to a source whose level is
// level(t) between consecutive edges (sorted, covering the run).
double largest_deviation_from_exact(const SimulationResult& result, const DrivenRc& rc,
                                    const std::vector<double>& edges, const std::function<double(double)>& level) {
    const int out = rc.out;
    const double tau = rc.tau;
    double largest = 0.0;
    double segment_start = 0.0;
    double v_start = 0.0;
    std::size_t next_edge = 0;
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        const double t = result.time[k];
        while (next_edge < edges.size() && edges[next_edge] <= t) {
            const double target = level(0.5 * (segment_start + edges[next_edge]));
            v_start = target + (v_start - target) * std::exp(-(edges[next_edge] - segment_start) / tau);
            segment_start = edges[next_edge];
            ++next_edge;
        }
        const double target = level(0.5 * (segment_start + (next_edge < edges.size() ? edges[next_edge] : t + 1.0)));
        const double exact = target + (v_start - target) * std::exp(-(t - segment_start) / tau);
        largest = std::max(largest, std::abs(result.states[k][out] - exact));
    }
    return largest;
}

}  // namespace

TEST(SourceEdges, DrivenBuckMatchesItsExactPeriodicSteadyState) {
    // From the exact periodic state, 40 periods: a switch that misses its source's edges, or
    // steps that round the on time to their grid, drift the inductor current and the output
    // within a few periods. Default options, variable and fixed 100 ns, with and without a
    // probe, must all stay within 0.2 % of the exact periodic state.
    constexpr double duty = 0.37;
    const BuckSteadyState exact = exact_buck(duty);
    struct Case {
        const char* name;
        bool fixed;
        bool probe;
    };
    for (const Case& c : {Case{"default options", false, false},
                          {"default options, probe", false, true},
                          {"fixed 100 ns", true, false},
                          {"fixed 100 ns, probe", true, true}}) {
        Buck buck(duty, c.probe);
        SimulationOptions options = c.fixed ? fixed_step_options(40 * Buck::period, 1e-7) : SimulationOptions{};
        options.tstop = 40 * Buck::period;
        Simulator simulator(buck.circuit, options);
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(buck.circuit.system_size());
        x0[buck.out] = exact.output_start;
        x0[buck.inductor_current] = exact.current_min;
        const SimulationResult result = simulator.run_transient(x0);
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        const BuckPeriodFigures p = last_period(result, buck.out, buck.inductor_current, Buck::period);
        EXPECT_LT(relative(p.output_average, exact.output_average), 2e-3) << c.name << ": " << p.output_average;
        EXPECT_LT(relative(p.current_max, exact.current_max), 2e-3) << c.name << ": " << p.current_max;
        EXPECT_LT(relative(p.current_min, exact.current_min), 2e-3) << c.name << ": " << p.current_min;
    }
}

TEST(SourceEdges, PwmIntoRcFollowsTheExactPiecewiseExponentials) {
    // 5 V, 10 kHz into RC low-passes slow and fast against the period: variable steps with
    // the default options, and a fixed step of 3 us whose grid misses every edge. The
    // rejections right after an edge are the error control at work, not stiffness: taken for
    // stiffness they backed the step off to a few picoseconds and let backward-Euler steps
    // through with several millivolts of error. A 0.1 ns time constant after a plateau of 50 us
    // takes every retry a step has: none may run out of them.
    constexpr double period = 1e-4;
    struct Case {
        const char* name;
        bool fixed;
        double resistance;
        double capacitance;
        double duty;
    };
    for (const Case& c : {Case{"variable, tau 100 us", false, 1e3, 100e-9, 0.5},
                          {"fixed 3 us, tau 100 us", true, 1e3, 100e-9, 0.5},
                          {"variable, tau 10 us, duty 0.13", false, 1e3, 10e-9, 0.13},
                          {"variable, tau 0.1 us", false, 100.0, 1e-9, 0.5},
                          {"variable, tau 0.1 ns", false, 10.0, 10e-12, 0.5}}) {
        const double on_time = c.duty * period;
        const auto level = [on_time](double t) { return std::fmod(t, period) < on_time ? 5.0 : 0.0; };
        std::vector<double> edges;
        for (int k = 0; k < 10; ++k) {
            edges.push_back(k * period + on_time);
            edges.push_back((k + 1) * period);
        }
        DrivenRc rc([&c](Circuit& circuit,
                         int in) { circuit.add_pwm_voltage_source("V1", in, -1, 5.0, 0.0, 1 / period, c.duty); },
                    c.resistance, c.capacitance);
        SimulationOptions options = c.fixed ? fixed_step_options(1e-3, 3e-6) : SimulationOptions{};
        options.tstop = 1e-3;
        if (!c.fixed) {
            options.set_step_mode(TransientStepMode::Variable);
        }
        Simulator simulator(rc.circuit, options);
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(rc.circuit.system_size()));
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        EXPECT_LT(largest_deviation_from_exact(result, rc, edges, level), 1e-3) << c.name;
        if (c.fixed) {
            continue;  // a fixed run samples its grid points only
        }
        // Every edge ends a step, and every variable step is a sample.
        for (const double edge : edges) {
            EXPECT_TRUE(std::any_of(result.time.begin(), result.time.end(),
                                    [edge](double t) { return std::abs(t - edge) < 1e-12; }))
                << c.name << " " << edge;
        }
        // No step collapses: the error of a step a ten-thousandth of the time constant long is
        // far inside any tolerance. (The sample a micro step after an edge's own holds the
        // state just after it; no step ends there.)
        const auto on_edge = [&edges](double t) {
            return std::any_of(edges.begin(), edges.end(), [t](double edge) { return std::abs(t - edge) < 1e-12; });
        };
        double shortest = options.tstop;
        for (std::size_t k = 1; k < result.time.size(); ++k) {
            const bool after_edge = on_edge(result.time[k - 1]) && result.time[k] - result.time[k - 1] < 1e-12;
            if (result.time[k] < options.tstop * (1 - 1e-12) && !after_edge) {
                shortest = std::min(shortest, result.time[k] - result.time[k - 1]);
            }
        }
        EXPECT_GT(shortest, 1e-4 * rc.tau) << c.name;
        EXPECT_TRUE(std::none_of(result.fallback_trace.begin(), result.fallback_trace.end(), [](const auto& entry) {
            return entry.reason == FallbackReasonCode::MaxRetriesExceeded;
        })) << c.name;
    }
}

TEST(SourceEdges, SharpPulseIntoRcFollowsTheExactPiecewiseExponentials) {
    // A 5 V pulse without ramps, 20 us wide every 70 us after a 10 us delay.
    PulseParams pulse;
    pulse.v_pulse = 5.0;
    pulse.t_delay = 1e-5;
    pulse.t_rise = 0.0;
    pulse.t_fall = 0.0;
    pulse.t_width = 2e-5;
    pulse.period = 7e-5;
    const auto level = [](double t) { return t > 1e-5 && std::fmod(t - 1e-5, 7e-5) < 2e-5 ? 5.0 : 0.0; };
    std::vector<double> edges;
    for (int k = 0; k < 8; ++k) {
        edges.push_back(1e-5 + 7e-5 * k);
        edges.push_back(3e-5 + 7e-5 * k);
    }
    DrivenRc rc([&pulse](Circuit& circuit, int in) { circuit.add_pulse_voltage_source("V1", in, -1, pulse); });
    SimulationOptions options;
    options.tstop = 5e-4;
    options.set_step_mode(TransientStepMode::Variable);
    Simulator simulator(rc.circuit, options);
    const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(rc.circuit.system_size()));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_LT(largest_deviation_from_exact(result, rc, edges, level), 1e-3);
}

TEST(SourceEdges, DrivenSwitchFollowsEdgesThatTheFixedGridMissesByRounding) {
    // The points of a fixed grid on a 100 kHz PWM's edges drift off them by the rounding of
    // the time axis, the first falling short of an edge by more than the source can tell from
    // it after about 40 ms at a half-period step and 11 ms at 100 ns; the step after such a
    // point must still see the switch in the state the source took at the edge. 48 V through
    // the driven switch into 5 Ohm: a step's output is 48 V while closed and about 0 open,
    // and each sample holds the output of the step that ended on it.
    constexpr double period = 1e-5;
    struct Case {
        double step;
        double stop;
    };
    for (const Case& c : {Case{0.5 * period, 50e-3}, {1e-7, 12e-3}}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        const int gate = circuit.add_node("gate");
        circuit.add_voltage_source("Vin", in, -1, 48.0);
        circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1.0 / period, 0.5);
        circuit.add_switch("S1", in, out, false, 1e3, 1e-9);
        circuit.add_resistor("R1", out, -1, 5.0);
        circuit.bind_switch_driver("Vg", "S1");
        Simulator simulator(circuit, fixed_step_options(c.stop, c.step));
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        ASSERT_TRUE(result.success) << c.step << ": " << result.message;
        int late = 0;
        double first_late = 0.0;
        for (std::size_t k = 1; k < result.time.size(); ++k) {
            // The state just after an edge on a grid point is a sample of its own, a
            // micro step after the grid point's: no step ended on it.
            if (result.time[k] - result.time[k - 1] < 1e-3 * c.step) {
                continue;
            }
            // Inside the step that ended on the sample, well clear of the edges.
            const double within = result.time[k] - 0.25 * c.step;
            const bool closed = std::fmod(within, period) < 0.5 * period;
            if ((result.states[k][out] > 24.0) != closed && late++ == 0) {
                first_late = result.time[k];
            }
        }
        EXPECT_EQ(late, 0) << "step " << c.step << ", first at " << first_late;
    }
}

TEST(SourceEdges, DrivenSwitchTakesAnEdgeJustPastAGridPoint) {
    // A 1 kHz PWM whose falling edge lies past a point of a 1 us grid by less than the
    // smallest piece a step may be split into (a thousandth of the step): the step that starts
    // at that point cannot end on the edge, so the point takes it, and the step after it runs
    // with the switch open rather than a whole step late. 48 V through the driven switch into
    // 5 Ohm; each sample holds the output of the step that ended on it.
    constexpr double period = 1e-3;
    for (const double past : {0.3e-9, 0.7e-9, 0.95e-9}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        const int gate = circuit.add_node("gate");
        circuit.add_voltage_source("Vin", in, -1, 48.0);
        PWMParams params;
        params.v_high = 10.0;
        params.frequency = 1.0 / period;
        params.phase = -2.0 * 3.141592653589793 * past / period;  // the edge at 0.5 ms + past
        circuit.add_pwm_voltage_source("Vg", gate, -1, params);
        circuit.add_switch("S1", in, out, false, 1e3, 1e-9);
        circuit.add_resistor("R1", out, -1, 5.0);
        circuit.bind_switch_driver("Vg", "S1");
        Simulator simulator(circuit, fixed_step_options(0.6e-3, 1e-6));
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        ASSERT_TRUE(result.success) << result.message;
        const auto output_at = [&](double t) {
            const auto k = std::min_element(result.time.begin(), result.time.end(), [t](double a, double b) {
                               return std::abs(a - t) < std::abs(b - t);
                           }) - result.time.begin();
            return result.states[static_cast<std::size_t>(k)][out];
        };
        EXPECT_GT(output_at(0.5e-3), 40.0) << past;
        EXPECT_LT(output_at(0.501e-3), 1.0) << past;
    }
}

TEST(SourceEdges, GeneratorEdgesFollowParametersEditedBetweenRuns) {
    // A pwm_generator that drives nothing still ends steps on its edges: where its carrier
    // crosses the duty, (t + T phase / 2 pi) mod T at duty T / 2 (off) and at
    // T - duty T / 2 + dead_time (on).
    tarvex::testing::RcStep rc;
    rc.circuit.add_virtual_component("pwm_generator", "G1", {rc.out},
                                     {{"frequency", 1e3}, {"duty", 0.4}, {"dead_time", 0.05e-3},
                                      {"phase", std::acos(0.0)}});
    SimulationOptions options;
    options.tstop = 3e-3;
    options.set_step_mode(TransientStepMode::Variable);
    Simulator simulator(rc.circuit, options);
    const auto has_sample_at = [](const SimulationResult& result, double edge) {
        return std::any_of(result.time.begin(), result.time.end(),
                           [edge](double t) { return std::abs(t - edge) < 1e-12; });
    };

    const SimulationResult first = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(first.success) << first.message;
    for (const double edge : {0.6e-3, 0.95e-3, 1.6e-3, 1.95e-3, 2.6e-3, 2.95e-3}) {
        EXPECT_TRUE(has_sample_at(first, edge)) << "first run " << edge;
    }

    // Edited in place: the next run of the same simulator reads the new numbers.
    std::unordered_map<std::string, double>& params = rc.circuit.virtual_component_list[0].numeric_params;
    params["frequency"] = 2e3;
    params["dead_time"] = 0.0;
    params.erase("phase");
    const SimulationResult second = simulator.run_transient(rc.zero_state());
    ASSERT_TRUE(second.success) << second.message;
    for (const double edge : {0.1e-3, 0.4e-3, 0.6e-3, 0.9e-3, 1.1e-3, 2.9e-3}) {
        EXPECT_TRUE(has_sample_at(second, edge)) << "second run " << edge;
    }
    for (const double edge : {0.95e-3, 1.95e-3, 2.95e-3}) {
        EXPECT_FALSE(has_sample_at(second, edge)) << "second run " << edge;
    }
}

// The inverter of add_vcswitch_inverter: the neutral is the mean of the three leg voltages,
// whose time average over a mains period is exactly Vbus / 2. Every turn-on falls on the
// 1 us grid; a run that recorded only the state before such an edge would put the leg's jump
// half a step late in any average read from its samples (198 V).
TEST(SourceEdges, FixedRunRecordsBothSidesOfAnEdgeOnItsGrid) {
    constexpr double vbus = 400.0;
    Circuit circuit;
    const int neutral = tarvex::testing::add_vcswitch_inverter(circuit);
    constexpr double dt = 1e-6;
    Simulator simulator(circuit, fixed_step_options(20e-3, dt));
    const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
    ASSERT_TRUE(result.success) << result.message;

    double trapezoid = 0.0;
    std::size_t after_edge = 0;
    for (std::size_t j = 1; j < result.time.size(); ++j) {
        const double h = result.time[j] - result.time[j - 1];
        ASSERT_GT(h, 0.0) << result.time[j];
        trapezoid += 0.5 * (result.states[j - 1][neutral] + result.states[j][neutral]) * h;
        if (h < 1e-3 * dt) {
            // The state after the edge, a micro step past the grid point.
            ++after_edge;
            EXPECT_NEAR(std::remainder(result.time[j - 1], dt), 0.0, 1e-12) << result.time[j];
        } else {
            EXPECT_NEAR(h, dt, 1e-12) << result.time[j];
        }
    }
    // Every carrier period after the first starts with the three legs' turn-on on a grid
    // point (a turn-off lands on one where a duty makes it so, as 0.5 does at t = 0).
    EXPECT_GE(after_edge, 199u);
    EXPECT_LE(after_edge, 199u + 6u);
    EXPECT_NEAR(trapezoid / 20e-3, 0.5 * vbus, 1e-3 * 0.5 * vbus);
}

namespace {

// The edges a source reports to a run that looks at most reach ahead of each step's start
// and moves on to each edge it is given: the ends of its steps. Several searches fall
// between two edges, where a source may answer from what its last search learned.
std::vector<double> reported_edges(const std::function<double(const EdgeSearch&)>& next_edge, double from,
                                   double until, double reach) {
    std::vector<double> edges;
    for (double t = from; t < until;) {
        const double end = std::min(t + reach, until);
        const double edge = next_edge(EdgeSearch{t, end, 1e-15, 1e-12, end});
        if (edge < EdgeSearch::none) {
            edges.push_back(edge);
        }
        t = std::min(edge, end);
    }
    return edges;
}

// k T - shift + offset for every whole k, within (from, until], in order.
std::vector<double> periodic_edges(double period, double shift, std::initializer_list<double> offsets, double from,
                                   double until) {
    std::vector<double> edges;
    for (double k = std::floor(from / period) - 1.0; k * period - shift <= until; k += 1.0) {
        for (const double offset : offsets) {
            const double edge = k * period - shift + offset;
            if (edge > from && edge <= until) {
                edges.push_back(edge);
            }
        }
    }
    std::sort(edges.begin(), edges.end());
    return edges;
}

}  // namespace

// Each kind of source answers for itself with its earliest edge or sample instant in a
// search: the closed forms of its waveform, whatever the searches' spacing.
TEST(SourceEdges, EachSourceReportsItsEdgesInOrder) {
    constexpr double period = 1e-3;
    constexpr double stop = 4.2e-3;

    // 1 kHz, a quarter period early, on from the end of a 50 us rise to 400 us (500 us less
    // 100 us dead time), then a 20 us fall.
    PWMParams ramps;
    ramps.frequency = 1.0 / period;
    ramps.phase = std::numbers::pi / 2;
    ramps.dead_time = 0.1e-3;
    ramps.rise_time = 0.05e-3;
    ramps.fall_time = 0.02e-3;
    const DeviceVariant pwm = PWMVoltageSource("P1", ramps);
    EdgeMemo memo;

    // From 1 ms: a 0.1 ms rise, 0.3 ms high, a 0.1 ms fall, every period or once.
    PulseParams pulse_params;
    pulse_params.t_delay = 1e-3;
    pulse_params.t_rise = 0.1e-3;
    pulse_params.t_width = 0.3e-3;
    pulse_params.t_fall = 0.1e-3;
    pulse_params.period = period;
    const DeviceVariant pulse = PulseVoltageSource("U1", pulse_params);
    pulse_params.period = 0.0;
    const DeviceVariant single_pulse = PulseVoltageSource("U2", pulse_params);

    // A generator at the duty 0.3 it holds (its stored 0.5 no longer counts), 10 us dead
    // time: off where the rising carrier meets the duty, 0.15 T, on again where the falling
    // one does, 0.85 T, delayed by the dead time; the carrier's period starts end steps too.
    ControlBlockBinding fixed;
    fixed.frequency = 1.0 / period;
    fixed.duty = 0.5;
    fixed.dead_time = 10e-6;
    const GeneratorOutput held = generator_output(fixed, GeneratorDuty{0.3, 0.0, 0.0}, 0.0);

    // A generator whose duty follows its input, read as 0.2 at t = 0 and rising 100 per
    // second: the carrier 2 (t - k T) / T meets it at (0.2 + 2 k) / 1900 s on its way up (off)
    // and 2 + 2 k - 2 t / T at (1.8 + 2 k) / 2100 s on its way down (on).
    ControlBlockBinding follows = fixed;
    follows.dead_time = 0.0;
    follows.duty_from_input = true;
    const GeneratorOutput natural = generator_output(follows, GeneratorDuty{0.2, 0.0, 100.0}, 0.0);
    std::vector<double> natural_edges;
    for (int k = 0; k < 4; ++k) {
        natural_edges.push_back((0.2 + 2 * k) / 1900.0);
        natural_edges.push_back((1.8 + 2 * k) / 2100.0);
    }

    // A sample_hold of period 1 ms whose first sample a run took at 0.3 ms: its clock's
    // instants are 0.3 ms + k ms.
    Circuit sampled;
    sampled.add_node("in");
    sampled.add_virtual_component("sample_hold", "SH", {0}, {{"sample_period", period}});
    const AnalysisClaim run(sampled.analysis_flag());
    sampled.bind_virtual_components();
    sampled.execute_mixed_domain_step(Circuit::Vector::Zero(sampled.system_size()), 0.3e-3);
    const auto hold = edge_source_kind(sampled.virtual_components()[0]);
    ASSERT_TRUE(hold.has_value());

    struct EdgeCase {
        const char* name;
        std::function<double(const EdgeSearch&)> next_edge;
        double from;
        std::vector<double> expected;
        // The output either side of each edge, for a source whose output changes at each.
        std::function<bool(double)> on_at;
    };
    const EdgeCase cases[] = {
        {"pwm with dead time and ramps", [&](const EdgeSearch& s) { return device_next_edge(pwm, s, memo); }, 0.0,
         periodic_edges(period, 0.25e-3, {0.0, 0.05e-3, 0.4e-3, 0.42e-3}, 0.0, stop), nullptr},
        {"periodic pulse", [&](const EdgeSearch& s) { return device_next_edge(pulse, s, memo); }, 0.9e-3,
         periodic_edges(period, 0.0, {0.0, 0.1e-3, 0.4e-3, 0.5e-3}, 0.9e-3, stop), nullptr},
        {"single pulse", [&](const EdgeSearch& s) { return device_next_edge(single_pulse, s, memo); }, 0.0,
         {1e-3, 1.1e-3, 1.4e-3, 1.5e-3}, nullptr},
        {"generator at a fixed duty", [&](const EdgeSearch& s) { return held.next_edge(s); }, 0.0,
         periodic_edges(period, 0.0, {0.0, 0.15e-3, 0.85e-3 + 10e-6}, 0.0, stop), nullptr},
        {"generator sampling its input", [&](const EdgeSearch& s) { return natural.next_edge(s); }, 0.0,
         natural_edges,
         [&](double t) { return natural.on_at(t); }},
        {"sampled block", [&](const EdgeSearch& s) { return component_next_edge(sampled, 0, *hold, s); }, 0.3e-3,
         periodic_edges(period, 0.0, {0.3e-3}, 0.3e-3, stop), nullptr},
    };
    // Searches that reach past the next edge, and searches much shorter than the gaps.
    for (const double reach : {3.0 * period, period / 7.0}) {
        for (const EdgeCase& c : cases) {
            memo = EdgeMemo{};
            const std::vector<double> found = reported_edges(c.next_edge, c.from, stop, reach);
            ASSERT_EQ(found.size(), c.expected.size()) << c.name << ", reach " << reach;
            for (std::size_t k = 0; k < found.size(); ++k) {
                EXPECT_NEAR(found[k], c.expected[k], 1e-15) << c.name << ", edge " << k << ", reach " << reach;
                if (c.on_at) {
                    EXPECT_NE(c.on_at(found[k] - 1e-9), c.on_at(found[k] + 1e-9)) << c.name << ", edge " << k;
                }
            }
        }
    }
}
