#include "tarvex/parser/yaml_parser.hpp"

#include <exception>
#include <optional>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/duplicate_keys.hpp"
#include "tarvex/parser/netlist_document.hpp"
#include "tarvex/parser/netlist_file.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"
#include "tarvex/parser/yaml_encoding.hpp"

namespace tarvex::v1::parser {

namespace {

const std::string json_unsupported_message =
    "JSON netlists are unsupported in the v1 YAML parser. Migrate to tarvex-v1 YAML netlists "
    "(see docs/refactor-python-only-v1-hardening/runtime-surface.md).";

// Only these four count as blank here: a leading form feed sends the text on to YAML.
bool looks_like_json(const std::string& content) {
    const std::size_t first = content.find_first_not_of(" \t\n\r");
    if (first == std::string::npos) {
        return false;
    }
    const char c = content[first];
    return (c == '{' || c == '[') && content.find('"') != std::string::npos;
}

const std::unordered_set<std::string>& root_keys() {
    static const std::unordered_set<std::string> keys{"schema", "version", "simulation", "models", "components"};
    return keys;
}

// The phases after the YAML load. With a compact tree, root holds a null for the components,
// which are taken from the tree one by one.
void parse_document(YamlParser& parser, const YAML::Node& root, const NetlistDocument* compact, Circuit& circuit,
                    SimulationOptions& options) {
    // Every section is looked up in the root: a document that is a single word has none.
    if (root.IsScalar()) {
        parser.report_type_mismatch("root", "map", root);
        return;
    }
    parser.check_unknown_fields(root, root_keys(), "root");

    const YAML::Node schema_node = root["schema"];
    if (!schema_node.IsDefined()) {
        parser.push_uncoded_error("Missing required field 'schema'");
        return;
    }
    const YAML::Node version_node = root["version"];
    if (!version_node.IsDefined()) {
        parser.push_uncoded_error("Missing required field 'version'");
        return;
    }
    const std::optional<std::string> schema = read_optional_string(schema_node, "root.schema", parser);
    if (!schema) {
        return;
    }
    if (*schema != "tarvex-v1") {
        parser.push_uncoded_error("Unsupported schema: " + *schema);
        return;
    }
    const std::optional<int> version = read_optional_int(version_node, "root.version", parser);
    if (!version) {
        return;
    }
    if (*version != 1) {
        parser.push_uncoded_error("Unsupported schema version: " + std::to_string(*version));
        return;
    }

    ParseSession session{parser, circuit, options, {}, {}};
    if (const YAML::Node simulation = root["simulation"]; simulation.IsDefined()) {
        parse_simulation_section(session, simulation);
    }
    if (const YAML::Node models = root["models"]; models.IsDefined()) {
        session.models.read_section(models, parser);
    }
    if (!compact) {
        parse_components(session, root["components"]);
    } else if (!compact->for_each_item("components", [&](const NetlistDocument::Item& item, std::size_t index) {
                   const std::optional<NetlistDocument::TwoTerminalText> text = item.two_terminal();
                   if (!text || !parse_plain_two_terminal(session, *text)) {
                       parse_component(session, item.node(), index);
                   }
               })) {
        parse_components(session, compact->value("components"));
    }
    check_virtual_components(session);
}

}  // namespace

std::string format_diagnostic(std::string_view code, const std::string& message) {
    std::string text;
    text.reserve(code.size() + message.size() + 3);
    text.append("[").append(code).append("] ").append(message);
    return text;
}

YamlParser::YamlParser(YamlParserOptions options) : options_(options) {}

std::pair<Circuit, SimulationOptions> YamlParser::load(const std::filesystem::path& path) {
    std::variant<NetlistText, NetlistFileError> file = read_netlist_file(path);
    if (auto* failure = std::get_if<NetlistFileError>(&file)) {
        // Like any load, this one's diagnostics are its own: none of the netlist before.
        errors_.clear();
        warnings_.clear();
        push_uncoded_error(std::move(failure->message));
        return {Circuit(), SimulationOptions()};
    }
    return load_string(std::get<NetlistText>(file).text);
}

std::pair<Circuit, SimulationOptions> YamlParser::load_string(const std::string& content) {
    Circuit circuit;
    SimulationOptions options;
    errors_.clear();
    warnings_.clear();
    parse_yaml(content, circuit, options);
    return {std::move(circuit), std::move(options)};
}

void YamlParser::parse_yaml(const std::string& content, Circuit& circuit, SimulationOptions& options) {
    if (looks_like_json(content)) {
        push_uncoded_error(json_unsupported_message);
        return;
    }
    // The components are read one at a time from a compact tree where the text allows it.
    // Its nodes carry no source positions, so a yaml-cpp exception raised on them is raised
    // again from yaml-cpp's own reading of the text, whose message tells where. The tree
    // takes only plain ASCII, so its text needs no UTF-8 check.
    if (const std::optional<NetlistDocument> compact = NetlistDocument::read(content)) {
        const std::size_t error_count = errors_.size();
        const std::size_t warning_count = warnings_.size();
        Circuit circuit_before = circuit;
        SimulationOptions options_before = options;
        try {
            parse_document(*this, compact->root("components"), &*compact, circuit, options);
            return;
        } catch (const YAML::Exception&) {
            errors_.resize(error_count);
            warnings_.resize(warning_count);
            circuit = std::move(circuit_before);
            options = std::move(options_before);
        }
    }
    YAML::Node document;
    try {
        document = YAML::Load(content);
    } catch (const std::exception& e) {
        push_uncoded_error(std::string("YAML parse error: ") + e.what());
        return;
    }
    if (const std::optional<YAML::Mark> invalid = find_invalid_utf8(document)) {
        push_uncoded_error(invalid_utf8_message(*invalid));
        return;
    }
    report_duplicate_keys(document, *this);
    // Every value is read through a reader that reports what it cannot convert; should a
    // yaml-cpp exception escape one all the same, the netlist gets an error, not the caller.
    try {
        parse_document(*this, document, nullptr, circuit, options);
    } catch (const YAML::Exception& e) {
        std::string place;
        if (!e.mark.is_null()) {
            place = " at line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1);
        }
        push_error(diagnostic_code::type_mismatch, "Type mismatch" + place + " (" + e.msg + ")");
    }
}

void YamlParser::push_error(std::string_view code, const std::string& message) {
    errors_.push_back(format_diagnostic(code, message));
}

void YamlParser::push_warning(std::string_view code, const std::string& message) {
    warnings_.push_back(format_diagnostic(code, message));
}

void YamlParser::push_uncoded_error(std::string message) { errors_.push_back(std::move(message)); }

void YamlParser::report_type_mismatch(const std::string& path, std::string_view expected, const YAML::Node& node) {
    push_error(diagnostic_code::type_mismatch, "Type mismatch at '" + path + "' (expected " + std::string(expected) +
                                                   ", got " + std::string(yaml_kind_word(node)) + ")");
}

void YamlParser::check_unknown_fields(const YAML::Node& node, const std::unordered_set<std::string>& allowed,
                                      const std::string& path) {
    if (!options_.strict || !node.IsDefined() || !node.IsMap()) {
        return;
    }
    for (const auto& entry : node) {
        const std::optional<std::string> key = read_key(entry.first, path, *this);
        if (key && allowed.count(*key) == 0) {
            push_error(diagnostic_code::unknown_field, "Unknown field at '" + path + "." + *key + "'");
        }
    }
}

void YamlParser::warn_deprecated_field(const std::string& path, const std::string& replacement) {
    push_warning(diagnostic_code::deprecated_field,
                 "Deprecated field '" + path + "' remains accepted in schema v1 migration window; use '" +
                     replacement + "' instead.");
}

void YamlParser::error_legacy_backend_key(const std::string& path) {
    push_error(diagnostic_code::legacy_transient_backend,
               "Removed transient backend key '" + path +
                   "' is unsupported in strict mode. Migrate to 'simulation.step_mode: fixed|variable' with the "
                   "native core.");
}

}  // namespace tarvex::v1::parser
