#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/cut_set_rows.hpp"

using namespace tarvex::v1;

namespace {

// A flying capacitor between t and b; what else holds t decides whether {t, b} is an island.
struct IslandCase {
    const char* name;
    const char* holder;  // "switch", "ground capacitor", "source"
    bool island;
};

}  // namespace

TEST(CutSetRows, AFlyingCapacitorHeldOnlyByConductancesIsAnIsland) {
    for (const IslandCase c : {IslandCase{"between two switches", "switch", true},
                               {"with a capacitor to ground", "ground capacitor", false},
                               {"on a source's node", "source", false}}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int t = circuit.add_node("t");
        const int b = circuit.add_node("b");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("Vin", in, -1, 10.0);
        circuit.add_switch("S1", in, t);
        circuit.add_capacitor("Cf", t, b, 1e-5);
        circuit.add_switch("S3", b, out);
        circuit.add_resistor("R", out, -1, 10.0);
        const std::string holder = c.holder;
        if (holder == "ground capacitor") {
            circuit.add_capacitor("Ct", t, -1, 1e-9);
        } else if (holder == "source") {
            circuit.add_voltage_source("Vt", t, -1, 1.0);
        }
        const CutSetRows rows = CutSetRows::find(circuit);
        EXPECT_EQ(!rows.empty(), c.island) << c.name;
        if (c.island) {
            // t is the island's first node: its row holds the cut-set equation of {t, b}.
            EXPECT_EQ(rows.row_of_node[t], t) << c.name;
            EXPECT_EQ(rows.row_of_node[b], t) << c.name;
            EXPECT_EQ(rows.row_of_node[in], -1) << c.name;
            EXPECT_EQ(rows.row_of_node[out], -1) << c.name;
            EXPECT_TRUE(rows.inside(t, b)) << c.name;
            EXPECT_FALSE(rows.inside(t, out)) << c.name;
            // Only the capacitor lies wholly inside the island.
            const std::vector<std::uint8_t> expected{0, 0, 1, 0};
            EXPECT_EQ(std::vector<std::uint8_t>(rows.inside_island.begin(), rows.inside_island.begin() + 4), expected)
                << c.name;
        }
    }
}

// The cut-set rows are row operations: the transient system's solution is the same with and
// without them, and the island's row is the sum of its nodes' rows without the capacitor.
TEST(CutSetRows, TheIslandRowIsItsCutSetEquation) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int t = circuit.add_node("t");
    const int b = circuit.add_node("b");
    circuit.add_voltage_source("Vin", in, -1, 10.0);
    circuit.add_resistor("R1", in, t, 2.0);
    circuit.add_capacitor("Cf", t, b, 1e-6);
    circuit.add_resistor("R2", b, -1, 3.0);
    circuit.set_timestep(1e-6);
    circuit.integrator = Integrator::BDF1;
    circuit.companion_order = 1;
    Circuit::Vector x = Circuit::Vector::Zero(circuit.system_size());
    x[in] = 10.0;
    x[t] = 4.0;
    x[b] = 1.0;
    circuit.update_history(x, true);
    x[t] = 5.0;
    x[b] = 1.5;
    Circuit::SparseMatrix J;
    Circuit::Vector f;
    circuit.assemble_jacobian(J, f, x);
    // Row t: the currents leaving the island {t, b}: through R1 (t to in) and R2 (b to ground).
    EXPECT_DOUBLE_EQ(f[t], (5.0 - 10.0) / 2.0 + 1.5 / 3.0);
    EXPECT_DOUBLE_EQ(J.coeff(t, t), 0.5);
    EXPECT_DOUBLE_EQ(J.coeff(t, b), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(J.coeff(t, in), -0.5);
    // Row b keeps its own equation: the capacitor's backward-Euler current into R2.
    const double capacitor_current = 1e-6 / 1e-6 * ((5.0 - 1.5) - (4.0 - 1.0));
    EXPECT_DOUBLE_EQ(f[b], -capacitor_current + 1.5 / 3.0);
}
