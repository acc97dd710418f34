#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace YAML {
class Node;
}

namespace tarvex::v1::parser {

struct YamlParserOptions {
    bool strict = true;
    bool validate_nodes = true;  // carried for callers; parsing does not consult it
};

// "[" + code + "] " + message
std::string format_diagnostic(std::string_view code, const std::string& message);

// Turns a YAML netlist into a circuit and run options. Every problem of the netlist
// becomes a diagnostic string in errors() or warnings(), values yaml-cpp cannot convert
// and sections given as a single word included: nothing the text holds throws.
class YamlParser {
public:
    explicit YamlParser(YamlParserOptions options = {});

    // Each load starts with empty diagnostic lists, also one whose file cannot be read.
    std::pair<Circuit, SimulationOptions> load(const std::filesystem::path& path);
    std::pair<Circuit, SimulationOptions> load_string(const std::string& content);
    // Does not clear the diagnostic lists.
    void parse_yaml(const std::string& content, Circuit& circuit, SimulationOptions& options);

    const YamlParserOptions& options() const { return options_; }
    std::vector<std::string> errors() const { return errors_; }
    std::vector<std::string> warnings() const { return warnings_; }
    std::size_t error_count() const { return errors_.size(); }

    void push_error(std::string_view code, const std::string& message);
    void push_warning(std::string_view code, const std::string& message);
    void push_uncoded_error(std::string message);
    void report_type_mismatch(const std::string& path, std::string_view expected, const YAML::Node& node);
    // Strict mode only; one error per key of a mapping node that is not in allowed.
    void check_unknown_fields(const YAML::Node& node, const std::unordered_set<std::string>& allowed,
                              const std::string& path);
    void warn_deprecated_field(const std::string& path, const std::string& replacement);
    void error_legacy_backend_key(const std::string& path);

private:
    YamlParserOptions options_;
    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
};

}  // namespace tarvex::v1::parser
