#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/virtual_component_checks.hpp"

using namespace tarvex::v1;

namespace {

// A PWM source and an open switch, each fed and loaded.
Circuit driven_switch() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    const int gate = circuit.add_node("gate");
    circuit.add_voltage_source("V1", in, -1, 1.0);
    circuit.add_switch("S1", in, out, false, 1.0, 1e-12);
    circuit.add_resistor("R1", out, -1, 1.0);
    circuit.add_pwm_voltage_source("P1", gate, -1, 1.0, 0.0, 1e3, 0.5);
    return circuit;
}

}  // namespace

// Everything that cannot run is listed, numbers first, then what the components name, then
// the drivers; an analysis takes the first.
TEST(VirtualComponentChecks, EveryFaultInAFixedOrder) {
    Circuit circuit = driven_switch();
    const int in = circuit.get_node("in");
    circuit.bind_switch_driver("P1", "S1");
    circuit.add_virtual_component("pwm_generator", "G1", {in}, {}, {{"target_component", "S1"}});
    circuit.add_virtual_component("voltage_probe", "VP", {in, 7});
    circuit.add_virtual_component("pi_controller", "PI", {in, -1, -1},
                                  {{"ki", std::numeric_limits<double>::quiet_NaN()}});
    circuit.add_virtual_component("pwm_generator", "G2", {in}, {}, {{"duty_from_channel", "PI9"}});
    const std::vector<std::string> expected{
        "ki must be finite for PI",
        "Node 7 of 'VP' is no node of the circuit",
        "duty_from_channel 'PI9' of 'G2' names no block",
        "Target 'S1' of 'G1' is driven by 'P1' too",
    };
    EXPECT_EQ(virtual_component_faults(circuit), expected);
    EXPECT_EQ(virtual_component_faults(circuit, 2), std::vector<std::string>(expected.begin(), expected.begin() + 2));
    EXPECT_EQ(virtual_component_refusal(circuit), expected.front());
}

TEST(VirtualComponentChecks, ACircuitThatCanRunHasNone) {
    Circuit circuit = driven_switch();
    const int in = circuit.get_node("in");
    circuit.bind_switch_driver("P1", "S1");
    // A probe may read a branch current by its index, and a generator's duty a state kept
    // beside a block.
    circuit.add_virtual_component("voltage_probe", "VP", {circuit.system_size() - 1, -1});
    circuit.add_virtual_component("current_probe", "IP", {}, {}, {{"target_component", "V1"}});
    circuit.add_virtual_component("pi_controller", "PI", {in, -1, -1}, {{"kp", 1.0}, {"ki", 2.0}});
    circuit.add_virtual_component("pwm_generator", "G", {in}, {{"frequency", 1e4}},
                                  {{"duty_from_channel", "PI.integral"}});
    circuit.add_virtual_component("transfer_function", "TF", {in, -1}, {}, {{"num", "[1, 1e3]"}, {"den", "[1, -0.5]"}});
    EXPECT_TRUE(virtual_component_faults(circuit).empty()) << ::testing::PrintToString(virtual_component_faults(circuit));
    EXPECT_EQ(virtual_component_refusal(circuit), "");
}
