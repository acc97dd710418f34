#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "simulation/services/service_fixture.hpp"
#include "tarvex/simulation/segment/segment_hashing.hpp"

using namespace tarvex::v1;
using services_testing::ServiceBench;
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

namespace {

constexpr double r_load = 1e3;
constexpr double c_load = 1e-6;
constexpr double g_switch = 1e6;

// 1 V source, closed switch, 1 kOhm, 1 uF to ground; backward-Euler companions, so that the
// charging curve after k steps of dt is exactly 1 - (1 + dt/tau)^-k.
void switched_rc(Circuit& circuit) {
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    const int c = circuit.add_node("c");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_switch("S1", a, b, true, g_switch);
    circuit.add_resistor("R1", b, c, r_load);
    circuit.add_capacitor("C1", c, -1, c_load);
    circuit.companion_order = 1;
}

double charged_fraction(double dt, int steps) {
    const double tau = (r_load + 1.0 / g_switch) * c_load;
    return 1.0 - std::pow(1.0 + dt / tau, -steps);
}

StepAttemptContext step_context(double t, double dt) {
    StepAttemptContext context;
    context.time = t;
    context.target_time = t + dt;
    context.dt = dt;
    context.dt_min = 1e-12;
    return context;
}

// Drives one segment step after another and keeps the circuit's history, as the step solver does.
struct SegmentRun {
    ServiceBench& bench;
    Eigen::VectorXd x;
    double t = 0.0;

    explicit SegmentRun(ServiceBench& bench) : bench(bench), x(Eigen::VectorXd::Zero(bench.circuit.system_size())) {
        bench.circuit.update_history(x, true);
    }

    SegmentStepResult step(double dt) {
        const StepAttemptContext context = step_context(t, dt);
        const SegmentModel model = bench.registry.segment_model->build_model(x, context);
        SegmentStepResult result = bench.registry.segment_stepper->step(model, x, context);
        if (!result.declined) {
            x = result.result.solution;
            t += dt;
            bench.circuit.update_history(x, false);
        }
        return result;
    }
};

std::uint64_t fnv_mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 1099511628211ULL; }

}  // namespace

TEST(HashSparseMatrix, KnownValues) {
    EXPECT_EQ(hash_sparse_matrix(SparseMatrix(0, 0)), 0xa944454f3a925281ULL);
    SparseMatrix two(1, 1);
    two.insert(0, 0) = 2.0;
    EXPECT_EQ(hash_sparse_matrix(two), 0x3a57ee4b020d1d46ULL);

    SparseMatrix positive_zero(1, 1);
    positive_zero.insert(0, 0) = 0.0;
    SparseMatrix negative_zero(1, 1);
    negative_zero.insert(0, 0) = -0.0;
    EXPECT_EQ(hash_sparse_matrix(positive_zero), hash_sparse_matrix(negative_zero));
    EXPECT_NE(hash_sparse_matrix(positive_zero), hash_sparse_matrix(SparseMatrix(1, 1))) << "the pattern counts";

    SparseMatrix nearly_two(1, 1);
    nearly_two.insert(0, 0) = std::nextafter(2.0, 3.0);
    EXPECT_NE(hash_sparse_matrix(two), hash_sparse_matrix(nearly_two));
    EXPECT_NE(hash_sparse_matrix(SparseMatrix(2, 3)), hash_sparse_matrix(SparseMatrix(3, 2)));
}

TEST(SegmentPath, SwitchedRcReusesOneFactorisation) {
    ServiceBench bench;
    switched_rc(bench.circuit);
    const AssemblerTelemetry before = bench.build().equation_assembler->telemetry();
    SegmentRun run(bench);
    const double dt = 1e-5;
    int hits = 0;
    int misses = 0;
    for (int k = 1; k <= 50; ++k) {
        const SegmentStepResult result = run.step(dt);
        ASSERT_FALSE(result.declined) << k << ": " << result.reason;
        EXPECT_EQ(result.reason, k == 1 ? "state_space_linearized_step_cache_miss"
                                        : "state_space_linearized_step_cache_hit")
            << k;
        EXPECT_EQ(result.result.status, SolverStatus::Success);
        EXPECT_EQ(result.result.iterations, 1);
        EXPECT_TRUE(result.invalidation_reason.empty()) << k;
        hits += result.factor_cache_hit;
        misses += result.factor_cache_miss;
        EXPECT_NEAR(run.x[2], charged_fraction(dt, k), 1e-12) << k;
    }
    EXPECT_EQ(hits, 49);
    EXPECT_EQ(misses, 1);
    // The Jacobian of a linear circuit at a fixed step is assembled once; every later step
    // assembles only its residual, which proves the Jacobian unchanged, and the residual at
    // the new state follows from the linear model.
    const AssemblerTelemetry after = bench.registry.equation_assembler->telemetry();
    EXPECT_EQ(after.system_calls - before.system_calls, 1u);
    EXPECT_EQ(after.residual_calls - before.residual_calls, 49u);
}

