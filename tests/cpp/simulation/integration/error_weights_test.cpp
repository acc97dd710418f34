#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "simulation/integration/first_order_circuits.hpp"
#include "tarvex/simulation/integration/error_weights.hpp"
#include "tarvex/simulation/integration/integrator_coefficients.hpp"
#include "tarvex/simulation/integration/stepper.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;
using tarvex::testing::FirstOrderCircuit;

namespace {

ErrorWeights::Settings loose_settings(double window) {
    ErrorWeights::Settings s;
    s.voltage_tolerance = 1.0;  // room for the error the tests plant
    s.current_tolerance = 1.0;
    s.relative_tolerance = 1e-3;
    s.window = window;
    return s;
}

// Plants an error e in the capacitor at node y after one step of h, then carries it through
// `steps` more, from rest.
double carried_after(Circuit& circuit, Eigen::Index y, Integrator integrator, double h, int steps, double e,
                     const std::function<void(int)>& before_step = {}) {
    SimulationOptions options;
    options.integrator = integrator;
    Simulator simulator(circuit, options);
    Stepper stepper(simulator);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    stepper.start_run(x, 0.0, h, false);
    ErrorWeights weights;
    weights.start_run({{y, -1, false, 1e-6}}, x, loose_settings(1.0), {});
    NewtonResult result;
    for (int k = 1; k <= steps + 1; ++k) {
        if (before_step) {
            before_step(k);
        }
        stepper.begin_attempt({});
        stepper.solve(result, k * h, h, x);
        EXPECT_TRUE(result.success()) << result.error_message;
        weights.form(stepper, x, result.solution, h, ErrorBudget::own);
        const std::vector<double> planted = {k == 1 ? e : 0.0};
        weights.accept(planted, x, result.solution, h);
        stepper.complete(result.solution);
        stepper.end_attempt();
        x = result.solution;
    }
    return weights.carried_error(0);
}

}  // namespace

// An error in an RC's capacitor is carried on as the step's method carries any deviation of
// the state: its amplification over each step, (1 - z/2)/(1 + z/2) for the trapezoidal rule,
// 1/(1 + z) for backward Euler and TR-BDF2's own, with z = h / (R C). A third of a time
// constant and three of them, where the methods differ most.
TEST(ErrorWeights, AnErrorIsCarriedAsTheMethodCarriesTheState) {
    struct MethodCase {
        const char* name;
        Integrator integrator;
        double (*amplification)(double);
    };
    const MethodCase methods[] = {
        {"backward Euler", Integrator::BDF1, [](double z) { return 1.0 / (1.0 - z); }},
        {"trapezoidal", Integrator::Trapezoidal, trapezoidal_amplification},
        {"TR-BDF2", Integrator::TRBDF2, trbdf2_amplification},
    };
    for (const MethodCase& m : methods) {
        for (const double z : {0.3, 3.0}) {
            FirstOrderCircuit f = FirstOrderCircuit::rc(1.0, 1e3, 1e-6);
            const double e = 0.5;
            const int steps = 4;
            EXPECT_NEAR(carried_after(f.circuit, f.y_index, m.integrator, z * f.tau, steps, e),
                        e * std::pow(m.amplification(-z), steps), 1e-9 * e)
                << m.name << " z " << z;
        }
    }
}

// The error goes through the system of the topology each step ends in: a capacitor that a
// switch cuts from its resistor keeps its error while it floats, and loses it once the
// switch closes again.
TEST(ErrorWeights, AnErrorFollowsTheTopologyOfEachStep) {
    // V1 - a - R1 - m - S1 - b - C1: tau 1 ms through the closed switch's micro-ohm.
    Circuit c;
    const int a_node = c.add_node("a");
    const int m = c.add_node("m");
    const int b = c.add_node("b");
    c.add_voltage_source("V1", a_node, -1, 1.0);
    c.add_resistor("R1", a_node, m, 1e3);
    c.add_switch("S1", m, b, true, 1e6, 1e-12);
    c.add_capacitor("C1", b, -1, 1e-6);
    const double tau = (1e3 + 1e-6) * 1e-6;
    const double h = 1e-3;
    const double e = 0.5;
    // Open for steps 2 and 3, closed for the last two.
    const double carried = carried_after(c, b, Integrator::BDF1, h, 4, e,
                                         [&c](int k) { c.set_switch_state("S1", k < 2 || k > 3); });
    // Floating, the 1e-12 S leakage keeps it to within 1e-8 of itself; closed, each backward
    // Euler step divides it by 1 + h / tau.
    const double closed_step = 1.0 / (1.0 + h / tau);
    EXPECT_NEAR(carried, e * closed_step * closed_step, 1e-6 * e);
}
