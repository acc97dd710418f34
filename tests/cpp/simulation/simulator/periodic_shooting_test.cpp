#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include <unsupported/Eigen/MatrixFunctions>

#include "simulation/simulator/periodic_circuits.hpp"
#include "simulation/simulator/transient_support.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;
using namespace tarvex::testing;

namespace {

// Fixed trapezoidal steps of T / 2000 on the direct formulation.
SimulationOptions cycle_options() {
    SimulationOptions options;
    options.set_step_mode(TransientStepMode::Fixed);
    options.dt = drive_period / 2000;
    options.integrator = Integrator::Trapezoidal;
    options.formulation_mode = FormulationMode::Direct;
    return options;
}

PeriodicSteadyStateOptions shooting_options() {
    PeriodicSteadyStateOptions periodic;
    periodic.period = drive_period;
    periodic.relaxation = 1.0;
    periodic.tolerance = 1e-6;
    return periodic;
}

// A buck in discontinuous conduction: 24 V, a 100 kHz PWM source at duty 0.6 driving S1
// through its target, an ideal diode, 10 uH, 100 uF and 10 Ohm. Switch and diode conduct
// 1 kS on and 1 nS off.
struct DcmBuck {
    static constexpr double vin = 24.0;
    static constexpr double duty = 0.6;
    static constexpr double inductance = 10e-6;
    static constexpr double capacitance = 100e-6;
    static constexpr double load = 10.0;
    static constexpr double g_on = 1e3;
    static constexpr double g_off = 1e-9;
    static constexpr double period = 1e-5;

    Circuit circuit;
    int out = -1;
    int inductor_current = -1;

    DcmBuck() {
        out = add_driven_buck(circuit, vin, inductance, capacitance, load, period, duty, g_on, g_off);
        circuit.refresh_topology();
        inductor_current = circuit.connections[circuit.device_index_by_name.at("L1")].branch_index;
    }
};

// The DCM buck's periodic steady state, exact: (inductor current, capacitor voltage, 1)
// moves through the on time, the diode's conduction and the rest of the period by the
// matrix exponentials of their linear systems. The diode blocks from where the switch node
// rises through 0 V, at a current of g_off·vin, found by bisection; the periodic state for
// that instant and the instant for that state are iterated to agree.
struct DcmBuckSteadyState {
    double output_start = 0.0;
    double current_peak = 0.0;
    double diode_conduction = 0.0;  // s after the switch opens
};

DcmBuckSteadyState exact_dcm_buck() {
    using B = DcmBuck;
    const auto system = [](double g_switch, double g_diode) {
        return buck_state_matrix(B::vin, B::inductance, B::capacitance, B::load, g_switch, g_diode);
    };
    const double t_on = B::duty * B::period;
    const double t_off = B::period - t_on;
    const Eigen::Matrix3d on = (system(B::g_on, B::g_off) * t_on).exp();
    const Eigen::Matrix3d freewheeling = system(B::g_off, B::g_on);
    const Eigen::Matrix3d blocking = system(B::g_off, B::g_off);
    double conduction = 0.5 * t_off;
    Eigen::Vector3d start(0.0, 0.0, 1.0);
    Eigen::Vector3d peak = start;
    for (int iteration = 0; iteration < 60; ++iteration) {
        const Eigen::Matrix3d cycle =
            (blocking * (t_off - conduction)).exp() * (freewheeling * conduction).exp() * on;
        const Eigen::Vector2d x = (Eigen::Matrix2d::Identity() - cycle.topLeftCorner<2, 2>())
                                      .partialPivLu()
                                      .solve(cycle.block<2, 1>(0, 2));
        start = Eigen::Vector3d(x[0], x[1], 1.0);
        peak = on * start;
        double lo = 0.0;
        double hi = t_off;
        for (int k = 0; k < 80; ++k) {
            const double mid = 0.5 * (lo + hi);
            ((freewheeling * mid).exp() * peak)[0] > B::g_off * B::vin ? lo = mid : hi = mid;
        }
        conduction = 0.5 * (lo + hi);
    }
    return {start[1], peak[0], conduction};
}

// RMS over the unknowns of what one plain transient period from x, with the options a
// simulator of the DCM buck is given, changes in it.
double plain_period_change(const SimulationOptions& given, const Eigen::VectorXd& x) {
    DcmBuck buck;
    SimulationOptions options = given;
    options.tstart = 0.0;
    options.tstop = DcmBuck::period;
    Simulator simulator(buck.circuit, options);
    const SimulationResult run = simulator.run_transient(x);
    EXPECT_TRUE(run.success) << run.message;
    const Eigen::VectorXd change = run.states.back() - x;
    return std::sqrt(change.squaredNorm() / static_cast<double>(change.size()));
}

}  // namespace