// The factorisation is kept across steps only while the Jacobian is bit for bit the same:
// a conductance lowered in place, the switch's (as the recovery ladder's regularisation does)
// or the resistor's in the circuit's list, changes neither the topology nor the step, yet
// the next steps follow the new conductance.
TEST(SegmentPath, ConductanceChangedInPlaceIsFollowed) {
    struct Case {
        const char* name;
        bool resistor;
    };
    for (const Case c : {Case{"switch", false}, Case{"resistor", true}}) {
        SCOPED_TRACE(c.name);
        ServiceBench bench;
        switched_rc(bench.circuit);
        bench.build();
        SegmentRun run(bench);
        const double dt = 1e-5;
        for (int k = 1; k <= 5; ++k) {
            ASSERT_FALSE(run.step(dt).declined);
        }
        // 100 ohm more in series with the 1 kOhm load.
        const double g_low = 1e-2;
        double tau = (r_load + 1.0 / g_low) * c_load;
        if (c.resistor) {
            bench.circuit.conductances.at(0).g = 1.0 / (r_load + 1.0 / g_low);
            tau = (r_load + 1.0 / g_low + 1.0 / g_switch) * c_load;
        } else {
            bench.circuit.apply_numerical_regularization(8.0, 1e-7, 300.0, 1e-9, 5000.0, 1e-9, g_low);
        }
        const double at_change = run.x[2];
        const SegmentStepResult changed = run.step(dt);
        ASSERT_FALSE(changed.declined) << changed.reason;
        EXPECT_TRUE(changed.factor_cache_miss);
        EXPECT_EQ(changed.invalidation_reason, "numeric_instability");
        for (int k = 2; k <= 5; ++k) {
            const SegmentStepResult kept = run.step(dt);
            ASSERT_FALSE(kept.declined) << kept.reason;
            EXPECT_TRUE(kept.factor_cache_hit) << k;
        }
        // Backward Euler on the slower RC: the remaining charge shrinks by 1 + dt/tau a step.
        EXPECT_NEAR(run.x[2], 1.0 - (1.0 - at_change) * std::pow(1.0 + dt / tau, -5), 1e-12);
    }
}

TEST(SegmentPath, TopologyRegistryRemembersSignatures) {
    ServiceBench bench;
    switched_rc(bench.circuit);
    bench.build();
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
    const SegmentModel first = bench.registry.segment_model->build_model(x, step_context(0.0, 1e-5));
    const SegmentModel again = bench.registry.segment_model->build_model(x, step_context(0.0, 1e-5));
    EXPECT_EQ(first.reason, "piecewise_linear_segment");
    EXPECT_TRUE(first.admissible);
    EXPECT_FALSE(first.cache_hit);
    EXPECT_TRUE(again.cache_hit);
    EXPECT_EQ(first.topology_signature, again.topology_signature);
    ASSERT_TRUE(first.state_space);
    const SegmentLinearStateSpace& space = *first.state_space;
    EXPECT_EQ(space.E.rows(), 4);
    EXPECT_EQ(space.B.rows(), 4);
    EXPECT_EQ(space.B.cols(), 0);
    EXPECT_EQ(space.u.size(), 0);
    EXPECT_DOUBLE_EQ(first.dt, 1e-5);
    EXPECT_DOUBLE_EQ(first.target_time, 1e-5);

    bench.circuit.set_switch_state("S1", false);
    const SegmentModel opened = bench.registry.segment_model->build_model(x, step_context(0.0, 1e-5));
    EXPECT_NE(opened.topology_signature, first.topology_signature);
    EXPECT_FALSE(opened.cache_hit);
}

