#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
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

// Everything that cannot run is listed, types and numbers first, then what the components
// name, then the drivers; an analysis takes the first.
TEST(VirtualComponentChecks, EveryFaultInAFixedOrder) {
    Circuit circuit = driven_switch();
    const int in = circuit.get_node("in");
    circuit.bind_switch_driver("P1", "S1");
    circuit.add_virtual_component("pwm_generator", "G1", {in}, {}, {{"target_component", "S1"}});
    circuit.add_virtual_component("voltage_probe", "VP", {in, 7});
    circuit.add_virtual_component("pi_controller", "PI", {in, -1, -1},
                                  {{"ki", std::numeric_limits<double>::quiet_NaN()}});
    circuit.add_virtual_component("pwm_generator", "G2", {in}, {}, {{"duty_from_channel", "PI9"}});
    circuit.add_virtual_component("Gain", "G3", {in, -1});
    circuit.add_virtual_component("pwm_generator", "G4", {in}, {}, {{"duty_from_channel", "G4"}});
    const std::vector<std::string> expected{
        "ki must be finite for PI",
        "Unsupported component type 'Gain' of 'G3': write 'gain'",
        "Node 7 of 'VP' is no node of the circuit",
        "duty_from_channel 'PI9' of 'G2' names no block",
        "duty_from_channel 'G4' of 'G4' names the generator itself",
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

// A component may not write under a name that another component, or a device's loss or
// temperature channel, writes under: the channel would read the other's value. Refused as
// the component is added, naming both, in either order; components of one name share theirs.
TEST(VirtualComponentChecks, ANameAnotherComponentWritesUnderIsRefusedWhenAdded) {
    struct ClashCase {
        const char* first_type;
        const char* first_name;
        const char* second_type;
        const char* second_name;
        const char* message;  // nullptr: both are added
    };
    for (const ClashCase& c : {
             ClashCase{"pwm_generator", "P1", "gain", "P1.duty", "Component 'P1.duty' is named like a channel of 'P1'"},
             {"gain", "P1.carrier", "pwm_generator", "P1", "Component 'P1.carrier' is named like a channel of 'P1'"},
             {"pid_controller", "PID", "delay_block", "PID.prev_error",
              "Component 'PID.prev_error' is named like a channel of 'PID'"},
             {"sample_hold", "SH", "gain", "SH.sample_origin", "Component 'SH.sample_origin' is named like a channel of 'SH'"},
             {"relay", "K1", "comparator", "K1.nc_state", "Component 'K1.nc_state' is named like a channel of 'K1'"},
             {"triac", "T1", "gain", "T1.trigger", "Component 'T1.trigger' is named like a channel of 'T1'"},
             {"coupled_inductor", "K", "gain", "K.mutual", "Component 'K.mutual' is named like a channel of 'K'"},
             {"gain", "V1.duty", "gain", "V1", nullptr},
             {"pwm_generator", "P1", "gain", "P1", nullptr},
             {"gain", "P1.state", "pwm_generator", "P1", nullptr},
         }) {
        Circuit circuit = driven_switch();
        circuit.add_virtual_component(c.first_type, c.first_name, {});
        const std::string row = std::string(c.second_type) + " " + c.second_name;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(circuit.add_virtual_component(c.second_type, c.second_name, {})) << row;
            EXPECT_EQ(circuit.num_virtual_components(), 2u) << row;
            continue;
        }
        try {
            circuit.add_virtual_component(c.second_type, c.second_name, {});
            ADD_FAILURE() << row << " was added";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << row;
        }
        EXPECT_EQ(circuit.num_virtual_components(), 1u) << row;
    }
}

TEST(VirtualComponentChecks, ADeviceChannelNameIsRefusedAndADeviceAddedLaterFound) {
    Circuit circuit = driven_switch();
    for (const auto& [name, message] : {std::pair<const char*, const char*>{"Ploss(R1)", "the loss channel of 'R1'"},
                                        {"Pcond(S1)", "the loss channel of 'S1'"},
                                        {"Prr(V1)", "the loss channel of 'V1'"},
                                        {"T(R1)", "the temperature channel of 'R1'"}}) {
        try {
            circuit.add_virtual_component("voltage_probe", name, {circuit.get_node("in"), -1});
            ADD_FAILURE() << name << " was added";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Component '") + name + "' is named like " + message);
        }
    }
    // Names of devices that do not exist, and other brackets, are free.
    for (const char* name : {"Ploss(R9)", "Ploss()", "T(R1", "Ploss(R1) "}) {
        EXPECT_NO_THROW(circuit.add_virtual_component("voltage_probe", name, {circuit.get_node("in"), -1})) << name;
    }
    EXPECT_TRUE(virtual_component_faults(circuit).empty()) << ::testing::PrintToString(virtual_component_faults(circuit));
    // A device that takes a component's name as its channel's is found before a run.
    circuit.add_resistor("R9", circuit.get_node("in"), -1, 1.0);
    EXPECT_EQ(virtual_component_refusal(circuit), "Component 'Ploss(R9)' is named like the loss channel of 'R9'");
}
