#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tarvex/core/block_parameter_checks.hpp"
#include "tarvex/core/yaml_numbers.hpp"
#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

namespace {

using NumericParams = std::unordered_map<std::string, double>;
using Metadata = std::unordered_map<std::string, std::string>;

// Everything a virtual component carries: numbers by key, and words, lists and mappings
// (as YAML text) by key. The scheduler reads what it needs from both.
struct VirtualParams {
    NumericParams numeric;
    Metadata text;

    std::optional<double> number(const std::string& key) const {
        const auto it = numeric.find(key);
        return it == numeric.end() ? std::nullopt : std::optional<double>(it->second);
    }
    double number_or(const std::string& key, double fallback) const { return number(key).value_or(fallback); }
    const std::string* word(const std::string& key) const {
        const auto it = text.find(key);
        return it == text.end() ? nullptr : &it->second;
    }
};

// Keys whose values name a component or a channel, or choose a word: a name such as
// "2N7002" is no badly written number.
bool read_as_text(const std::string& key) {
    return key == "target_component" || key == "target_device" || key == "target" || key == "duty_from_channel" ||
           key == "operation" || key == "mode";
}

// The block's own table says which keys it reads as numbers and as lists. A word, a list
// or a mapping where it reads a number would run as its default without a word: it is a
// type mismatch at its path, and the block is registered without it. A list entry that is
// no number is one at its own path and reads as 0, as in every list of numbers, so that
// the others keep their places. True when the value was read here.
bool read_block_numbers(YamlParser& parser, const std::string& type, const std::string& key, const YAML::Node& value,
                        const std::string& path, VirtualParams& params) {
    if (block_reads_number(type, key)) {
        if (const std::optional<double> number = yaml_number(value)) {
            params.numeric[key] = *number;
        } else {
            parser.report_type_mismatch(path, "number", value);
        }
        return true;
    }
    if (!block_reads_list(type, key)) {
        return false;
    }
    // A copy, since the document's nodes may be shared with a model or an alias.
    const YAML::Node list = YAML::Clone(value);
    bool unreadable = false;
    visit_list_numbers(type, key, list, [&](const std::string& entry_path, const YAML::Node& entry) {
        if (!yaml_number(entry)) {
            // The entry's path below the key as the netlist wrote it.
            parser.report_type_mismatch(path + entry_path.substr(key.size()), "number", entry);
            YAML::Node zero = entry;
            zero = 0;
            unreadable = true;
        }
    });
    if (unreadable && !list.IsScalar()) {
        params.text[key] = YAML::Dump(list);
    }
    return unreadable;
}

void collect_param_entries(YamlParser& parser, const std::string& type, const YAML::Node& node,
                           const std::string& path, VirtualParams& params, bool top_level) {
    if (!node.IsDefined() || !node.IsMap()) {
        return;
    }
    for (const auto& entry : node) {
        // A key that is no text is reported with the component's keys (strict mode) or
        // with its params.
        const std::optional<std::string> read = text_of(entry.first);
        if (!read) {
            continue;
        }
        const std::string& key = *read;
        if (top_level && (key == "params" || key == "nodes" || key == "type" || key == "name")) {
            continue;
        }
        const YAML::Node& value = entry.second;
        if (!value.IsDefined() || value.IsNull()) {
            continue;
        }
        const std::string value_path = path + "." + key;
        if (read_block_numbers(parser, type, key, value, value_path, params)) {
            continue;
        }
        if (!value.IsScalar()) {
            // The emitter writes a node met twice as an alias, so a shared or
            // self-referencing node gives a finite text.
            params.text[key] = YAML::Dump(value);
            continue;
        }
        try {
            params.numeric[key] = parse_si_number(value.Scalar());
        } catch (const MalformedNumber&) {
            if (read_as_text(key)) {
                params.text[key] = value.Scalar();
            } else {
                parser.report_type_mismatch(value_path, "number", value);
            }
        } catch (const std::invalid_argument&) {
            params.text[key] = value.Scalar();
        }
    }
}

// The component's own keys first, so that a key in `params` wins within each map.
VirtualParams collect_virtual_params(YamlParser& parser, const ComponentContext& component) {
    VirtualParams params;
    collect_param_entries(parser, component.type, component.node, component.name, params, true);
    collect_param_entries(parser, component.type, component.params, component.name + ".params", params, false);
    return params;
}

std::optional<YAML::Node> load_stored_yaml(const VirtualParams& params, const std::string& key) {
    return load_yaml_text(params.word(key));
}

std::size_t stored_sequence_size(const VirtualParams& params, const std::string& key) {
    const std::optional<YAML::Node> node = load_stored_yaml(params, key);
    return node && node->IsSequence() ? node->size() : 0;
}

std::size_t stored_map_size(const VirtualParams& params, const std::string& key) {
    const std::optional<YAML::Node> node = load_stored_yaml(params, key);
    return node && node->IsMap() ? node->size() : 0;
}

// A failed check gives the start of its message; the component name completes it.
using CheckResult = std::optional<std::string_view>;
using VirtualCheck = CheckResult (*)(VirtualParams&);

constexpr CheckResult passed = std::nullopt;

// Written as !(a <= b): a NaN bound fails the check instead of slipping through.
bool ordered_when_both_present(const VirtualParams& p, const std::string& low, const std::string& high) {
    const std::optional<double> lo = p.number(low);
    const std::optional<double> hi = p.number(high);
    return !lo || !hi || *lo <= *hi;
}

bool at_least_zero_when_present(const VirtualParams& p, const std::string& key) {
    const std::optional<double> value = p.number(key);
    return !value || *value >= 0.0;
}

bool in_unit_interval(double value) { return value >= 0.0 && value <= 1.0; }

CheckResult check_op_amp(VirtualParams& p) {
    if (!(p.number_or("rail_low", -15.0) < p.number_or("rail_high", 15.0))) {
        return "rail_low must be < rail_high for ";
    }
    return passed;
}

CheckResult check_comparator(VirtualParams& p) {
    if (!(p.number_or("hysteresis", 0.0) >= 0.0)) {
        return "hysteresis must be >= 0 for ";
    }
    if (!(p.number_or("high", 1.0) >= p.number_or("low", 0.0))) {
        return "high must be >= low for ";
    }
    return passed;
}

CheckResult check_output_limits(VirtualParams& p) {
    if (!ordered_when_both_present(p, "output_min", "output_max")) {
        return "output_min must be <= output_max for ";
    }
    return passed;
}

CheckResult check_output_and_plain_limits(VirtualParams& p) {
    if (const CheckResult failed = check_output_limits(p)) {
        return failed;
    }
    if (!ordered_when_both_present(p, "min", "max")) {
        return "min must be <= max for ";
    }
    return passed;
}

CheckResult check_differentiator(VirtualParams& p) {
    if (const std::optional<double> alpha = p.number("alpha"); alpha && !in_unit_interval(*alpha)) {
        return "alpha must be in [0, 1] for ";
    }
    return passed;
}

CheckResult check_rate_limiter(VirtualParams& p) {
    if (!at_least_zero_when_present(p, "rising_rate")) {
        return "rising_rate must be >= 0 for ";
    }
    if (!at_least_zero_when_present(p, "falling_rate")) {
        return "falling_rate must be >= 0 for ";
    }
    return passed;
}

CheckResult check_lookup_table(VirtualParams& p) {
    const std::size_t nx = stored_sequence_size(p, "x");
    const std::size_t ny = stored_sequence_size(p, "y");
    if (nx != 0 || ny != 0) {
        if (nx < 2 || nx != ny) {
            return "lookup_table requires x and y arrays with the same size >= 2 for ";
        }
        return passed;
    }
    if (stored_sequence_size(p, "table") < 2 && stored_map_size(p, "mapping") < 2) {
        return "lookup_table requires at least two points (x/y, table, or mapping) for ";
    }
    return passed;
}

CheckResult check_transfer_function(VirtualParams& p) {
    const std::size_t nnum = stored_sequence_size(p, "num");
    const std::size_t nden = stored_sequence_size(p, "den");
    if ((nnum == 0) != (nden == 0)) {
        return "transfer_function requires both num and den arrays for ";
    }
    if (nden != 0) {
        // A first coefficient that is not a number counts as zero.
        const std::optional<YAML::Node> den = load_stored_yaml(p, "den");
        const double leading = den ? yaml_number(std::as_const(*den)[0]).value_or(0.0) : 0.0;
        if (!(std::abs(leading) > 1e-15)) {
            return "transfer_function den[0] must be non-zero for ";
        }
    }
    return passed;
}

CheckResult check_delay_block(VirtualParams& p) {
    if (!at_least_zero_when_present(p, "delay")) {
        return "delay must be >= 0 for ";
    }
    return passed;
}

// The check accepts a word in any case and punctuation, while the scheduler compares the
// word itself: an accepted word is stored in the spelling the scheduler recognises, so
// that "MUL" multiplies rather than falling back to addition.
struct WordChoice {
    std::string_view compacted;
    std::string_view stored;
};

template <std::size_t N>
bool choose_word(VirtualParams& p, const std::string& key, const std::array<WordChoice, N>& choices) {
    const auto word = p.text.find(key);
    if (word == p.text.end()) {
        return true;
    }
    const std::string compacted = compact_token(word->second);
    for (const WordChoice& choice : choices) {
        if (compacted == choice.compacted) {
            word->second = choice.stored;
            return true;
        }
    }
    return false;
}

constexpr std::array<WordChoice, 4> math_operations{{
    {"add", "add"},
    {"sub", "sub"},
    {"mul", "mul"},
    {"div", "div"},
}};

constexpr std::array<WordChoice, 4> state_machine_modes{{
    {"toggle", "toggle"},
    {"level", "level"},
    {"setreset", "set_reset"},
    {"sr", "sr"},
}};

CheckResult check_math_block(VirtualParams& p) {
    if (!choose_word(p, "operation", math_operations)) {
        return "operation must be add/sub/mul/div for ";
    }
    return passed;
}

CheckResult check_state_machine(VirtualParams& p) {
    if (!choose_word(p, "mode", state_machine_modes)) {
        return "state_machine mode must be toggle/level/set_reset/sr for ";
    }
    return passed;
}

CheckResult no_check(VirtualParams&) { return passed; }

struct VirtualTypeCheck {
    std::string_view type;
    VirtualCheck check;
};

constexpr std::array<VirtualTypeCheck, 26> virtual_type_checks{{
    {"op_amp", check_op_amp},
    {"comparator", check_comparator},
    {"hysteresis", check_comparator},
    {"pi_controller", check_output_limits},
    {"pid_controller", check_output_limits},
    {"gain", check_output_limits},
    {"sum", check_output_limits},
    {"subtraction", check_output_limits},
    {"integrator", check_output_and_plain_limits},
    {"limiter", check_output_and_plain_limits},
    {"differentiator", check_differentiator},
    {"rate_limiter", check_rate_limiter},
    {"lookup_table", check_lookup_table},
    {"transfer_function", check_transfer_function},
    {"delay_block", check_delay_block},
    {"sample_hold", no_check},
    {"pwm_generator", no_check},
    {"math_block", check_math_block},
    {"state_machine", check_state_machine},
    {"signal_mux", no_check},
    {"signal_demux", no_check},
    {"voltage_probe", no_check},
    {"current_probe", no_check},
    {"power_probe", no_check},
    {"electrical_scope", no_check},
    {"thermal_scope", no_check},
}};

CheckResult check_virtual_params(const std::string& type, VirtualParams& params) {
    for (const VirtualTypeCheck& entry : virtual_type_checks) {
        if (entry.type == type) {
            return entry.check(params);
        }
    }
    return passed;
}

// `target_component` (or `target_device`), else `target`, names the device a block drives.
void set_driver_target(const ComponentContext& component, VirtualParams& params) {
    YAML::Node target = find_component_param(component, "target_component");
    if (!target.IsDefined()) {
        target = find_component_param(component, "target");
    }
    if (target.IsDefined() && target.IsScalar()) {
        params.text["target_component"] = target.Scalar();
    }
}

}  // namespace