TEST(SegmentPath, CacheDropsWithTopologyStepSizeOrAForeignFactorisation) {
    ServiceBench bench;
    switched_rc(bench.circuit);
    bench.build();
    SegmentRun run(bench);
    const double dt = 1e-5;
    ASSERT_FALSE(run.step(dt).declined);
    ASSERT_TRUE(run.step(dt).factor_cache_hit);

    // A Newton solve in between factorises another Jacobian with the shared solver.
    const NewtonResult newton = bench.registry.nonlinear_solve->solve(run.x, run.t, 7 * dt);
    ASSERT_TRUE(newton.success()) << newton.error_message;
    SegmentStepResult after_newton = run.step(dt);
    EXPECT_FALSE(after_newton.declined) << after_newton.reason;
    EXPECT_FALSE(after_newton.factor_cache_hit);
    EXPECT_TRUE(after_newton.factor_cache_miss);
    EXPECT_EQ(after_newton.invalidation_reason, "numeric_instability");
    EXPECT_NEAR(run.x[2], charged_fraction(dt, 3), 1e-12);

    // The same after any other matrix replaced the factorisation.
    SparseMatrix identity(4, 4);
    identity.setIdentity();
    ASSERT_TRUE(bench.newton_solver.linear_solver().analyze(identity));
    ASSERT_TRUE(bench.newton_solver.linear_solver().factorize(identity));
    const SegmentStepResult after_other = run.step(dt);
    EXPECT_FALSE(after_other.declined) << after_other.reason;
    EXPECT_EQ(after_other.invalidation_reason, "numeric_instability");
    EXPECT_NEAR(run.x[2], charged_fraction(dt, 4), 1e-12);
    ASSERT_TRUE(run.step(dt).factor_cache_hit);

    const SegmentStepResult new_dt = run.step(2 * dt);
    EXPECT_FALSE(new_dt.declined) << new_dt.reason;
    EXPECT_TRUE(new_dt.factor_cache_miss);
    EXPECT_EQ(new_dt.invalidation_reason, "numeric_instability");
    EXPECT_EQ(new_dt.reason, "state_space_linearized_step_cache_miss");

    const double held = run.x[2];
    bench.circuit.set_switch_state("S1", false);
    const SegmentStepResult opened = run.step(2 * dt);
    EXPECT_FALSE(opened.declined) << opened.reason;
    EXPECT_TRUE(opened.factor_cache_miss);
    EXPECT_EQ(opened.invalidation_reason, "topology_changed");
    EXPECT_NEAR(run.x[2], held, 1e-9) << "an open switch holds the capacitor voltage";
    EXPECT_TRUE(run.step(2 * dt).factor_cache_hit);
}

TEST(SegmentPath, AModelSteppedFromAnotherStateSolvesItsEquationAtThatState) {
    ServiceBench bench;
    switched_rc(bench.circuit);
    bench.build();
    SegmentRun run(bench);
    const double dt = 1e-5;
    for (int k = 0; k < 3; ++k) {
        ASSERT_FALSE(run.step(dt).declined);
    }
    // The model carries c, the negated residual at the state x it was built at; stepped from
    // another state y it solves E (x_new - y) = c, whose solution is the step from x moved by
    // y - x, not the step from x.
    const StepAttemptContext context = step_context(run.t, dt);
    Eigen::VectorXd other = run.x;
    other[2] *= 0.5;
    const SegmentModel model = bench.registry.segment_model->build_model(run.x, context);
    const SegmentStepResult from_x = bench.registry.segment_stepper->step(model, run.x, context);
    const SegmentStepResult from_other = bench.registry.segment_stepper->step(model, other, context);
    ASSERT_FALSE(from_x.declined) << from_x.reason;
    ASSERT_FALSE(from_other.declined) << from_other.reason;
    for (Eigen::Index i = 0; i < other.size(); ++i) {
        EXPECT_NEAR(from_other.result.solution[i], from_x.result.solution[i] + (other[i] - run.x[i]), 1e-12) << i;
    }
}

