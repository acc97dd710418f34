#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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

// A cycle goes on from the whole state the one before left, companion histories
// included: a series RLC then reaches the state a long transient at the same steps reaches,
// for the integrators that keep a history and under relaxation. Restarting each cycle's
// histories at rest would put its first step off by about dt·i/(2C).
TEST(PeriodicShooting, CyclesCarryTheirHistoriesIntoTheNext) {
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
    EXPECT_NE(result.message.find(" for 50 cycles, above the tolerance of 0"), std::string::npos) << result.message;
    EXPECT_LT(result.iterations, 1000);
    ASSERT_EQ(result.steady_state.size(), 3);
    EXPECT_NEAR(result.steady_state[1], rc_capacitor_voltage(0.0), 1e-4);
}
