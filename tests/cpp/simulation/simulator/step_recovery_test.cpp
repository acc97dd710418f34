#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "simulation/simulator/simulator_test_support.hpp"
#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;
using tarvex::testing::RecordingNonlinearSolve;

namespace {

// A TR-BDF2 run whose every solve is refused: its stages go through the nonlinear-solve
// service, and with the integrator switch off nothing steers the run away from it.
SimulationOptions refused_run_options() {
    SimulationOptions options = fixed_step_options(1e-5, 1e-6);
    options.integrator = Integrator::TRBDF2;
    options.stiffness_config.switch_integrator = false;
    return options;
}

void refuse_every_solve(Simulator& simulator) {
    RecordingNonlinearSolve::install(simulator)->refuse_below = std::numeric_limits<double>::infinity();
}

std::vector<std::string> actions(const SimulationResult& result) {
    std::vector<std::string> labels;
    for (const FallbackTraceEntry& entry : result.fallback_trace) {
        labels.push_back(entry.action);
    }
    return labels;
}

}  // namespace

TEST(StepRecovery, LadderOfAStepThatKeepsFailingEndsInTheFailure) {
    RcStep rc;
    SimulationOptions options = refused_run_options();
    options.stiffness_config.enable = false;
    options.linear_solver.allow_fallback = false;
    Simulator simulator(rc.circuit, options);
    refuse_every_solve(simulator);
    const SimulationResult result = simulator.run_transient(rc.zero_state());

    const std::vector<std::string> expected{
        "recovery_stage_dt_backoff",
        "recovery_stage_globalization",
        "recovery_stage_stiff_profile",
        "recovery_stage_regularization gmin=1e-09",
        "recovery_stage_regularization gmin=1e-08",
        "recovery_stage_regularization gmin=1e-07",
        "max_retries_exceeded",
        "abort_step",
    };
    EXPECT_EQ(actions(result), expected);
    ASSERT_EQ(result.fallback_trace.size(), expected.size());
    EXPECT_EQ(result.fallback_trace[0].retry_index, 1);
    EXPECT_EQ(result.fallback_trace[0].reason, FallbackReasonCode::NewtonFailure);
    EXPECT_EQ(result.fallback_trace[2].reason, FallbackReasonCode::StiffnessBackoff);
    EXPECT_EQ(result.fallback_trace[3].reason, FallbackReasonCode::TransientGminEscalation);
    EXPECT_EQ(result.fallback_trace[6].reason, FallbackReasonCode::MaxRetriesExceeded);
    EXPECT_EQ(result.fallback_trace[6].solver_status, SolverStatus::MaxIterationsReached);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
    EXPECT_EQ(result.final_status, SolverStatus::MaxIterationsReached);
    // The last attempt was 1e-6 halved six times.
    EXPECT_EQ(result.message, "Transient failed at t=0.000000: refused");
    EXPECT_EQ(result.backend_telemetry.failure_reason, "transient_step_failure");
    EXPECT_EQ(result.timestep_rejections, 7);
    EXPECT_EQ(result.time.size(), 1u);
    EXPECT_DOUBLE_EQ(simulator.transient_gmin, 1e-7);
}

