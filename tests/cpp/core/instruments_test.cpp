/*
 * Tests the channels that meter-like virtual components report after one step of a MixedCircuit.
 * Scopes report the mean of their listed nodes, a coupled_inductor reports its coupling and mutual
 * inductance, and a saturable_inductor reports an estimated current and an effective inductance.
 * The last test calls saturable_inductance directly to pin down the law behind those channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/mixed_domain_fixture.hpp"
#include "tarvex/core/electrical_modifiers.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

TEST(Instruments, ScopesAverageTheirNodes) {
    MixedCircuit m(2);
    // E lists four entries, including ground and index 9, which lies past both nodes; the expected
    // 8/4 divides the 6 + 2 of nodes 0 and 1 by all four entries.
    m.add("electrical_scope", "E", {0, 1, -1, 9});
    m.add("thermal_scope", "T", {1});
    m.add("electrical_scope", "EMPTY", {});
    const Channels channels = m.step({6.0, 2.0}, 0.0);
    EXPECT_DOUBLE_EQ(channels.at("E"), 8.0 / 4.0);
    EXPECT_DOUBLE_EQ(channels.at("T"), 2.0);
    EXPECT_EQ(channels.count("EMPTY"), 0u);
}

TEST(Instruments, CoupledInductorChannels) {
    struct Case {
        const char* label;
        Params params;
        double k;
        double mutual;
    };
    // Mutual is k·sqrt(L1·L2): the 1 mH and 4 mH targets give a root of 2 mH, so k = 0.5 yields 1
    // mH, and own values of 9 mH and 1 mH give a root of 3 mH, times −0.5.
    const std::vector<Case> cases{
        {"targets of 1 mH and 4 mH", {{"k", 0.5}}, 0.5, 1e-3},
        {"no coupling given", {}, 0.0, 0.0},
        {"coupling wins over k and is clamped", {{"coupling", 1.5}, {"k", 0.2}}, 0.999, 0.999 * 2e-3},
        {"own inductances skip the targets", {{"l1", 9e-3}, {"l2", 1e-3}, {"k", -0.5}}, -0.5, -1.5e-3},
        {"one missing inductance reads both targets", {{"l1", 9e-3}, {"k", 0.5}}, 0.5, 1e-3},
    };
    for (const Case& c : cases) {
        MixedCircuit m(2);
        m.circuit.add_inductor("LA", 0, -1, 1e-3);
        m.circuit.add_inductor("LB", 1, -1, 4e-3);
        m.add("coupled_inductor", "M1", {0, 1}, c.params,
              {{"target_component_1", "LA"}, {"target_component_2", "LB"}});
        const Channels channels = m.step({}, 0.0);
        EXPECT_DOUBLE_EQ(channels.at("M1.k"), c.k) << c.label;
        EXPECT_NEAR(channels.at("M1.mutual"), c.mutual, 1e-15) << c.label;
    }
}

TEST(Instruments, SaturableInductorChannels) {
    MixedCircuit m(1);
    m.circuit.add_inductor("L1", 0, -1, 5e-3);
    m.circuit.add_resistor("R1", 0, -1, 1.0);
    m.add("saturable_inductor", "SAT", {0}, {{"inductance", 1e-3}, {"saturation_current", 1.0}},
          {{"target_component", "L1"}});
    // This block has no target_component, yet it reports, because its name matches the inductor
    // L1; NOWHERE matches nothing and ON_RESISTOR targets a resistor, so neither reports.
    m.add("saturable_inductor", "L1", {0});
    m.add("saturable_inductor", "ON_RESISTOR", {0}, {}, {{"target_component", "R1"}});
    m.add("saturable_inductor", "NOWHERE", {0});
    const Channels channels = m.step({0.0, 1.0}, 0.0);  // I(L1) = 1 A
    // Lsat = 0.2 mH; at the saturation current the excess inductance is halved.
    EXPECT_DOUBLE_EQ(channels.at("SAT.l_eff"), 0.2e-3 + 0.8e-3 / 2.0);
    EXPECT_EQ(channels.at("SAT.i_est"), 1.0);
    // Without "inductance" the law starts from the 1 mH default, not from the inductor's own value.
    EXPECT_DOUBLE_EQ(channels.at("L1.l_eff"), 6e-4);
    EXPECT_EQ(channels.count("ON_RESISTOR.l_eff"), 0u);
    EXPECT_EQ(channels.count("NOWHERE.l_eff"), 0u);
}

TEST(Instruments, SaturableInductanceLaw) {
    const VirtualComponent plain{"saturable_inductor", "S", {}, {}, {}};
    EXPECT_DOUBLE_EQ(saturable_inductance(plain, 0.0, 1e-3), 1e-3);
    // −1 A gives the same result as +1 A would, so only the current's magnitude enters the law.
    EXPECT_DOUBLE_EQ(saturable_inductance(plain, -1.0, 1e-3), 6e-4);
    const VirtualComponent steep{"saturable_inductor", "S", {}, {{"saturation_exponent", 20}}, {}};
    EXPECT_DOUBLE_EQ(saturable_inductance(steep, 2.0, 1e-3), 0.2e-3 + 0.8e-3 / (1.0 + 256.0));
    const VirtualComponent high_ls{"saturable_inductor", "S", {}, {{"saturation_inductance", 5e-3}}, {}};
    EXPECT_DOUBLE_EQ(saturable_inductance(high_ls, 3.0, 1e-3), 1e-3);
}
