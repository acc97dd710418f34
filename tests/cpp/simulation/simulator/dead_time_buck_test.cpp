#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <unsupported/Eigen/MatrixFunctions>

#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::buck_state_matrix;
using tarvex::testing::fixed_step_options;

// A synchronous buck with dead time into a light load: its output filter (100 uH, 22 uF,
// 50 Ohm: 3.4 kHz, Q about 23) rings at the least error in the switching instants. The
// reference is the exact periodic solution of the piecewise-linear circuit.

namespace {

// 48 V, 100 kHz, duty 0.5 on both sides, the low side half a period later, 100 ns of dead
// time before each side turns on; switches and body diodes conduct 1 kS on and 1 nS off.
struct DeadTimeBuck {
    static constexpr double vin = 48.0;
    static constexpr double inductance = 100e-6;
    static constexpr double capacitance = 22e-6;
    static constexpr double load = 50.0;
    static constexpr double g_on = 1e3;
    static constexpr double g_off = 1e-9;
    static constexpr double period = 1e-5;
    static constexpr double dead_time = 100e-9;

    Circuit circuit;
    int out = -1;
    int inductor_current = -1;

    DeadTimeBuck() {
        const int in = circuit.add_node("in");
        const int sw = circuit.add_node("sw");
        out = circuit.add_node("out");
        const int gate_high = circuit.add_node("gate_high");
        const int gate_low = circuit.add_node("gate_low");
        circuit.add_voltage_source("Vin", in, -1, vin);
        PWMParams gate{10.0, 0.0, 1.0 / period, 0.5, 0.0, dead_time, 0.0, 0.0};
        circuit.add_pwm_voltage_source("Vg_high", gate_high, -1, gate);
        gate.phase = std::numbers::pi;
        circuit.add_pwm_voltage_source("Vg_low", gate_low, -1, gate);
        circuit.add_switch("S_high", in, sw, false, g_on, g_off);
        circuit.add_switch("S_low", sw, -1, false, g_on, g_off);
        circuit.add_diode("D_high", sw, in, g_on, g_off);
        circuit.add_diode("D_low", -1, sw, g_on, g_off);
        circuit.add_inductor("L1", sw, out, inductance);
        circuit.add_capacitor("C1", out, -1, capacitance);
        circuit.add_resistor("Rload", out, -1, load);
        circuit.bind_switch_driver("Vg_high", "S_high");
        circuit.bind_switch_driver("Vg_low", "S_low");
        circuit.refresh_topology();
        inductor_current = circuit.connections[circuit.device_index_by_name.at("L1")].branch_index;
    }
};

// The periodic steady state, exact: (inductor current, capacitor voltage, 1) moves through
// the four stretches of a period by the matrix exponentials of their linear systems. In the
// first dead time the current is positive and the low body diode carries it, in the second
// it is negative and the high one does (checked). The body diode that conducts beside a
// closed switch halves a milliohm; that is left out, which moves the output by microvolts.
class ExactPeriodicState {
public:
    ExactPeriodicState() {
        using B = DeadTimeBuck;
        const double t_on = 0.5 * B::period - B::dead_time;
        const double conducting = B::g_on + B::g_off;
        const double blocking = 2 * B::g_off;
        stretches = {Stretch{0.0, system(conducting, blocking)}, Stretch{t_on, system(blocking, conducting)},
                     Stretch{0.5 * B::period, system(blocking, conducting)},
                     Stretch{0.5 * B::period + t_on, system(conducting, blocking)}};
        Eigen::Matrix3d cycle = Eigen::Matrix3d::Identity();
        for (std::size_t k = 0; k < stretches.size(); ++k) {
            const double end = k + 1 < stretches.size() ? stretches[k + 1].begin : B::period;
            cycle = (stretches[k].system * (end - stretches[k].begin)).exp() * cycle;
        }
        const Eigen::Vector2d x = (Eigen::Matrix2d::Identity() - cycle.topLeftCorner<2, 2>())
                                      .partialPivLu()
                                      .solve(cycle.block<2, 1>(0, 2));
        start = Eigen::Vector3d(x[0], x[1], 1.0);
        current_at_first_dead_time = at(t_on)[0];
        current_at_second_dead_time = at(0.5 * B::period + t_on)[0];
        for (int k = 0; k < 4000; ++k) {
            const double v = at(k * B::period / 4000)[1];
            output_min = std::min(output_min, v);
            output_max = std::max(output_max, v);
        }
    }

