/*
 * Holds one table of the 47 canonical component types, each with its accepted node-count range and
 * up to five alternative spellings. Separate lookup tables are derived from it: compacted spelling
 * to canonical type, and canonical type to pin range. Each table is built once, when its accessor
 * is first called, and is shared read-only afterwards. The file also lists the types built as
 * virtual components and the keys a component map may carry. A name found through the alias map
 * must be canonical before it indexes the pin table, because that table is keyed by the canonical
 * name.
 */
#include "tarvex/parser/component_types.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

namespace {

// A short name for an unbounded maximum, so table rows read {2, open}.
constexpr int open = PinRange::open_max;

// One table row: the canonical name, the inclusive node-count range, and alternative spellings. An
// empty spelling slot is skipped when the alias map is built.
struct ComponentTypeEntry {
    std::string_view name;
    PinRange pins;
    std::array<std::string_view, 5> aliases;  // unused slots stay empty
};

// Canonical types grouped as they are built: devices, surrogates, virtual components.
constexpr std::array<ComponentTypeEntry, 47> component_type_entries{{
    {"resistor", {2, 2}, {"r"}},
    {"capacitor", {2, 2}, {"c"}},
    {"inductor", {2, 2}, {"l"}},
    {"voltage_source", {2, 2}, {"v", "voltagesource", "source_v", "vsource"}},
    {"current_source", {2, 2}, {"i", "currentsource", "isource"}},
    {"diode", {2, 2}, {"d"}},
    {"switch", {2, 2}, {"s"}},
    {"vcswitch", {3, 3}, {"voltagecontrolledswitch"}},
    {"mosfet", {3, 3}, {"m", "nmos", "pmos"}},
    {"igbt", {3, 3}, {"q"}},
    {"transformer", {4, 4}, {"t"}},
    {"snubber_rc", {2, 2}, {"snubber", "snubberrc"}},
    {"bjt_npn", {3, 3}, {"bjtnpn", "bjt-npn"}},
    {"bjt_pnp", {3, 3}, {"bjtpnp", "bjt-pnp"}},
    {"thyristor", {3, 3}, {"scr"}},
    {"triac", {3, 3}, {"triac"}},
    {"fuse", {2, 2}, {"fuse"}},
    {"circuit_breaker", {2, 2}, {"breaker", "circuitbreaker", "circuit-breaker"}},
    {"relay", {5, 5}, {"relay"}},
    {"saturable_inductor", {2, 2}, {"saturableinductor", "sat_inductor"}},
    {"coupled_inductor", {4, 4}, {"coupledinductor"}},
    {"op_amp", {3, 3}, {"opamp", "op-amp"}},
    {"comparator", {3, 3}, {"comparator"}},
    {"pi_controller", {3, 3}, {"pi", "picontroller", "pi-controller"}},
    {"pid_controller", {3, 3}, {"pidcontroller", "pid-controller"}},
    {"math_block", {2, open}, {"mathblock", "math"}},
    {"gain", {2, 2}, {"gainblock", "gain-block"}},
    {"sum", {2, 2}, {"adder", "sumblock", "sum-block"}},
    {"subtraction", {2, 2}, {"subtract", "subtractor", "sub", "subtractionblock", "subtraction-block"}},
    {"pwm_generator", {1, 3}, {"pwmgenerator", "pwm"}},
    {"integrator", {2, 2}, {"integrator"}},
    {"differentiator", {2, 2}, {"differentiator"}},
    {"limiter", {2, 2}, {"limiter"}},
    {"rate_limiter", {2, 2}, {"ratelimiter", "rate-limiter"}},
    {"hysteresis", {2, 2}, {"hysteresis"}},
    {"lookup_table", {2, 2}, {"lookuptable", "lookup-table", "lut"}},
    {"transfer_function", {2, 2}, {"transferfunction", "transfer-function"}},
    {"delay_block", {2, 2}, {"delayblock", "delay"}},
    {"sample_hold", {2, 2}, {"samplehold", "sample-and-hold"}},
    {"state_machine", {1, open}, {"statemachine", "state-machine"}},
    {"voltage_probe", {2, 2}, {"voltageprobe", "vprobe"}},
    {"current_probe", {2, 2}, {"currentprobe", "iprobe"}},
    {"power_probe", {2, 2}, {"powerprobe", "pprobe"}},
    {"electrical_scope", {1, open}, {"electricalscope", "scope"}},
    {"thermal_scope", {1, open}, {"thermalscope"}},
    {"signal_mux", {2, open}, {"signalmux", "mux"}},
    {"signal_demux", {2, open}, {"signaldemux", "demux"}},
}};

// The canonical name is registered first, then each non-empty alias. emplace never overwrites, so
// an alias whose compacted form is already present leaves the map unchanged. "triac", which
// repeats its own canonical name, is one such case. Earlier table rows win any clash with later
// ones.
void register_type_aliases(std::unordered_map<std::string, std::string>& table, std::string_view canonical,
                           const std::array<std::string_view, 5>& aliases) {
    table.emplace(compact_token(canonical), std::string(canonical));
    for (std::string_view alias : aliases) {
        if (!alias.empty()) {
            table.emplace(compact_token(alias), std::string(canonical));  // an entry already present is kept
        }
    }
}

}  // namespace

