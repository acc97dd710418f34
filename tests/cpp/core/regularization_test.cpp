/*
 * Checks apply_numerical_regularization on one device or virtual component per case, comparing its
 * return value with an expected count and inspecting the adjusted parameters afterwards. The call
 * is made twice, so the second count shows which kinds are counted again once already in bounds.
 * The check runs after both calls, so the adjusted values must not drift on repetition. The second
 * test passes explicit bounds and reads them back from the assembled Jacobian.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>

#include "core/assembly_support.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

namespace {

// first_count and second_count are the values the first and second call must return; check runs
// after each of them.
struct RegularizationCase {
    const char* name;
    std::function<void(Circuit&)> build;
    int first_count;
    int second_count;
    std::function<void(const Circuit&)> check;
};

using Params = std::unordered_map<std::string, double>;

// Only the first virtual component is read, so each case that checks parameters adds the component
// under test before any other virtual one.
const Params& params_of(const Circuit& circuit) { return circuit.virtual_component_list.at(0).numeric_params; }

}  // namespace

TEST(NumericalRegularization, CountsAndBoundsWithTheDefaults) {
    const RegularizationCase cases[] = {
        {"diode is always rebuilt and counted",
         [](Circuit& c) {
             c.add_diode("D1", c.add_node("a"), -1, 1000.0, 1e-9);
             // Set before the call so the check can see that rebuilding the diode resets
             // conducting; the diode is counted on both calls.
             std::get<IdealDiode>(c.devices[0]).conducting = true;
         },
         1, 1,
         [](const Circuit& c) {
             const auto& d = std::get<IdealDiode>(c.devices[0]);
             EXPECT_EQ(d.g_on, 300.0);
             EXPECT_EQ(d.g_off, 1e-9);
             EXPECT_FALSE(d.conducting);
             EXPECT_EQ(d.name(), "D1");
         }},
        {"ideal switch bounded keeps its state",
         [](Circuit& c) { c.add_switch("S1", c.add_node("a"), -1, true, 1e6, 1e-12); }, 1, 0,
         [](const Circuit& c) {
             const auto& s = std::get<IdealSwitch>(c.devices[0]);
             // With the defaults, g_on 1e6 is lowered to 5e5 and g_off 1e-12 raised to 1e-9; the
             // second call counts nothing because the switch is then inside the bounds.
             EXPECT_EQ(s.g_on, 5e5);
             EXPECT_EQ(s.g_off, 1e-9);
             EXPECT_TRUE(s.closed);
         }},
        {"ideal switch inside the bounds is left alone",
         [](Circuit& c) { c.add_switch("S1", c.add_node("a"), -1, false, 100.0, 1e-6); }, 0, 0,
         [](const Circuit& c) { EXPECT_EQ(std::get<IdealSwitch>(c.devices[0]).g_on, 100.0); }},
        {"ideal switch below 1 S is raised",
         [](Circuit& c) { c.add_switch("S1", c.add_node("a"), -1, false, 0.5, 1e-6); }, 1, 0,
         [](const Circuit& c) { EXPECT_EQ(std::get<IdealSwitch>(c.devices[0]).g_on, 1.0); }},
        {"voltage-controlled switch keeps its threshold",
         [](Circuit& c) {
             const int a = c.add_node("a");
             c.add_vcswitch("W1", a, a, -1, 3.3, 1e6, 1e-12);
         },
         1, 0,
         [](const Circuit& c) {
             const auto& w = std::get<VoltageControlledSwitch>(c.devices[0]);
             EXPECT_EQ(w.g_on, 5e5);
             EXPECT_EQ(w.g_off, 1e-9);
             EXPECT_EQ(w.v_threshold, 3.3);
         }},
        {"mosfet kp capped, shape kept",
         [](Circuit& c) {
             MOSFET::Params p;
             p.kp = 20.0;
             p.vth = 3.0;
             p.lambda_ = 0.02;
             p.is_nmos = false;
             const int a = c.add_node("a");
             c.add_mosfet("M1", a, a, -1, p);
         },
         1, 1,
         [](const Circuit& c) {
             const auto& p = std::get<MOSFET>(c.devices[0]).params();
             // kp 20 is capped at 8 and g_off becomes 1e-7, while vth, lambda_ and polarity stay;
             // like the diode, the MOSFET is counted on both calls.
             EXPECT_EQ(p.kp, 8.0);
             EXPECT_EQ(p.g_off, 1e-7);
             EXPECT_EQ(p.vth, 3.0);
             EXPECT_EQ(p.lambda_, 0.02);
             EXPECT_FALSE(p.is_nmos);
         }},
        {"igbt",
         [](Circuit& c) {
             const int a = c.add_node("a");
             c.add_igbt("Q1", a, a, -1);
         },
         1, 1,
         [](const Circuit& c) {
             const auto& p = std::get<IGBT>(c.devices[0]).params();
             EXPECT_EQ(p.g_on, 5000.0);
             EXPECT_EQ(p.g_off, 1e-9);
             EXPECT_EQ(p.v_ce_sat, 1.5);
         }},
        {"thyristor gets every parameter",
         [](Circuit& c) { add_virtual(c, "thyristor", "X1"); }, 5, 0,
         [](const Circuit& c) {
             // Added with no parameters, the thyristor gets all five, hence a count of 5;
             // latch_current is 1.2 times holding_current.
             const Params expected = {{"g_on", 1e4}, {"g_off", 1e-9}, {"gate_threshold", 1.0},
                                      {"holding_current", 0.05}, {"latch_current", 1.2 * 0.05}};
             EXPECT_EQ(params_of(c), expected);
         }},
        {"triac latch not below hold",
         [](Circuit& c) {
             add_virtual(c, "triac", "X1",
                         {{"g_on", -1e7}, {"g_off", 1e-9}, {"gate_threshold", 1.0}, {"holding_current", 0.2},
                          {"latch_current", 0.1}});
         },
         2, 0,
         [](const Circuit& c) {
             // Only two values change: the negative g_on becomes the upper bound 5e5 and
             // latch_current 0.1 is raised to holding_current 0.2.
             EXPECT_EQ(params_of(c).at("g_on"), 5e5);
             EXPECT_EQ(params_of(c).at("latch_current"), 0.2);
         }},
        {"coupled inductor",
         [](Circuit& c) { add_virtual(c, "coupled_inductor", "K1", {{"k", 1.2}}); }, 4, 0,
         [](const Circuit& c) {
             // k of 1.2 is clamped to 0.999 and copied into coupling, and l1 and l2 are filled in:
             // four entries.
             const Params expected = {{"k", 0.999}, {"coupling", 0.999}, {"l1", 0.001}, {"l2", 0.001}};
             EXPECT_EQ(params_of(c), expected);
         }},
        {"saturable inductor",
         [](Circuit& c) { add_virtual(c, "saturable_inductor", "SAT1", {{"saturation_exponent", 7.5}}); }, 4, 0,
         [](const Circuit& c) {
             // saturation_exponent 7.5 is capped at 6 and the three missing parameters are added,
             // saturation_inductance being 0.2 times the inductance.
             const Params expected = {{"inductance", 0.001}, {"saturation_current", 1.0},
                                      {"saturation_inductance", 0.2 * 0.001}, {"saturation_exponent", 6.0}};
             EXPECT_EQ(params_of(c), expected);
         }},
        {"other kinds untouched",
         [](Circuit& c) {
             const int a = c.add_node("a");
             c.add_resistor("R1", a, -1, 1.0);
             c.add_capacitor("C1", a, -1, 1.0);
             add_virtual(c, "gain", "G1", {{"gain", 1e9}});
             // The kind name is matched with its case, so "Thyristor" receives no parameters, and
             // a gain of 1e9 is left unbounded.
             add_virtual(c, "Thyristor", "X1");
         },
         0, 0, [](const Circuit& c) { EXPECT_EQ(params_of(c).at("gain"), 1e9); }},
    };
    for (const RegularizationCase& c : cases) {
        Circuit circuit;
        c.build(circuit);
        EXPECT_EQ(circuit.apply_numerical_regularization(), c.first_count) << c.name;
        c.check(circuit);
        EXPECT_EQ(circuit.apply_numerical_regularization(), c.second_count) << c.name << " (second call)";
        c.check(circuit);
    }
}

TEST(NumericalRegularization, BoundsComeFromTheArgumentsAndReachTheStamps) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_diode("D1", a, -1, 1000.0, 1e-12);
    add_virtual(circuit, "saturable_inductor", "L9");
    // The count is 1 for the diode plus 4 for the inductor's filled-in parameters.
    EXPECT_EQ(circuit.apply_numerical_regularization(8.0, 1e-7, 50.0, 1e-6), 1 + 4);
    // On this one-node circuit, J(0, 0) is the diode's conductance: 50 when forward biased, 1e-6
    // when reversed. So the third and fourth arguments replace the diode's 1000 and 1e-12.
    EXPECT_DOUBLE_EQ(jacobian_at(circuit, Eigen::VectorXd::Constant(1, 1.0)).J(0, 0), 50.0);
    EXPECT_DOUBLE_EQ(jacobian_at(circuit, Eigen::VectorXd::Constant(1, -1.0)).J(0, 0), 1e-6);
}