TEST(PeriodicShooting, SineDrivenRcReachesItsPhasorSteadyState) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, cycle_options());
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(shooting_options());
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Periodic steady-state converged");
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::None);
    EXPECT_GE(result.iterations, 2);
    EXPECT_LE(result.iterations, 20);
    EXPECT_LE(result.residual_norm, 1e-6);
    ASSERT_EQ(result.steady_state.size(), 3);
    // -ωτ / (1 + (ωτ)^2) at t = 0.
    EXPECT_NEAR(result.steady_state[1], -0.15522, 1e-3);
    EXPECT_NEAR(result.steady_state[1], rc_capacitor_voltage(0.0), 1e-4);

    // The stored cycle is the steady waveform itself, ending where it started.
    const SimulationResult& cycle = result.last_cycle;
    ASSERT_FALSE(cycle.states.empty());
    EXPECT_EQ(cycle.states.back(), result.steady_state);
    EXPECT_DOUBLE_EQ(cycle.time.front(), 0.0);
    EXPECT_NEAR(cycle.time.back(), drive_period, 1e-12);
    for (std::size_t k = 0; k < cycle.time.size(); k += 100) {
        EXPECT_NEAR(cycle.states[k][1], rc_capacitor_voltage(cycle.time[k]), 1e-4) << cycle.time[k];
    }
}

TEST(PeriodicShooting, LooseToleranceStopsAfterOneCycle) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, cycle_options());
    PeriodicSteadyStateOptions periodic = shooting_options();
    periodic.tolerance = 1.0;
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(Eigen::VectorXd::Zero(3), periodic);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(result.steady_state, result.last_cycle.states.back());
    // From rest the capacitor ends its first period at the steady value less the decayed
    // start-up transient: v(T) = v_ss(T) - v_ss(0) e^(-T/τ).
    const double tau = rc_resistance * rc_capacitance;
    const double expected =
        rc_capacitor_voltage(drive_period) - rc_capacitor_voltage(0.0) * std::exp(-drive_period / tau);
    EXPECT_NEAR(result.steady_state[1], expected, 1e-4);
    // The norm is the RMS of the change over one period.
    EXPECT_NEAR(result.residual_norm, result.steady_state.norm() / std::sqrt(3.0), 1e-15);
}

TEST(PeriodicShooting, StoredCycleFollowsTheOption) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, cycle_options());
    PeriodicSteadyStateOptions periodic = shooting_options();
    periodic.store_last_transient = false;
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(periodic);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.last_cycle.time.empty());
    EXPECT_TRUE(result.last_cycle.states.empty());
    EXPECT_TRUE(result.last_cycle.success);
    EXPECT_EQ(result.steady_state.size(), 3);
}

TEST(PeriodicShooting, NoConvergenceReturnsTheRelaxedStart) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, cycle_options());
    PeriodicSteadyStateOptions periodic = shooting_options();
    periodic.relaxation = 0.5;
    periodic.max_iterations = 1;
    const Eigen::Vector3d x0(0.0, 0.3, 0.0);
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(x0, periodic);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::PeriodicNoConvergence);
    EXPECT_EQ(result.message, "Periodic steady-state did not converge within max iterations");
    EXPECT_EQ(result.iterations, 1);
    const Eigen::VectorXd& end = result.last_cycle.states.back();
    EXPECT_TRUE(result.steady_state.isApprox(x0 + 0.5 * (end - x0), 1e-15));

    periodic.max_iterations = 0;
    const PeriodicSteadyStateResult none = simulator.run_periodic_shooting(x0, periodic);
    EXPECT_EQ(none.diagnostic, SimulationDiagnosticCode::PeriodicNoConvergence);
    EXPECT_EQ(none.iterations, 0);
    EXPECT_EQ(none.steady_state, Eigen::VectorXd(x0));
    EXPECT_TRUE(none.last_cycle.states.empty());
}