// A state edited between steps (as a callback may) is stepped from as it is: the model built
// there takes its residual there, and the step solves its own equation.
TEST(SegmentPath, StateEditedBetweenStepsIsSteppedFromAsItIs) {
    struct Case {
        const char* name;
        double scale;  // of the capacitor node's voltage before the next step; 1: untouched
    };
    for (const Case c : {Case{"untouched", 1.0}, Case{"edited", 0.5}, Case{"one bit off", 1.0 + 1e-15}}) {
        SCOPED_TRACE(c.name);
        ServiceBench bench;
        switched_rc(bench.circuit);
        bench.build();
        SegmentRun run(bench);
        const double dt = 1e-5;
        for (int k = 0; k < 3; ++k) {
            ASSERT_FALSE(run.step(dt).declined);
        }
        run.x[2] *= c.scale;
        bench.circuit.update_history(run.x, false);
        const StepAttemptContext context = step_context(run.t, dt);
        const SegmentModel model = bench.registry.segment_model->build_model(run.x, context);
        ASSERT_TRUE(model.state_space);
        const SegmentStepResult step = bench.registry.segment_stepper->step(model, run.x, context);
        ASSERT_FALSE(step.declined) << step.reason;
        // Backward Euler from the state stepped from: v' = (v + a) / (1 + a), a = dt / tau.
        const double a = dt / ((r_load + 1.0 / g_switch) * c_load);
        EXPECT_NEAR(step.result.solution[2], (run.x[2] + a) / (1.0 + a), 1e-12);
    }
}

// A source value set between steps to one that is not finite leaves the held Jacobian as it
// was, but not the residual: the model built on the kept Jacobian is refused, from the state
// the last step left or from an edited one; with the value back, the steps go on.
TEST(SegmentPath, KeptJacobianWithASourceValueThatIsNotFiniteIsRefused) {
    struct Case {
        const char* name;
        double value;
        double scale;  // of the capacitor node's voltage before the step; 1: untouched
    };
    for (const Case c : {Case{"NaN", NAN, 1.0}, Case{"infinite", INFINITY, 1.0}, Case{"minus infinite", -INFINITY, 1.0},
                         Case{"NaN, state edited", NAN, 0.5}, Case{"infinite, state edited", INFINITY, 0.5}}) {
        SCOPED_TRACE(c.name);
        ServiceBench bench;
        switched_rc(bench.circuit);
        bench.build();
        SegmentRun run(bench);
        const double dt = 1e-5;
        for (int k = 0; k < 3; ++k) {
            ASSERT_FALSE(run.step(dt).declined);
        }
        auto* source = std::get_if<VoltageSource>(&bench.circuit.devices[0]);
        ASSERT_NE(source, nullptr);
        run.x[2] *= c.scale;
        source->voltage_ = c.value;
        const SegmentStepResult refused = run.step(dt);
        EXPECT_TRUE(refused.declined);
        EXPECT_EQ(refused.reason, "segment_assembly_non_finite");
        source->voltage_ = 1.0;
        const SegmentStepResult resumed = run.step(dt);
        EXPECT_FALSE(resumed.declined) << resumed.reason;
        EXPECT_TRUE(resumed.factor_cache_hit);
    }
}

TEST(SegmentPath, NonlinearDeviceIsNotAdmissible) {
    ServiceBench bench;
    const int a = bench.circuit.add_node("a");
    const int b = bench.circuit.add_node("b");
    bench.circuit.add_voltage_source("V1", a, -1, 1.0);
    bench.circuit.add_diode("D1", a, b);
    bench.circuit.add_resistor("R1", b, -1, 1e3);
    bench.build();
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    const StepAttemptContext context = step_context(0.0, 1e-5);
    const SegmentModel model = bench.registry.segment_model->build_model(x, context);
    EXPECT_FALSE(model.admissible);
    EXPECT_EQ(model.reason, "segment_not_admissible_nonlinear_device");
    EXPECT_FALSE(model.state_space);
    EXPECT_EQ(bench.registry.equation_assembler->telemetry().system_calls, 0u);
    const SegmentStepResult result = bench.registry.segment_stepper->step(model, x, context);
    EXPECT_TRUE(result.declined);
    EXPECT_EQ(result.reason, "segment_not_admissible_nonlinear_device");
    EXPECT_EQ(result.result.status, SolverStatus::NumericalError);
}

