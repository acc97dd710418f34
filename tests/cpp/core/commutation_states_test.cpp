#include <gtest/gtest.h>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/commutation_states.hpp"

using namespace tarvex::v1;

// Readings at successive states of a diode (a -> k) and an IGBT (gate g, collector c, emitter
// ground, threshold 5 V): a change is reported once, at the first reading that differs, by
// the conduction test of each device's transient equations.
TEST(CommutationStates, ReportsEachChangeOfConductionOnce) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int k = circuit.add_node("k");
    const int g = circuit.add_node("g");
    const int c = circuit.add_node("c");
    circuit.add_diode("D1", a, k);
    circuit.add_resistor("R1", k, -1, 1.0);
    circuit.add_igbt("Q1", g, c, -1);
    circuit.add_resistor("R2", c, -1, 1.0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    CommutationStates states;
    states.start(circuit, x, 0.0);  // both blocking

    struct Reading {
        double va, vk, vg, vc;
        bool changed;
    };
    const Reading readings[] = {
        {1.0, 0.5, 0.0, 0.0, true},    // the diode turns on
        {2.0, 0.5, 0.0, 0.0, false},   // still on: no change
        {0.5, 0.5, 0.0, 0.0, true},    // 0 V blocks
        {0.0, 0.0, 6.0, 0.0, false},   // a gate above threshold without forward voltage
        {0.0, 0.0, 6.0, 1.0, true},    // the IGBT conducts
        {0.0, 0.0, 4.0, 1.0, true},    // gate below threshold
        {-1.0, 0.0, 4.0, -1.0, false}, // reverse voltages change nothing
    };
    for (const Reading& r : readings) {
        x(a) = r.va;
        x(k) = r.vk;
        x(g) = r.vg;
        x(c) = r.vc;
        EXPECT_EQ(states.changed(circuit, x), r.changed) << r.va << " " << r.vk << " " << r.vg << " " << r.vc;
    }

    // A forced IGBT follows its forced state, whatever its terminals.
    circuit.set_switch_state("Q1", true);
    EXPECT_TRUE(states.changed(circuit, x));
    EXPECT_FALSE(states.changed(circuit, x));
}

// A diode that rests at its edge with no current, its voltage the solves' round-off either
// side of zero, has not commuted: its state counts once the new one carries more than the
// current tolerance (1 uA over its 1 kS, 1 nV).
TEST(CommutationStates, ADiodeAtRestOnItsEdgeDoesNotCommute) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_diode("D1", a, -1);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    x(a) = 1.0;
    CommutationStates states;
    states.start(circuit, x, 1e-6);  // conducting
    struct Reading {
        double va;
        bool changed;
    };
    const Reading readings[] = {
        {1e-13, false}, {-1e-13, false}, {-5e-10, false},  // on, within a nanovolt of its edge
        {-2e-9, true},                                      // blocks
        {1e-13, false}, {5e-10, false},                     // off, within a nanovolt
        {2e-9, true},                                       // conducts a few microamperes
    };
    for (const Reading& r : readings) {
        x(a) = r.va;
        EXPECT_EQ(states.changed(circuit, x), r.changed) << r.va;
    }
}
