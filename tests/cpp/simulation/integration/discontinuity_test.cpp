#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "simulation/integration/first_order_circuits.hpp"
#include "tarvex/simulation/integration/discontinuity.hpp"
#include "tarvex/simulation/integration/stepper.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/simulation/stepping/run_step_bounds.hpp"

using namespace tarvex::v1;

namespace {

constexpr double volts = 1.0;
constexpr double ohms = 1e3;

// A run's discontinuity unit over its own stepper and error estimator, set up as a run sets
// them up, from rest (every unknown and every history at zero). Judged: the capacitors'
// voltages.
struct RestartBench {
    Circuit& circuit;
    SimulationOptions options;
    Simulator simulator;
    Stepper stepper;
    RichardsonLTEEstimator estimator;
    RunStepBounds bounds;
    Discontinuity discontinuity;
    Eigen::VectorXd x;

    RestartBench(Circuit& c, Integrator integrator, bool variable, double dt)
        : circuit(c),
          options(options_for(integrator, variable)),
          simulator(c, options),
          stepper(simulator),
          bounds(RunStepBounds::for_run(options, simulator.timestep_controller.config, variable)),
          discontinuity(c, stepper, estimator),
          x(Eigen::VectorXd::Zero(c.system_size())) {
        std::vector<ErrorQuantity> capacitors;
        const std::vector<DeviceTerminals>& terminals = circuit.assembly_bindings().terminals;
        for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
            if (std::holds_alternative<Capacitor>(circuit.devices[d])) {
                capacitors.push_back({terminals[d].nodes[0], terminals[d].nodes[1], false});
            }
        }
        estimator.judge_quantities(capacitors);
        estimator.start_run(x, static_cast<int>(x.size()));
        stepper.start_run(x, 0.0, dt, false);
        discontinuity.start_run(x, variable, bounds);
    }

    static SimulationOptions options_for(Integrator integrator, bool variable) {
        SimulationOptions options;
        options.integrator = integrator;
        options.dt_min = 1e-9;
        options.set_step_mode(variable ? TransientStepMode::Variable : TransientStepMode::Fixed);
        return options;
    }
};

// 1 V through 1 kOhm into C at node b, from rest.
Circuit rc_circuit(double c) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_voltage_source("V1", a, -1, volts);
    circuit.add_resistor("R1", a, b, ohms);
    circuit.add_capacitor("C1", b, -1, c);
    return circuit;
}

// The same with 1 uF straight across the source: from rest its voltage jumps to the
// source's at the first instant.
Circuit rc_behind_a_capacitor() {
    Circuit circuit = rc_circuit(1e-6);
    circuit.add_capacitor("C0", circuit.get_node("a"), -1, 1e-6);
    return circuit;
}

Eigen::Index column(const Circuit& circuit, const std::string& signal) {
    const std::vector<std::string> names = circuit.signal_names();
    return std::find(names.begin(), names.end(), signal) - names.begin();
}

}  // namespace

