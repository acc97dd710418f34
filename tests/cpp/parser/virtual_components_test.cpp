/*
 * Checks how the YAML parser turns control, signal and measurement blocks into virtual components
 * of the circuit instead of devices. Each accepted type registers one VirtualComponent under its
 * canonical type with a single warning. A failed parameter check registers nothing, and a value
 * that is no number or no word becomes a type mismatch at its path. Further tests cover how
 * top-level keys, params and model use merge into numeric_params and metadata, how a driver's
 * target is chosen, and how names that clash with another component's channels are refused. Two
 * tests run the parsed circuit through execute_mixed_domain_step and check channel values with
 * worked numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <yaml-cpp/yaml.h>

#include "parser_test_support.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// The registration warning expected for a component named X of the given canonical type. Every
// valid case except the relay expects it.
std::string registered(const std::string& type) {
    return "[TARVEX_YAML_W_COMPONENT_VIRTUAL] Component 'X' (" + type + ") registered as virtual runtime node";
}

// One accepted item. Its type spelling may differ from the canonical type, and the warning is the
// only one it must raise.
struct VirtualCase {
    const char* item;  // a component named X
    const char* type;  // canonical
    std::string warning;
    const char* after = "";  // devices the item reads, on its own nodes
};

// What a probe on [a, b] measures.
constexpr const char* measured = "  - {type: resistor, name: R1, nodes: [a, b], value: 1}\n";

// One valid item per virtual type; the relay is the surrogate among them.
const std::vector<VirtualCase> valid_cases{
    {"{type: relay, name: X, nodes: [cp, cn, com, no, nc]}", "relay",
     "[TARVEX_YAML_W_COMPONENT_SURROGATE] Component 'X' (relay) mapped to dual-switch surrogate with event "
     "controller"},
    {"{type: op-amp, name: X, nodes: [p, n, o], rail_low: 5}", "op_amp", registered("op_amp")},
    {"{type: comparator, name: X, nodes: [p, n, o], hysteresis: 0.1, high: 5, low: 5}", "comparator",
     registered("comparator")},
    {"{type: pi, name: X, nodes: [r, f, o], kp: 1, ki: 10, output_min: 0, output_max: 0}", "pi_controller",
     registered("pi_controller")},
    {"{type: pid_controller, name: X, nodes: [r, f, o], kd: 1m, output_min: -1}", "pid_controller",
     registered("pid_controller")},
    {"{type: gain, name: X, nodes: [a, b], gain: 2}", "gain", registered("gain")},
    {"{type: adder, name: X, nodes: [a, b]}", "sum", registered("sum")},
    {"{type: sub, name: X, nodes: [a, b], output_min: ~, output_max: -1}", "subtraction", registered("subtraction")},
    {"{type: math, name: X, nodes: [a, b, c], operation: MUL}", "math_block", registered("math_block")},
    {"{type: PWM, name: X, nodes: [ctl]}", "pwm_generator", registered("pwm_generator")},
    // A negative dead time counts as none; a phase of more than a turn is reduced.
    {"{type: pwm_generator, name: X, nodes: [ctl], params: {dead_time: -1u, phase: 7}}", "pwm_generator",
     registered("pwm_generator")},
    {"{type: integrator, name: X, nodes: [a, b], min: -1, max: 1}", "integrator", registered("integrator")},
    {"{type: differentiator, name: X, nodes: [a, b], alpha: 1}", "differentiator", registered("differentiator")},
    {"{type: limiter, name: X, nodes: [a, b], output_max: 1, min: 0}", "limiter", registered("limiter")},
    {"{type: rate-limiter, name: X, nodes: [a, b], rising_rate: 0, falling_rate: 1k}", "rate_limiter",
     registered("rate_limiter")},
    {"{type: hysteresis, name: X, nodes: [a, b]}", "hysteresis", registered("hysteresis")},
    {"{type: lut, name: X, nodes: [a, b], x: [0, 1], y: [0, 2]}", "lookup_table", registered("lookup_table")},
    {"{type: transfer_function, name: X, nodes: [a, b]}", "transfer_function", registered("transfer_function")},
    {"{type: delay, name: X, nodes: [a, b], delay: 0}", "delay_block", registered("delay_block")},
    {"{type: sample-and-hold, name: X, nodes: [a, b], sample_period: 1u}", "sample_hold", registered("sample_hold")},
    {"{type: state_machine, name: X, nodes: [a], mode: SR}", "state_machine", registered("state_machine")},
    {"{type: vprobe, name: X, nodes: [a, b]}", "voltage_probe", registered("voltage_probe"), measured},
    {"{type: iprobe, name: X, nodes: [a, b], target: R1}", "current_probe", registered("current_probe"), measured},
    {"{type: pprobe, name: X, nodes: [a, b]}", "power_probe", registered("power_probe"), measured},
    {"{type: scope, name: X, nodes: [a]}", "electrical_scope", registered("electrical_scope")},
    {"{type: thermal_scope, name: X, nodes: [a, b, c]}", "thermal_scope", registered("thermal_scope")},
    {"{type: mux, name: X, nodes: [a, b, c], select_index: 1}", "signal_mux", registered("signal_mux")},
    {"{type: demux, name: X, nodes: [a, b]}", "signal_demux", registered("signal_demux")},
};

// One item that a parameter check refuses. message is the text before the component's name, which
// the test appends together with the error code.
struct RejectedCase {
    const char* item;  // a component named X
    const char* message;
};

// Boundary details matter here. Rail_low 20 or rail_high -20 alone fails against the other rail's
// value. A table given as a mapping is refused. A den[0] of 1e-16, or 1f, which is exactly 1e-15,
// is not above the limit. Mapping keys 1 and 1.0, or 1m and 0.001, read as one x. A NaN frequency
// fails the "> 0" check before the finiteness check.
const std::vector<RejectedCase> rejected_cases{
    {"{type: op_amp, name: X, nodes: [p, n, o], rail_low: 20}", "rail_low must be < rail_high for "},
    {"{type: op_amp, name: X, nodes: [p, n, o], rail_high: -20}", "rail_low must be < rail_high for "},
    {"{type: comparator, name: X, nodes: [p, n, o], hysteresis: -1m}", "hysteresis must be >= 0 for "},
    {"{type: comparator, name: X, nodes: [p, n, o], low: 2}", "high must be >= low for "},
    {"{type: hysteresis, name: X, nodes: [a, b], hysteresis: -1, low: 2}", "hysteresis must be >= 0 for "},
    {"{type: pi_controller, name: X, nodes: [r, f, o], output_min: 1, output_max: 0}",
     "output_min must be <= output_max for "},
    {"{type: pid_controller, name: X, nodes: [r, f, o], params: {output_min: 1, output_max: 0}}",
     "output_min must be <= output_max for "},
    {"{type: gain, name: X, nodes: [a, b], output_min: nan, output_max: 0}", "output_min must be finite for "},
    {"{type: sum, name: X, nodes: [a, b], output_min: 1, output_max: 0}", "output_min must be <= output_max for "},
    {"{type: subtraction, name: X, nodes: [a, b], output_min: 1, output_max: 0}",
     "output_min must be <= output_max for "},
    {"{type: integrator, name: X, nodes: [a, b], min: 2, max: 1}", "min must be <= max for "},
    {"{type: limiter, name: X, nodes: [a, b], output_min: 3, output_max: 2, min: 2, max: 1}",
     "output_min must be <= output_max for "},
    {"{type: differentiator, name: X, nodes: [a, b], alpha: 1.5}", "alpha must be in [0, 1] for "},
    {"{type: differentiator, name: X, nodes: [a, b], alpha: -1m}", "alpha must be in [0, 1] for "},
    {"{type: rate_limiter, name: X, nodes: [a, b], rising_rate: -1, falling_rate: -1}",
     "rising_rate must be >= 0 for "},
    {"{type: rate_limiter, name: X, nodes: [a, b], falling_rate: -1}", "falling_rate must be >= 0 for "},
    {"{type: lookup_table, name: X, nodes: [a, b], x: [0, 1, 2], y: [0, 1]}",
     "lookup_table requires x and y arrays with the same size >= 2 for "},
    {"{type: lookup_table, name: X, nodes: [a, b], x: [0], y: [0]}",
     "lookup_table requires x and y arrays with the same size >= 2 for "},
    {"{type: lookup_table, name: X, nodes: [a, b], x: [0, 1], table: [[0, 0], [1, 1]]}",
     "lookup_table requires x and y arrays with the same size >= 2 for "},
    {"{type: lookup_table, name: X, nodes: [a, b]}",
     "lookup_table requires at least two points (x/y, table, or mapping) for "},
    {"{type: lookup_table, name: X, nodes: [a, b], mapping: {0: 0}}",
     "lookup_table requires at least two points (x/y, table, or mapping) for "},
    {"{type: lookup_table, name: X, nodes: [a, b], table: {0: 0, 1: 1}}", "table must be a list of points for "},
    {"{type: transfer_function, name: X, nodes: [a, b], num: [1]}",
     "transfer_function requires both num and den arrays for "},
    {"{type: transfer_function, name: X, nodes: [a, b], den: [1]}",
     "transfer_function requires both num and den arrays for "},
    {"{type: transfer_function, name: X, nodes: [a, b], num: [1], den: [0, 1]}",
     "transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for "},
    {"{type: transfer_function, name: X, nodes: [a, b], num: [1], den: [1e-16, 1]}",
     "transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for "},
    // List entries take their prefixes as single values do: 1f is 1e-15.
    {"{type: transfer_function, name: X, nodes: [a, b], num: [1], den: [1f, 1]}",
     "transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for "},
    {"{type: delay_block, name: X, nodes: [a, b], delay: -1u}", "delay must be >= 0 for "},
    {"{type: sample_hold, name: X, nodes: [a, b], sample_period: -1}", "sample_period must be >= 0 for "},
    {"{type: pwm_generator, name: X, nodes: [c], frequency: 0}", "frequency must be > 0 for "},
    {"{type: pwm_generator, name: X, nodes: [c], frequency: nan}", "frequency must be > 0 for "},
    // A timing that is endless, not a number, or text would be read as none or as its default.
    {"{type: pwm_generator, name: X, nodes: [c], frequency: inf}", "frequency must be finite for "},
    {"{type: pwm_generator, name: X, nodes: [c], params: {phase: nan}}", "phase must be finite for "},
    {"{type: pwm_generator, name: X, nodes: [c], params: {dead_time: 1e400}}", "dead_time must be finite for "},
    {"{type: pwm_generator, name: X, nodes: [c], duty: nan}", "duty must be in [0, 1] for "},
    {"{type: pwm_generator, name: X, nodes: [c], duty: 1.5}", "duty must be in [0, 1] for "},
    {"{type: pwm_generator, name: X, nodes: [c], duty_min: 0.6, duty_max: 0.4}",
     "duty_min/duty_max must satisfy 0 <= duty_min <= duty_max <= 1 for "},
    {"{type: pwm_generator, name: X, nodes: [c], duty_max: 2}",
     "duty_min/duty_max must satisfy 0 <= duty_min <= duty_max <= 1 for "},
    // Switches are 0 or 1; a mapping's two keys for one x give one point twice.
    {"{type: pwm_generator, name: X, nodes: [c], duty_from_input: 2}", "duty_from_input must be 0 or 1 for "},
    {"{type: pi_controller, name: X, nodes: [r, f, o], anti_windup: 0.5}", "anti_windup must be 0 or 1 for "},
    {"{type: lookup_table, name: X, nodes: [a, b], mapping: {0: 0, 1: 5, 1.0: 7}}",
     "mapping.1.0 must not repeat the x of mapping.1 for "},
    {"{type: lookup_table, name: X, nodes: [a, b], mapping: {1m: 5, 0.001: 7}}",
     "mapping.0.001 must not repeat the x of mapping.1m for "},
    {"{type: math_block, name: X, nodes: [a, b], operation: pow}", "operation must be add/sub/mul/div for "},
    {"{type: state_machine, name: X, nodes: [a], mode: latch}",
     "state_machine mode must be toggle/level/set_reset/sr for "},
};

}  // namespace

// Each valid item is parsed in a netlist of its own, so the circuit holds exactly one virtual
// component.
TEST(VirtualComponents, EveryTypeRegistersWithOneWarning) {
    for (const VirtualCase& c : valid_cases) {
        const Parsed parsed = parse(components(std::string("  - ") + c.item + "\n" + c.after));
        // Printing the errors on failure shows which check rejected the item.
        EXPECT_TRUE(parsed.errors.empty()) << c.item << ::testing::PrintToString(parsed.errors);
        EXPECT_EQ(parsed.warnings, (Diagnostics{c.warning})) << c.item;
        ASSERT_EQ(parsed.circuit.num_virtual_components(), 1u) << c.item;
        const VirtualComponent& component = parsed.circuit.virtual_components().front();
        EXPECT_EQ(component.type, c.type);
        EXPECT_EQ(component.name, "X");
        std::vector<int> expected_nodes;
        // The expected nodes are the indices of all circuit nodes in node_names order. This
        // matches only because the item's nodes are the circuit's only nodes, declared in that
        // order.
        for (const std::string& node : parsed.circuit.node_names()) {
            expected_nodes.push_back(parsed.circuit.get_node(node));
        }
        EXPECT_EQ(component.nodes, expected_nodes) << c.item;
    }
}

// A refused item must produce exactly one PARAM_INVALID error ending in X and no warning, not even
// the registration warning.
TEST(VirtualComponents, FailedChecksRegisterNothingButKeepTheNodes) {
    for (const RejectedCase& c : rejected_cases) {
        const Parsed parsed = parse(components(std::string("  - ") + c.item + "\n"));
        EXPECT_EQ(parsed.errors, (Diagnostics{std::string("[TARVEX_YAML_E_PARAM_INVALID] ") + c.message + "X"}))
            << c.item;
        EXPECT_TRUE(parsed.warnings.empty()) << c.item;
        EXPECT_EQ(parsed.circuit.num_virtual_components(), 0u) << c.item;
        // The nodes the item names are still created even though no component is registered.
        EXPECT_GT(parsed.circuit.num_nodes(), 0) << c.item;
    }
}

// Top-level keys and params are merged, and a key in params overrides the same key at the top:
// gain is 3, not 2.5. Numbers go to numeric_params and other values to metadata, so mode is 2 as a
// number and fast as text. Null values are dropped. Metadata has four entries, so type, name and
// nodes are not stored there.
TEST(VirtualComponents, EveryKeyIsCollectedAndParamsWin) {
    const Parsed parsed = parse(
        components("  - {type: gain, name: G1, nodes: [a, b], gain: 2.5, offset: 1k, mode: fast, value: ~,\n"
                   "     params: {gain: 3, mode: 2, label: x1, weights: [1, 2], extra: {k: v}, empty: ~}}\n"));
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    const VirtualComponent* gain = virtual_component(parsed.circuit, "G1");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->numeric_params, (Numeric{{"gain", 3.0}, {"offset", 1000.0}, {"mode", 2.0}}));
    ASSERT_EQ(gain->metadata.size(), 4u);
    EXPECT_EQ(gain->metadata.at("mode"), "fast");
    EXPECT_EQ(gain->metadata.at("label"), "x1");
    // Lists and maps are kept in metadata as YAML text, and loading that text gives back the
    // values.
    EXPECT_EQ(YAML::Load(gain->metadata.at("weights")).as<std::vector<double>>(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(YAML::Load(gain->metadata.at("extra"))["k"].as<std::string>(), "v");
}

// A component that uses a model takes the model's type and numeric keys. The use key itself and a
// loss block land in metadata, and the loss is also read into the switching-energy options, with
// 1m giving 1e-3.
TEST(VirtualComponents, BlocksAndModelUseAreCollectedToo) {
    const Parsed parsed = parse(netlist("models:\n  probe: {type: vprobe, gain: 1}\n"
                                       "components:\n"
                                       "  - {use: probe, name: P1, nodes: [a, b], loss: {eon: 1m}}\n"));
    const VirtualComponent* probe = virtual_component(parsed.circuit, "P1");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->numeric_params, (Numeric{{"gain", 1.0}}));
    EXPECT_EQ(probe->metadata.at("use"), "probe");
    EXPECT_EQ(YAML::Load(probe->metadata.at("loss"))["eon"].as<std::string>(), "1m");
    // The loss block is read with SI prefixes into the simulation options under the component's
    // name.
    EXPECT_DOUBLE_EQ(parsed.options.switching_energy.at("P1").eon, 1e-3);
}

// target_component is stored from the first of target_component, target_device and target that is
// given, whether at the top level or in params. A scalar such as 7 is stored as its text. A null
// target_component falls through to target, but a sequence does not.
TEST(VirtualComponents, DriverTarget) {
    struct TargetCase {
        const char* keys;
        const char* target;  // nullptr: no target_component entry
    };
    // With [S2], no S1 may appear under target_component: a sequence does not fall back to the
    // later key.
    for (const TargetCase& c : {TargetCase{"params: {target: S1}", "S1"},
                                {"target: S1, target_component: S2", "S2"},
                                {"target: S1, params: {target_device: S3}", "S3"},
                                {"target_component: [S2], target: S1", nullptr},
                                {"target: 7", "7"},
                                {"target_component: ~, target: S1", "S1"},
                                {"", nullptr}}) {
        const Parsed parsed =
            parse(components(std::string("  - {type: pwm, name: P, nodes: [c], ") + c.keys + "}\n"), false);
        const VirtualComponent* pwm = virtual_component(parsed.circuit, "P");
        ASSERT_NE(pwm, nullptr) << c.keys;
        const auto target = pwm->metadata.find("target_component");
        // A null expectation allows either no entry or any value but S1, so it only rules out a
        // fallback to target.
        if (c.target == nullptr) {
            EXPECT_TRUE(target == pwm->metadata.end() || target->second != "S1") << c.keys;
        } else {
            ASSERT_NE(target, pwm->metadata.end()) << c.keys;
            EXPECT_EQ(target->second, c.target) << c.keys;
        }
    }
}

// Accepted words are stored trimmed, lowercased and with their separators settled. MUL becomes mul
// and ' Div ' becomes div. SetReset and Set-Reset both become set_reset, and LEVEL becomes level.
TEST(VirtualComponents, AcceptedWordsAreStoredInTheSpellingTheSchedulerReads) {
    struct WordCase {
        const char* item;
        const char* key;
        const char* stored;
    };
    for (const WordCase& c : {WordCase{"{type: math_block, name: X, nodes: [a, b], operation: MUL}", "operation", "mul"},
                              {"{type: math_block, name: X, nodes: [a, b], operation: ' Div '}", "operation", "div"},
                              {"{type: state_machine, name: X, nodes: [a], mode: SetReset}", "mode", "set_reset"},
                              {"{type: state_machine, name: X, nodes: [a], mode: Set-Reset}", "mode", "set_reset"},
                              {"{type: state_machine, name: X, nodes: [a], mode: LEVEL}", "mode", "level"}}) {
        const Parsed parsed = parse(components(std::string("  - ") + c.item + "\n"));
        const VirtualComponent* component = virtual_component(parsed.circuit, "X");
        ASSERT_NE(component, nullptr) << c.item;
        EXPECT_EQ(component->metadata.at(c.key), c.stored) << c.item;
    }
}

// A small converter control loop: the PI controller regulates fb towards ref, the PWM
// generator turns its output into a duty cycle and drives S1, and a few blocks read
// list-valued parameters that the circuit parses back from the stored YAML text.
TEST(VirtualComponents, ControlLoopRunsOnTheMixedDomainScheduler) {
    // Component order matters for the values checked below. PI1 is read before PWM1 takes its duty
    // from the PI1 channel, and PWM1 then drives S1.
    const std::string text = components(R"(  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 12}
  - {type: switch, name: S1, nodes: [in, sw]}
  - {type: resistor, name: Rload, nodes: [sw, 0], value: 10}
  - {type: pi_controller, name: PI1, nodes: [ref, fb, ctl], kp: 100m, ki: 100, output_min: 0, output_max: 1}
  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 10k, duty_from_channel: PI1, target: S1}
  - {type: lookup_table, name: LUT1, nodes: [ref, 0], x: [0, 10], y: [0, 20]}
  - name: LUT2
    type: lookup_table
    nodes: [fb, 0]
    table:
      - [0, 1]
      - [4, 9]
  - {type: transfer_function, name: TF1, nodes: [ref, 0], num: [0.5], den: [1, -0.5]}
  - {type: math_block, name: MUL1, nodes: [ref, fb], operation: MUL}
  - {type: gain, name: G1, nodes: [ref, fb], gain: 2m}
  - {type: voltage_probe, name: VP1, nodes: [in, sw]}
)");
    Parsed parsed = parse(text);
    ASSERT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    // One registration warning for each of the eight virtual components: PI1, PWM1, LUT1, LUT2,
    // TF1, MUL1, G1 and VP1.
    EXPECT_EQ(parsed.warnings.size(), 8u);
    Circuit& circuit = parsed.circuit;

    // The solution vector is indexed by node id, and only the node voltages the blocks read are
    // set.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    x[circuit.get_node("in")] = 12.0;
    x[circuit.get_node("sw")] = 11.0;
    x[circuit.get_node("ref")] = 5.0;
    x[circuit.get_node("fb")] = 3.0;
    // The PI error is ref minus fb, that is 5 - 3 = 2. The gain block also works on this
    // difference.
    const double error = 5.0 - 3.0;

    const MixedDomainStepResult first = circuit.execute_mixed_domain_step(x, 0.0);
    const auto& v1 = first.channel_values;
    // First sample: no elapsed time, so the integral is still zero.
    EXPECT_DOUBLE_EQ(v1.at("PI1"), 0.1 * error);
    EXPECT_DOUBLE_EQ(v1.at("PWM1.duty"), 0.1 * error);
    // At t = 0 the carrier is 0 and below the duty cycle of 0.2, so the output is 1 and S1 closes.
    EXPECT_DOUBLE_EQ(v1.at("PWM1.carrier"), 0.0);
    EXPECT_DOUBLE_EQ(v1.at("PWM1"), 1.0);
    EXPECT_TRUE(device<IdealSwitch>(circuit, "S1").is_closed());
    // LUT2's table points (0, 1) and (4, 9) give a slope of 2, which at fb = 3 is 1 + 6 = 7. VP1
    // reads in minus sw, that is 12 - 11 = 1.
    EXPECT_DOUBLE_EQ(v1.at("LUT1"), 10.0);       // halfway along y = 2 x
    EXPECT_DOUBLE_EQ(v1.at("LUT2"), 1.0 + 6.0);  // y = 1 + 2 x at x = 3
    EXPECT_DOUBLE_EQ(v1.at("TF1"), 0.5 * 5.0);   // y[n] = 0.5 u[n] + 0.5 y[n-1]
    EXPECT_DOUBLE_EQ(v1.at("MUL1"), 5.0 * 3.0);
    EXPECT_DOUBLE_EQ(v1.at("G1"), 2e-3 * error);
    EXPECT_DOUBLE_EQ(v1.at("VP1"), 1.0);

    // A quarter period later the carrier is at its midpoint, above the duty cycle.
    const double dt = 25e-6;
    const MixedDomainStepResult second = circuit.execute_mixed_domain_step(x, dt);
    const auto& v2 = second.channel_values;
    // With ki = 100, the integral adds 100 × 2 × 25e-6 = 0.005, for 0.205 in all. That is still
    // below the carrier's 0.5, so the output drops to 0 and S1 opens.
    const double pi_output = 0.1 * error + 100.0 * error * dt;
    EXPECT_DOUBLE_EQ(v2.at("PI1"), pi_output);
    EXPECT_DOUBLE_EQ(v2.at("PWM1.duty"), pi_output);
    EXPECT_DOUBLE_EQ(v2.at("PWM1.carrier"), 0.5);
    EXPECT_DOUBLE_EQ(v2.at("PWM1"), 0.0);
    EXPECT_FALSE(device<IdealSwitch>(circuit, "S1").is_closed());
    // The transfer function keeps its previous output of 2.5: 0.5 × 5 + 0.5 × 2.5 = 3.75.
    EXPECT_DOUBLE_EQ(v2.at("TF1"), 0.5 * 5.0 + 0.5 * 2.5);
}

// A list entry is read as a single value is, prefix included, both when the netlist is
// checked and when the circuit reads the stored list back: y = x / 100 on [0, 1k].
TEST(VirtualComponents, SuffixesScaleScalarsAndListEntriesAlike) {
    // One block fed input on node in, and the output expected on its channel X at t = 0.
    struct ListCase {
        const char* item;
        double input;
        double output;
    };
    // 1k, '0', 1 k and 1kilo in x, and 10000m and 10V in y, must all read as plain numbers: 500
    // gives 5, 250 gives 2.5 and 100 gives 1. The mapping key 1e-3meg is 1000, so 750 gives 7.5.
    // The transfer function's 500m and 1000m are 0.5 and 1, so an input of 4 from rest gives 2.
    for (const ListCase& c : {
             ListCase{"{type: lut, name: X, nodes: [in, 0], x: [0, 1k], y: [0, 10], output_max: 1k}", 500.0, 5.0},
             {"{type: lut, name: X, nodes: [in, 0], params: {x: ['0', 1 k], y: [0m, 10000m]}}", 250.0, 2.5},
             {"{type: lut, name: X, nodes: [in, 0], table: [[0, 0], {x: 1kilo, y: 10}]}", 100.0, 1.0},
             {"{type: lut, name: X, nodes: [in, 0], mapping: {0: 0, 1e-3meg: 10V}}", 750.0, 7.5},
             // y[n] = 0.5 u[n] + 0.5 y[n-1] from rest, written with prefixes.
             {"{type: transfer_function, name: X, nodes: [in, 0], num: [500m], den: [1000m, -0.5]}", 4.0, 2.0},
         }) {
        // Each case is parsed alone, so its errors are its own.
        Parsed parsed = parse(components(std::string("  - ") + c.item + "\n"));
        ASSERT_TRUE(parsed.errors.empty()) << c.item << ::testing::PrintToString(parsed.errors);
        Eigen::VectorXd x = Eigen::VectorXd::Zero(parsed.circuit.system_size());
        x[parsed.circuit.get_node("in")] = c.input;
        EXPECT_DOUBLE_EQ(parsed.circuit.execute_mixed_domain_step(x, 0.0).channel_values.at("X"), c.output) << c.item;
    }
}

// A word, a list or a mapping where a block reads a number, and a list entry that is no
// number, would run as the block's default or shift the entries after it: each is a type
// mismatch at its own path, and the block is still registered, without the value or with
// the entry read as 0 in its place.
TEST(VirtualComponents, ValuesThatAreNoNumbersAreTypeMismatches) {
    // Booleans, YAML's .inf and dates are no numbers here, even when tagged as timestamps. So are
    // 1_0 and '1,000'. The path names the key's place: under params, at a list index, at a point
    // inside table, or at a mapping key or its value.
    struct MismatchCase {
        const char* item;  // a component named X
        const char* path;
        const char* got;
    };
    for (const MismatchCase& c : {
             MismatchCase{"{type: gain, name: X, nodes: [a, b], gain: double}", "X.gain", "scalar"},
             {"{type: gain, name: X, nodes: [a, b], params: {gain: [2]}}", "X.params.gain", "sequence"},
             {"{type: gain, name: X, nodes: [a, b], offset: {v: 1}}", "X.offset", "map"},
             {"{type: sub, name: X, nodes: [a, b], output_min: x, output_max: -1}", "X.output_min", "scalar"},
             {"{type: op_amp, name: X, nodes: [p, n, o], open_loop_gain: high}", "X.open_loop_gain", "scalar"},
             {"{type: pi, name: X, nodes: [r, f, o], kp: fast}", "X.kp", "scalar"},
             {"{type: pid_controller, name: X, nodes: [r, f, o], kd: 1_0}", "X.kd", "scalar"},
             {"{type: pi, name: X, nodes: [r, f, o], anti_windup: false}", "X.anti_windup", "scalar"},
             {"{type: comparator, name: X, nodes: [p, n, o], threshold: half}", "X.threshold", "scalar"},
             {"{type: hysteresis, name: X, nodes: [a, b], params: {hysteresis: wide}}", "X.params.hysteresis",
              "scalar"},
             {"{type: limiter, name: X, nodes: [a, b], max: [1]}", "X.max", "sequence"},
             {"{type: rate_limiter, name: X, nodes: [a, b], rising_rate: fast}", "X.rising_rate", "scalar"},
             {"{type: differentiator, name: X, nodes: [a, b], alpha: .inf}", "X.alpha", "scalar"},
             {"{type: delay, name: X, nodes: [a, b], delay: 2001-12-14}", "X.delay", "scalar"},
             {"{type: sample_hold, name: X, nodes: [a, b], sample_period: !!timestamp 2001-12-14}", "X.sample_period",
              "scalar"},
             {"{type: mux, name: X, nodes: [a, b, c], select_index: second}", "X.select_index", "scalar"},
             {"{type: pwm_generator, name: X, nodes: [c], frequency: .inf}", "X.frequency", "scalar"},
             {"{type: pwm_generator, name: X, nodes: [c], params: {dead_time: short}}", "X.params.dead_time",
              "scalar"},
             {"{type: pwm_generator, name: X, nodes: [c], params: {phase: quarter}}", "X.params.phase", "scalar"},
             {"{type: pwm_generator, name: X, nodes: [c], duty: half}", "X.duty", "scalar"},
             {"{type: pwm_generator, name: X, nodes: [c], duty_from_input: true}", "X.duty_from_input", "scalar"},
             {"{type: pwm_generator, name: X, nodes: [c], duty_gain: [1, 2]}", "X.duty_gain", "sequence"},
             {"{type: lookup_table, name: X, nodes: [a, b], x: [0, abc, 2], y: [0, 1, 2]}", "X.x[1]", "scalar"},
             {"{type: lookup_table, name: X, nodes: [a, b], x: [0, 1], y: [0, '1,000']}", "X.y[1]", "scalar"},
             {"{type: lookup_table, name: X, nodes: [a, b], params: {table: [[0, 0], [1, one]]}}",
              "X.params.table[1][1]", "scalar"},
             {"{type: lookup_table, name: X, nodes: [a, b], table: [[0, 0], {x: [1], y: 1}]}", "X.table[1].x",
              "sequence"},
             {"{type: lookup_table, name: X, nodes: [a, b], mapping: {2: 0, one: 1}}", "X.mapping.one", "scalar"},
             {"{type: lookup_table, name: X, nodes: [a, b], mapping: {0: 0, 1: high}}", "X.mapping.1", "scalar"},
             {"{type: transfer_function, name: X, nodes: [a, b], num: [1_000], den: [1, 1]}", "X.num[0]", "scalar"},
             {"{type: transfer_function, name: X, nodes: [a, b], num: [1], den: [1, {a: 1}]}", "X.den[1]", "map"},
         }) {
        // Exactly one mismatch: the value is not read, so no parameter check fires on a default or
        // on the 0 put in its place.
        const Parsed parsed = parse(components(std::string("  - ") + c.item + "\n"));
        EXPECT_EQ(parsed.errors, (Diagnostics{std::string("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '") +
                                              c.path + "' (expected number, got " + c.got + ")"}))
            << c.item;
        // A mismatch does not stop registration, unlike a failed parameter check.
        EXPECT_NE(virtual_component(parsed.circuit, "X"), nullptr) << c.item;
    }
    // A key of params that is no text is reported once, as for any component.
    const Parsed keyed = parse(components("  - {type: gain, name: X, nodes: [a, b], params: {{k: 1}: 2, gain: 2}}\n"));
    EXPECT_EQ(keyed.errors, (Diagnostics{"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'X.params' "
                                         "(expected string key, got map)"}));
    EXPECT_EQ(virtual_component(keyed.circuit, "X")->numeric_params, (Numeric{{"gain", 2.0}}));
    // A nested list as the first coefficient is no number either, and counts as zero for the
    // coefficient's own check.
    const Parsed nested = parse(components("  - {type: transfer_function, name: X, nodes: [a, b], num: [1], "
                                           "den: [[1], 1]}\n"));
    EXPECT_EQ(nested.errors,
              (Diagnostics{"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'X.den[0]' (expected number, got sequence)",
                           "[TARVEX_YAML_E_PARAM_INVALID] transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for X"}));
    // The entries after a bad one keep their places: [0, abc, 2, 3] pairs as [0, 0, 2, 3].
    const Parsed shifted = parse(components("  - {type: lut, name: X, nodes: [a, b], x: [0, abc, 2, 3], "
                                            "y: [0, 1, 2, 3], table: [[0, 0], {x: 1, y: one}]}\n"));
    // One error for the word in x and one for the word in the table point.
    ASSERT_EQ(shifted.errors.size(), 2u) << ::testing::PrintToString(shifted.errors);
    const VirtualComponent* table = virtual_component(shifted.circuit, "X");
    ASSERT_NE(table, nullptr);
    // The stored list is the one read, with 0 in place of abc, not the netlist's text. So the
    // circuit later reads four points, not three shifted ones.
    EXPECT_EQ(YAML::Load(table->metadata.at("x")).as<std::vector<double>>(), (std::vector<double>{0, 0, 2, 3}));
    // Inside a point given as a map, the bad y is likewise stored as 0.
    EXPECT_EQ(YAML::Load(table->metadata.at("table"))[1]["y"].as<double>(), 0.0);
}

// A list or a mapping where a block reads a name or a word would be read as the words it
// holds ("[mul]" as mul): a type mismatch at its path, and the block is registered without it.
TEST(VirtualComponents, ListsWhereANameOrAWordGoesAreTypeMismatches) {
    // These keys take a name or a word, so a sequence or map is a string mismatch, not a number
    // mismatch.
    struct MismatchCase {
        const char* item;  // a component named X
        const char* path;
        const char* got;
    };
    for (const MismatchCase& c : {
             MismatchCase{"{type: math_block, name: X, nodes: [a, b], operation: [mul]}", "X.operation", "sequence"},
             {"{type: state_machine, name: X, nodes: [a], params: {mode: [sr]}}", "X.params.mode", "sequence"},
             {"{type: pwm_generator, name: X, nodes: [c], duty_from_channel: {PI: 1}}", "X.duty_from_channel", "map"},
             {"{type: pwm_generator, name: X, nodes: [c], target: [S1]}", "X.target", "sequence"},
         }) {
        // The component is still registered, but the bad key is not stored. Since these items have
        // no other text keys, their metadata is empty.
        const Parsed parsed = parse(components(std::string("  - ") + c.item + "\n"));
        EXPECT_EQ(parsed.errors, (Diagnostics{std::string("[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '") +
                                              c.path + "' (expected string, got " + c.got + ")"}))
            << c.item;
        const VirtualComponent* component = virtual_component(parsed.circuit, "X");
        ASSERT_NE(component, nullptr) << c.item;
        EXPECT_TRUE(component->metadata.empty()) << c.item;
    }
}

// A target under a later key (target_device, then target) beside one under an earlier key is
// ignored, as the netlist reference says; a warning names both when they differ.
TEST(VirtualComponents, ATargetBesideAnEarlierKeyIsIgnoredWithAWarning) {
    struct IgnoredCase {
        const char* item;
        const char* warning;  // nullptr: none besides the registration's own
    };
    // Only warnings with this prefix are compared, since each generator also raises its
    // registration warning.
    const std::string meaning = "[TARVEX_YAML_W_PARAM_MEANING] ";
    for (const IgnoredCase& c : {
             IgnoredCase{"{type: pwm, name: P, nodes: [c], target: NOPE, target_component: S1}",
                         "target 'NOPE' of 'P' is ignored: its target_component 'S1' names the target"},
             {"{type: pwm, name: P, nodes: [c], target: NOPE, params: {target_device: S1}}",
              "target 'NOPE' of 'P' is ignored: its target_device 'S1' names the target"},
             {"{type: pwm, name: P, nodes: [c], target_device: S2, target_component: S1}",
              "target_device 'S2' of 'P' is ignored: its target_component 'S1' names the target"},
             {"{type: pwm, name: P, nodes: [c], target: S1, target_component: S1}", nullptr},
             {"{type: voltage_source, name: P, nodes: [c, 0], target: NOPE, target_component: S1,"
              " waveform: {type: pwm, frequency: 1k}}",
              "target 'NOPE' of 'P' is ignored: its target_component 'S1' names the target"},
         }) {
        // S1 is the switch to drive. R1 and R2 load nodes a and c, and the item comes last so the
        // target it names already exists.
        const Parsed parsed = parse(components("  - {type: switch, name: S1, nodes: [a, 0]}\n"
                                               "  - {type: resistor, name: R1, nodes: [a, 0], value: 1}\n"
                                               "  - {type: resistor, name: R2, nodes: [c, 0], value: 1}\n"
                                               "  - " +
                                               std::string(c.item) + "\n"));
        EXPECT_TRUE(parsed.errors.empty()) << c.item << ::testing::PrintToString(parsed.errors);
        Diagnostics meanings;
        // starts_with needs C++20.
        std::copy_if(parsed.warnings.begin(), parsed.warnings.end(), std::back_inserter(meanings),
                     [&](const std::string& warning) { return warning.starts_with(meaning); });
        // When both keys name the same target, as with S1 twice, there is no warning.
        EXPECT_EQ(meanings, c.warning != nullptr ? Diagnostics{meaning + c.warning} : Diagnostics{}) << c.item;
        // The target the earlier key names is the one driven.
        const VirtualComponent* generator = virtual_component(parsed.circuit, "P");
        // A voltage source with a PWM waveform is no virtual component, so its driven switch is
        // looked up in switch_driver_bindings.
        const std::string driven = generator != nullptr ? generator->metadata.at("target_component")
                                                        : parsed.circuit.switch_driver_bindings.at("P");
        EXPECT_EQ(driven, "S1") << c.item;
    }
}

// A component may not take a name that another component writes a channel or a kept value
// under, nor a device's loss or temperature channel: the two would overwrite each other
// (a generator's duty channel reading the gain's output). Refused at load, naming both;
// whichever comes first in the netlist.
TEST(VirtualComponents, ANameThatIsAnotherComponentsChannelIsRefused) {
    struct ClashCase {
        const char* items;
        const char* message;
        const char* built;  // the component that stays
    };
    const char* header = "  - {type: switch, name: S1, nodes: [a, 0]}\n"
                         "  - {type: resistor, name: RL, nodes: [a, 0], value: 1}\n";
    // Whichever component comes first in the netlist stays and the later one is refused. So
    // P1.duty stays when it comes before P1, and the fuse F1 is refused after F1.state. Ploss(RL)
    // and T(RL) clash with the header resistor's loss and temperature channels, so nothing virtual
    // is built.
    for (const ClashCase& c : {
             ClashCase{"  - {type: pwm_generator, name: P1, nodes: [a]}\n"
                       "  - {type: gain, name: P1.duty, nodes: [a, 0], gain: 70}\n",
                       "Component 'P1.duty' is named like a channel of 'P1'", "P1"},
             {"  - {type: gain, name: P1.duty, nodes: [a, 0], gain: 70}\n"
              "  - {type: pwm_generator, name: P1, nodes: [a]}\n",
              "Component 'P1.duty' is named like a channel of 'P1'", "P1.duty"},
             {"  - {type: pi_controller, name: PI, nodes: [a, 0, 0]}\n"
              "  - {type: sample_hold, name: PI.integral, nodes: [a, 0]}\n",
              "Component 'PI.integral' is named like a channel of 'PI'", "PI"},
             {"  - {type: gain, name: F1.state, nodes: [a, 0]}\n"
              "  - {type: fuse, name: F1, nodes: [a, b]}\n",
              "Component 'F1.state' is named like a channel of 'F1'", "F1.state"},
             {"  - {type: gain, name: Ploss(RL), nodes: [a, 0]}\n",
              "Component 'Ploss(RL)' is named like the loss channel of 'RL'", nullptr},
             {"  - {type: voltage_probe, name: T(RL), nodes: [a, 0]}\n",
              "Component 'T(RL)' is named like the temperature channel of 'RL'", nullptr},
         }) {
        const Parsed parsed = parse(components(header + std::string(c.items)));
        EXPECT_EQ(parsed.errors, (Diagnostics{std::string("[TARVEX_YAML_E_PARAM_INVALID] ") + c.message}))
            << c.items;
        // The header has no virtual components, so the count is 1 when a virtual component stays
        // and 0 otherwise.
        EXPECT_EQ(parsed.circuit.num_virtual_components(), c.built ? 1u : 0u) << c.items;
        if (c.built) {
            EXPECT_NE(virtual_component(parsed.circuit, c.built), nullptr) << c.items;
        }
    }
    // A fuse refused for its name builds no switch either.
    const Parsed fuse = parse(components(std::string(header) + "  - {type: gain, name: F1.i2t, nodes: [a, 0]}\n"
                                                               "  - {type: fuse, name: F1, nodes: [a, b]}\n"));
    EXPECT_FALSE(has_device(fuse.circuit, "F1"));
    // A device declared after the component is found once every component is built.
    const Parsed later = parse(components("  - {type: gain, name: Ploss(RX), nodes: [a, 0]}\n"
                                          "  - {type: resistor, name: RX, nodes: [a, 0], value: 1}\n"));
    EXPECT_EQ(later.errors, (Diagnostics{"[TARVEX_YAML_E_PARAM_INVALID] Component 'Ploss(RX)' is named like the loss "
                                         "channel of 'RX'"}));
}

// A scalar that starts as a number and goes on like one ("1k5", "1_000") is a number written
// wrongly, reported at its path; a name that looks alike stays the name it is.
TEST(VirtualComponents, MalformedNumbersAreReportedButNamesStayText) {
    // Names starting with digits, such as 2N7002 and 2N2222, stay names where a name goes: as a
    // component name, a duty channel or a target. Only kp's 1k5 and ki's 1_000 are reported, each
    // at its own path.
    const Parsed parsed = parse(components(
        "  - {type: switch, name: 2N7002, nodes: [a, 0]}\n"
        "  - {type: gain, name: 2N2222, nodes: [a, 0]}\n"
        "  - {type: pi_controller, name: PI1, nodes: [r, f, o], kp: 1k5, params: {ki: 1_000}, output_max: 1}\n"
        "  - {type: pwm_generator, name: PWM1, nodes: [o], duty_from_channel: 2N2222, target: 2N7002}\n"));
    const std::string mismatch = "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '";
    EXPECT_EQ(parsed.errors, (Diagnostics{mismatch + "PI1.kp' (expected number, got scalar)",
                                          mismatch + "PI1.params.ki' (expected number, got scalar)"}));
    const VirtualComponent* pi = virtual_component(parsed.circuit, "PI1");
    ASSERT_NE(pi, nullptr);
    // Both malformed values are left out, so output_max is the only numeric parameter.
    EXPECT_EQ(pi->numeric_params, (Numeric{{"output_max", 1.0}}));
    const VirtualComponent* pwm = virtual_component(parsed.circuit, "PWM1");
    ASSERT_NE(pwm, nullptr);
    EXPECT_EQ(pwm->metadata.at("duty_from_channel"), "2N2222");
    // target is stored under target_component, and the digit-led name is kept unchanged.
    EXPECT_EQ(pwm->metadata.at("target_component"), "2N7002");
}
