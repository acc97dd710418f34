/*
 * Builds the twelve primitive device types, each from its parameters read through ComponentParams,
 * and adds each one to the circuit with the matching add_* call. build_device finds the builder by
 * canonical type through run_component_builder. It reports that a builder ran even if that builder
 * refused its values, so no surrogate is tried afterwards. A builder that finds a problem reports
 * it through session.parser and returns before adding anything, or throws ComponentRejected from a
 * number read. build_plain_two_terminal builds a resistor, capacitor or inductor from
 * already-split text without a YAML node, applying the same value checks those builders apply.
 */
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarvex/core/source_param_checks.hpp"
#include "tarvex/parser/component_params.hpp"
#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

namespace {

// A value the device cannot do without: leaving it out is an error, not a silent 0.
bool has_required(ParseSession& session, const ComponentParams& params, const std::string& key,
                  const std::string& alternative) {
    // A key is present under find_component_param's rules: a null counts as missing, and alternate
    // spellings are honoured. The error names the primary key's path.
    if (params.has(key) || params.has(alternative)) {
        return true;
    }
    session.parser.push_error(diagnostic_code::param_invalid, "Missing required field '" + params.path(key) + "'");
    return false;
}

// Returns nullopt only when both keys are missing. A value that is present but not finite makes
// params.number throw instead.
std::optional<double> required_number(ParseSession& session, const ComponentParams& params, const std::string& key,
                                      const std::string& alternative) {
    if (!has_required(session, params, key, alternative)) {
        return std::nullopt;
    }
    return params.number(key, alternative);
}

std::optional<double> required_number(ParseSession& session, const ComponentParams& params, const std::string& key) {
    return required_number(session, params, key, key);
}

// The same message covers a zero value, one that is not finite, and one whose reciprocal
// overflows.
void reject_as_zero(ParseSession& session, const ComponentContext& c, const std::string& key) {
    session.parser.push_error(diagnostic_code::param_invalid, key + " must be finite and non-zero for " + c.name);
}

// A resistance or turns ratio, which the device stamps through its reciprocal: zero, a
// value that is not finite and one whose reciprocal overflows are refused alike.
std::optional<double> required_reciprocal(ParseSession& session, const ComponentContext& c,
                                          const ComponentParams& params, const std::string& key,
                                          const std::string& alternative) {
    if (!has_required(session, params, key, alternative)) {
        return std::nullopt;
    }
    // Reading the value as written lets a non-finite value reach the check below and get this
    // message rather than the generic finiteness error. The 0.0 fallback, if it were ever used,
    // would be refused there too.
    const double value = params.number_as_written(key, alternative).value_or(0.0);
    // Zero gives 1/0 = inf and is refused; so does 1e-320, whose reciprocal exceeds the largest
    // double. A negative value such as -5 passes, because -0.2 is finite.
    if (std::isfinite(value) && std::isfinite(1.0 / value)) {
        return value;
    }
    reject_as_zero(session, c, key);
    return std::nullopt;
}

// g_key, else the reciprocal of r_key, else fallback. A resistance that is not positive
// would stand for a zero conductance (a device that never conducts, or a node left
// floating while it is off), and one so small that its reciprocal overflows for an
// infinite one: either gives nullopt after an error.
std::optional<double> conductance(ParseSession& session, const ComponentContext& c, const ComponentParams& params,
                                  const std::string& g_key, const std::string& r_key, double fallback) {
    // A conductance key, when given, wins over a resistance given alongside it. The conductance
    // itself is not sign-checked.
    if (const std::optional<double> g = params.number(g_key)) {
        return *g;
    }
    const std::optional<double> r = params.number(r_key);
    if (!r) {
        return fallback;
    }
    // This refuses zero and negative resistances. For example, ron = 0.001 passes and yields a
    // conductance of 1000.
    if (!(*r > 0.0)) {
        session.parser.push_error(diagnostic_code::param_invalid, r_key + " must be > 0 for " + c.name);
        return std::nullopt;
    }
    // A positive resistance such as 1e-310 can still overflow here to an infinite conductance.
    if (!std::isfinite(1.0 / *r)) {
        reject_as_zero(session, c, r_key);
        return std::nullopt;
    }
    return 1.0 / *r;
}

// "value" is read first, then "resistance". The pin check allows exactly two nodes, so both
// indices exist.
void build_resistor(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    const std::optional<double> resistance = required_reciprocal(session, c, params, "value", "resistance");
    if (!resistance) {
        return;
    }
    session.circuit.add_resistor(c.name, c.nodes[0], c.nodes[1], *resistance);
}

void build_capacitor(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // Any finite capacitance is accepted, including zero or a negative value. The initial voltage
    // defaults to 0.
    const std::optional<double> capacitance = required_number(session, params, "value", "capacitance");
    if (!capacitance) {
        return;
    }
    session.circuit.add_capacitor(c.name, c.nodes[0], c.nodes[1], *capacitance, params.number_or("ic", 0.0));
}

void build_inductor(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    const std::optional<double> inductance = required_number(session, params, "value", "inductance");
    if (!inductance) {
        return;
    }
    session.circuit.add_inductor(c.name, c.nodes[0], c.nodes[1], *inductance, params.number_or("ic", 0.0));
}

// The value is optional here and defaults to 0, unlike the required values of the resistor,
// capacitor and inductor.
void build_current_source(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    session.circuit.add_current_source(c.name, c.nodes[0], c.nodes[1], params.number_or("value", 0.0));
}

// The switch a pulse or PWM source drives, or empty.
std::string driver_target(const ComponentParams& params) {
    // target_component, with target_device reached through find_component_param's fallback, is
    // read before target. A value that is not a scalar gives an empty target.
    const YAML::Node target_component = params.find("target_component");
    if (target_component.IsDefined() && target_component.IsScalar()) {
        return target_component.as<std::string>();
    }
    const YAML::Node target = params.find("target");
    return target.IsDefined() && target.IsScalar() ? target.as<std::string>() : std::string();
}

// Holds a single field, so read_waveform can fill the DC case the same way as the other waveform
// records.
struct DcWaveform {
    double value = 0.0;
};

// A waveform record with its defaults, each listed key present in the waveform map read
// into its field; a null value reads as 0.
template <typename Params>
Params read_waveform(const YAML::Node& waveform, const std::string& path,
                     std::initializer_list<std::pair<const char*, double Params::*>> fields,
                     const ComponentParams& component) {
    // The record is default-constructed, so a key that is absent keeps the record's default. Each
    // value that is present goes through number_at, so a non-finite one throws and no source is
    // added. Problems are reported at paths such as "V1.waveform.frequency".
    Params params;
    for (const auto& [key, field] : fields) {
        const YAML::Node value = waveform[key];
        if (value.IsDefined()) {
            params.*field = component.number_at(value, path + key);
        }
    }
    return params;
}

// A waveform the source builder would refuse is an error at the field's path instead.
bool refuse_waveform(ParseSession& session, const std::string& path,
                     const std::optional<InvalidSourceParameter>& invalid) {
    // Returns true when the record was refused, so the caller returns before adding the source.
    if (invalid) {
        session.parser.push_error(diagnostic_code::param_invalid, path + invalid->message());
    }
    return invalid.has_value();
}

void bind_driver_target(ParseSession& session, const ComponentContext& c, const std::string& target) {
    // An empty target binds nothing. Otherwise the warning about given target keys is pushed
    // before the switch driver is bound by name.
    if (!target.empty()) {
        warn_ignored_target(session, c);
        session.circuit.bind_switch_driver(c.name, target);
    }
}

void build_voltage_source(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // The target is read once, before any waveform branch, so every branch that adds a source
    // binds the same target.
    const std::string target = driver_target(params);
    const YAML::Node waveform = find_key(c.node, "waveform");
    if (waveform.IsScalar()) {
        session.parser.report_type_mismatch(c.name + ".waveform", "map", waveform);
        return;
    }
    const YAML::Node kind_node = find_key(waveform, "type");
    // A source without an on/off state is bound too when it names a target: the check of
    // the finished circuit refuses it, naming both.
    if (!kind_node.IsDefined()) {
        session.circuit.add_voltage_source(c.name, c.nodes[0], c.nodes[1], params.number_or("value", 0.0));
        bind_driver_target(session, c, target);
        return;
    }
    const std::string path = c.name + ".waveform.";
    const std::optional<std::string> kind_text = read_text(kind_node, path + "type", session.parser);
    if (!kind_text) {
        return;
    }
    // The waveform kind is lowercased, so "PWM", "Pwm" and "pwm" all match.
    const std::string kind = to_lower(*kind_text);
    if (kind == "dc") {
        // The DC level comes from the waveform's own "value", defaulting to 0. The component-level
        // "value" is not consulted in this branch.
        const auto dc = read_waveform<DcWaveform>(waveform, path, {{"value", &DcWaveform::value}}, params);
        session.circuit.add_voltage_source(c.name, c.nodes[0], c.nodes[1], dc.value);
        bind_driver_target(session, c, target);
    } else if (kind == "pwm") {
        const auto pwm = read_waveform<PWMParams>(waveform, path,
                                                  {{"v_high", &PWMParams::v_high},
                                                   {"v_low", &PWMParams::v_low},
                                                   {"frequency", &PWMParams::frequency},
                                                   {"duty", &PWMParams::duty},
                                                   {"dead_time", &PWMParams::dead_time},
                                                   {"phase", &PWMParams::phase}},
                                                  params);
        // The PWM record is validated before it is added; the sine branch below has no such check.
        if (refuse_waveform(session, path, invalid_pwm_parameter(pwm))) {
            return;
        }
        session.circuit.add_pwm_voltage_source(c.name, c.nodes[0], c.nodes[1], pwm);
        bind_driver_target(session, c, target);
    } else if (kind == "sine") {
        const auto sine = read_waveform<SineParams>(waveform, path,
                                                    {{"amplitude", &SineParams::amplitude},
                                                     {"frequency", &SineParams::frequency},
                                                     {"offset", &SineParams::offset},
                                                     {"phase", &SineParams::phase}},
                                                    params);
        session.circuit.add_sine_voltage_source(c.name, c.nodes[0], c.nodes[1], sine);
        bind_driver_target(session, c, target);
    } else if (kind == "pulse") {
        const auto pulse = read_waveform<PulseParams>(waveform, path,
                                                      {{"v_initial", &PulseParams::v_initial},
                                                       {"v_pulse", &PulseParams::v_pulse},
                                                       {"t_delay", &PulseParams::t_delay},
                                                       {"t_rise", &PulseParams::t_rise},
                                                       {"t_fall", &PulseParams::t_fall},
                                                       {"t_width", &PulseParams::t_width},
                                                       {"period", &PulseParams::period}},
                                                      params);
        if (refuse_waveform(session, path, invalid_pulse_parameter(pulse))) {
            return;
        }
        session.circuit.add_pulse_voltage_source(c.name, c.nodes[0], c.nodes[1], pulse);
        bind_driver_target(session, c, target);
    } else {
        // For an unknown kind, no source is added and no target is bound.
        session.parser.push_uncoded_error("Unsupported waveform type for voltage_source: " + kind);
    }
}

void build_diode(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // With neither g_on nor ron given, the diode conducts at 1000 when on. With neither g_off nor
    // roff given, it conducts at 1e-9 when off.
    const std::optional<double> g_on = conductance(session, c, params, "g_on", "ron", 1000.0);
    if (!g_on) {
        return;
    }
    const std::optional<double> g_off = conductance(session, c, params, "g_off", "roff", 1e-9);
    if (!g_off) {
        return;
    }
    session.circuit.add_diode(c.name, c.nodes[0], c.nodes[1], *g_on, *g_off);
}

void build_switch(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // The switch defaults are a wider on/off spread than the diode's: 1e6 when on and 1e-12 when
    // off.
    const std::optional<double> g_on = conductance(session, c, params, "g_on", "ron", 1e6);
    if (!g_on) {
        return;
    }
    const std::optional<double> g_off = conductance(session, c, params, "g_off", "roff", 1e-12);
    if (!g_off) {
        return;
    }
    // The switch starts open unless initial_state is given. An unreadable initial_state ends the
    // build with nothing added.
    bool closed = false;
    if (const YAML::Node initial_state = params.find("initial_state"); initial_state.IsDefined()) {
        const std::optional<bool> state = read_optional_bool(initial_state, params.path("initial_state"), session.parser);
        if (!state) {
            return;
        }
        closed = *state;
    }
    session.circuit.add_switch(c.name, c.nodes[0], c.nodes[1], closed, *g_on, *g_off);
}

// These values are plain defaults, with none of the resistance fallbacks or sign checks that
// build_switch applies.
void build_vcswitch(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    session.circuit.add_vcswitch(c.name, c.nodes[0], c.nodes[1], c.nodes[2], params.number_or("v_threshold", 2.5),
                                 params.number_or("g_on", 1000.0), params.number_or("g_off", 1e-9));
}

void build_mosfet(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    MOSFET::Params mosfet;
    mosfet.vth = params.number_or("vth", mosfet.vth);
    mosfet.kp = params.number_or("kp", mosfet.kp);
    // "lambda" also finds a value written as "lambda_", through find_component_param.
    mosfet.lambda_ = params.number_or("lambda", mosfet.lambda_);
    mosfet.g_off = params.number_or("g_off", mosfet.g_off);
    if (const YAML::Node is_nmos = params.find("is_nmos"); is_nmos.IsDefined()) {
        const std::optional<bool> nmos = read_optional_bool(is_nmos, params.path("is_nmos"), session.parser);
        if (!nmos) {
            return;
        }
        mosfet.is_nmos = *nmos;
    }
    // When the compacted written type is "pmos", a P-channel device is forced even if is_nmos:
    // true was given. "nmos" forces nothing, so is_nmos or its default stands.
    if (c.written_type == "pmos") {
        mosfet.is_nmos = false;
    }
    session.circuit.add_mosfet(c.name, c.nodes[0], c.nodes[1], c.nodes[2], mosfet);
}

void build_igbt(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    IGBT::Params igbt;
    igbt.vth = params.number_or("vth", igbt.vth);
    igbt.g_on = params.number_or("g_on", igbt.g_on);
    igbt.g_off = params.number_or("g_off", igbt.g_off);
    igbt.v_ce_sat = params.number_or("v_ce_sat", igbt.v_ce_sat);
    session.circuit.add_igbt(c.name, c.nodes[0], c.nodes[1], c.nodes[2], igbt);
}

void build_transformer(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // Either turns_ratio or ratio is required. The ratio must be non-zero with a finite
    // reciprocal; a negative ratio is accepted.
    const std::optional<double> ratio = required_reciprocal(session, c, params, "turns_ratio", "ratio");
    if (!ratio) {
        return;
    }
    session.circuit.add_transformer(c.name, c.nodes[0], c.nodes[1], c.nodes[2], c.nodes[3], *ratio);
}

void build_snubber_rc(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // "resistance" is read before "value", the reverse of the resistor's order. The capacitance
    // has no alternative key.
    const std::optional<double> resistance = required_reciprocal(session, c, params, "resistance", "value");
    if (!resistance) {
        return;
    }
    const std::optional<double> capacitance = required_number(session, params, "capacitance");
    if (!capacitance) {
        return;
    }
    session.circuit.add_snubber_rc(c.name, c.nodes[0], c.nodes[1], *resistance, *capacitance,
                                   params.number_or("ic", 0.0));
}

// run_component_builder scans these rows in order and runs the first one whose type matches. A
// type not listed here returns false, and build_component tries build_surrogate next.
constexpr std::array<ComponentBuilder, 12> device_builders{{
    {"resistor", build_resistor},
    {"capacitor", build_capacitor},
    {"inductor", build_inductor},
    {"voltage_source", build_voltage_source},
    {"current_source", build_current_source},
    {"diode", build_diode},
    {"switch", build_switch},
    {"vcswitch", build_vcswitch},
    {"mosfet", build_mosfet},
    {"igbt", build_igbt},
    {"transformer", build_transformer},
    {"snubber_rc", build_snubber_rc},
}};

}  // namespace

