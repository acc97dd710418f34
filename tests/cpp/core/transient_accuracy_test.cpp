#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <Eigen/SparseLU>

#include "core/assembly_support.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

namespace {

// One linear solve per step (the circuits here are linear), then the history update.
// The pattern does not change between steps, so the symbolic analysis is done once.
class StepHarness {
public:
    explicit StepHarness(Circuit& circuit) : circuit(circuit) {}

    Eigen::VectorXd step(const Eigen::VectorXd& x, double t_next) {
        circuit.set_current_time(t_next);
        circuit.assemble_jacobian(J, f, x);
        if (!analysed) {
            lu.analyzePattern(J);
            analysed = true;
        }
        lu.factorize(J);
        EXPECT_EQ(lu.info(), Eigen::Success);
        Eigen::VectorXd next = x - lu.solve(f);
        circuit.update_history(next, false);
        return next;
    }

private:
    Circuit& circuit;
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    Eigen::SparseLU<Circuit::SparseMatrix> lu;
    bool analysed = false;
};

// 1 V step into 1 kΩ and 1 µF; returns the largest error against 1 − exp(−t/RC) over 5 RC.
double rc_step_error(int companion_order, double dt) {
    const double rc = 1e-3;
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("V1", in, -1, 1.0);
    circuit.add_resistor("R1", in, out, 1000.0);
    circuit.add_capacitor("C1", out, -1, 1e-6);
    circuit.companion_order = companion_order;
    circuit.set_timestep(dt);

    Eigen::VectorXd x(3);
    x << 1.0, 0.0, -1e-3;
    circuit.update_history(x, true);
    // The step makes the capacitor current jump to V/R at 0+; the trapezoidal rule
    // needs that value to keep its order.
    std::get<Capacitor>(circuit.devices[2]).previous_current = 1e-3;

    StepHarness harness(circuit);
    double worst = 0.0;
    const int steps = static_cast<int>(std::lround(5.0 * rc / dt));
    for (int s = 1; s <= steps; ++s) {
        const double t = s * dt;
        x = harness.step(x, t);
        worst = std::max(worst, std::abs(x[out] - (1.0 - std::exp(-t / rc))));
    }
    return worst;
}

}  // namespace

TEST(TransientAccuracy, RcStepConvergesAtTheIntegratorsOrder) {
    struct Case {
        const char* name;
        int companion_order;
        double expected_ratio;
    };
    for (auto c : {Case{"backward Euler", 1, 2.0}, {"trapezoidal", 2, 4.0}}) {
        const double coarse = rc_step_error(c.companion_order, 2e-5);
        const double fine = rc_step_error(c.companion_order, 1e-5);
        const double finer = rc_step_error(c.companion_order, 5e-6);
        EXPECT_NEAR(coarse / fine, c.expected_ratio, 0.1 * c.expected_ratio) << c.name;
        EXPECT_NEAR(fine / finer, c.expected_ratio, 0.1 * c.expected_ratio) << c.name;
        EXPECT_LT(finer, c.companion_order == 1 ? 2e-3 : 1e-5) << c.name;
    }
}

TEST(TransientAccuracy, TrapezoidalLcTankKeepsItsEnergy) {
    const double l = 1e-3;
    const double c = 1e-6;
    const double period = 2.0 * std::numbers::pi * std::sqrt(l * c);
    const double dt = period / 50.0;
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_capacitor("C1", a, -1, c, 1.0);
    circuit.add_inductor("L1", a, -1, l);
    circuit.set_timestep(dt);
    Eigen::VectorXd x = circuit.initial_state();
    circuit.update_history(x, true);
    // The inductor starts with the capacitor's voltage across it.
    std::get<Inductor>(circuit.devices[1]).previous_voltage = 1.0;

    auto energy = [&](const Eigen::VectorXd& state) { return 0.5 * c * state[0] * state[0] + 0.5 * l * state[1] * state[1]; };
    const double e0 = energy(x);
    StepHarness harness(circuit);
    double worst = 0.0;
    double peak_current = 0.0;
    for (int s = 1; s <= 100 * 50; ++s) {
        x = harness.step(x, s * dt);
        worst = std::max(worst, std::abs(energy(x) - e0) / e0);
        peak_current = std::max(peak_current, std::abs(x[1]));
    }
    EXPECT_LT(worst, 1e-6);
    // The energy really moves between the two: the current reaches V·sqrt(C/L).
    EXPECT_NEAR(peak_current, std::sqrt(c / l), 0.01 * std::sqrt(c / l));
}
