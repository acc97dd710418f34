/*
 * Checks how the ground-path analysis sorts a circuit: which node groups it ties to ground as
 * floating, and which current source it finds driving a group that has no path to ground. The
 * first test adds a small topology to a base of a 5 V source and a 100 Ω load on node "in". It
 * then reads assembly_bindings().floating_nodes and calls find_ungrounded_drive twice from an
 * all-zero state at time 0: once with capacitors open, as at an operating point, and once with
 * them conducting, as in a step. Later tests cover devices with zero off conductance, which are
 * paths only while they conduct at the start, pwm_generator targets, the shunt in each assembly,
 * and a reusable GroundPaths object that reads switches as they are currently set.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/assembly_support.hpp"
#include "tarvex/core/ground_paths.hpp"

using namespace tarvex::v1;
using namespace assembly_support;

namespace {

// Node names of each group the assembly ties to ground. (Arguments are evaluated in no set
// order: the cases add their nodes one statement at a time where the order shows.)
std::vector<std::vector<std::string>> floating_names(const Circuit& circuit) {
    std::vector<std::vector<std::string>> names;
    for (const FloatingNodeGroup& group : circuit.assembly_bindings().floating_nodes) {
        names.emplace_back();
        for (const int node : group.nodes) {
            names.back().push_back(circuit.node_name(node));
        }
        // Each group's row must be its first node, which is checked for every group as the names
        // are read.
        EXPECT_EQ(group.row, group.nodes.front());
    }
    return names;
}

// "source@node" of the first current source that drives an ungrounded group, or "", for an
// analysis that starts at time 0 from the all-zero state.
std::string drive_of(const Circuit& circuit, bool capacitors_conduct) {
    // Every node starts at 0 V unless a source holds it.
    const Eigen::VectorXd start = Eigen::VectorXd::Zero(circuit.system_size());
    const std::optional<UngroundedDrive> drive =
        find_ungrounded_drive(circuit, capacitors_conduct, AnalysisStart{start, 0.0});
    // drive->source indexes circuit.connections and drive->node is a node index, joined as "I1@x".
    return drive ? circuit.connections[drive->source].name + "@" + circuit.node_name(drive->node) : "";
}

// A name for failure messages, the devices added to the base, the floating groups expected in
// order, and the drive expected in each analysis; "" means none.
struct TopologyCase {
    const char* name;
    std::function<void(Circuit&)> build;  // a 5 V source on node "in" with a load exists already
    std::vector<std::vector<std::string>> floating;
    std::string dc_drive;     // at the operating point, capacitors open
    std::string step_drive;   // in a step, capacitors conducting
};

}  // namespace

TEST(GroundPaths, FloatingGroupsAndUngroundedDrives) {
    const auto node = [](Circuit& c, const char* name) { return c.add_node(name); };
    const std::vector<TopologyCase> cases{
        {"nothing floats", [](Circuit&) {}, {}, "", ""},
        {"a node only a virtual component touches",
         [&](Circuit& c) {
             add_virtual(c, "gain", "G1");
             // The virtual component's only node is the new "pin", which no electrical device
             // reaches, so it floats alone.
             c.virtual_component_list.back().nodes = {node(c, "pin")};
         },
         {{"pin"}}, "", ""},
        {"a gate alone", [&](Circuit& c) { c.add_mosfet("M1", node(c, "g"), node(c, "in"), -1); }, {{"g"}}, "", ""},
        {"a control input alone", [&](Circuit& c) { c.add_vcswitch("W1", node(c, "ctrl"), node(c, "in"), -1); },
         {{"ctrl"}}, "", ""},
        {"a capacitor to the circuit", [&](Circuit& c) { c.add_capacitor("C1", node(c, "in"), node(c, "x"), 1e-6); },
         {}, "", ""},
        {"a capacitor between two loose nodes",
         [&](Circuit& c) {
             const int x = node(c, "x");
             // Two nodes joined only by a capacitor float as one group; reaching a grounded node
             // through a capacitor, as in the case before, is enough to ground it.
             c.add_capacitor("C1", x, node(c, "y"), 1e-6);
         },
         {{"x", "y"}}, "", ""},
        {"a floating transformer secondary",
         [&](Circuit& c) {
             const int s1 = node(c, "s1");
             const int s2 = node(c, "s2");
             // The primary sits between "in" and ground; the secondary and its resistor have no
             // other tie, so s1 and s2 float together.
             c.add_transformer("T1", node(c, "in"), -1, s1, s2, 2.0);
             c.add_resistor("RS", s1, s2, 10.0);
         },
         {{"s1", "s2"}}, "", ""},
        {"a current source into a resistor's loose end",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "a"), 1e-3);
             // a and b are not reported as floating, yet I1 has nowhere to return its current, so
             // both analyses find a drive.
             c.add_resistor("R1", node(c, "a"), node(c, "b"), 1e3);
         },
         {}, "I1@a", "I1@a"},
        {"a current source into a capacitor",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "a"), 1e-3);
             // The capacitor is open at the operating point, which strands I1, and conducts in a
             // step, which gives I1 its return to ground.
             c.add_capacitor("C1", node(c, "a"), -1, 1e-6);
         },
         {}, "I1@a", ""},
        {"a current source out of an island a capacitor reaches",
         [&](Circuit& c) {
             c.add_current_source("I1", node(c, "x"), -1, 1e-3);
             c.add_capacitor("C1", node(c, "x"), node(c, "y"), 1e-6);
             // In a step the capacitor carries I1 on to y and z, which still have no ground, so
             // both analyses report the drive.
             c.add_resistor("R1", node(c, "y"), node(c, "z"), 1e3);
         },
         {}, "I1@x", "I1@x"},
        {"a current source across a capacitor of an island",
         [&](Circuit& c) {
             const int x = node(c, "x");
             const int y = node(c, "y");
             c.add_current_source("I1", x, y, 1e-3);
             // Both nodes float together; the operating point finds the drive at y, and in a step
             // the capacitor closes the loop around I1.
             c.add_capacitor("C1", x, y, 1e-6);
         },
         {{"x", "y"}}, "I1@y", ""},
        {"two current sources that cancel",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "x"), 1e-3);
             // Equal and opposite currents into x strand nothing, though x still floats.
             c.add_current_source("I2", node(c, "x"), -1, 1e-3);
         },
         {{"x"}}, "", ""},
        {"a current source of no current", [&](Circuit& c) { c.add_current_source("I1", -1, node(c, "x"), 0.0); },
         {{"x"}}, "", ""},
        // Off with no conductance, each opens the path.
        {"a current source out of a node through a diode that is open when off",
         [&](Circuit& c) {
             c.add_current_source("I1", node(c, "x"), -1, 1e-3);
             // I1 pulls current out of x, which the diode from x to ground could only carry
             // backward, so it stays off and the drive is found.
             c.add_diode("D1", node(c, "x"), -1, 1e3, 0.0);
         },
         {}, "I1@x", "I1@x"},
        {"a current source into an open switch that is open when off",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "x"), 1e-3);
             // The switch is open, and its last argument, 0, is its off conductance.
             c.add_switch("S1", node(c, "x"), -1, false, 1e6, 0.0);
         },
         {}, "I1@x", "I1@x"},
        {"a current source into a vcswitch below its threshold that is open when off",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "x"), 1e-3);
             // V1 holds the control node "in" at 5 V, below the 7.5 V threshold, so W1 stays open.
             c.add_vcswitch("W1", node(c, "in"), node(c, "x"), -1, 7.5, 1e3, 0.0);
         },
         {}, "I1@x", "I1@x"},
        {"a current source into an IGBT at its threshold that is open when off",
         [&](Circuit& c) {
             IGBT::Params p;
             p.g_off = 0.0;
             c.add_current_source("I1", -1, node(c, "x"), 1e-3);
             // All IGBT defaults apply except g_off 0; a gate at 5 V, the threshold this case
             // names, leaves it off.
             c.add_igbt("Q1", node(c, "in"), node(c, "x"), -1, p);
         },
         {}, "I1@x", "I1@x"},
        {"a current source into a switch that conducts a little when off",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "x"), 1e-3);
             // Any nonzero off conductance, even 1e-12 S, counts as a path, so nothing is
             // stranded.
             c.add_switch("S1", node(c, "x"), -1, false, 1e6, 1e-12);
         },
         {}, "", ""},
        {"a dangling inductor behind a switch that is open when off",
         [&](Circuit& c) {
             const int a = node(c, "a");
             c.add_switch("S1", node(c, "in"), a, false, 1e6, 0.0);
             // With S1 open and no off conductance, a and b form a floating group of their own.
             c.add_inductor("L1", a, node(c, "b"), 1e-3);
         },
         {{"a", "b"}}, "", ""},
        {"a switch that is open when off beside another path",
         [&](Circuit& c) {
             c.add_current_source("I1", -1, node(c, "x"), 1e-3);
             c.add_switch("S1", node(c, "x"), -1, true, 1e6, 0.0);
             // S1 is closed and R1 grounds x anyway, so neither analysis finds a drive.
             c.add_resistor("R1", node(c, "x"), -1, 1e3);
         },
         {}, "", ""},
    };
    // Each case gets a fresh circuit with the base source and load on "in" before its own devices.
    for (const TopologyCase& c : cases) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        circuit.add_voltage_source("V1", in, -1, 5.0);
        circuit.add_resistor("RL", in, -1, 100.0);
        c.build(circuit);
        // The order of the groups, and of the nodes inside each group, is compared as well.
        EXPECT_EQ(floating_names(circuit), c.floating) << c.name;
        EXPECT_EQ(drive_of(circuit, false), c.dc_drive) << c.name;
        EXPECT_EQ(drive_of(circuit, true), c.step_drive) << c.name;
    }
}

// A device that conducts nothing when off is a path while it conducts where the analysis
// starts: a switch closed, driven on or forced on, a transistor whose gate turns it on; a
// diode, or an IGBT turned on, once the source drives its current through it forward.
TEST(GroundPaths, DevicesWithoutOffConductanceArePathsWhileTheyConduct) {
    struct Case {
        const char* name;
        std::function<void(Circuit&, int x)> build;  // I1 drives 1 mA into node x
        std::string drive;
        // Written into the start vector by node index; when empty, every node starts at 0 V.
        std::vector<std::pair<const char*, double>> start_voltages = {};
    };
    // Builds M1 with g_off 0, so that it blocks fully when off; it is n-channel unless told
    // otherwise.
    const auto add_mosfet = [](Circuit& c, int gate, int drain, int source, bool is_nmos = true) {
        MOSFET::Params p;
        p.g_off = 0.0;
        p.is_nmos = is_nmos;
        c.add_mosfet("M1", gate, drain, source, p);
    };
    const auto add_igbt = [](Circuit& c, int gate, int collector, int emitter) {
        IGBT::Params p;
        p.g_off = 0.0;
        c.add_igbt("Q1", gate, collector, emitter, p);
    };
    // Adds node "g", held by source VG at the given voltage, and returns it for use as a gate.
    const auto gate_source = [](Circuit& c, double volts) {
        const int g = c.add_node("g");
        c.add_voltage_source("VG", g, -1, volts);
        return g;
    };
    // IR pulls 2 mA out of x against I1's 1 mA in, so a net 1 mA leaves x.
    const auto reversed = [](Circuit& c) { c.add_current_source("IR", -1, c.get_node("x"), -2e-3); };
    const std::vector<Case> cases{
        {"a closed switch", [](Circuit& c, int x) { c.add_switch("S1", x, -1, true, 1e6, 0.0); }, ""},
        {"an open switch a driver closes at the start",
         [](Circuit& c, int x) {
             c.add_switch("S1", x, -1, false, 1e6, 0.0);
             c.add_pwm_voltage_source("P1", c.add_node("p"), -1, 5.0, 0.0, 1e3, 1.0);
             // Duty 1 closes S1 from t = 0, so the bound driver makes it a path although it was
             // added open.
             c.bind_switch_driver("P1", "S1");
         },
         ""},
        {"a closed switch a driver opens at the start",
         [](Circuit& c, int x) {
             c.add_switch("S1", x, -1, true, 1e6, 0.0);
             c.add_pwm_voltage_source("P1", c.add_node("p"), -1, 5.0, 0.0, 1e3, 0.0);
             // Duty 0 opens S1 at the start, although it was added closed.
             c.bind_switch_driver("P1", "S1");
         },
         "I1@x"},
        {"a MOSFET forced on", [&](Circuit& c, int x) {
             add_mosfet(c, c.add_node("g"), x, -1);
             // Forcing the state makes M1 a path although its gate is a loose node.
             c.set_switch_state("M1", true);
         }, ""},
        {"a MOSFET forced off whatever its gate", [&](Circuit& c, int x) {
             add_mosfet(c, gate_source(c, 10.0), x, -1);
             // The forced state wins over a 10 V gate.
             c.set_switch_state("M1", false);
         }, "I1@x"},
        {"a MOSFET whose gate a source holds on", [&](Circuit& c, int x) { add_mosfet(c, gate_source(c, 10.0), x, -1); },
         ""},
        {"a MOSFET whose gate a source holds off", [&](Circuit& c, int x) { add_mosfet(c, gate_source(c, 1.0), x, -1); },
         "I1@x"},
        {"a p-channel MOSFET whose gate a source holds on",
         [&](Circuit& c, int x) { add_mosfet(c, gate_source(c, -10.0), x, -1, false); }, ""},
        {"a MOSFET whose gate the start state holds on",
         [&](Circuit& c, int x) {
             const int g = c.add_node("g");
             c.add_resistor("RG", g, -1, 1e3);
             // RG is the gate's only tie, so its voltage comes from the start vector: 10 V in this
             // case and 0 V in the next.
             add_mosfet(c, g, x, -1);
         },
         "", {{"g", 10.0}}},
        {"a MOSFET whose gate the start state leaves at 0 V",
         [&](Circuit& c, int x) {
             const int g = c.add_node("g");
             c.add_resistor("RG", g, -1, 1e3);
             add_mosfet(c, g, x, -1);
         },
         "I1@x"},
        {"a vcswitch whose control a source holds above its threshold",
         [&](Circuit& c, int x) { c.add_vcswitch("W1", gate_source(c, 5.0), x, -1, 2.5, 1e3, 0.0); }, ""},
        {"a forward diode", [](Circuit& c, int x) { c.add_diode("D1", x, -1, 1e3, 0.0); }, ""},
        {"two forward diodes in series",
         [](Circuit& c, int x) {
             const int y = c.add_node("y");
             c.add_diode("D1", x, y, 1e3, 0.0);
             // Both diodes carry I1 forward, one after the other, down to ground.
             c.add_diode("D2", y, -1, 1e3, 0.0);
         },
         ""},
        {"a forward diode behind a reverse one",
         [](Circuit& c, int x) {
             const int y = c.add_node("y");
             c.add_diode("D1", x, y, 1e3, 0.0);
             // D2 points from ground to y, so the path from x to ground is blocked at D2.
             c.add_diode("D2", -1, y, 1e3, 0.0);
         },
         "I1@x"},
        {"a diode that carries a net current pulled out of its cathode",
         [&](Circuit& c, int x) {
             c.add_diode("D1", -1, x, 1e3, 0.0);
             // The net current leaves x, which D1, from ground to x, carries forward.
             reversed(c);
         },
         ""},
        {"a diode that would carry it out of its cathode",
         [&](Circuit& c, int x) {
             c.add_diode("D1", x, -1, 1e3, 0.0);
             reversed(c);
         },
         "I1@x"},
        {"an IGBT gated on, into its collector", [&](Circuit& c, int x) { add_igbt(c, gate_source(c, 15.0), x, -1); },
         ""},
        {"an IGBT gated on, out of its collector",
         [&](Circuit& c, int x) {
             add_igbt(c, gate_source(c, 15.0), x, -1);
             // Gated on, the IGBT still blocks a current that has to leave through its collector.
             reversed(c);
         },
         "I1@x"},
        {"an IGBT forced on, out of its collector",
         [&](Circuit& c, int x) {
             add_igbt(c, c.add_node("g"), x, -1);
             c.set_switch_state("Q1", true);
             // Forced on, it carries the current out of its collector as well.
             reversed(c);
         },
         ""},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        const int x = circuit.add_node("x");
        circuit.add_current_source("I1", -1, x, 1e-3);
        c.build(circuit, x);
        Eigen::VectorXd start = Eigen::VectorXd::Zero(circuit.system_size());
        for (const auto& [name, volts] : c.start_voltages) {
            // Node indices double as positions in the state vector.
            start[circuit.get_node(name)] = volts;
        }
        // No case has a capacitor, so both settings must give the same answer.
        for (const bool capacitors_conduct : {false, true}) {
            const std::optional<UngroundedDrive> drive =
                find_ungrounded_drive(circuit, capacitors_conduct, AnalysisStart{start, 0.0});
            EXPECT_EQ(drive ? circuit.connections[drive->source].name + "@" + circuit.node_name(drive->node) : "",
                      c.drive)
                << c.name;
        }
    }
}

// A transient evaluates its pwm_generators at its start, before its first step: a generator
// of a fixed duty has its target on or off there as its output is. One whose duty comes from
// a channel takes it only then, and a DC point evaluates none.
TEST(GroundPaths, AFixedDutyGeneratorSetsItsTargetWhereATransientStarts) {
    struct Case {
        const char* name;
        std::unordered_map<std::string, double> numbers;
        std::unordered_map<std::string, std::string> metadata;
        std::string transient_drive;
    };
    // At t = 0 a duty of 0.5 is still in its on half, so M1 counts as on; duty 0, or a duty taken
    // from channel C1, leaves it off.
    const std::vector<Case> cases{
        {"on from the start", {{"frequency", 1e3}, {"duty", 1.0}}, {{"target", "M1"}}, ""},
        {"on for the first half period", {{"frequency", 1e3}, {"duty", 0.5}}, {{"target", "M1"}}, ""},
        {"always off", {{"frequency", 1e3}, {"duty", 0.0}}, {{"target", "M1"}}, "I1@x"},
        {"its duty from a channel", {{"frequency", 1e3}}, {{"target", "M1"}, {"duty_from_channel", "C1"}}, "I1@x"},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        const int x = circuit.add_node("x");
        circuit.add_current_source("I1", -1, x, 1e-3);
        MOSFET::Params p;
        p.g_off = 0.0;
        circuit.add_mosfet("M1", circuit.add_node("g"), x, -1, p);
        // The generator has only ground as a node and reaches M1 through the "target" key.
        circuit.add_virtual_component("pwm_generator", "PWM1", {-1}, c.numbers, c.metadata);
        const Eigen::VectorXd start = Eigen::VectorXd::Zero(circuit.system_size());
        const auto drive = [&](bool generators_drive) {
            const std::optional<UngroundedDrive> found =
                find_ungrounded_drive(circuit, generators_drive, AnalysisStart{start, 0.0, generators_drive});
            return found ? circuit.connections[found->source].name + "@" + circuit.node_name(found->node) : "";
        };
        EXPECT_EQ(drive(true), c.transient_drive) << c.name;
        // With no generator evaluated, M1 stays off at its 0 V gate, so every case finds I1
        // stranded.
        EXPECT_EQ(drive(false), "I1@x") << c.name;
    }
}

// A loose node's row holds only its shunt, whichever assembly walks the circuit: the held
// stamps of a transient step's Newton iterations included.
TEST(GroundPaths, ShuntFillsTheRowOfALooseNode) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    // No device touches "pin", so the shunt is all its row holds.
    const int pin = circuit.add_node("pin");
    circuit.add_voltage_source("V1", in, -1, 5.0);
    circuit.add_capacitor("C1", in, -1, 1e-6);
    // pin is set to 0.25 V so that the shunt current shows in f; the third entry is 0.
    const Eigen::Vector3d x(5.0, 0.25, 0.0);
    const Assembled full = jacobian_at(circuit, x);
    EXPECT_EQ(full.J(pin, pin), floating_node_conductance);
    // The absolute row sum equals the diagonal, so the shunt is the only nonzero entry in pin's
    // row.
    EXPECT_EQ(full.J.row(pin).cwiseAbs().sum(), floating_node_conductance);
    EXPECT_EQ(full.f[pin], floating_node_conductance * 0.25);

    circuit.hold_linear_stamps();
    // Two passes with the stamps held must each equal the full assembly.
    for (int pass = 0; pass < 2; ++pass) {
        const Assembled held = jacobian_at(circuit, x);
        EXPECT_EQ(held.J, full.J) << pass;
        EXPECT_EQ(held.f, full.f) << pass;
    }
    Eigen::VectorXd f;
    // The residual-only assembly must give the same f while the stamps are still held.
    circuit.assemble_residual(f, x);
    EXPECT_EQ(f, full.f);
    circuit.release_linear_stamps();

    Circuit::SparseMatrix J;
    // The operating-point assembly at time 0 puts the same shunt current into pin's row.
    circuit.assemble_operating_point(J, f, x, 0.0);
    EXPECT_EQ(f[pin], floating_node_conductance * 0.25);
}

// In a run the drivers have set their switches already: the check reads each as it is set,
// and names the devices without off conductance at the edge of the stranded group (not one
// that conducts inside it). Such a group needs a current source and a device of zero g_off.
TEST(GroundPaths, ARunChecksTheSwitchesAsTheyAreSet) {
    Circuit circuit;
    const int x = circuit.add_node("x");
    const int y = circuit.add_node("y");
    // An empty circuit cannot strand a drive, and neither can one whose current source has no
    // device of zero off conductance beside it.
    EXPECT_FALSE(switching_may_strand_a_drive(circuit));
    circuit.add_current_source("I1", -1, x, 1e-3);
    EXPECT_FALSE(switching_may_strand_a_drive(circuit));
    circuit.add_switch("S1", x, -1, false, 1e6, 0.0);  // a driver closes it at t = 0
    circuit.add_pwm_voltage_source("P1", circuit.add_node("p"), -1, 5.0, 0.0, 1e3, 1.0);
    circuit.bind_switch_driver("P1", "S1");
    // S2 is closed and joins y to x, so x, y and z form one group bounded by S1, D1 and M1.
    circuit.add_switch("S2", x, y, true, 1e6, 0.0);
    circuit.add_resistor("R1", y, circuit.add_node("z"), 1e3);
    circuit.add_diode("D1", -1, y, 1e3, 0.0);  // reverse to the current the group takes in
    MOSFET::Params p;
    p.g_off = 0.0;
    // M1's drain is ground and its source is x, with g_off 0; it is forced off below.
    circuit.add_mosfet("M1", circuit.add_node("g"), -1, x, p);
    circuit.set_switch_state("M1", false);
    EXPECT_TRUE(switching_may_strand_a_drive(circuit));

    const Eigen::VectorXd state = Eigen::VectorXd::Zero(circuit.system_size());
    // Without a GroundPaths object and with default flags, the bound driver closes S1 at t = 0, so
    // nothing is stranded.
    EXPECT_FALSE(find_ungrounded_drive(circuit, true, AnalysisStart{state, 0.0}));
    GroundPaths paths;
    // Two passes over the same GroundPaths must give the same drive and the same open devices.
    for (int pass = 0; pass < 2; ++pass) {
        const std::optional<UngroundedDrive> drive =
            find_ungrounded_drive(paths, circuit, true, AnalysisStart{state, 0.0, false, true});
        ASSERT_TRUE(drive);
        EXPECT_EQ(circuit.connections[drive->source].name + "@" + circuit.node_name(drive->node), "I1@x");
        std::vector<std::string> open;
        for (const std::size_t device : open_devices_around(paths, circuit, drive->node)) {
            open.push_back(circuit.connections[device].name);
        }
        // S2 conducts inside the group and is left out; the three named are the blocking devices
        // on its edge, in the order they were added.
        EXPECT_EQ(open, (std::vector<std::string>{"S1", "D1", "M1"}));
    }
    // Closing S1 by hand gives the group its ground, and the same paths object then finds nothing.
    circuit.set_switch_state("S1", true);
    EXPECT_FALSE(find_ungrounded_drive(paths, circuit, true, AnalysisStart{state, 0.0, false, true}));
}