TEST(SegmentPath, StepSizeMustBePositive) {
    ServiceBench bench;
    switched_rc(bench.circuit);
    bench.build();
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
    for (const double dt : {0.0, -1e-6, std::nan("")}) {
        StepAttemptContext context = step_context(0.0, dt);
        context.dt_min = 0.0;
        const SegmentModel model = bench.registry.segment_model->build_model(x, context);
        EXPECT_TRUE(model.admissible) << dt;
        EXPECT_EQ(model.reason, "segment_invalid_dt") << dt;
        EXPECT_FALSE(model.state_space);
        EXPECT_EQ(bench.registry.segment_stepper->step(model, x, context).reason, "segment_invalid_dt") << dt;
    }
    // A step shorter than dt_min is assembled with its own length; a zero step is refused
    // whatever the floor.
    StepAttemptContext shorter = step_context(0.0, 1e-6);
    shorter.dt_min = 1e-5;
    EXPECT_EQ(bench.registry.segment_model->build_model(x, shorter).reason, "piecewise_linear_segment");
    EXPECT_DOUBLE_EQ(bench.circuit.timestep(), 1e-6);
    StepAttemptContext zero = step_context(0.0, 0.0);
    zero.dt_min = 1e-5;
    EXPECT_EQ(bench.registry.segment_model->build_model(x, zero).reason, "segment_invalid_dt");
}

TEST(SegmentPath, StepperChecksTheModel) {
    ServiceBench bench;
    switched_rc(bench.circuit);
    bench.build();
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
    const StepAttemptContext context = step_context(0.0, 1e-5);
    const SegmentModel good = bench.registry.segment_model->build_model(x, context);
    ASSERT_TRUE(good.state_space);

    SegmentModel missing = good;
    missing.state_space.reset();
    missing.reason = {};
    EXPECT_EQ(bench.registry.segment_stepper->step(missing, x, context).reason, "segment_missing_linear_model");

    const auto altered = [&](auto change) {
        SegmentModel model = good;
        model.state_space = std::make_shared<SegmentLinearStateSpace>(*good.state_space);
        change(*model.state_space);
        return bench.registry.segment_stepper->step(model, x, context).reason;
    };
    EXPECT_EQ(altered([](SegmentLinearStateSpace& s) { s.c.resize(3); }), "segment_invalid_linear_model_dims");
    EXPECT_EQ(altered([](SegmentLinearStateSpace& s) { s.E.resize(4, 3); }), "segment_invalid_linear_model_dims");
    for (const double bad : {INFINITY, -INFINITY, NAN}) {
        EXPECT_EQ(altered([&](SegmentLinearStateSpace& s) { s.c[1] = bad; }), "segment_residual_non_finite") << bad;
    }
    EXPECT_EQ(altered([](SegmentLinearStateSpace& s) {
                  s.B.resize(4, 1);
                  s.u.resize(2);
              }),
              "segment_invalid_input_dims");
    EXPECT_EQ(altered([](SegmentLinearStateSpace& s) {
                  s.B.resize(4, 1);
                  s.B.insert(0, 0) = 1.0;
                  s.u = Eigen::VectorXd::Constant(1, NAN);
              }),
              "segment_rhs_non_finite");
    EXPECT_EQ(altered([](SegmentLinearStateSpace& s) { s.E.setZero(); }), "segment_linear_factorization_failed");
}

