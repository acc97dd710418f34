/*
 * Runs harmonic balance end to end through Simulator::run_harmonic_balance on small sine-driven
 * circuits and compares the sampled solutions with closed-form phasors. Each result is also
 * checked for its success flag, message, diagnostic, iteration count, sample times and residual
 * norm. The tests cover zero, DC and transient starts, and the failure paths: a Newton limit, a
 * stall, a stop requested by a run control, and circuits whose switches are driven outside the
 * equations. Solutions are sample-major, so entry j * n + u is unknown u at sample j, with n from
 * circuit.system_size().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>

#include "simulation/simulator/periodic_circuits.hpp"
#include "simulation/simulator/transient_support.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;
using namespace tarvex::testing;

namespace {

// These are the shared options: 32 samples, a 1e-9 tolerance, and no transient start, so the solve
// begins from the state passed in. Most tests copy them and change one or two fields.
HarmonicBalanceOptions rc_options() {
    HarmonicBalanceOptions hb;
    hb.period = drive_period;
    hb.num_samples = 32;
    hb.tolerance = 1e-9;
    hb.initialize_from_transient = false;
    return hb;
}

}  // namespace

TEST(HarmonicBalance, SineDrivenFirstOrderCircuitsMatchTheirPhasors) {
    struct Case {
        const char* name;
        std::function<Circuit()> build;
        // This is the index of the unknown being checked within each sample's block: 1 is the RC's
        // capacitor node and 3 is the RL's inductor branch.
        Eigen::Index unknown;
        std::function<double(double)> expected;
    };
    const Case cases[] = {
        {"RC capacitor voltage", sine_driven_rc, 1, rc_capacitor_voltage},
        {"RL inductor current", sine_driven_rl, 3, rl_inductor_current},
    };
    for (const Case& c : cases) {
        Circuit circuit = c.build();
        Simulator simulator(circuit, SimulationOptions{});
        const Eigen::Index n = circuit.system_size();
        const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(n), rc_options());
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        EXPECT_EQ(result.message, "Harmonic balance converged");
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::None);
        EXPECT_GE(result.iterations, 1);
        // The residual bound is a 1e-9 tolerance per entry, summed as a 2-norm over all 32 n
        // entries.
        EXPECT_LE(result.residual_norm, 1e-9 * std::sqrt(32.0 * n));
        ASSERT_EQ(result.solution.size(), 32 * n);
        ASSERT_EQ(result.sample_times.size(), 32u);
        for (int j = 0; j < 32; ++j) {
            // Sample j lies at j T / 32, starting at t = 0.
            const double t = j * drive_period / 32;
            EXPECT_DOUBLE_EQ(result.sample_times[static_cast<std::size_t>(j)], t);
            EXPECT_NEAR(result.solution[j * n + c.unknown], c.expected(t), 1e-4) << c.name << " sample " << j;
        }
    }
}

// A single harmonic is exact in the spectral derivative: the series RLC's samples are its
// phasor's to the solve's tolerance.
TEST(HarmonicBalance, SeriesRlcMatchesItsPhasor) {
    Circuit circuit = sine_driven_rlc();
    Simulator simulator(circuit, SimulationOptions{});
    HarmonicBalanceOptions hb = rc_options();
    hb.num_samples = 16;
    // The series RLC has five unknowns per sample, and index 2 within each block is the capacitor
    // voltage compared below.
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(5), hb);
    ASSERT_TRUE(result.success) << result.message;
    for (int j = 0; j < 16; ++j) {
        EXPECT_NEAR(result.solution[5 * j + 2], rlc_capacitor_voltage(j * drive_period / 16), 1e-6) << j;
    }
}

TEST(HarmonicBalance, LeavesTheCallingSimulatorAsItWas) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    // Take a snapshot of the Newton settings so the checks below can see what the run left behind.
    const NewtonOptions before = simulator.newton_solver.options();
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), rc_options());
    ASSERT_TRUE(result.success) << result.message;
    // After the run, Newton-Krylov must be off in both the simulator's options and its Newton
    // solver, the iteration limit must be unchanged, and the linear solver must use the order set
    // in the options.
    EXPECT_FALSE(simulator.options.newton_options.enable_newton_krylov);
    EXPECT_FALSE(simulator.newton_solver.options().enable_newton_krylov);
    EXPECT_EQ(simulator.newton_solver.options().max_iterations, before.max_iterations);
    EXPECT_EQ(simulator.newton_solver.linear_solver().config().order, simulator.options.linear_solver.order);
}

TEST(HarmonicBalance, DcSeededFormStartsFromTheOperatingPoint) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    // This overload takes no initial state; the test needs only that it converges to the same
    // steady state as the zero-seeded runs.
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(rc_options());
    ASSERT_TRUE(result.success) << result.message;
    for (int j = 0; j < 32; ++j) {
        EXPECT_NEAR(result.solution[3 * j + 1], rc_capacitor_voltage(j * drive_period / 32), 1e-4);
    }
}

TEST(HarmonicBalance, ThreeSamplesResolveASingleHarmonic) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    HarmonicBalanceOptions hb = rc_options();
    // Three is the smallest count with 2h < N for h = 1, so a single harmonic is still exact.
    hb.num_samples = 3;
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb);
    ASSERT_TRUE(result.success) << result.message;
    ASSERT_EQ(result.sample_times.size(), 3u);
    // The first sample time is required to be exactly 0.0, not just close to it.
    EXPECT_EQ(result.sample_times[0], 0.0);
    EXPECT_DOUBLE_EQ(result.sample_times[1], drive_period / 3);
    EXPECT_DOUBLE_EQ(result.sample_times[2], 2 * drive_period / 3);
    // 3 samples times 3 unknowns give 9 entries.
    EXPECT_EQ(result.solution.size(), 9);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(result.solution[3 * j + 1], rc_capacitor_voltage(j * drive_period / 3), 1e-6);
    }
}

TEST(HarmonicBalance, NewtonFailureKeepsItsIterateAndMessage) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    HarmonicBalanceOptions hb = rc_options();
    // With no iterations allowed, the run must fail while still returning its starting iterate.
    hb.max_iterations = 0;
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::HarmonicSolverFailure);
    EXPECT_EQ(result.message, "HB solver failed: Max iterations reached");
    EXPECT_EQ(result.iterations, 0);
    // The zero start repeated over 32 samples of 3 unknowns gives 96 zeros.
    EXPECT_EQ(result.solution, Eigen::VectorXd::Zero(96));
    EXPECT_EQ(result.sample_times.size(), 32u);
    // The zero start leaves the source's branch rows at -sin(ωt_j): a norm of sqrt(N / 2).
    EXPECT_NEAR(result.residual_norm, std::sqrt(16.0), 1e-9);
}

TEST(HarmonicBalance, TransientStartSamplesOnePeriodFromTheInitialState) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    HarmonicBalanceOptions hb = rc_options();
    hb.num_samples = 64;
    hb.initialize_from_transient = true;
    // With no iterations, the result is the transient-built start itself, so it can be compared
    // with the RC's response from rest.
    hb.max_iterations = 0;
    const HarmonicBalanceResult start = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb);
    ASSERT_EQ(start.solution.size(), 64 * 3);
    // From rest: v(t) = v_ss(t) - v_ss(0) e^(-t/τ), here after trapezoidal steps of T / 64.
    const double tau = rc_resistance * rc_capacitance;
    for (int j = 0; j < 64; ++j) {
        const double t = j * drive_period / 64;
        const double expected = rc_capacitor_voltage(t) - rc_capacitor_voltage(0.0) * std::exp(-t / tau);
        // The 2e-3 tolerance allows for the error of trapezoidal steps of T / 64.
        EXPECT_NEAR(start.solution[3 * j + 1], expected, 2e-3) << "sample " << j;
    }

    // From that same transient start, 25 iterations are enough to reach the periodic steady state.
    hb.max_iterations = 25;
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb);
    ASSERT_TRUE(result.success) << result.message;
    for (int j = 0; j < 64; ++j) {
        EXPECT_NEAR(result.solution[3 * j + 1], rc_capacitor_voltage(j * drive_period / 64), 1e-4) << j;
    }
}

TEST(HarmonicBalance, FailedTransientStartLeavesTheInitialState) {
    Circuit circuit = sine_driven_rc();
    SimulationOptions options;
    // Refused by the transient's validation, unused by harmonic balance itself.
    options.thermal.enable = true;
    // A NaN ambient temperature with thermal modelling on is the setting that makes the transient
    // start fail.
    options.thermal.ambient = std::numeric_limits<double>::quiet_NaN();
    Simulator simulator(circuit, options);
    HarmonicBalanceOptions hb = rc_options();
    hb.initialize_from_transient = true;
    hb.max_iterations = 0;
    const Eigen::Vector3d x0(0.1, 0.2, 0.3);
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(x0, hb);
    // The failed transient start leaves x0 repeated at every one of the 32 samples, and with no
    // iterations that is the result.
    EXPECT_EQ(result.solution, Eigen::VectorXd(x0.replicate(32, 1)));
}

TEST(HarmonicBalance, CoupledWindingsMatchTheirPhasors) {
    // p -- 10 Ω -- L1 (1 mH) to ground, coupled with k = 0.5 to L2 (1 mH) loaded by 10 Ω:
    // V = (R1 + jωL1) I1 + jωM I2 and 0 = (R2 + jωL2) I2 + jωM I1.
    const double r = 10.0;
    const double l = 1e-3;
    const double m = 0.5 * l;
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int p = circuit.add_node("p");
    const int s = circuit.add_node("s");
    circuit.add_sine_voltage_source("V1", in, -1, SineParams{1.0, 0.0, drive_frequency, 0.0});
    circuit.add_resistor("R1", in, p, r);
    circuit.add_inductor("L1", p, -1, l);
    circuit.add_inductor("L2", s, -1, l);
    circuit.add_resistor("R2", s, -1, r);
    circuit.add_virtual_component("coupled_inductor", "K1", {}, {{"k", 0.5}},
                                  {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
    // Connections 2 and 3 are taken as L1 and L2 in the order they were added after V1 and R1;
    // their branch indices give the winding currents.
    const int k1 = circuit.connections[2].branch_index;
    const int k2 = circuit.connections[3].branch_index;

    const std::complex<double> jw(0.0, drive_omega);
    const std::complex<double> secondary = r + jw * l;
    // Solving the second equation gives I2 = -jωM I1 / (R2 + jωL2), and putting that into the
    // first gives I1 = 1 / (R1 + jωL1 - (jωM)² / (R2 + jωL2)) for a 1 V source.
    const std::complex<double> i1 = 1.0 / (r + jw * l - jw * m * jw * m / secondary);
    const std::complex<double> i2 = -jw * m * i1 / secondary;

    Simulator simulator(circuit, SimulationOptions{});
    const Eigen::Index n = circuit.system_size();
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(n), rc_options());
    ASSERT_TRUE(result.success) << result.message;
    for (int j = 0; j < 32; ++j) {
        // The source is sin(ωt), the imaginary part of e^(jωt).
        const std::complex<double> phase = std::exp(jw * (j * drive_period / 32));
        EXPECT_NEAR(result.solution[j * n + k1], (i1 * phase).imag(), 1e-6) << "primary, sample " << j;
        EXPECT_NEAR(result.solution[j * n + k2], (i2 * phase).imag(), 1e-6) << "secondary, sample " << j;
    }
}

// Switches that a source's driver, a pwm_generator or an event device sets act outside the
// equations harmonic balance solves: such a circuit is refused rather than solved with its
// switches held. Instruments change nothing and are accepted.
TEST(HarmonicBalance, RefusesSwitchingOutsideTheCircuitEquations) {
    struct Case {
        const char* name;
        std::function<void(Circuit&, int, int)> add;
        // An empty message marks a case the run must accept; any other case is refused with
        // exactly that text after the fixed prefix.
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {"switch driver",
         [](Circuit& c, int in, int) {
             const int gate = c.add_node("gate");
             c.add_pwm_voltage_source("Vgate", gate, -1, 10.0, 0.0, drive_frequency, 0.5);
             c.add_switch("S1", in, -1, false, 1e-3, 1e-9);
             c.bind_switch_driver("Vgate", "S1");
         },
         "source 'Vgate' drives switch 'S1'"},
        {"pwm generator",
         [](Circuit& c, int in, int) {
             c.add_vcswitch("S1", in, in, -1);
             c.add_virtual_component("pwm_generator", "PWM1", {}, {{"frequency", drive_frequency}},
                                     {{"target_component", "S1"}});
         },
         "pwm_generator 'PWM1' drives switch 'S1'"},
        {"relay",
         [](Circuit& c, int in, int out) {
             c.add_vcswitch("S2", in, in, -1);
             c.add_virtual_component("relay", "K1", {out, -1}, {}, {{"target_component_nc", "S2"}});
         },
         "relay 'K1' drives switch 'S2'"},
        {"probe", [](Circuit& c, int, int out) { c.add_virtual_component("voltage_probe", "Vout", {out, -1}); }, ""},
    };
    for (const Case& c : cases) {
        Circuit circuit = sine_driven_rc();
        // Each case extends the sine-driven RC, using its in and out nodes.
        c.add(circuit, circuit.get_node("in"), circuit.get_node("out"));
        Simulator simulator(circuit, SimulationOptions{});
        const HarmonicBalanceResult result =
            simulator.run_harmonic_balance(Eigen::VectorXd::Zero(circuit.system_size()), rc_options());
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(result.success) << c.name << ": " << result.message;
            continue;
        }
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::HarmonicSolverFailure) << c.name;
        EXPECT_EQ(result.message,
                  std::string("Harmonic balance cannot follow switching outside the circuit equations: ") + c.message);
        // A refused circuit comes back with an empty solution rather than a partial one.
        EXPECT_EQ(result.solution.size(), 0) << c.name;
    }
}

// A solve that cannot converge (tolerance 0, a billion iterations) ends when its residual
// stops falling, and a run control stops any solve inside its Newton iterations.
TEST(HarmonicBalance, EndlessSolvesEndByStallOrByTheRunControl) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    HarmonicBalanceOptions hb = rc_options();
    hb.tolerance = 0.0;
    // A tolerance of 0 can never be met, so only the stall check or a stop can end this run.
    hb.max_iterations = 1000000000;
    const HarmonicBalanceResult stalled = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb);
    EXPECT_FALSE(stalled.success);
    EXPECT_EQ(stalled.diagnostic, SimulationDiagnosticCode::HarmonicSolverFailure);
    EXPECT_EQ(stalled.message, "HB solver failed: Convergence stalled");
    // The stall has to be detected well before the iteration limit, within 100 iterations.
    EXPECT_LT(stalled.iterations, 100);

    class StopAfterPolls : public StopAtOnce {
    public:
        // Returns false on polls 1 to 3 and true on poll 4, so the run stops on its fourth poll.
        bool should_stop() override { return ++polls > 3; }
    } control;
    const HarmonicBalanceResult result = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb, &control);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::UserStopRequested);
    EXPECT_EQ(result.message, "Harmonic balance stopped by user");
    EXPECT_EQ(control.polls, 4);

    StopAtOnce at_once;
    const HarmonicBalanceResult none = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb, &at_once);
    EXPECT_EQ(none.diagnostic, SimulationDiagnosticCode::UserStopRequested);
    // A control that stops at once is polled only once, and the run ends right there.
    EXPECT_EQ(at_once.polls, 1);
}