// A restart takes one backward-Euler micro step, and a second after a state forced across
// (a capacitor's voltage set by an ideal source), moving the run on by as much; it starts the
// error history afresh and leaves the histories with the derivatives that go on from the
// discontinuity: the step after it is the method's own step from there (by hand), and the
// capacitor across the source carries no current. A method that carries no derivative over
// needs no micro step.
TEST(Discontinuity, ARestartLeavesTheDerivativesThatGoOnFromIt) {
    struct RestartCase {
        const char* name;
        bool capacitor_across_source;
        Integrator integrator;
        bool variable;
        int micro_steps;
        double (*update)(double y0, double y_final, double z);
    };
    using namespace tarvex::testing;
    for (const RestartCase& c :
         {RestartCase{"RC, trapezoidal", false, Integrator::Trapezoidal, false, 1, trapezoidal_update},
          {"forced capacitor, trapezoidal", true, Integrator::Trapezoidal, false, 2, trapezoidal_update},
          {"forced capacitor, trapezoidal, variable", true, Integrator::Trapezoidal, true, 2, trapezoidal_update},
          {"forced capacitor, TR-BDF2", true, Integrator::TRBDF2, false, 2, trbdf2_update},
          {"forced capacitor, backward Euler", true, Integrator::BDF1, false, 0, backward_euler_update}}) {
        Circuit circuit = c.capacitor_across_source ? rc_behind_a_capacitor() : rc_circuit(1e-6);
        const double tau = ohms * 1e-6;
        const double dt0 = 0.2 * tau;
        RestartBench bench(circuit, c.integrator, c.variable, dt0);
        const Integrator integrator = circuit.integrator;
        const int companion_order = circuit.companion_order;
        // Error history of before the discontinuity, which must not reach past it.
        bench.estimator.push_history(bench.x, -2e-5, 1e-5);
        bench.estimator.push_history(bench.x, -1e-5, 1e-5);
        ASSERT_TRUE(bench.discontinuity.pending()) << c.name;

        const Eigen::VectorXd x_prev = bench.x;
        const Restart restart = bench.discontinuity.restart({0.0, bench.x, dt0, x_prev, dt0});
        // The run takes the restart on: its time, state and step.
        const double t = restart.time;
        const double dt = restart.dt;
        bench.x = bench.discontinuity.restarted_state();

        const double h = bench.bounds.restart_step(dt0);
        EXPECT_TRUE(restart.restarted) << c.name;
        EXPECT_FALSE(bench.discontinuity.pending()) << c.name;
        EXPECT_NEAR(restart.offset, c.micro_steps * h, 1e-6 * h) << c.name;
        EXPECT_EQ(t, restart.offset) << c.name;
        EXPECT_NEAR(dt, dt0 - restart.offset, 1e-12 * dt0) << c.name;
        EXPECT_FALSE(restart.one_step) << c.name;
        const std::size_t history = c.variable && c.micro_steps > 0 ? 1 : 0;
        ASSERT_EQ(bench.estimator.history.size(), history) << c.name;
        if (history > 0) {
            EXPECT_EQ(bench.estimator.history.front().time, t) << c.name;
        }
        EXPECT_EQ(circuit.integrator, integrator) << c.name;
        EXPECT_EQ(circuit.companion_order, companion_order) << c.name;

        const int b = circuit.get_node("b");
        const double y0 = bench.x[b];
        NewtonResult step;
        bench.stepper.solve(step, t + dt, dt, bench.x);
        ASSERT_TRUE(step.success()) << c.name;
        const double y1 = step.solution[b];
        EXPECT_NEAR(y1, c.update(y0, volts, dt / tau), 1e-9) << c.name;
        // After micro steps the source feeds the resistor alone: the capacitor across it
        // holds its voltage. Backward Euler charges it within the step itself.
        const double forced_charge = c.micro_steps == 0 && c.capacitor_across_source ? 1e-6 * volts / dt : 0.0;
        EXPECT_NEAR(std::abs(step.solution[column(circuit, "I(V1)")]), (volts - y1) / ohms + forced_charge, 1e-9) << c.name;
    }
}