// Returns true once a builder ran, even if that builder refused its values and added nothing.
bool build_device(ParseSession& session, const ComponentContext& component) {
    return run_component_builder(device_builders, session, component);
}

// False means this path did not handle the line: the type was not one of resistor, capacitor or
// inductor, a node name was empty, or the value was refused. No error is pushed in any of those
// cases.
bool build_plain_two_terminal(ParseSession& session, const std::string& type, const std::string& name,
                              const std::string& node1, const std::string& node2, const std::string& value) {
    const bool resistor = type == "resistor";
    if ((!resistor && type != "capacitor" && type != "inductor") || node1.empty() || node2.empty()) {
        return false;
    }
    double number = 0.0;
    try {
        // Only std::invalid_argument is caught here; any other exception passes to the caller.
        number = parse_si_number(value);
    } catch (const std::invalid_argument&) {
        return false;
    }
    // build_resistor's required_reciprocal, build_capacitor's and build_inductor's
    // required_number.
    if (!std::isfinite(number) || (resistor && !std::isfinite(1.0 / number))) {
        return false;
    }
    // Nodes are added only after the value passes, so a refused line leaves no nodes behind.
    const int n1 = session.circuit.add_node(node1);
    const int n2 = session.circuit.add_node(node2);
    // A builder exception becomes an error on the netlist. The line still counts as handled, so
    // the function returns true.
    build_guarded(session, name, [&] {
        if (resistor) {
            session.circuit.add_resistor(name, n1, n2, number);
        } else if (type == "capacitor") {
            // A zero initial condition, as build_capacitor and build_inductor use when no ic is
            // given.
            session.circuit.add_capacitor(name, n1, n2, number, 0.0);
        } else {
            session.circuit.add_inductor(name, n1, n2, number, 0.0);
        }
    });
    return true;
}

}  // namespace tarvex::v1::parser