TEST(SegmentPath, StepIsAcceptedOnlyWithinTheNewtonResidualTolerance) {
    // The charging capacitor at node c drives the smooth control of a switch that loads node d:
    // one linear solve from the old state misses the new one by far more than round-off.
    ServiceBench bench;
    const int a = bench.circuit.add_node("a");
    const int c = bench.circuit.add_node("c");
    const int d = bench.circuit.add_node("d");
    bench.circuit.add_voltage_source("V1", a, -1, 1.0);
    bench.circuit.add_resistor("R1", a, c, r_load);
    bench.circuit.add_capacitor("C1", c, -1, c_load);
    bench.circuit.add_resistor("R2", a, d, r_load);
    bench.circuit.add_vcswitch("S1", c, d, -1, 0.5, 1e3, 1e-9);
    bench.circuit.companion_order = 1;
    bench.build();

    Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
    x[a] = 1.0;
    x[c] = 0.45;
    x[d] = 1.0;
    bench.circuit.update_history(x, true);
    const StepAttemptContext context = step_context(0.0, 2e-4);
    const SegmentModel model = bench.registry.segment_model->build_model(x, context);
    const SegmentStepResult crossed = bench.registry.segment_stepper->step(model, x, context);
    EXPECT_TRUE(crossed.declined);
    EXPECT_EQ(crossed.reason, "segment_residual_not_improved");
    EXPECT_TRUE(crossed.factor_cache_miss);

    // The factorisation stays cached; a looser Newton tolerance accepts the same step.
    NewtonOptions loose = bench.registry.nonlinear_solve->newton_options();
    loose.tolerances.residual_tol = 1e6;
    bench.registry.nonlinear_solve->set_newton_options(loose);
    const SegmentStepResult accepted = bench.registry.segment_stepper->step(model, x, context);
    EXPECT_FALSE(accepted.declined);
    EXPECT_TRUE(accepted.factor_cache_hit);
    EXPECT_EQ(accepted.reason, "state_space_linearized_step_cache_hit");
    EXPECT_GT(accepted.result.final_residual, 1e-9);
}

// 10 V through 1 kOhm into a big capacitor in series with 1 pF shunted by 1 kOhm, from rest:
// two modes, 0.5 ns (1 pF against 500 ohm) and 2 kOhm times the big capacitor. Over steps of
// 1 ps the big capacitor's companion (up to 2e12 S) dwarfs the millisiemens around it: a
// step solved for the state rather than for its change, E x_new = E x + c, rounds E x to
// milliamperes, and the 1 pF node settled some 0.4 V (backward Euler) to 0.9 V (trapezoidal)
// above its 5 V.
TEST(SegmentPath, BigCapacitorInSeriesWithATinyOneSettlesWhereKirchhoffPutsIt) {
    struct Case {
        const char* name;
        double c_big;
        int companion_order;
    };
    constexpr double r = 1e3;
    constexpr double c_small = 1e-12;
    constexpr double supply = 10.0;
    constexpr double dt = 1e-12;
    constexpr int steps = 20000;  // forty fast time constants
    for (const Case c : {Case{"1 F, backward Euler", 1.0, 1}, Case{"1 F, trapezoidal", 1.0, 2},
                         Case{"100 mF, backward Euler", 0.1, 1}, Case{"100 mF, trapezoidal", 0.1, 2}}) {
        SCOPED_TRACE(c.name);
        ServiceBench bench;
        const int in = bench.circuit.add_node("in");
        const int a = bench.circuit.add_node("a");
        const int b = bench.circuit.add_node("b");
        bench.circuit.add_voltage_source("V1", in, -1, supply);
        bench.circuit.add_resistor("R1", in, a, r);
        bench.circuit.add_capacitor("C1", a, b, c.c_big);
        bench.circuit.add_capacitor("C2", b, -1, c_small);
        bench.circuit.add_resistor("R2", b, -1, r);
        bench.circuit.companion_order = c.companion_order;
        bench.build();
        SegmentRun run(bench);
        for (int k = 0; k < steps; ++k) {
            const SegmentStepResult result = run.step(dt);
            ASSERT_FALSE(result.declined) << "step " << k << ": " << result.reason;
        }
        // x = (v1, v2) = (supply, 0) + s u_slow e^(slow t) + f u_fast e^(fast t), x(0) = 0;
        // by t the fast mode is gone (e^-40). C1's own 1e-10 V or so is the difference of two
        // node voltages near 5 V, each step's share of it a few units of their last place:
        // only the nodes are compared.
        const double t = steps * dt;
        const double a11 = -1.0 / (r * c.c_big);
        const double a21 = -1.0 / (r * c_small);
        const double a22 = -2.0 / (r * c_small);
        const double trace = a11 + a22;
        const double det = 1.0 / (r * r * c.c_big * c_small);
        const double fast = 0.5 * (trace - std::sqrt(trace * trace - 4.0 * det));
        const double slow = det / fast;
        const double us1 = a11;
        const double us2 = slow - a11;
        const double uf1 = fast - a22;
        const double uf2 = a21;
        const double denominator = us1 * uf2 - uf1 * us2;
        const double s = -supply * uf2 / denominator;
        const double f = supply * us2 / denominator;
        const double v1 = supply + s * us1 * std::exp(slow * t) + f * uf1 * std::exp(fast * t);
        const double v2 = s * us2 * std::exp(slow * t) + f * uf2 * std::exp(fast * t);
        EXPECT_NEAR(run.x[b], v2, 1e-6);
        EXPECT_NEAR(run.x[a], v1 + v2, 1e-6);
    }
}