// Right after a restart, a fixed step on the trapezoidal rule (or TR-BDF2 whose first
// stage could still be damped) over a mode far faster than itself leaves it ringing above the
// tolerance: the trapezoidal amplification at dt / tau = 100 is -0.96. A slow mode, a damped
// method and a variable run (whose error control shortens the steps) are left alone. Each
// expectation is checked against what the next step does: the error changes sign and stays
// above the tolerance exactly when the step rings.
TEST(Discontinuity, RingingAfterARestartIsTheFastModesAlone) {
    struct RingingCase {
        const char* name;
        double tau;
        Integrator integrator;
        bool variable;
        bool damped_first_stage;
        bool rings;
    };
    const double dt0 = 1e-4;
    for (const RingingCase& c : {RingingCase{"fast mode, trapezoidal", 1e-6, Integrator::Trapezoidal, false, false, true},
                                 {"slow mode, trapezoidal", 1e-3, Integrator::Trapezoidal, false, false, false},
                                 {"fast mode, TR-BDF2", 1e-6, Integrator::TRBDF2, false, false, true},
                                 {"fast mode, TR-BDF2 damped", 1e-6, Integrator::TRBDF2, false, true, false},
                                 {"fast mode, backward Euler", 1e-6, Integrator::BDF1, false, false, false},
                                 {"fast mode, trapezoidal, variable", 1e-6, Integrator::Trapezoidal, true, false,
                                  false}}) {
        Circuit circuit = rc_circuit(c.tau / ohms);
        RestartBench bench(circuit, c.integrator, c.variable, dt0);
        const Eigen::VectorXd x_prev = bench.x;
        const Restart restart = bench.discontinuity.restart({0.0, bench.x, dt0, x_prev, dt0});
        const double t = restart.time;
        const double dt = restart.dt;
        bench.x = bench.discontinuity.restarted_state();
        bench.stepper.begin_attempt({false, c.damped_first_stage});
        NewtonResult first;
        bench.stepper.solve(first, t + dt, dt, bench.x);
        ASSERT_TRUE(first.success()) << c.name;
        EXPECT_EQ(bench.discontinuity.rings_after(restart, bench.x, first.solution, dt, bench.stepper.attempt_method()),
                  c.rings)
            << c.name;

        if (!c.variable) {
            bench.stepper.complete(first.solution);
            NewtonResult second;
            bench.stepper.solve(second, t + 2.0 * dt, dt, first.solution);
            ASSERT_TRUE(second.success()) << c.name;
            const int b = circuit.get_node("b");
            const double e1 = first.solution[b] - volts;
            const double e2 = second.solution[b] - volts;
            const double tolerance = bench.estimator.config.voltage_tolerance;
            EXPECT_EQ(e1 * e2 < 0.0 && std::abs(e2) > tolerance, c.rings) << c.name << " " << e1 << " " << e2;
        }
    }
}

// The steps that damp on backward Euler: one after a ringing restart asks for it; after a
// commutation until the trapezoidal rule's own error of the points produced is within the
// tolerance (or below backward Euler's). Only the trapezoidal rule needs them.
TEST(Discontinuity, BackwardEulerSettlesUntilTheTrapezoidalErrorIsWithinTolerance) {
    Circuit circuit = rc_circuit(1e-6);
    const int b = circuit.get_node("b");
    RestartBench bench(circuit, Integrator::Trapezoidal, true, 1e-5);
    Discontinuity& d = bench.discontinuity;

    d.settle_next_step();
    EXPECT_TRUE(d.settles_on_backward_euler(true));
    EXPECT_FALSE(d.settles_on_backward_euler(true)) << "one step only";
    d.settle_next_step();
    EXPECT_FALSE(d.settles_on_backward_euler(false));

    // Four states 10 us apart; the newest settles or not.
    struct SettleCase {
        const char* name;
        double states[4];
        bool settling;
    };
    const double h = 1e-5;
    const auto slow = [](double t) { return volts * (1.0 - std::exp(-t / 1e-3)); };
    for (const SettleCase& c : {SettleCase{"slow charging curve", {slow(0.0), slow(h), slow(2 * h), slow(3 * h)}, false},
                                // A state that jumped by a volt and stopped dead: a mode far
                                // faster than the steps, whose third difference the trapezoidal
                                // error reads.
                                {"jumped, then flat", {0.0, volts, volts, volts}, true}}) {
        d.settle_commutation(true, bench.x, h);
        ASSERT_TRUE(d.settling_after_commutation()) << c.name;
        EXPECT_TRUE(d.settles_on_backward_euler(true)) << c.name;
        EXPECT_FALSE(d.settles_on_backward_euler(false)) << c.name;
        bench.estimator.clear();
        Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
        x[circuit.get_node("a")] = volts;
        for (int k = 0; k < 3; ++k) {
            x[b] = c.states[k];
            bench.estimator.push_history(x, k * h, h);
        }
        x[b] = c.states[3];
        d.settle_commutation(false, x, h);
        EXPECT_EQ(d.settling_after_commutation(), c.settling) << c.name;
        EXPECT_EQ(d.settles_on_backward_euler(true), c.settling) << c.name;
    }
}
