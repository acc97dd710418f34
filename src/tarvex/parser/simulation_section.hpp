#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "tarvex/parser/value_readers.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1::parser {

// The value of key in parent, or an undefined node when the parent is undefined or a
// scalar (check_section_keys reports a scalar section). Lookups go through a const node so
// that a null or list section never turns into a map.
inline YAML::Node child(const YAML::Node& parent, const std::string& key) {
    if (!parent.IsDefined() || parent.IsScalar()) {
        return YAML::Node(YAML::NodeType::Undefined);
    }
    return parent[key];
}

// Copies rebind where assigning a node would overwrite the document's value.
inline YAML::Node first_present(const YAML::Node& first, const YAML::Node& second) {
    return first.IsDefined() ? first : second;
}

struct OverlayValue {
    YAML::Node node;
    bool from_advanced = false;
};

// The `simulation` mapping being read into the run options.
struct SimulationSection {
    YamlParser& parser;
    SimulationOptions& options;
    YAML::Node simulation;
    YAML::Node advanced;  // undefined when absent

    // A key of the advanced overlay: taken whole from `advanced` when present there.
    OverlayValue overlay(const std::string& key) const {
        YAML::Node in_advanced = child(advanced, key);
        if (in_advanced.IsDefined()) {
            return {in_advanced, true};
        }
        return {child(simulation, key), false};
    }
    bool strict() const { return parser.options().strict; }
};

// A section given as a scalar is a type mismatch at path (its keys read as absent); in
// strict mode, one error per key of a mapping section outside allowed.
void check_section_keys(YamlParser& parser, const YAML::Node& section, std::span<const std::string_view> allowed,
                        const std::string& path);

// Step bounds written so that they leave no step between them: an error naming both, as
// prefix + "dt_min (1e-06) must be <= " + prefix + "dt_max (1e-09)".
void check_ordered_step_bounds(YamlParser& parser, const std::string& prefix, double dt_min, double dt_max);

// One key of a section and the record field it sets, read leniently and reported at the
// section's path prefix + key.
template <typename Record>
struct KeyRow {
    const char* key;
    std::variant<double Record::*, int Record::*, bool Record::*> field;
};

template <typename Record>
void read_key_rows(YamlParser& parser, const YAML::Node& section, const std::string& path_prefix,
                   std::span<const KeyRow<Record>> rows, Record& record) {
    for (const KeyRow<Record>& row : rows) {
        const YAML::Node value = child(section, row.key);
        if (!value.IsDefined()) {
            continue;
        }
        const std::string path = path_prefix + row.key;
        if (const auto* number = std::get_if<double Record::*>(&row.field)) {
            record.**number = read_number(value, path, parser);
        } else if (const auto* integer = std::get_if<int Record::*>(&row.field)) {
            if (const std::optional<int> read = read_optional_int(value, path, parser)) {
                record.**integer = *read;
            }
        } else if (const std::optional<bool> read = read_optional_bool(value, path, parser)) {
            record.*std::get<bool Record::*>(row.field) = *read;
        }
    }
}

// Steps of the section that set the integrator, Newton, timestep, LTE, BDF and
// linear-solver settings, and the periodic-shooting and harmonic-balance analyses.
void read_integrator(SimulationSection& section);
void read_newton_settings(SimulationSection& section);
void read_timestep_settings(SimulationSection& section);
void read_lte_settings(SimulationSection& section);
void read_bdf_settings(SimulationSection& section);
void read_solver_settings(SimulationSection& section);
void read_periodic_shooting(SimulationSection& section);
void read_harmonic_balance(SimulationSection& section);

}  // namespace tarvex::v1::parser