    // (inductor current, capacitor voltage) at phase tau of the period.
    Eigen::Vector2d at(double tau) const {
        std::size_t k = 0;
        while (k + 1 < stretches.size() && stretches[k + 1].begin <= tau) {
            ++k;
        }
        Eigen::Vector3d x = start;
        for (std::size_t j = 0; j < k; ++j) {
            x = (stretches[j].system * (stretches[j + 1].begin - stretches[j].begin)).exp() * x;
        }
        x = (stretches[k].system * (tau - stretches[k].begin)).exp() * x;
        return x.head<2>();
    }

    Eigen::Vector3d start;
    double current_at_first_dead_time = 0.0;
    double current_at_second_dead_time = 0.0;
    double output_min = 1e300;
    double output_max = -1e300;

private:
    struct Stretch {
        double begin;
        Eigen::Matrix3d system;
    };

    static Eigen::Matrix3d system(double g_high, double g_low) {
        using B = DeadTimeBuck;
        return buck_state_matrix(B::vin, B::inductance, B::capacitance, B::load, g_high, g_low);
    }

    std::array<Stretch, 4> stretches;
};

}  // namespace

TEST(DeadTimeBuck, FilterStaysOnItsPeriodicSteadyState) {
    // From the exact periodic state, 200 periods. A step that ends on a gate edge a little
    // late (a sliver of a step short of the edge pushed past it by the step floor) kicks the
    // inductor current by 48 V times the delay over 100 uH; the filter rings from each kick
    // for milliseconds. Every sample of the last 50 periods must lie within 2 % of the
    // ripple of the exact solution at its phase, and the ripple within 2 % of the exact one
    // (68.25 mV; ngspice with switches and near-ideal diodes, 40 ms from rest: 68.26 mV).
    const ExactPeriodicState exact;
    ASSERT_GT(exact.current_at_first_dead_time, 0.0);
    ASSERT_LT(exact.current_at_second_dead_time, 0.0);
    const double exact_ripple = exact.output_max - exact.output_min;
    ASSERT_NEAR(exact_ripple, 68.25e-3, 0.05e-3);
    constexpr double stop = 200 * DeadTimeBuck::period;
    for (const bool fixed : {false, true}) {
        DeadTimeBuck buck;
        SimulationOptions options = fixed ? fixed_step_options(stop, 1e-7) : SimulationOptions{};
        options.tstop = stop;
        Simulator simulator(buck.circuit, options);
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(buck.circuit.system_size());
        x0[buck.inductor_current] = exact.start[0];
        x0[buck.out] = exact.start[1];
        const SimulationResult result = simulator.run_transient(x0);
        const char* mode = fixed ? "fixed 100 ns" : "default options";
        ASSERT_TRUE(result.success) << mode << ": " << result.message;
        double largest = 0.0;
        double low = 1e300;
        double high = -1e300;
        for (std::size_t k = 0; k < result.time.size(); ++k) {
            const double t = result.time[k];
            if (t < stop - 50 * DeadTimeBuck::period) {
                continue;
            }
            const double v = result.states[k][buck.out];
            const double tau = std::fmod(t, DeadTimeBuck::period);
            largest = std::max(largest, std::abs(v - exact.at(tau)[1]));
            low = std::min(low, v);
            high = std::max(high, v);
        }
        EXPECT_LT(largest, 0.02 * exact_ripple) << mode;
        EXPECT_NEAR(high - low, exact_ripple, 0.02 * exact_ripple) << mode;
        if (fixed) {
            continue;  // a fixed run samples its grid points only
        }
        // Every variable step is a sample, and every gate edge ends a step.
        int missed = 0;
        double first_missed = 0.0;
        constexpr double half = 0.5 * DeadTimeBuck::period;
        constexpr double t_on = half - DeadTimeBuck::dead_time;
        for (int k = 0; k < 200; ++k) {
            const double begin = k * DeadTimeBuck::period;
            for (const double edge : {begin + t_on, begin + half, begin + half + t_on, begin + 2 * half}) {
                const auto at = std::lower_bound(result.time.begin(), result.time.end(), edge - 1e-15);
                if ((at == result.time.end() || std::abs(*at - edge) > 1e-15) && missed++ == 0) {
                    first_missed = edge;
                }
            }
        }
        EXPECT_EQ(missed, 0) << "first at " << first_missed;
    }
}
