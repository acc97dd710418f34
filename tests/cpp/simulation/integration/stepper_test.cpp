#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "simulation/integration/first_order_circuits.hpp"
#include "tarvex/simulation/integration/integration_state.hpp"
#include "tarvex/simulation/integration/stepper.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/stepping/bdf_order_controller.hpp"

using namespace tarvex::v1;
using tarvex::testing::FirstOrderCircuit;

namespace {

// The circuit's integration fields, read member by member, apart from IntegrationState.
struct IntegrationFields {
    double time;
    double dt;
    Integrator integrator;
    int companion_order;
    bool sources_before_edge;
    bool multistage_active;
    int multistage_kind;
    Integrator multistage_integrator;
    int multistage_stage;
    std::vector<double> multistage_coefficients;
    std::vector<double> trbdf2_capacitor_stage;
    std::vector<double> trbdf2_inductor_stage;
    std::vector<double> sdirk_capacitor_stage;
    std::vector<double> sdirk_inductor_stage;

    explicit IntegrationFields(const Circuit& c)
        : time(c.current_time()),
          dt(c.timestep()),
          integrator(c.integrator),
          companion_order(c.companion_order),
          sources_before_edge(c.sources_before_edge),
          multistage_active(c.multistage_active),
          multistage_kind(c.multistage_kind),
          multistage_integrator(c.multistage_integrator),
          multistage_stage(c.multistage_stage),
          multistage_coefficients{c.sdirk_h, c.bdf2_h1, c.bdf2_h2, c.sdirk_c1, c.sdirk_a21, c.sdirk_gamma},
          trbdf2_capacitor_stage(c.trbdf2_capacitor_stage),
          trbdf2_inductor_stage(c.trbdf2_inductor_stage),
          sdirk_capacitor_stage(c.sdirk_capacitor_stage),
          sdirk_inductor_stage(c.sdirk_inductor_stage) {}

    bool operator==(const IntegrationFields&) const = default;
};

// 1 V through 1 kOhm into 1 uF (tau = 1 ms) and into an inductor of the same tau.
FirstOrderCircuit first_order(bool inductive) {
    return inductive ? FirstOrderCircuit::rl(1.0, 1e3, 1.0) : FirstOrderCircuit::rc(1.0, 1e3, 1e-6);
}

SimulationOptions options_with(Integrator integrator) {
    SimulationOptions options;
    options.integrator = integrator;
    return options;
}

}  // namespace

// Each of the methods, single-stage or two-stage, steps a first-order circuit exactly as its
// formula does by hand, and the histories it leaves carry the next step on the same way.
TEST(Stepper, StepsOfAFirstOrderCircuitFollowEachMethodsFormula) {
    struct MethodCase {
        const char* name;
        Integrator integrator;
        double (*update)(double y0, double y_final, double z);
    };
    const MethodCase methods[] = {{"backward Euler", Integrator::BDF1, tarvex::testing::backward_euler_update},
                                  {"trapezoidal", Integrator::Trapezoidal, tarvex::testing::trapezoidal_update},
                                  {"TR-BDF2", Integrator::TRBDF2, tarvex::testing::trbdf2_update}};
    for (const MethodCase& m : methods) {
        for (const bool inductive : {false, true}) {
            // A step of a fifth of tau and one of three tau, where the methods differ most.
            for (const double z : {0.2, 3.0}) {
                FirstOrderCircuit f = first_order(inductive);
                const SimulationOptions options = options_with(m.integrator);
                Simulator simulator(f.circuit, options);
                Stepper stepper(simulator);
                const double y0 = 0.25 * f.y_final;
                Eigen::VectorXd x = f.start_at(y0);
                const double dt = z * f.tau;
                stepper.start_run(x, 0.0, dt, false);
                x = f.start_at(y0);
                NewtonResult result;
                double expected = y0;
                for (int k = 1; k <= 3; ++k) {
                    stepper.solve(result, k * dt, dt, x);
                    ASSERT_TRUE(result.success()) << m.name << ": " << result.error_message;
                    stepper.complete(result.solution);
                    x = result.solution;
                    expected = m.update(expected, f.y_final, z);
                    EXPECT_NEAR(x[f.y_index], expected, 1e-12 * f.y_final)
                        << m.name << (inductive ? " RL" : " RC") << " z " << z << " step " << k;
                }
                EXPECT_EQ(f.circuit.integrator, m.integrator) << m.name;
                EXPECT_FALSE(f.circuit.multistage_active) << m.name;
            }
        }
    }
}

