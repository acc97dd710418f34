/*
 * Turns component types that have no native model into circuit primitives, and most of them also
 * into a registered virtual component. build_surrogate passes a component to run_component_builder
 * together with the type-to-builder table at the end. Each builder reads its parameters through
 * ComponentParams and validates them. It then adds a MOSFET, switches or inductors to
 * session.circuit. Every builder except the BJT one then registers a virtual component: its
 * numeric map holds the behaviour parameters and its metadata names the primitives it drives. A
 * rejection pushes an error and returns before anything is added, and every successful build ends
 * with a warning announcing the substitution.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarvex/parser/component_params.hpp"
#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

namespace {

using NumericParams = std::unordered_map<std::string, double>;
using Metadata = std::unordered_map<std::string, std::string>;

// Pushes a param_invalid error. Each message ends in "for " so the component name completes it,
// e.g. "beta must be > 0 for Q1".
void reject(ParseSession& session, const std::string& message, const ComponentContext& c) {
    session.parser.push_error(diagnostic_code::param_invalid, message + c.name);
}

// Pushes a warning under the given code, prefixed with the component's name and type, e.g.
// "Component 'K1' (relay) mapped to ...". Each builder calls it once, at the end of a successful
// build.
void announce(ParseSession& session, std::string_view code, const ComponentContext& c, const std::string& what) {
    session.parser.push_warning(code, "Component '" + c.name + "' (" + c.type + ") " + what);
}

// Adds key only when a number is present, so absent optional parameters stay out of the map
// instead of showing up as zero.
void copy_if_present(const ComponentParams& params, NumericParams& numeric, const std::string& key) {
    if (const std::optional<double> value = params.number(key)) {
        numeric[key] = *value;
    }
}

// `initial_state` as a boolean word; any other text is looked up, compacted, in words:
// listed gives when_listed, unlisted its opposite. nullopt when absent or not a scalar.
std::optional<bool> initial_state(const ComponentParams& params, std::initializer_list<std::string_view> words,
                                  bool when_listed) {
    const YAML::Node value = params.find("initial_state");
    if (!value.IsDefined() || !value.IsScalar()) {
        return std::nullopt;
    }
    bool state = false;
    // A YAML boolean scalar is taken as it is. For the relay, "energized" is not one, so it falls
    // through to the word list and gives true, while unlisted text such as "open" gives false.
    if (YAML::convert<bool>::decode(value, state)) {
        return state;
    }
    const std::string word = compact_token(value.Scalar());
    const bool listed = std::find(words.begin(), words.end(), word) != words.end();
    return listed ? when_listed : !when_listed;
}

// The first of key and alternative present, each reported at its own key.
std::optional<double> first_number(const ComponentParams& params, const std::string& key,
                                   const std::string& alternative) {
    if (const std::optional<double> value = params.number(key)) {
        return value;
    }
    return params.number(alternative);
}

// g_key, else the reciprocal of the first resistance key present (fallback when it is not
// positive, or so small that its reciprocal overflows), else fallback.
double relay_conductance(const ComponentParams& params, const std::string& g_key, const std::string& r_key,
                         const std::string& r_alternative, double fallback) {
    // A given g_key wins outright, even when a resistance key is also present.
    if (const std::optional<double> g = params.number(g_key)) {
        return *g;
    }
    const std::optional<double> r = first_number(params, r_key, r_alternative);
    // Example: contact_resistance 0.01 gives 100. A ron of 0 or a negative value gives the
    // fallback, and so does a resistance of 1e-320, whose reciprocal is infinite.
    return r && *r > 0.0 && std::isfinite(1.0 / *r) ? 1.0 / *r : fallback;
}

// Replaces a bipolar transistor with a MOSFET: bjt_npn becomes NMOS and any other type PMOS, and
// vbe_on sets the threshold. The three nodes pass through in order, so nodes 0 to 2 must exist.
void build_bjt(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    MOSFET::Params mosfet;
    mosfet.is_nmos = c.type == "bjt_npn";
    mosfet.vth = params.number_or("vbe_on", mosfet.vth);
    mosfet.g_off = params.number_or("g_off", mosfet.g_off);
    // beta scales to kp by 0.001 with a floor of 1e-6: beta 100 gives kp 0.1, and beta 0.0005
    // gives 5e-7, which is raised to 1e-6. The negated test also rejects NaN. Without beta, kp
    // keeps the MOSFET default.
    if (const std::optional<double> beta = params.number("beta")) {
        if (!(*beta > 0.0)) {
            reject(session, "beta must be > 0 for ", c);
            return;
        }
        mosfet.kp = std::max(*beta * 0.001, 1e-6);
    }
    session.circuit.add_mosfet(c.name, c.nodes[0], c.nodes[1], c.nodes[2], mosfet);
    announce(session, diagnostic_code::component_surrogate, c, "mapped to MOSFET surrogate model");
}

// Models the contacts as two switches sharing node 2: the normally-open one runs to node 3 and the
// normally-closed one to node 4, and exactly one of them starts closed. Nodes 0 and 1 are not
// wired here. The default state is de-energized, so NO starts open and NC starts closed.
void build_relay(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    const bool energized = initial_state(params, {"closed", "energized", "on", "true"}, true).value_or(false);
    // Both switches share the same on and off conductances. The defaults 1e4 and 1e-9 apply when
    // neither the g key nor a resistance key gives a usable value.
    const double g_on = relay_conductance(params, "g_on", "contact_resistance", "ron", 1e4);
    const double g_off = relay_conductance(params, "g_off", "off_resistance", "roff", 1e-9);
    NumericParams numeric{{"initial_closed", energized ? 1.0 : 0.0}, {"g_on", g_on}, {"g_off", g_off}};
    for (const char* key : {"pickup_current", "dropout_current", "pickup_voltage", "dropout_voltage"}) {
        copy_if_present(params, numeric, key);
    }
    const std::string normally_open = c.name + "__no";
    const std::string normally_closed = c.name + "__nc";
    session.circuit.add_switch(normally_open, c.nodes[2], c.nodes[3], energized, g_on, g_off);
    session.circuit.add_switch(normally_closed, c.nodes[2], c.nodes[4], !energized, g_on, g_off);
    // target_component duplicates target_component_no, so the NO switch is reachable under both
    // keys.
    register_virtual_component(session, c, std::move(numeric),
                               Metadata{{"target_component", normally_open},
                                        {"target_component_no", normally_open},
                                        {"target_component_nc", normally_closed}});
    announce(session, diagnostic_code::component_surrogate, c,
             "mapped to dual-switch surrogate with event controller");
}

// Serves both thyristor and triac in the same way. It adds one switch between nodes 1 and 2 that
// always starts open; node 0 is not wired into the circuit. The gate and latching parameters go
// only to the virtual component.
void build_thyristor(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    const double gate_threshold = params.number_or("gate_threshold", 1.0);
    const double g_on = params.number_or("g_on", 1e4);
    const double g_off = params.number_or("g_off", 1e-9);
    const double holding_current = params.number_or("holding_current", 0.05);
    // latch_current defaults to 1.2 times the holding current, which is read first: the default
    // 0.05 gives 0.06.
    const double latch_current = params.number_or("latch_current", 1.2 * holding_current);
    session.circuit.add_switch(c.name, c.nodes[1], c.nodes[2], false, g_on, g_off);
    register_virtual_component(session, c,
                               NumericParams{{"gate_threshold", gate_threshold},
                                             {"holding_current", holding_current},
                                             {"latch_current", latch_current},
                                             {"g_on", g_on},
                                             {"g_off", g_off},
                                             {"initial_closed", 0.0}},
                               Metadata{{"target_component", c.name}});
    announce(session, diagnostic_code::component_surrogate, c,
             "mapped to switch surrogate with latching event controller");
}

// Serves fuses and circuit breakers: one switch across nodes 0 and 1, with rating common to both
// and the trip parameters chosen by type.
void build_protection_switch(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    const double g_on = params.number_or("g_on", 1e4);
    const double g_off = params.number_or("g_off", 1e-9);
    // Fuses and breakers start closed; only the words for an open contact open them.
    const bool closed = initial_state(params, {"open", "tripped", "blown", "false"}, false).value_or(true);
    NumericParams numeric{{"g_on", g_on}, {"g_off", g_off}, {"initial_closed", closed ? 1.0 : 0.0}};
    copy_if_present(params, numeric, "rating");
    // Fuses take blow_i2t, else i2t. Any other type here, circuit_breaker in the table, takes
    // trip_current, else trip, plus trip_time. Each value is stored under its first key name,
    // whichever spelling was given.
    if (c.type == "fuse") {
        if (const std::optional<double> i2t = params.number("blow_i2t", "i2t")) {
            numeric["blow_i2t"] = *i2t;
        }
    } else {
        if (const std::optional<double> trip = params.number("trip_current", "trip")) {
            numeric["trip_current"] = *trip;
        }
        copy_if_present(params, numeric, "trip_time");
    }
    session.circuit.add_switch(c.name, c.nodes[0], c.nodes[1], closed, g_on, g_off);
    register_virtual_component(session, c, std::move(numeric), Metadata{{"target_component", c.name}});
    announce(session, diagnostic_code::component_surrogate, c, "mapped to switch surrogate with event controller");
}

// Validates in order so that each bound can rely on the one before: first the inductance, then
// saturation_current, then saturation_inductance within (0, inductance]. A missing inductance
// reads as 0.0 and is rejected, and the negated tests also reject NaN.
void build_saturable_inductor(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    const double inductance = params.number("inductance", "value").value_or(0.0);
    if (!(inductance > 0.0)) {
        reject(session, "inductance must be > 0 for ", c);
        return;
    }
    const double saturation_current = params.number_or("saturation_current", 1.0);
    if (!(saturation_current > 0.0)) {
        reject(session, "saturation_current must be > 0 for ", c);
        return;
    }
    // The default is a fifth of the inductance, e.g. 1e-3 gives 2e-4, which always passes the
    // bound below.
    const double saturation_inductance = params.number_or("saturation_inductance", 0.2 * inductance);
    if (!(saturation_inductance > 0.0 && saturation_inductance <= inductance)) {
        reject(session, "saturation_inductance must be in (0, inductance] for ", c);
        return;
    }
    const double ic = params.number_or("ic", 0.0);
    NumericParams numeric{{"inductance", inductance},
                          {"saturation_current", saturation_current},
                          {"saturation_inductance", saturation_inductance}};
    copy_if_present(params, numeric, "saturation_exponent");
    // The circuit gets a plain inductor at the full inductance with initial current ic. ic is not
    // placed in the controller's map.
    session.circuit.add_inductor(c.name, c.nodes[0], c.nodes[1], inductance, ic);
    register_virtual_component(session, c, std::move(numeric), Metadata{{"target_component", c.name}});
    announce(session, diagnostic_code::component_virtual, c, "registered with nonlinear inductance controller");
}

// Splits into two inductors, __L1 across nodes 0 and 1 and __L2 across nodes 2 and 3. The coupling
// between them is carried only by the virtual component.
void build_coupled_inductor(ParseSession& session, const ComponentContext& c) {
    const ComponentParams params(session.parser, c);
    // l1 defaults to 0.001 and l2 to l1, so a component with no values becomes two equal 0.001
    // windings.
    const double l1 = first_number(params, "l1", "inductance").value_or(0.001);
    const double l2 = params.number_or("l2", l1);
    if (!(l1 > 0.0) || !(l2 > 0.0)) {
        reject(session, "l1 and l2 must be > 0 for ", c);
        return;
    }
    // An explicit coupling or k wins. Otherwise k is derived from the mutual inductance: M 0.9e-3
    // with l1 = l2 = 1e-3 gives k 0.9. With neither given, k is 0.98.
    std::optional<double> coupling = params.number("coupling", "k");
    if (!coupling) {
        if (const std::optional<double> mutual = params.number("mutual_inductance")) {
            coupling = *mutual / std::sqrt(l1 * l2);
        }
    }
    const double k = coupling.value_or(0.98);
    if (std::abs(k) > 0.999) {
        reject(session, "coupling must satisfy |k| <= 0.999 for ", c);
        return;
    }
    const double ic1 = first_number(params, "ic1", "ic_primary").value_or(0.0);
    const double ic2 = first_number(params, "ic2", "ic_secondary").value_or(0.0);
    const std::string primary = c.name + "__L1";
    const std::string secondary = c.name + "__L2";
    session.circuit.add_inductor(primary, c.nodes[0], c.nodes[1], l1, ic1);
    session.circuit.add_inductor(secondary, c.nodes[2], c.nodes[3], l2, ic2);
    // k is stored under both "coupling" and "k".
    register_virtual_component(session, c, NumericParams{{"l1", l1}, {"l2", l2}, {"coupling", k}, {"k", k}},
                               Metadata{{"target_component_1", primary}, {"target_component_2", secondary}});
    announce(session, diagnostic_code::component_virtual, c, "expanded to coupled inductor pair");
}

// Maps each type string to its builder. The BJT and protection builders branch on c.type where the
// paired types differ, and thyristor and triac are built identically.
constexpr std::array<ComponentBuilder, 9> surrogate_builders{{
    {"bjt_npn", build_bjt},
    {"bjt_pnp", build_bjt},
    {"thyristor", build_thyristor},
    {"triac", build_thyristor},
    {"fuse", build_protection_switch},
    {"circuit_breaker", build_protection_switch},
    {"relay", build_relay},
    {"saturable_inductor", build_saturable_inductor},
    {"coupled_inductor", build_coupled_inductor},
}};

}  // namespace

// Returns whatever run_component_builder reports for this component against the table above.
bool build_surrogate(ParseSession& session, const ComponentContext& component) {
    return run_component_builder(surrogate_builders, session, component);
}

}  // namespace tarvex::v1::parser