TEST(PeriodicShooting, FailedCycleIsKeptWithItsMessage) {
    Circuit circuit = sine_driven_rc();
    SimulationOptions options = cycle_options();
    options.dt_min = 1e-3;
    options.dt_max = 1e-4;
    Simulator simulator(circuit, options);
    PeriodicSteadyStateOptions periodic = shooting_options();
    periodic.store_last_transient = false;
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(Eigen::VectorXd::Zero(3), periodic);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::PeriodicCycleFailure);
    const std::string cycle_message = "Invalid timestep bounds: require dt > 0, dt_min > 0, and dt_max >= dt_min";
    EXPECT_EQ(result.message, "Shooting cycle failed: " + cycle_message);
    EXPECT_FALSE(result.last_cycle.success);
    EXPECT_EQ(result.last_cycle.message, cycle_message);
    EXPECT_EQ(result.iterations, 0);
}

TEST(PeriodicShooting, CycleStepComesFromThePeriod) {
    struct Case {
        double dt;
        std::size_t samples;
    };
    // A step of 0 becomes T / 100, one longer than the period becomes T.
    for (const Case c : {Case{0.0, 101}, {-1.0, 101}, {5e-3, 2}, {drive_period / 10, 11}}) {
        Circuit circuit = sine_driven_rc();
        SimulationOptions options = cycle_options();
        options.dt = c.dt;
        Simulator simulator(circuit, options);
        PeriodicSteadyStateOptions periodic = shooting_options();
        periodic.tolerance = 1e3;
        const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(Eigen::VectorXd::Zero(3), periodic);
        ASSERT_TRUE(result.success) << c.dt << ": " << result.message;
        EXPECT_EQ(result.last_cycle.time.size(), c.samples) << c.dt;
        EXPECT_NEAR(result.last_cycle.time.back(), drive_period, 1e-12) << c.dt;
    }
}

// A cycle starts from its state as a plain run does, finding the derivatives there before
// its first step: a series RLC then reaches the state a long transient at the same steps
// reaches, for the integrators that keep a derivative and under relaxation. Companion
// histories left at rest would put the first step off by about dt·i/(2C).
TEST(PeriodicShooting, CyclesReachTheStateOfALongTransient) {
    struct Case {
        Integrator integrator;
        double relaxation;
    };
    for (const Case c : {Case{Integrator::Trapezoidal, 1.0}, {Integrator::Trapezoidal, 0.5}, {Integrator::TRBDF2, 1.0},
                         {Integrator::BDF1, 1.0}}) {
        SimulationOptions options;
        options.set_step_mode(TransientStepMode::Fixed);
        options.dt = 2e-6;
        options.integrator = c.integrator;
        options.tstop = 12 * drive_period;  // 24 time constants
        Circuit long_circuit = sine_driven_rlc();
        Simulator long_run(long_circuit, options);
        const SimulationResult reference = long_run.run_transient(Eigen::VectorXd::Zero(5));
        ASSERT_TRUE(reference.success) << reference.message;
        const Eigen::VectorXd& settled = reference.states.back();

        Circuit circuit = sine_driven_rlc();
        Simulator simulator(circuit, options);
        PeriodicSteadyStateOptions periodic;
        periodic.period = drive_period;
        periodic.relaxation = c.relaxation;
        periodic.tolerance = 1e-9;
        periodic.max_iterations = 200;
        periodic.store_last_transient = false;
        const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(Eigen::VectorXd::Zero(5), periodic);
        const std::string row =
            "integrator " + std::to_string(static_cast<int>(c.integrator)) + ", relaxation " + std::to_string(c.relaxation);
        ASSERT_TRUE(result.success) << row << ": " << result.message;
        for (const Eigen::Index k : {2, 4}) {
            EXPECT_NEAR(result.steady_state[k], settled[k], 1e-4 * std::abs(settled[k])) << row << ", unknown " << k;
        }
        // The steps themselves stay within their own error of the phasor.
        EXPECT_NEAR(result.steady_state[2], rlc_capacitor_voltage(0.0), 1e-2 * rlc_amplitude) << row;
    }
}