// A snapshot is a value: what steps do to the circuit afterwards does not reach it, and
// applied back it restores every field, the stage vectors of a two-stage step included.
TEST(Stepper, ASnapshotAppliedBackRestoresEveryField) {
    FirstOrderCircuit f = first_order(false);
    Simulator simulator(f.circuit, options_with(Integrator::TRBDF2));
    Stepper stepper(simulator);
    const double dt = 1e-4;
    Eigen::VectorXd x = f.start_at(0.0);
    stepper.start_run(x, 0.0, dt, false);
    NewtonResult result;
    stepper.solve(result, dt, dt, x);
    ASSERT_TRUE(result.success());
    stepper.complete(result.solution);
    // Fields a step would never leave as they are, so that each must come back.
    f.circuit.sources_before_edge = true;
    f.circuit.multistage_active = true;
    f.circuit.multistage_kind = 2;
    f.circuit.multistage_integrator = Integrator::SDIRK2;
    f.circuit.multistage_stage = 2;
    f.circuit.sdirk_h = 3e-5;
    f.circuit.sdirk_c1 = 0.25;
    f.circuit.sdirk_a21 = 0.5;
    f.circuit.sdirk_gamma = 0.75;
    f.circuit.bdf2_h1 = 1e-5;
    f.circuit.bdf2_h2 = 2e-5;
    const IntegrationFields original(f.circuit);
    ASSERT_FALSE(original.trbdf2_capacitor_stage.empty());

    IntegrationState snapshot;
    snapshot.read_from(f.circuit);
    f.circuit.sources_before_edge = false;
    f.circuit.multistage_active = false;
    stepper.hold_method(Integrator::SDIRK2);
    stepper.solve(result, 3 * dt, 2 * dt, result.solution);
    ASSERT_TRUE(result.success());
    stepper.hold_method(Integrator::TRBDF2);
    stepper.solve(result, 3.5 * dt, 0.5 * dt, result.solution);
    ASSERT_TRUE(result.success());
    const IntegrationFields stepped(f.circuit);
    EXPECT_NE(stepped.time, original.time);
    EXPECT_NE(stepped.dt, original.dt);
    EXPECT_NE(stepped.trbdf2_capacitor_stage, original.trbdf2_capacitor_stage);
    EXPECT_NE(stepped.sdirk_capacitor_stage, original.sdirk_capacitor_stage);

    snapshot.apply_to(f.circuit);
    EXPECT_TRUE(IntegrationFields(f.circuit) == original);
}

// A probe between a step and its completion leaves the circuit's fields as they were and
// the step is completed with its own companions: the run goes on bit for bit as without it.
TEST(Stepper, AProbeBetweenAStepAndItsCompletionChangesNothing) {
    for (const Integrator integrator : {Integrator::Trapezoidal, Integrator::TRBDF2, Integrator::SDIRK2}) {
        std::vector<Eigen::VectorXd> ends;
        for (const bool probe : {false, true}) {
            FirstOrderCircuit f = first_order(false);
            Simulator simulator(f.circuit, options_with(integrator));
            Stepper stepper(simulator);
            const double dt = 1e-4;
            Eigen::VectorXd x = f.start_at(0.0);
            stepper.start_run(x, 0.0, dt, false);
            NewtonResult step;
            stepper.solve(step, dt, dt, x);
            ASSERT_TRUE(step.success());
            if (probe) {
                const IntegrationFields before(f.circuit);
                NewtonResult half;
                stepper.probe(half, 0.5 * dt, 0.5 * dt, x);
                ASSERT_TRUE(half.success());
                stepper.probe_backward_euler(half, 0.25 * dt, 0.25 * dt, x);
                ASSERT_TRUE(half.success());
                EXPECT_TRUE(IntegrationFields(f.circuit) == before) << static_cast<int>(integrator);
            }
            stepper.complete(step.solution);
            NewtonResult next;
            stepper.solve(next, 2 * dt, dt, step.solution);
            ASSERT_TRUE(next.success());
            ends.push_back(next.solution);
        }
        EXPECT_EQ(ends[0], ends[1]) << static_cast<int>(integrator);
    }
}

// An attempt on backward Euler solves a backward-Euler step whatever the run's method, and
// its end puts the run's method back (integrator, companion order) without touching the BDF
// order; a method held meanwhile (the stiffness profile's) becomes the run's.
TEST(Stepper, ABackwardEulerAttemptPutsTheRunsMethodBack) {
    struct RunMethod {
        const char* name;
        Integrator integrator;
        bool order_control;
    };
    for (const RunMethod& run : {RunMethod{"trapezoidal", Integrator::Trapezoidal, false},
                                 {"TR-BDF2", Integrator::TRBDF2, false},
                                 {"SDIRK2", Integrator::SDIRK2, false},
                                 {"BDF order 2", Integrator::BDF2, true}}) {
        FirstOrderCircuit f = first_order(false);
        SimulationOptions options = options_with(run.integrator);
        options.enable_bdf_order_control = run.order_control;
        Simulator simulator(f.circuit, options);
        Stepper stepper(simulator);
        const double dt = 2e-4;
        Eigen::VectorXd x = f.start_at(0.0);
        stepper.start_run(x, 0.0, dt, false);
        if (run.order_control) {
            simulator.bdf_controller.order = 2;
        }
        stepper.end_attempt();
        x = f.start_at(0.0);
        const Integrator integrator = f.circuit.integrator;
        const int companion_order = f.circuit.companion_order;

        stepper.begin_attempt({true, false});
        EXPECT_TRUE(stepper.attempt_method().backward_euler) << run.name;
        EXPECT_EQ(f.circuit.companion_order, 1) << run.name;
        NewtonResult result;
        stepper.solve(result, dt, dt, x);
        ASSERT_TRUE(result.success()) << run.name;
        EXPECT_NEAR(result.solution[f.y_index], tarvex::testing::backward_euler_update(0.0, f.y_final, dt / f.tau),
                    1e-12)
            << run.name;
        stepper.complete(result.solution);
        stepper.end_attempt();

        EXPECT_FALSE(stepper.attempt_method().backward_euler) << run.name;
        EXPECT_EQ(f.circuit.integrator, integrator) << run.name;
        EXPECT_EQ(f.circuit.companion_order, companion_order) << run.name;
        EXPECT_EQ(simulator.bdf_controller.order, run.order_control ? 2 : options.bdf_config.initial_order) << run.name;
        if (!run.order_control) {
            stepper.begin_attempt({true, false});
            stepper.hold_method(Integrator::BDF1);
            stepper.end_attempt();
            EXPECT_EQ(f.circuit.integrator, Integrator::BDF1) << run.name;
            stepper.release_method();
            EXPECT_EQ(f.circuit.integrator, integrator) << run.name;
        }
    }
}