TEST(StepRecovery, HeldStepsFailTheRunAndKeepItsSamples) {
    RcStep rc;
    SimulationOptions options = refused_run_options();
    options.stiffness_config.enable = false;
    Simulator simulator(rc.circuit, options);
    refuse_every_solve(simulator);
    const SimulationResult result = simulator.run_transient(rc.zero_state());

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Transient failed: 10 steps held without a converged solve, the first at t=0.000000");
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
    EXPECT_EQ(result.final_status, SolverStatus::MaxIterationsReached);
    EXPECT_EQ(result.backend_telemetry.failure_reason, "transient_step_failure");
    EXPECT_EQ(result.total_steps, 10);
    EXPECT_EQ(result.newton_iterations_total, 0);
    ASSERT_EQ(result.time.size(), 11u);
    // The restart at the start is a micro step outside the refused stages: it finds the
    // source's node at 1 V and the capacitor still empty, which every hold then keeps.
    EXPECT_EQ(result.states[0], rc.zero_state());
    EXPECT_NEAR(result.states[1][0], 1.0, 1e-12);
    EXPECT_NEAR(result.states[1][1], 0.0, 1e-6);
    EXPECT_NEAR(result.states[1][2], -1e-3, 1e-9);
    // Each hold restarts integration with a micro step of its own, which moves the state by
    // no more than round-off.
    for (std::size_t k = 2; k < result.states.size(); ++k) {
        EXPECT_LT((result.states[k] - result.states[1]).lpNorm<Eigen::Infinity>(), 1e-9) << k;
    }
    ASSERT_EQ(result.events.size(), 10u);
    for (std::size_t k = 0; k < result.events.size(); ++k) {
        const SimulationEvent& event = result.events[k];
        EXPECT_EQ(event.type, SimulationEventType::ConvergenceWarning);
        EXPECT_NEAR(event.time, 1e-6 * static_cast<double>(k), 1e-14);
        EXPECT_EQ(event.component, "");
        EXPECT_EQ(event.description, "hold_advance");
        // The hold covers the step less the restart's micro step.
        EXPECT_NEAR(event.value1, 1e-6, 2e-12);
    }
    // Each step: the ladder, one global pass (Gmin ten times the ladder's last), then the
    // fixed recovery budget of max(6, 2) + 6 failed solves runs out at a step far below the
    // macro step, which is held.
    const std::vector<std::string> labels = actions(result);
    const auto count = [&](const std::string& label) { return std::count(labels.begin(), labels.end(), label); };
    EXPECT_EQ(count("global_recovery_1_gmin=1e-06"), 10);
    EXPECT_EQ(count("fixed_recovery_budget_newton"), 10);
    EXPECT_EQ(count("fixed_macro_hold_advance"), 10);
    EXPECT_EQ(result.backend_telemetry.backend_recovery_count, 10);
}

// Stops the run once it has emitted the given number of samples.
class StopAfterSamples : public tarvex::SimulationControl {
public:
    explicit StopAfterSamples(std::size_t samples) : samples(samples) {}
    bool should_stop() override { return emitted >= samples; }
    bool is_paused() override { return false; }
    void wait_while_paused() override {}
    void count_sample() { ++emitted; }

private:
    std::size_t samples;
    std::size_t emitted = 0;
};

TEST(StepRecovery, AStopAfterHeldStepsStillFailsTheRun) {
    RcStep rc;
    SimulationOptions options = refused_run_options();
    options.stiffness_config.enable = false;
    Simulator simulator(rc.circuit, options);
    refuse_every_solve(simulator);
    StopAfterSamples stop(4);
    const SimulationResult result = simulator.run_transient(
        rc.zero_state(), [&stop](double, const Eigen::VectorXd&) { stop.count_sample(); }, {}, &stop);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
    EXPECT_EQ(result.message,
              "Simulation stopped by user; 3 steps held without a converged solve, the first at t=0.000000");
    EXPECT_EQ(result.time.size(), 4u);
}

TEST(StepRecovery, VariableRunHoldsOnceItsStepsReachTheFloor) {
    RcStep rc;
    SimulationOptions options = refused_run_options();
    options.set_step_mode(TransientStepMode::Variable);
    options.dt_min = 1e-7;
    options.stiffness_config.enable = false;
    Simulator simulator(rc.circuit, options);
    refuse_every_solve(simulator);
    const SimulationResult result = simulator.run_transient(rc.zero_state());

    // The ladder halves 1 µs down to the 0.1 µs floor, and each hold then advances by dt.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Transient failed: 10 steps held without a converged solve, the first at t=0.000000");
    const std::vector<std::string> labels = actions(result);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "variable_macro_hold_advance"), 10);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "abort_step"), 0);
    ASSERT_EQ(result.time.size(), 11u);
    EXPECT_NEAR(result.time.back(), 1e-5, 1e-15);
    ASSERT_EQ(result.events.size(), 10u);
    // Picoseconds late: the restart's micro steps at the start, a second one after the source's
    // current was forced across by the first.
    EXPECT_NEAR(result.events.back().time, 9e-6, 2.5e-11);
}

