/*
 * Tests Simulator::solve_step's paths for one time step on small circuits, mostly a sine-driven
 * RC. They check each integrator's order of convergence, that RosenbrockW takes SDIRK2's step, the
 * stage times of the two-stage schemes and the circuit state they leave behind, TR-BDF2 steps
 * shorter than dt_min, invalid splits, first-stage failure, BDF order control, transient Gmin in
 * the direct formulation, state length checks, and the segment path's factor cache, admissibility
 * and fallback. A RecordingNonlinearSolve installed on a simulator records each nonlinear solve's
 * time, step and busy flag. Each case builds a fresh circuit and simulator so that no time,
 * integrator or history carries over between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "simulation/simulator/simulator_test_support.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::RecordingNonlinearSolve;

namespace {

// These are the fractions of the step at which each scheme's first stage ends, as the stage test
// checks.
constexpr double trbdf2_gamma = 2.0 - std::numbers::sqrt2;
constexpr double sdirk2_gamma = 1.0 - 1.0 / std::numbers::sqrt2;

// 1 V, 1 kHz sine through 1 kΩ into 1 µF: tau = 1 ms.
constexpr double rc_r = 1e3;
// With R = 1 kΩ and C = 1 µF, tau is 1 ms, the same as the 1 kHz drive period, so one period spans
// a full time constant.
constexpr double rc_c = 1e-6;
constexpr double rc_f = 1e3;

Circuit sine_rc() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    // The unknowns are node a at index 0, node b at index 1 and V1's branch current at index 2;
    // the capacitor voltage is x[1].
    circuit.add_sine_voltage_source("V1", a, -1, 1.0, rc_f);
    circuit.add_resistor("R1", a, b, rc_r);
    circuit.add_capacitor("C1", b, -1, rc_c);
    return circuit;
}

// Capacitor voltage of the RC from rest: the steady sine response plus the decaying term
// that makes it start at 0.
double rc_exact(double t) {
    const double tau = rc_r * rc_c;
    const double w = 2.0 * std::numbers::pi * rc_f;
    // With ωτ = 2π, phi is atan(2π) and the amplitude is 1 / sqrt(1 + 4π²), about 0.157. At t = 0
    // the two sines cancel, giving 0 V.
    const double phi = std::atan(w * tau);
    const double amplitude = 1.0 / std::sqrt(1.0 + w * tau * w * tau);
    return amplitude * (std::sin(w * t - phi) + std::sin(phi) * std::exp(-t / tau));
}

void use_integrator(Circuit& circuit, Integrator integrator) {
    circuit.integrator = integrator;
    // The companion order is set together with the integrator so that the two stay consistent
    // before any step.
    circuit.companion_order = companion_order_of(integrator);
}

// Steps the RC over one period in equal steps, advancing the device histories after each
// step as the transient loop does, and returns the largest error of the capacitor voltage.
double max_rc_error(Integrator integrator, int steps, Eigen::VectorXd* final_state = nullptr) {
    Circuit circuit = sine_rc();
    Simulator simulator(circuit, SimulationOptions{});
    use_integrator(circuit, integrator);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    // true starts the histories from the rest state; later calls pass false to advance them after
    // each accepted step.
    circuit.update_history(x, true);
    const double period = 1.0 / rc_f;
    const double dt = period / steps;
    double worst = 0.0;
    for (int k = 1; k <= steps; ++k) {
        // Step k ends at k dt and starts from the previous step's solution.
        const NewtonResult r = simulator.solve_step(k * dt, dt, x);
        EXPECT_TRUE(r.success()) << r.error_message;
        x = r.solution;
        circuit.update_history(x, false);
        worst = std::max(worst, std::abs(x[1] - rc_exact(k * dt)));
    }
    if (final_state != nullptr) {
        *final_state = x;
    }
    return worst;
}

struct OrderCase {
    Integrator integrator;
    const char* name;
    // Halving dt should divide the error by 4 for the second-order schemes and by 2 for BDF1, give
    // or take 10%.
    double ratio;  // 2^order
};

}  // namespace

TEST(SimulatorSteps, ErrorShrinksWithTheOrderOfEachScheme) {
    for (const OrderCase& c : {OrderCase{Integrator::Trapezoidal, "trapezoidal", 4.0},
                               {Integrator::TRBDF2, "TR-BDF2", 4.0},
                               {Integrator::SDIRK2, "SDIRK2", 4.0},
                               {Integrator::BDF1, "BDF1", 2.0}}) {
        // 50, 100 and 200 steps per period give two halvings of dt, each checked against the
        // ratio.
        const double coarse = max_rc_error(c.integrator, 50);
        const double medium = max_rc_error(c.integrator, 100);
        const double fine = max_rc_error(c.integrator, 200);
        EXPECT_NEAR(coarse / medium, c.ratio, 0.1 * c.ratio) << c.name << " " << coarse << " " << medium;
        EXPECT_NEAR(medium / fine, c.ratio, 0.1 * c.ratio) << c.name << " " << medium << " " << fine;
        EXPECT_LT(fine, 1e-2) << c.name;
    }
}

TEST(SimulatorSteps, RosenbrockWTakesTheSdirk2Step) {
    Eigen::VectorXd sdirk;
    Eigen::VectorXd rosenbrock;
    max_rc_error(Integrator::SDIRK2, 40, &sdirk);
    max_rc_error(Integrator::RosenbrockW, 40, &rosenbrock);
    // Exact equality: RosenbrockW's forty steps must match SDIRK2's bit for bit.
    EXPECT_EQ(sdirk, rosenbrock);
}

// The first stage is a step of gamma * dt from the start of the step.
struct StageCase {
    Integrator integrator;
    double gamma;
    // This is the companion order the circuit must have after the step: 2 for TR-BDF2 and 1 for
    // SDIRK2 and RosenbrockW.
    int companion_order_after;
};

TEST(SimulatorSteps, MultistageStagesEndAtTheirFractionsOfTheStep) {
    for (const StageCase& c : {StageCase{Integrator::TRBDF2, trbdf2_gamma, 2}, {Integrator::SDIRK2, sdirk2_gamma, 1},
                               {Integrator::RosenbrockW, sdirk2_gamma, 1}}) {
        Circuit circuit = sine_rc();
        Simulator simulator(circuit, SimulationOptions{});
        const auto recorder = RecordingNonlinearSolve::install(simulator);
        use_integrator(circuit, c.integrator);
        Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
        circuit.update_history(x, true);
        const double t0 = 1e-4;
        const double dt = 1e-5;
        ASSERT_TRUE(simulator.solve_step(t0 + dt, dt, x).success());
        // A two-stage step makes exactly two nonlinear solves: the first ends at t0 + γ dt over γ
        // dt, and the second ends at t0 + dt over the full dt.
        ASSERT_EQ(recorder->calls.size(), 2U);
        EXPECT_NEAR(recorder->calls[0].t, t0 + c.gamma * dt, 1e-18);
        EXPECT_NEAR(recorder->calls[0].dt, c.gamma * dt, 1e-18);
        EXPECT_DOUBLE_EQ(recorder->calls[1].t, t0 + dt);
        EXPECT_DOUBLE_EQ(recorder->calls[1].dt, dt);
        // The circuit is busy during both solves and idle afterwards, with its multistage flags
        // cleared and its time and timestep set to the full step.
        EXPECT_TRUE(recorder->calls[0].circuit_busy && recorder->calls[1].circuit_busy);
        EXPECT_FALSE(circuit.is_busy());
        EXPECT_EQ(circuit.integrator, c.integrator);
        EXPECT_EQ(circuit.companion_order, c.companion_order_after);
        EXPECT_FALSE(circuit.multistage_active);
        EXPECT_EQ(circuit.multistage_kind, 0);
        EXPECT_DOUBLE_EQ(circuit.current_time(), t0 + dt);
        EXPECT_DOUBLE_EQ(circuit.timestep(), dt);
    }
}

// 1 V through 1 kΩ into 1 nF from rest (tau = 1 µs) with dt_min = 1 µs: a TR-BDF2 step of
// 1.5 µs has a first stage of 0.88 µs, shorter than the floor, and a step of 0.5 µs is
// shorter than the floor itself. Each is integrated over its own length; the expected values
// are the TR-BDF2 formulas worked by hand.
TEST(SimulatorSteps, TrBdf2StepsBelowTheStepFloorKeepTheirOwnLength) {
    const double r = 1e3;
    const double c = 1e-9;
    const double dt_min = 1e-6;
    for (const double h : {1.5e-6, 0.5e-6}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        circuit.add_voltage_source("V1", a, -1, 1.0);
        circuit.add_resistor("R1", a, b, r);
        circuit.add_capacitor("C1", b, -1, c);
        SimulationOptions options;
        options.dt_min = dt_min;
        Simulator simulator(circuit, options);
        use_integrator(circuit, Integrator::TRBDF2);
        const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(circuit.system_size());
        circuit.update_history(x0, true);

        // For h = 1.5 µs, h1 is about 0.879 µs, below the 1 µs floor, and h2 is about 0.621 µs.
        // For h = 0.5 µs, h1 is about 0.293 µs.
        const double h1 = trbdf2_gamma * h;
        const double h2 = h - h1;
        // Stage 1, trapezoidal over h1 from v = 0 with zero capacitor current.
        const double v1 = (1.0 / r) / (1.0 / r + 2.0 * c / h1);
        // Stage 2: the derivative at the end of the quadratic through (0, 0), (h1, v1), (h, v2).
        const double d_stage = -h / (h1 * h2);
        const double d_new = (h + h2) / (h * h2);
        // This is the charging current (1 - v2) / R set equal to C times the stage-2 derivative,
        // then solved for v2.
        const double v2 = (1.0 / r - c * d_stage * v1) / (1.0 / r + c * d_new);

        const NewtonResult result = simulator.solve_step(h, h, x0);
        ASSERT_TRUE(result.success()) << result.error_message;
        EXPECT_NEAR(result.solution[b], v2, 1e-9 * v2) << h;
    }
}

TEST(SimulatorSteps, InvalidSplitsTouchNothingButThePathRecord) {
    struct SplitCase {
        Integrator integrator;
        double dt;
        const char* message;
        const char* label;
    };
    const char* const trbdf2_split = "TR-BDF2 invalid timestep split";
    // Zero and negative steps cannot be split into stages; SDIRK2 is checked only at zero.
    for (const SplitCase& c : {SplitCase{Integrator::TRBDF2, 0.0, trbdf2_split, "trbdf2_multistage"},
                               {Integrator::TRBDF2, -1e-6, trbdf2_split, "trbdf2_multistage"},
                               {Integrator::SDIRK2, 0.0, "SDIRK2 invalid timestep split", "sdirk2_multistage"}}) {
        Circuit circuit = sine_rc();
        Simulator simulator(circuit, SimulationOptions{});
        const auto recorder = RecordingNonlinearSolve::install(simulator);
        use_integrator(circuit, c.integrator);
        circuit.set_current_time(0.25);
        // The time is set to 0.25 first, so the check below can show the failed step did not move
        // it.
        const NewtonResult result = simulator.solve_step(1.0, c.dt, Eigen::VectorXd::Zero(circuit.system_size()));
        EXPECT_EQ(result.status, SolverStatus::NumericalError);
        EXPECT_EQ(result.error_message, c.message);
        EXPECT_EQ(result.solution.size(), 0);
        EXPECT_EQ(simulator.last_step_path.label, c.label);
        EXPECT_EQ(simulator.last_step_path.kind, 1);
        // An invalid split fails before any nonlinear solve and returns an empty solution.
        EXPECT_TRUE(recorder->calls.empty());
        EXPECT_DOUBLE_EQ(circuit.current_time(), 0.25);
    }
}

TEST(SimulatorSteps, FailedFirstStageEndsTheStep) {
    for (const Integrator integrator : {Integrator::TRBDF2, Integrator::SDIRK2, Integrator::RosenbrockW}) {
        Circuit circuit = sine_rc();
        Simulator simulator(circuit, SimulationOptions{});
        const auto recorder = RecordingNonlinearSolve::install(simulator);
        // The recorder is set to refuse here, which makes the first stage's solve fail with the
        // message "refused".
        recorder->refuse_below = 1.0;
        use_integrator(circuit, integrator);
        const NewtonResult result = simulator.solve_step(1e-5, 1e-5, Eigen::VectorXd::Zero(circuit.system_size()));
        EXPECT_EQ(result.error_message, "refused");
        // Only one recorded call shows that the second stage never ran, and the integrator,
        // companion order and multistage flag remain as they were before the step.
        EXPECT_EQ(recorder->calls.size(), 1U);
        EXPECT_EQ(circuit.integrator, integrator);
        EXPECT_EQ(circuit.companion_order, companion_order_of(integrator));
        EXPECT_FALSE(circuit.multistage_active);
    }
}

TEST(SimulatorSteps, BdfOrderControlTakesOneSolveWithTheOrdersIntegrator) {
    for (const int order : {1, 2}) {
        Circuit circuit = sine_rc();
        SimulationOptions options;
        options.enable_bdf_order_control = true;
        options.formulation_mode = FormulationMode::Direct;
        Simulator simulator(circuit, options);
        const auto recorder = RecordingNonlinearSolve::install(simulator);
        // The controller's order picks the integrator used for the step: 1 gives BDF1 and 2 gives
        // trapezoidal, with a matching companion order.
        simulator.bdf_controller.order = order;
        use_integrator(circuit, Integrator::TRBDF2);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
        circuit.update_history(x, true);
        ASSERT_TRUE(simulator.solve_step(1e-5, 1e-5, x).success());
        // The direct DAE formulation takes the step without going through the recorded nonlinear
        // solve.
        EXPECT_TRUE(recorder->calls.empty());
        EXPECT_EQ(simulator.last_step_path.label, "direct_dae_formulation");
        EXPECT_EQ(circuit.integrator, order == 1 ? Integrator::BDF1 : Integrator::Trapezoidal);
        EXPECT_EQ(circuit.companion_order, order);
    }
}

// 1 mA into 1 kΩ: 1 V, or 0.5 V with a 1 mS transient Gmin on the node. A voltage-source
// branch row takes no shunt: the source's current carries the extra 1 mA instead.
TEST(SimulatorSteps, DirectSolveShuntsOnlyNodeRowsWithTransientGmin) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int s = circuit.add_node("s");
    circuit.add_current_source("I1", -1, a, 1e-3);
    circuit.add_resistor("R1", a, -1, 1e3);
    circuit.add_voltage_source("V1", s, -1, 1.0);
    SimulationOptions options;
    options.formulation_mode = FormulationMode::Direct;
    Simulator simulator(circuit, options);
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());

    const NewtonResult plain = simulator.solve_step(1e-6, 1e-6, x);
    ASSERT_TRUE(plain.success());
    // Without Gmin the 1 mA flows through 1 kΩ, giving 1 V; the source on s carries no current.
    EXPECT_NEAR(plain.solution[a], 1.0, 1e-12);
    // Only the size of the branch current is checked, so its sign convention does not matter.
    EXPECT_NEAR(std::abs(plain.solution[2]), 0.0, 1e-15);
    EXPECT_GT(simulator.direct_assembly_telemetry.system_calls, 0U);

    simulator.transient_gmin = 1e-3;
    const NewtonResult shunted = simulator.solve_step(2e-6, 1e-6, plain.solution);
    ASSERT_TRUE(shunted.success());
    // 1 mS of Gmin in parallel with 1 mS from R1 halves node a to 0.5 V, while V1 still fixes s at
    // 1 V.
    EXPECT_NEAR(shunted.solution[a], 0.5, 1e-12);
    EXPECT_NEAR(shunted.solution[s], 1.0, 1e-12);
    EXPECT_NEAR(std::abs(shunted.solution[2]), 1e-3, 1e-12);
    EXPECT_EQ(simulator.services.equation_assembler->regularization(), 1e-3);
    EXPECT_EQ(simulator.last_step_path.label, "direct_dae_formulation");
}

TEST(SimulatorSteps, StatesOfAnotherLengthAreRejected) {
    Circuit circuit = sine_rc();
    Simulator simulator(circuit, SimulationOptions{});
    for (const Eigen::Index length : {2, 4}) {
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(length);
        const std::string expected =
            "State vector has " + std::to_string(length) + " entries but the circuit has 3 unknowns";
        // All three step entry points check the state's length and give identical messages.
        EXPECT_EQ(tarvex::testing::thrown_message([&] { simulator.solve_step(1e-6, 1e-6, x); }), expected);
        EXPECT_EQ(tarvex::testing::thrown_message([&] { simulator.solve_trbdf2_step(1e-6, 1e-6, x); }), expected);
        EXPECT_EQ(tarvex::testing::thrown_message(
                      [&] { simulator.solve_sdirk2_step(1e-6, 1e-6, x, Integrator::SDIRK2); }),
                  expected);
    }
}

// The segment path solves the same companion equations as Newton: its steps agree with
// those of the direct formulation to round-off.
TEST(SimulatorSteps, ProjectedWrapperTakesSegmentStepsOnALinearCircuit) {
    Circuit circuit = sine_rc();
    Simulator simulator(circuit, SimulationOptions{});
    Circuit reference_circuit = sine_rc();
    SimulationOptions direct;
    direct.formulation_mode = FormulationMode::Direct;
    Simulator reference(reference_circuit, direct);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    Eigen::VectorXd x_reference = x;
    for (Circuit* c : {&circuit, &reference_circuit}) {
        use_integrator(*c, Integrator::Trapezoidal);
        c->update_history(x, true);
    }
    const double dt = 1e-5;
    // On a linear circuit with a fixed dt, the first step factors the matrix and the second reuses
    // that factorisation.
    const char* expected[] = {"state_space_linearized_step_cache_miss", "state_space_linearized_step_cache_hit"};
    for (int k = 1; k <= 2; ++k) {
        const NewtonResult r = simulator.solve_step(k * dt, dt, x);
        ASSERT_TRUE(r.success());
        const StepPathRecord& path = simulator.last_step_path;
        // Kind 0 marks a step taken on the segment path; the failure and direct paths in these
        // tests report kind 1.
        EXPECT_EQ(path.kind, 0);
        EXPECT_EQ(path.label, expected[k - 1]);
        EXPECT_TRUE(path.segment_attempted);
        EXPECT_EQ(path.factor_cache_hit, k == 2);
        EXPECT_EQ(path.factor_cache_miss, k == 1);
        x = r.solution;
        circuit.update_history(x, false);

        // The reference uses the direct formulation and is stepped in lockstep from the same
        // histories.
        const NewtonResult n = reference.solve_step(k * dt, dt, x_reference);
        ASSERT_TRUE(n.success());
        x_reference = n.solution;
        reference_circuit.update_history(x_reference, false);
        EXPECT_NEAR((x - x_reference).cwiseAbs().maxCoeff(), 0.0, 1e-12);
    }
    // After two steps of 10 µs, the capacitor voltage is within 1e-5 V of the response from rest.
    EXPECT_NEAR(x[1], rc_exact(2 * dt), 1e-5);
}

TEST(SimulatorSteps, ANonlinearDeviceDisablesTheSegmentPathForTheRun) {
    Circuit circuit = tarvex::testing::diode_circuit();
    Simulator simulator(circuit, SimulationOptions{});
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());

    ASSERT_TRUE(simulator.solve_step(1e-6, 1e-6, x).success());
    EXPECT_EQ(simulator.last_step_path.kind, 1);
    EXPECT_EQ(simulator.last_step_path.label, "segment_not_admissible_nonlinear_device");
    EXPECT_TRUE(simulator.last_step_path.segment_attempted);
    // Finding a nonlinear device turns off the segment path for every later step of this
    // simulator.
    EXPECT_TRUE(simulator.segment_disabled);

    ASSERT_TRUE(simulator.solve_step(2e-6, 1e-6, x).success());
    EXPECT_EQ(simulator.last_step_path.kind, 1);
    // Later steps skip the admissibility check and report the cached refusal instead.
    EXPECT_EQ(simulator.last_step_path.label, "segment_disabled_cached_non_admissible");
    EXPECT_FALSE(simulator.last_step_path.segment_attempted);
}

// A Newton solve allowed no iteration fails; the segment path, which needs none, then
// takes the step when the direct formulation may fall back to it.
TEST(SimulatorSteps, FailedDirectSolveFallsBackToTheSegmentPath) {
    for (const bool fallback : {true, false}) {
        Circuit circuit = sine_rc();
        SimulationOptions options;
        options.formulation_mode = FormulationMode::Direct;
        options.direct_formulation_fallback = fallback;
        // Zero Newton iterations make every direct solve fail, so only the fallback can succeed.
        options.newton_options.max_iterations = 0;
        Simulator simulator(circuit, options);
        use_integrator(circuit, Integrator::BDF1);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
        circuit.update_history(x, true);
        const NewtonResult r = simulator.solve_step(1e-5, 1e-5, x);
        EXPECT_EQ(r.success(), fallback);
        // With fallback the segment path takes the step as kind 0; without it the failed direct
        // step is reported as kind 1.
        EXPECT_EQ(simulator.last_step_path.kind, fallback ? 0 : 1);
        EXPECT_EQ(simulator.last_step_path.label,
                  fallback ? "direct_failure_projected_fallback" : "direct_dae_formulation");
    }
}
