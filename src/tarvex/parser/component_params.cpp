/*
 * Finds a component's parameters and reads them as numbers. A key is looked up first in the
 * component map and then in its params map; only when the key is absent from both are its
 * alternate spellings tried. warn_ignored_target collects the target keys a component was given
 * and passes them to ignored_target. ComponentParams reports any problem at "name.key" and throws
 * ComponentRejected for a number that is not finite, so a builder stops before adding anything.
 */
#include "tarvex/parser/component_params.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

// A null value counts as absent, so `lambda: ~` in the component map with `lambda: 0.02` in params
// gives 0.02.
YAML::Node find_component_param(const ComponentContext& component, const std::string& key) {
    auto lookup = [&](const std::string& name) -> YAML::Node {
        // The component map is searched before params, so a key given in both takes the component
        // map's value.
        for (const YAML::Node* scope : {&component.node, &component.params}) {
            if (!scope->IsDefined() || !scope->IsMap()) {
                continue;
            }
            YAML::Node value = find_key(*scope, name);
            if (value.IsDefined() && !value.IsNull()) {
                return value;
            }
        }
        return YAML::Node(YAML::NodeType::Undefined);
    };
    YAML::Node found = lookup(key);
    if (found.IsDefined()) {
        return found;
    }
    // The older spellings "lambda_" and "target_device" are tried only after the current spelling
    // is missing from both scopes.
    if (key == "lambda") {
        return lookup("lambda_");
    }
    if (key == "target_component") {
        return lookup("target_device");
    }
    return found;
}

void warn_ignored_target(ParseSession& session, const ComponentContext& component) {
    std::unordered_map<std::string, std::string> given;
    // For each target key, the first scalar value wins, with the component map ahead of params. A
    // null, list or map value is left out of `given`.
    for (const std::string_view key : target_keys) {
        for (const YAML::Node* scope : {&component.node, &component.params}) {
            if (!scope->IsDefined() || !scope->IsMap()) {
                continue;
            }
            if (const YAML::Node value = find_key(*scope, std::string(key)); value.IsDefined() && value.IsScalar()) {
                given.try_emplace(std::string(key), value.Scalar());
                break;
            }
        }
    }
    if (std::optional<std::string> ignored = ignored_target(component.name, given)) {
        session.parser.push_warning(diagnostic_code::parameter_meaning, std::move(*ignored));
    }
}

// The single-key form passes the key as its own alternative.
std::optional<double> ComponentParams::number(const std::string& key) const { return number(key, key); }

// The alternative is looked up only when the key is undefined in both scopes and under its
// alternate spelling.
YAML::Node ComponentParams::find(const std::string& key, const std::string& alternative) const {
    const YAML::Node own = find(key);
    return own.IsDefined() ? own : find(alternative);
}

// A problem is reported at the key's path even when the value came from the alternative. For
// example, a bad "resistance" on R1 is reported as "R1.value".
std::optional<double> ComponentParams::number(const std::string& key, const std::string& alternative) const {
    const YAML::Node value = find(key, alternative);
    if (!value.IsDefined()) {
        return std::nullopt;
    }
    return number_at(value, path(key));
}

double ComponentParams::number_at(const YAML::Node& value, const std::string& path) const {
    // Any result that is not finite, including an infinity, is reported as param_invalid and ends
    // the build. build_guarded catches ComponentRejected without reporting it again.
    const double number = read_number(value, path, parser);
    if (!std::isfinite(number)) {
        parser.push_error(diagnostic_code::param_invalid, path + " must be finite");
        throw ComponentRejected{};
    }
    return number;
}

// The lookup is the same as in number, but there is no finiteness check and no throw. The caller,
// as required_reciprocal does, checks the value itself.
std::optional<double> ComponentParams::number_as_written(const std::string& key,
                                                         const std::string& alternative) const {
    const YAML::Node value = find(key, alternative);
    if (!value.IsDefined()) {
        return std::nullopt;
    }
    return read_number(value, path(key), parser);
}

}  // namespace tarvex::v1::parser