TEST(StepRecovery, SwitchingSourceBacksOffTheStepAtRegularization) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    circuit.add_pwm_voltage_source("V1", in, -1, 1.0, 0.0, 1e3, 0.5);
    circuit.add_resistor("R1", in, out, 1e3);
    circuit.add_capacitor("C1", out, -1, 1e-6);
    SimulationOptions options = refused_run_options();
    options.stiffness_config.enable = false;
    Simulator simulator(circuit, options);
    refuse_every_solve(simulator);
    const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));

    // Stage 4 comes at the fourth failure or later, so its factor is 0.1; it backs off the
    // plan's next step, the fourth attempt (1 µs halved three times) halved once more.
    const std::vector<std::string> labels = actions(result);
    ASSERT_GE(labels.size(), 4u);
    EXPECT_EQ(labels[3], "recovery_stage_regularization gmin=1e-09 switching_backoff=0.1 dt=6.25e-08->6.25e-09");
    for (const std::string& label : labels) {
        if (label.starts_with("recovery_stage_regularization")) {
            EXPECT_NE(label.find(" switching_backoff=0.1 dt="), std::string::npos) << label;
        }
    }
}

// A variable run that may not retry a step its error control rejects ends at that first
// rejection (after the global passes, where they are allowed), and its message says so
// instead of quoting an empty solver error.
TEST(StepRecovery, ARejectionWithNoRetryLeftSaysWhatEndedTheRun) {
    for (const bool global_passes : {false, true}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 5.0);
        circuit.add_resistor("R1", in, out, 1e3);
        circuit.add_capacitor("C1", out, -1, 100e-9);
        SimulationOptions options;
        options.tstop = 2e-3;
        options.dt = 1e-3;
        options.set_step_mode(TransientStepMode::Variable);
        options.max_step_retries = 0;
        options.linear_solver.allow_fallback = global_passes;
        Simulator simulator(circuit, options);
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));

        ASSERT_FALSE(result.success) << global_passes;
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
        EXPECT_EQ(result.backend_telemetry.failure_reason, "transient_step_failure");
        const std::string& message = result.message;
        EXPECT_EQ(message.rfind("Transient failed at t=", 0), 0u) << message;
        EXPECT_NE(message.find(": the error control rejected the step (local error "), std::string::npos) << message;
        EXPECT_NE(message.find(" times its tolerance) with no retry left (max_step_retries = 0)"), std::string::npos)
            << message;
        EXPECT_EQ(message.find(":  "), std::string::npos) << message;
        EXPECT_EQ(message.find("(automatic regularization attempted)") != std::string::npos, global_passes)
            << message;
        ASSERT_GE(result.time.size(), 1u);
    }
}

// A charged capacitor whose terminals have no path to ground leaves the system singular at
// every step: the Gmin shunt that the ladder finds for the first step carries on, instead
// of each step cutting itself down the ladder to find it again until the steps reach the
// floor and the output fills its budget.
TEST(StepRecovery, AFloatingCapacitorKeepsItsChargeAtTheRunsOwnSteps) {
    for (const bool fixed : {false, true}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int b = circuit.add_node("b");
        const int c = circuit.add_node("c");
        circuit.add_voltage_source("V1", in, -1, 1.0);
        circuit.add_capacitor("C2", b, c, 1e-6);
        SimulationOptions options;
        options.tstop = 1e-3;
        options.dt = 1e-6;
        options.set_step_mode(fixed ? TransientStepMode::Fixed : TransientStepMode::Variable);
        Eigen::VectorXd x0 = Eigen::VectorXd::Zero(circuit.system_size());
        x0[b] = 3.0;
        x0[c] = 1.0;
        const SimulationResult result = Simulator(circuit, options).run_transient(x0);
        ASSERT_TRUE(result.success) << fixed << ": " << result.message;
        // Far from the million steps at the floor that filled the output before.
        if (fixed) {
            EXPECT_EQ(result.time.size(), 1001u);
            EXPECT_LE(result.total_steps, 1010);
        } else {
            EXPECT_LT(result.total_steps, 100000);
        }
        for (std::size_t k = 0; k < result.time.size(); ++k) {
            const Eigen::VectorXd& x = result.states[k];
            // The shunts of 1 nS drain 1 µF over seconds, not a millisecond.
            EXPECT_NEAR(x[b] - x[c], 2.0, 1e-5) << k;
            if (k > 0) {
                EXPECT_NEAR(x[in], 1.0, 1e-12) << k;
            }
        }
    }
}