// A control stops the cycles between them and inside them; the result says so and keeps
// the state reached.
TEST(PeriodicShooting, RunControlStopsTheCycles) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, cycle_options());
    PeriodicSteadyStateOptions periodic = shooting_options();
    periodic.tolerance = 0.0;
    periodic.max_iterations = 1000000000;
    StopAtOnce stop;
    const Eigen::Vector3d x0(0.0, 0.3, 0.0);
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(x0, periodic, &stop);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::UserStopRequested);
    EXPECT_EQ(result.message, "Periodic shooting stopped by user");
    EXPECT_EQ(result.iterations, 0);
    EXPECT_EQ(result.steady_state, Eigen::VectorXd(x0));
    EXPECT_GE(stop.polls, 1);

    // Stopped inside a cycle, which hands back its samples.
    class StopLater : public StopAtOnce {
    public:
        bool should_stop() override { return ++polls > 3000; }
    } later;
    const PeriodicSteadyStateResult inside = simulator.run_periodic_shooting(x0, periodic, &later);
    EXPECT_EQ(inside.diagnostic, SimulationDiagnosticCode::UserStopRequested);
    EXPECT_LE(inside.iterations, 2);
    EXPECT_EQ(inside.last_cycle.diagnostic, SimulationDiagnosticCode::UserStopRequested);
}

// A tolerance of 0 cannot be met: once round-off is all the cycles change, the residual
// stops falling and the shooting ends there, however many cycles it was allowed, with the
// steady state it reached.
TEST(PeriodicShooting, AResidualThatStopsFallingEndsTheCycles) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, cycle_options());
    PeriodicSteadyStateOptions periodic = shooting_options();
    periodic.relaxation = 0.5;
    periodic.tolerance = 0.0;
    periodic.max_iterations = std::numeric_limits<int>::max();
    const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(periodic);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::PeriodicNoConvergence);
    EXPECT_EQ(result.message.rfind("Periodic steady-state stalled: the residual has not fallen below ", 0), 0u)
        << result.message;
    // " for N cycles, above the tolerance of 0", N a count
    const std::string tail = " cycles, above the tolerance of 0";
    const std::size_t cycles = result.message.find(tail);
    const std::size_t count = result.message.rfind(" for ", cycles);
    ASSERT_NE(cycles, std::string::npos) << result.message;
    ASSERT_NE(count, std::string::npos) << result.message;
    const std::string digits = result.message.substr(count + 5, cycles - count - 5);
    EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << result.message;
    EXPECT_LT(result.iterations, 1000);
    ASSERT_EQ(result.steady_state.size(), 3);
    EXPECT_NEAR(result.steady_state[1], rc_capacitor_voltage(0.0), 1e-4);
}