TEST(SegmentPath, SignatureOfACircuitWithoutDevices) {
    ServiceBench bench;
    bench.circuit.add_node("a");
    bench.circuit.add_node("b");
    bench.build();
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    struct FlagCase {
        int variable_step;
        bool ends_at_event;
        std::uint64_t step_mark;
        std::uint64_t event_mark;
    };
    for (const FlagCase c : {FlagCase{0, false, 0xF1, 0xE0}, {1, false, 0xA5, 0xE0}, {2, true, 0xA5, 0xE1},
                             {0, true, 0xF1, 0xE1}}) {
        StepAttemptContext context = step_context(0.0, 1e-5);
        context.variable_step = c.variable_step;
        context.ends_at_event = c.ends_at_event;
        const SegmentModel model = bench.registry.segment_model->build_model(x, context);
        EXPECT_TRUE(model.admissible);
        std::uint64_t expected = 1469598103934665603ULL;
        for (const std::uint64_t v : {std::uint64_t{2}, std::uint64_t{0}, c.step_mark, c.event_mark}) {
            expected = fnv_mix(expected, v);
        }
        EXPECT_EQ(model.topology_signature, expected) << c.variable_step << c.ends_at_event;
    }
}

TEST(SegmentPath, ControlVoltageAtTheThresholdCountsAsOff) {
    ServiceBench bench;
    const int ctrl = bench.circuit.add_node("ctrl");
    const int out = bench.circuit.add_node("out");
    bench.circuit.add_voltage_source("V1", ctrl, -1, 0.5);
    bench.circuit.add_vcswitch("S1", ctrl, out, -1, 0.5);
    bench.circuit.add_resistor("R1", ctrl, out, 1e3);
    bench.build();
    const auto signature = [&](double v_ctrl) {
        Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
        x[ctrl] = v_ctrl;
        return bench.registry.segment_model->build_model(x, step_context(0.0, 1e-5)).topology_signature;
    };
    EXPECT_EQ(signature(0.5), signature(0.4));
    EXPECT_NE(signature(0.5), signature(0.6));
}

TEST(SegmentPath, StepsAtConverterVoltagesAreNotRefusedForRoundOff) {
    // A 1 MS switch at hundreds of volts sums row terms near 1e8 A to zero: their round-off
    // alone exceeds a 1e-9 A residual tolerance, yet every step lands on the exact solution.
    for (const double supply : {5.0, 48.0, 400.0}) {
        ServiceBench bench;
        const int a = bench.circuit.add_node("a");
        const int b = bench.circuit.add_node("b");
        const int c = bench.circuit.add_node("c");
        bench.circuit.add_voltage_source("V1", a, -1, supply);
        bench.circuit.add_switch("S1", a, b, true, g_switch);
        bench.circuit.add_resistor("R1", b, c, 5.0);
        bench.circuit.add_capacitor("C1", c, -1, 100e-6);
        bench.circuit.companion_order = 1;
        bench.build();

        SegmentRun run(bench);
        const double dt = 1e-6;
        const int steps = 200;
        for (int k = 0; k < steps; ++k) {
            const SegmentStepResult result = run.step(dt);
            ASSERT_FALSE(result.declined) << supply << " V, step " << k << ": " << result.reason;
        }
        const double tau = (5.0 + 1.0 / g_switch) * 100e-6;
        const double expected = supply * (1.0 - std::pow(1.0 + dt / tau, -steps));
        EXPECT_NEAR(run.x[c], expected, 1e-9 * supply) << supply << " V";
    }
}