// This function-local static is initialised exactly once, on the first call; the language makes
// that initialisation thread-safe. parse_component looks up the compacted written type here to get
// the canonical type.
const std::unordered_map<std::string, std::string>& component_type_aliases() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> aliases;
        for (const ComponentTypeEntry& entry : component_type_entries) {
            register_type_aliases(aliases, entry.name, entry.aliases);
        }
        return aliases;
    }();
    return table;
}

// Keyed by the canonical name, not the compacted one. check_pin_count uses at(), which would throw
// for a name missing from the table; every type in the alias map maps to a canonical name that
// does have an entry. For example, "pwm_generator" maps to {1, 3}.
const std::unordered_map<std::string, PinRange>& component_pin_counts() {
    static const std::unordered_map<std::string, PinRange> table = [] {
        std::unordered_map<std::string, PinRange> pins;
        for (const ComponentTypeEntry& entry : component_type_entries) {
            pins.emplace(std::string(entry.name), entry.pins);
        }
        return pins;
    }();
    return table;
}

// Every name here is also a canonical type in the table. A type here is built as a virtual
// component only after both build_device and build_surrogate decline it. It is also checked for a
// channel-name clash before anything is built.
const std::unordered_set<std::string>& virtual_component_types() {
    static const std::unordered_set<std::string> types{
        "relay",          "op_amp",        "comparator",       "pi_controller",  "pid_controller",
        "gain",           "sum",           "subtraction",      "math_block",     "pwm_generator",
        "integrator",     "differentiator", "limiter",         "rate_limiter",   "hysteresis",
        "lookup_table",   "transfer_function", "delay_block",  "sample_hold",    "state_machine",
        "voltage_probe",  "current_probe", "power_probe",      "electrical_scope", "thermal_scope",
        "signal_mux",     "signal_demux",
    };
    return types;
}

// The check is made against the map after the used model has been merged in. Both the current and
// older spellings appear in the list, such as "lambda" and "lambda_", or "target_component",
// "target_device" and "target". This keeps either spelling from being reported as unknown.
const std::unordered_set<std::string>& allowed_component_keys() {
    static const std::unordered_set<std::string> keys{
        "type", "name", "nodes", "value", "params", "waveform", "use", "loss", "thermal",
        "resistance", "capacitance", "inductance", "ic", "g_on", "g_off", "ron", "roff", "v_threshold",
        "initial_state", "vth", "kp", "lambda", "lambda_", "is_nmos", "v_ce_sat", "turns_ratio", "ratio",
        "magnetizing_inductance", "lm", "target_component", "target_device", "target", "operation", "channels",
        "inputs", "outputs", "x", "y", "num", "den", "delay", "sample_period", "trip_current", "trip_time",
        "trip", "rating", "blow_i2t", "i2t", "pickup_current", "dropout_current", "pickup_voltage",
        "dropout_voltage", "contact_resistance", "off_resistance", "target_component_no",
        "target_component_nc", "beta", "vbe_on", "holding_current", "latch_current", "gate_threshold",
        "saturation_current", "saturation_inductance", "saturation_exponent", "coupling", "k",
        "mutual_inductance", "l1", "l2", "ic1", "ic2", "ic_primary", "ic_secondary", "state", "mode",
        "select_index", "gain", "open_loop_gain", "offset", "ki", "kd", "threshold", "high", "low",
        "frequency", "duty", "duty_min", "duty_max", "duty_from_input", "duty_gain", "duty_offset",
        "duty_from_channel", "v_high", "v_low", "alpha", "anti_windup", "min", "max", "output_min",
        "output_max", "rising_rate", "falling_rate", "rail_high", "rail_low", "hysteresis", "metadata",
        "table", "mapping",
    };
    return keys;
}

// open_max is tested first, so {1, open} gives "1+" and the -1 is never printed. {5, 5} gives "5"
// and {1, 3} gives "1-3".
std::string pin_range_text(PinRange range) {
    if (range.max == PinRange::open_max) {
        return std::to_string(range.min) + "+";
    }
    if (range.min == range.max) {
        return std::to_string(range.min);
    }
    return std::to_string(range.min) + "-" + std::to_string(range.max);
}

}  // namespace tarvex::v1::parser
