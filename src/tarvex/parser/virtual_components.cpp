#include <array>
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
        // A list or a mapping where a name or a word goes would be read as the words it
        // holds ("[mul]" as mul).
        if (read_as_text(key) && !value.IsScalar()) {
            parser.report_type_mismatch(value_path, "string", value);
            continue;
        }
        if (!value.IsScalar()) {
            // The emitter writes a node met twice as an alias, so a shared or
            // self-referencing node gives a finite text.
            params.text[key] = YAML::Dump(value);
            continue;
        }
        // An empty name or word is one still, which the rules refuse as such: read as a
        // number it would be 0.
        if (read_as_text(key) && value.Scalar().empty()) {
            params.text[key] = value.Scalar();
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

// A netlist writes a word in any case and punctuation, while the block compares the word
// itself: a word the block knows is stored in the spelling it recognises, so that "MUL"
// multiplies rather than falling back to addition. Any other word is left for the block's
// rules to refuse.
struct WordChoice {
    std::string_view compacted;
    std::string_view stored;
};

template <std::size_t N>
void spell_word(VirtualParams& p, const std::string& key, const std::array<WordChoice, N>& choices) {
    const auto word = p.text.find(key);
    if (word == p.text.end()) {
        return;
    }
    const std::string compacted = compact_token(word->second);
    for (const WordChoice& choice : choices) {
        if (compacted == choice.compacted) {
            word->second = choice.stored;
            return;
        }
    }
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

void spell_words(const std::string& type, VirtualParams& params) {
    if (type == "math_block") {
        spell_word(params, "operation", math_operations);
    } else if (type == "state_machine") {
        spell_word(params, "mode", state_machine_modes);
    }
}

// `target_component` (or `target_device`), else `target`, names the device a block drives.
// One given as a list or a mapping (a type mismatch) names nothing, and no later key stands
// in for it.
void set_driver_target(ParseSession& session, const ComponentContext& component, VirtualParams& params) {
    warn_ignored_target(session, component);
    YAML::Node target = find_component_param(component, "target_component");
    if (!target.IsDefined()) {
        target = find_component_param(component, "target");
    }
    if (!target.IsDefined()) {
        return;
    }
    if (target.IsScalar()) {
        params.text["target_component"] = target.Scalar();
        return;
    }
    for (const std::string_view key : target_keys) {
        params.text.erase(std::string(key));
    }
}

}  // namespace

void build_virtual_component(ParseSession& session, const ComponentContext& component) {
    VirtualParams params = collect_virtual_params(session.parser, component);
    set_driver_target(session, component, params);
    spell_words(component.type, params);
    // The rules a block meets whoever builds it.
    if (std::optional<std::string> failed = invalid_block_parameters(component.type, params.numeric, params.text)) {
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
