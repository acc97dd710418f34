/*
 * Tests the analytic Jacobian against central differences of assemble_residual for each device
 * kind, built in a three-node circuit, under each mode in all_modes, at random states kept clear
 * of each device's kinks. Two further tests check that assemble_residual returns the same residual
 * that jacobian_at returns, and that the coupling-only residual and Jacobian calls add exactly the
 * share a coupled_inductor contributes to the full assembly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "core/assembly_support.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

namespace {

// A small circuit around one device kind, and the states where its equations are smooth.
struct DeviceCase {
    // Printed with every failed entry so the failing case can be identified.
    const char* name;
    std::function<void(Circuit&)> build;
    // The default accepts every state; cases whose equations have kinks replace it to reject
    // states near them.
    std::function<bool(const Eigen::VectorXd&)> smooth = [](const Eigen::VectorXd&) { return true; };
};

// A state more than 0.01 from a kink stays on one side of it when moved by the difference step of
// 1e-6, so both sides of a central difference see the same smooth branch.
constexpr double kink_margin = 1e-2;

// For example, away(0.5, 0.0) is true and away(0.005, 0.0) is false.
bool away(double value, double kink) { return std::abs(value - kink) > kink_margin; }

// Nodes a = 0, b = 1, c = 2 in every case.
void three_nodes(Circuit& circuit) {
    circuit.add_node("a");
    circuit.add_node("b");
    circuit.add_node("c");
}

// Gives every capacitor and inductor nonzero previous values so that any history term the residual
// draws from them is also nonzero; all other devices are left untouched.
void with_history(Circuit& circuit) {
    for (DeviceVariant& device : circuit.devices) {
        if (auto* c = std::get_if<Capacitor>(&device)) {
            c->previous_voltage = 0.7;
            c->previous_current = -0.02;
        } else if (auto* l = std::get_if<Inductor>(&device)) {
            l->previous_current = 0.3;
            l->previous_voltage = 1.1;
        }
    }
}

// sigma is +1 for the nmos case and −1 for the pmos case, so one test serves both polarities; nmos
// x = (5, 3, 0) gives vgs 5 and vds 3 = vgs − 2 and is rejected.
bool mosfet_smooth(const Eigen::VectorXd& x, double sigma) {
    const double vgs = sigma * (x[0] - x[2]);
    const double vds = sigma * (x[1] - x[2]);
    return away(vgs, 2.0) && away(vgs - 2.0, vds);
}

std::vector<DeviceCase> device_cases() {
    std::vector<DeviceCase> cases;
    cases.push_back({"resistor", [](Circuit& c) { three_nodes(c); c.add_resistor("R", 0, 1, 47.0); }});
    cases.push_back({"capacitor", [](Circuit& c) {
                         three_nodes(c);
                         c.add_capacitor("C", 0, 1, 2e-6);
                         // A second capacitor tied to ground (−1) also covers a device with one
                         // terminal grounded.
                         c.add_capacitor("C2", 2, -1, 1e-9);
                         with_history(c);
                     }});
    cases.push_back({"inductor", [](Circuit& c) {
                         three_nodes(c);
                         c.add_inductor("L", 0, 1, 1e-3);
                         // Here ground is the first terminal, the reverse of the capacitor case.
                         c.add_inductor("L2", -1, 2, 5e-6);
                         with_history(c);
                     }});
    cases.push_back({"voltage source", [](Circuit& c) { three_nodes(c); c.add_voltage_source("V", 0, 1, 5.0); }});
    cases.push_back({"current source", [](Circuit& c) { three_nodes(c); c.add_current_source("I", 0, 1, 2.0); }});
    cases.push_back({"diode",
                     [](Circuit& c) {
                         three_nodes(c);
                         c.add_diode("D", 0, 1);
                         c.thermal_scale = {1.7};
                     },
                     [](const Eigen::VectorXd& x) { return away(x[0] - x[1], 0.0); }});
    cases.push_back({"ideal switch", [](Circuit& c) {
                         three_nodes(c);
                         // One closed and one open switch, so both states are checked.
                         c.add_switch("S", 0, 1, true);
                         c.add_switch("S2", 1, 2, false);
                     }});
    cases.push_back({"voltage-controlled switch", [](Circuit& c) {
                         three_nodes(c);
                         c.add_vcswitch("W", 0, 1, 2);
                     }});
    cases.push_back({"forced voltage-controlled switch", [](Circuit& c) {
                         three_nodes(c);
                         c.add_vcswitch("W", 0, 1, 2);
                         // The forced cases repeat a device after set_switch_state(..., true), so
                         // the equations under a set state are differentiated as well as the
                         // default ones.
                         c.set_switch_state("W", true);
                     }});
    cases.push_back({"nmos",
                     [](Circuit& c) {
                         three_nodes(c);
                         c.add_mosfet("M", 0, 1, 2);
                         c.thermal_scale = {1.3};
                     },
                     [](const Eigen::VectorXd& x) { return mosfet_smooth(x, 1.0); }});
    cases.push_back({"pmos",
                     [](Circuit& c) {
                         three_nodes(c);
                         MOSFET::Params p;
                         p.is_nmos = false;
                         p.lambda_ = 0.05;
                         c.add_mosfet("M", 0, 1, 2, p);
                     },
                     [](const Eigen::VectorXd& x) { return mosfet_smooth(x, -1.0); }});
    cases.push_back({"forced mosfet", [](Circuit& c) {
                         three_nodes(c);
                         c.add_mosfet("M", 0, 1, 2);
                         c.set_switch_state("M", true);
                     }});
    cases.push_back({"igbt",
                     [](Circuit& c) {
                         three_nodes(c);
                         c.add_igbt("Q", 0, 1, 2);
                     },
                     [](const Eigen::VectorXd& x) { return away(x[0] - x[2], 5.0) && away(x[1] - x[2], 0.0); }});
    cases.push_back({"forced igbt", [](Circuit& c) {
                         three_nodes(c);
                         c.add_igbt("Q", 0, 1, 2);
                         c.set_switch_state("Q", true);
                     }});
    cases.push_back({"pwm source", [](Circuit& c) {
                         three_nodes(c);
                         c.add_pwm_voltage_source("P", 0, 1, 5.0, 0.0, 1e4, 0.4);
                         // Each source case fixes the circuit time, so the residual depends only
                         // on x and the central difference stays meaningful.
                         c.set_current_time(2e-5);
                     }});
    cases.push_back({"sine source", [](Circuit& c) {
                         three_nodes(c);
                         c.add_sine_voltage_source("S", 0, -1, 3.0, 50.0, 1.0);
                         c.set_current_time(1e-3);
                     }});
    cases.push_back({"pulse source", [](Circuit& c) {
                         three_nodes(c);
                         c.add_pulse_voltage_source("U", -1, 2, PulseParams{});
                         c.set_current_time(5e-10);
                     }});
    cases.push_back({"transformer", [](Circuit& c) {
                         three_nodes(c);
                         c.add_transformer("T", 0, 1, 2, -1, 3.0);
                     }});
    cases.push_back({"coupled inductors", [](Circuit& c) {
                         three_nodes(c);
                         c.add_inductor("L1", 0, 1, 1e-3);
                         c.add_inductor("L2", 2, -1, 3e-3);
                         with_history(c);
                         add_virtual(c, "coupled_inductor", "K", {{"k", 0.9}},
                                     {{"target_component_1", "L1"}, {"target_component_2", "L2"}});
                     }});
    return cases;
}

// Overwrites each entry already in the four stage vectors with a value in [−2, 2] and resizes none
// of them, so stage-dependent terms are exercised with nonzero data.
void fill_stage_vectors(Circuit& circuit, std::mt19937& rng) {
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (auto* stage : {&circuit.trbdf2_capacitor_stage, &circuit.trbdf2_inductor_stage,
                        &circuit.sdirk_capacitor_stage, &circuit.sdirk_inductor_stage}) {
        for (double& v : *stage) {
            v = value(rng);
        }
    }
}

}  // namespace

TEST(JacobianConsistency, MatchesCentralDifferencesForEveryDeviceKind) {
    // A fixed seed makes every drawn state, and so any failure, repeat from run to run.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> voltage(-10.0, 10.0);
    const double h = 1e-6;
    for (const DeviceCase& c : device_cases()) {
        for (Mode mode : all_modes) {
            Circuit circuit;
            c.build(circuit);
            select_mode(circuit, mode, 1e-5);
            fill_stage_vectors(circuit, rng);
            const int n = circuit.system_size();
            int checked = 0;
            // States are drawn until ten pass the smoothness filter; rejected draws do not count.
            while (checked < 10) {
                Eigen::VectorXd x(n);
                for (int i = 0; i < n; ++i) {
                    x[i] = voltage(rng);
                }
                if (!c.smooth(x)) {
                    continue;
                }
                ++checked;
                const Assembled r = jacobian_at(circuit, x);
                Eigen::VectorXd f_plus, f_minus;
                for (int j = 0; j < n; ++j) {
                    Eigen::VectorXd xp = x, xm = x;
                    xp[j] += h;
                    xm[j] -= h;
                    circuit.assemble_residual(f_plus, xp);
                    circuit.assemble_residual(f_minus, xm);
                    // Column j of the numerical Jacobian: (f(x + h·e_j) − f(x − h·e_j)) / 2h.
                    const Eigen::VectorXd column = (f_plus - f_minus) / (2.0 * h);
                    for (int i = 0; i < n; ++i) {
                        // The tolerance grows with the largest magnitude in row i: a row whose
                        // largest entry is 2000 allows a difference of about 2e-3, while a row of
                        // small entries keeps close to 1e-6.
                        const double scale = 1.0 + r.J.row(i).cwiseAbs().maxCoeff();
                        EXPECT_NEAR(column[i], r.J(i, j), 1e-6 * scale)
                            << c.name << ", " << mode_name(mode) << ", entry (" << i << ", " << j << ")";
                    }
                }
            }
        }
    }
}

TEST(JacobianConsistency, ResidualOnlyEqualsJacobianResidual) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-15.0, 15.0);
    for (Mode mode : all_modes) {
        Circuit circuit;
        build_every_device(circuit);
        select_mode(circuit, mode, 2e-7);
        fill_stage_vectors(circuit, rng);
        // A nonzero time gives the time-dependent sources a value to contribute.
        circuit.set_current_time(3.7e-5);
        for (int trial = 0; trial < 20; ++trial) {
            Eigen::VectorXd x(circuit.system_size());
            for (double& v : x) {
                v = value(rng);
            }
            const Assembled r = jacobian_at(circuit, x);
            Eigen::VectorXd f;
            circuit.assemble_residual(f, x);
            ASSERT_EQ(f.size(), r.f.size());
            for (int i = 0; i < f.size(); ++i) {
                // A relative bound with a floor of 1: a residual of 1000 allows 1e-11, and any
                // residual below 1 allows 1e-14.
                EXPECT_NEAR(f[i], r.f[i], 1e-14 * std::max(1.0, std::abs(r.f[i]))) << mode_name(mode) << " row " << i;
            }
        }
    }
}

TEST(JacobianConsistency, CouplingOperationsAddTheCouplingShare) {
    Circuit circuit;
    build_every_device(circuit);
    const int n = circuit.system_size();
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    const Assembled full = jacobian_at(circuit, x);

    // Both coupling calls add into a zero vector, so f and f_j hold only the coupling share and
    // must match exactly.
    Eigen::VectorXd f = Eigen::VectorXd::Zero(n);
    circuit.assemble_coupling_residual(f, x);
    std::vector<Circuit::Triplet> triplets;
    Eigen::VectorXd f_j = Eigen::VectorXd::Zero(n);
    circuit.assemble_coupling_jacobian(triplets, f_j, x);
    EXPECT_EQ(f, f_j);
    ASSERT_EQ(triplets.size(), 2u);

    // Removing the coupled_inductor takes away exactly this share.
    circuit.virtual_component_list.erase(circuit.virtual_component_list.begin());
    const Assembled uncoupled = jacobian_at(circuit, x);
    // The first virtual component was the coupled_inductor, so what it contributed must equal the
    // difference between the two full assemblies, in f and at each triplet position.
    EXPECT_NEAR((full.f - uncoupled.f - f).norm(), 0.0, 1e-9);
    for (const Circuit::Triplet& t : triplets) {
        EXPECT_NEAR(full.J(t.row(), t.col()) - uncoupled.J(t.row(), t.col()), t.value(), 1e-9);
    }
}