// Shooting on a converter in discontinuous conduction. A cycle that switched otherwise than
// a plain run does (switches changing at the step after their source's edge, as with the
// source edges off) converged to another cycle: 17.28 V for 17.18 V, the peak current 0.3 %
// high. Whatever it reports as converged is a state that one plain transient period maps
// back onto itself within the tolerance, and that is the exact periodic state; a shooting
// that cannot get there in its cycles says it did not converge.
TEST(PeriodicShooting, DcmBuckConvergesToItsExactPeriodicState) {
    const DcmBuckSteadyState exact = exact_dcm_buck();
    // Discontinuous conduction: the diode stops well before the switch closes again.
    ASSERT_LT(exact.diode_conduction, 0.8 * (1.0 - DcmBuck::duty) * DcmBuck::period);
    // The lossless buck's small-ripple ratio M = 2 / (1 + sqrt(1 + 8 L / (R T D^2))) gives
    // 17.173 V; the period starts a few millivolts off that, on the output's ripple.
    ASSERT_NEAR(exact.output_start, 17.173, 0.01);
    struct Case {
        const char* name;
        double step;  // 0: default options
        double relaxation;
        int cycles;
        bool must_converge;
    };
    // Each period takes off about 4.4 % of the distance to the periodic state, so relaxation
    // 1 gets within the tolerance in about 300 cycles and relaxation 0.5 in twice as many.
    for (const Case& c : {Case{"default options, relaxation 1", 0.0, 1.0, 400, true},
                          {"fixed 50 ns, relaxation 1", 50e-9, 1.0, 400, true},
                          {"default options, relaxation 0.5", 0.0, 0.5, 100, false},
                          {"default shooting options", 0.0, 0.5, 20, false}}) {
        DcmBuck buck;
        SimulationOptions options = c.step > 0.0 ? fixed_step_options(1e-3, c.step) : SimulationOptions{};
        Simulator simulator(buck.circuit, options);
        PeriodicSteadyStateOptions periodic;
        periodic.period = DcmBuck::period;
        periodic.relaxation = c.relaxation;
        periodic.max_iterations = c.cycles;
        const PeriodicSteadyStateResult result =
            simulator.run_periodic_shooting(Eigen::VectorXd::Zero(buck.circuit.system_size()), periodic);
        if (c.must_converge) {
            ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        }
        if (!result.success) {
            EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::PeriodicNoConvergence) << c.name;
            continue;
        }
        EXPECT_LE(plain_period_change(options, result.steady_state), periodic.tolerance) << c.name;
        EXPECT_NEAR(result.steady_state[buck.out], exact.output_start, 2e-4 * exact.output_start) << c.name;
        double peak = 0.0;
        for (const Eigen::VectorXd& state : result.last_cycle.states) {
            peak = std::max(peak, state[buck.inductor_current]);
        }
        EXPECT_NEAR(peak, exact.current_peak, 1e-3 * exact.current_peak) << c.name;
    }
}

// A cycle is a plain transient period from its start state, step for step: the first from
// the given state, the second from the relaxed one, on a simulator that ran a cycle before.
TEST(PeriodicShooting, CyclesStepAsPlainTransientPeriods) {
    DcmBuck buck;
    Simulator simulator(buck.circuit, SimulationOptions{});
    PeriodicSteadyStateOptions periodic;
    periodic.period = DcmBuck::period;
    periodic.relaxation = 0.5;
    periodic.max_iterations = 1;
    const Eigen::VectorXd rest = Eigen::VectorXd::Zero(buck.circuit.system_size());
    const PeriodicSteadyStateResult first = simulator.run_periodic_shooting(rest, periodic);
    periodic.max_iterations = 2;
    const PeriodicSteadyStateResult second = simulator.run_periodic_shooting(rest, periodic);
    ASSERT_FALSE(first.last_cycle.states.empty());
    const Eigen::VectorXd relaxed = 0.5 * first.last_cycle.states.back();
    for (const auto& [name, cycle, start] : {std::tuple{"first", &first.last_cycle, rest},
                                             std::tuple{"second", &second.last_cycle, relaxed}}) {
        DcmBuck plain_buck;
        SimulationOptions options;
        options.tstop = DcmBuck::period;
        Simulator plain(plain_buck.circuit, options);
        const SimulationResult run = plain.run_transient(start);
        ASSERT_TRUE(run.success) << name << ": " << run.message;
        ASSERT_EQ(cycle->time.size(), run.time.size()) << name;
        for (std::size_t k = 0; k < run.time.size(); ++k) {
            ASSERT_NEAR(cycle->time[k], run.time[k], 1e-18) << name << ", sample " << k;
            ASSERT_LE((cycle->states[k] - run.states[k]).lpNorm<Eigen::Infinity>(), 1e-12) << name << ", sample " << k;
        }
    }
}

namespace {

// A boost from rest: 12 V, duty 0.5 at 100 kHz, 100 uH, 100 uF, 10 Ohm. Its output filter
// rings for many periods (the inductance it presents, L / (1 - D)^2, against C), so the
// shooting residual falls and rises again with that ringing while it converges.
struct RingingBoost {
    static constexpr double vin = 12.0;
    static constexpr double duty = 0.5;
    static constexpr double inductance = 100e-6;
    static constexpr double capacitance = 100e-6;
    static constexpr double load = 10.0;
    static constexpr double g_on = 1e3;
    static constexpr double g_off = 1e-9;
    static constexpr double period = 1e-5;

    Circuit circuit;
    int out = -1;
    int inductor_current = -1;