void build_virtual_component(ParseSession& session, const ComponentContext& component) {
    VirtualParams params = collect_virtual_params(session.parser, component);
    set_driver_target(component, params);
    // The rules a block meets whoever builds it, then the netlist's own limits.
    std::optional<std::string> failed = invalid_block_parameters(component.type, params.numeric, params.text);
    if (!failed) {
        if (const CheckResult netlist_failed = check_virtual_params(component.type, params)) {
            failed.emplace(*netlist_failed);
        }
    }
    if (failed) {
        session.parser.push_error(diagnostic_code::param_invalid, *failed + component.name);
        return;
    }
    const bool samples_every_step = component.type == "sample_hold" && params.number("sample_period") == 0.0;
    register_virtual_component(session, component, std::move(params.numeric), std::move(params.text));
    session.parser.push_warning(diagnostic_code::component_virtual, "Component '" + component.name + "' (" +
                                                                       component.type +
                                                                       ") registered as virtual runtime node");
    // A period of 0 is no error: it is the default, and samples at every evaluation.
    if (samples_every_step) {
        session.parser.push_warning(diagnostic_code::parameter_meaning,
                                    "sample_period 0 of '" + component.name + "' samples at every step");
    }
}

void register_virtual_component(ParseSession& session, const ComponentContext& component,
                                std::unordered_map<std::string, double> numeric_params,
                                std::unordered_map<std::string, std::string> metadata) {
    session.circuit.add_virtual_component(component.type, component.name, component.nodes, std::move(numeric_params),
                                          std::move(metadata));
}

}  // namespace tarvex::v1::parser