    RingingBoost() {
        const int in = circuit.add_node("in");
        const int sw = circuit.add_node("sw");
        out = circuit.add_node("out");
        const int gate = circuit.add_node("gate");
        circuit.add_voltage_source("Vin", in, -1, vin);
        circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1.0 / period, duty);
        circuit.add_inductor("L1", in, sw, inductance);
        circuit.add_switch("S1", sw, -1, false, g_on, g_off);
        circuit.add_diode("D1", sw, out, g_on, g_off);
        circuit.add_capacitor("C1", out, -1, capacitance);
        circuit.add_resistor("R1", out, -1, load);
        circuit.bind_switch_driver("Vg", "S1");
        circuit.refresh_topology();
        inductor_current = circuit.connections[circuit.device_index_by_name.at("L1")].branch_index;
    }

    // The linear system between edges on (inductor current, capacitor voltage, 1), with g_switch
    // from the switch node to ground and g_diode from it to the output: the switch node sits
    // at (i_L + g_diode v_C) / (g_switch + g_diode).
    static Eigen::Matrix3d system(double g_switch, double g_diode) {
        const double g = g_switch + g_diode;
        Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
        m(0, 0) = -1.0 / (g * inductance);
        m(0, 1) = -g_diode / (g * inductance);
        m(0, 2) = vin / inductance;
        m(1, 0) = g_diode / (g * capacitance);
        m(1, 1) = -(g_diode * g_switch / g + 1.0 / load) / capacitance;
        return m;
    }

    // The exact periodic state at the start of a period, in continuous conduction: the switch
    // on for the first D T, the diode for the rest.
    static Eigen::Vector2d exact_start() {
        const Eigen::Matrix3d cycle =
            (system(g_off, g_on) * ((1.0 - duty) * period)).exp() * (system(g_on, g_off) * (duty * period)).exp();
        return (Eigen::Matrix2d::Identity() - cycle.topLeftCorner<2, 2>()).partialPivLu().solve(cycle.block<2, 1>(0, 2));
    }
};

}  // namespace

// Where the residual rings with the output filter for longer than any fixed count of cycles,
// shooting still runs on to the periodic state instead of calling itself stalled.
TEST(PeriodicShooting, RingingBoostFromRestConverges) {
    const Eigen::Vector2d exact = RingingBoost::exact_start();
    // The averaged boost gives vin / (1 - D) = 24 V, less what the switches' conductances take.
    ASSERT_NEAR(exact[1], RingingBoost::vin / (1.0 - RingingBoost::duty), 0.01 * 24.0);

    RingingBoost boost;
    SimulationOptions options = fixed_step_options(RingingBoost::period, 100e-9);
    options.integrator = Integrator::BDF1;
    Simulator simulator(boost.circuit, options);
    PeriodicSteadyStateOptions periodic;
    periodic.period = RingingBoost::period;
    periodic.relaxation = 1.0;
    periodic.max_iterations = 5000;
    const PeriodicSteadyStateResult result =
        simulator.run_periodic_shooting(Eigen::VectorXd::Zero(boost.circuit.system_size()), periodic);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_NEAR(result.steady_state[boost.out], exact[1], 5e-3 * exact[1]);
    EXPECT_NEAR(result.steady_state[boost.inductor_current], exact[0], 5e-3 * exact[0]);
    // Continuous conduction throughout, as the reference assumes.
    for (const Eigen::VectorXd& state : result.last_cycle.states) {
        ASSERT_GT(state[boost.inductor_current], 0.0);
    }

    // A long plain run from rest settles on the same cycle: the ringing decays as
    // exp(-t / (2 R C)), by 6e-7 over 30 ms.
    RingingBoost plain_boost;
    SimulationOptions long_run = fixed_step_options(30e-3, 100e-9);
    long_run.integrator = Integrator::BDF1;
    Simulator plain(plain_boost.circuit, long_run);
    const SimulationResult settled = plain.run_transient(Eigen::VectorXd::Zero(plain_boost.circuit.system_size()));
    ASSERT_TRUE(settled.success) << settled.message;
    const Eigen::VectorXd& end = settled.states.back();
    EXPECT_NEAR(result.steady_state[boost.out], end[plain_boost.out], 5e-3 * end[plain_boost.out]);
}
