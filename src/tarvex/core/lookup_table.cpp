#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/yaml_numbers.hpp"

namespace tarvex::v1 {

namespace {

// The metadata a lookup table's points are read from, in the order lookup_table_points reads it.
constexpr std::array<std::string_view, 4> lookup_point_keys{"x", "y", "table", "mapping"};

// What the reader of these keys reads from the component.
template <typename Keys>
ParsedListSource list_source(const VirtualComponent& component, const Keys& keys) {
    ParsedListSource source{component.name, {}, {}};
    for (const std::string_view key : keys) {
        source.keys.emplace_back(key);
        const std::string* text = find_metadata(component, key);
        source.texts.push_back(text != nullptr ? std::optional<std::string>(*text) : std::nullopt);
    }
    return source;
}

// Whether the component still holds the texts the source was read from.
bool holds_texts(const VirtualComponent& component, const ParsedListSource& source) {
    for (std::size_t k = 0; k < source.keys.size(); ++k) {
        const std::string* now = find_metadata(component, source.keys[k]);
        const std::optional<std::string>& then = source.texts[k];
        if ((now != nullptr) != then.has_value() || (now != nullptr && *now != *then)) {
            return false;
        }
    }
    return true;
}

std::optional<YAML::Node> metadata_document(const VirtualComponent& component, const std::string& key) {
    return load_yaml_text(find_metadata(component, key));
}

// A point needs both coordinates; one that is no number stays as NaN, as in the x and y
// lists (a point whose x is NaN has no place on the axis and is dropped when the points are
// normalised).
void append_point(LookupPoints& points, const YAML::Node& x, const YAML::Node& y) {
    if (!x.IsDefined() || !y.IsDefined()) {
        return;
    }
    constexpr double unread = std::numeric_limits<double>::quiet_NaN();
    points.emplace_back(yaml_number(x).value_or(unread), yaml_number(y).value_or(unread));
}

// Conversions of a parsed document do not throw; should one still do, the source that
// raised it counts as absent.
template <typename Append>
void append_points_from(LookupPoints& points, Append&& append) {
    const std::size_t before = points.size();
    try {
        append();
    } catch (const YAML::Exception&) {
        points.resize(before);
    }
}

}  // namespace

LookupPoints Circuit::lookup_table_points(const VirtualComponent& component) {
    LookupPoints points;
    const auto xs = stored_number_list(find_metadata(component, "x"));
    const auto ys = stored_number_list(find_metadata(component, "y"));
    if (xs && ys) {
        const std::size_t count = std::min(xs->size(), ys->size());
        for (std::size_t i = 0; i < count; ++i) {
            points.emplace_back((*xs)[i], (*ys)[i]);
        }
    }
    append_points_from(points, [&] {
        if (auto table = metadata_document(component, "table"); table && table->IsSequence()) {
            for (const YAML::Node& element : *table) {
                if (element.IsSequence() && element.size() >= 2) {
                    append_point(points, element[0], element[1]);
                } else if (element.IsMap()) {
                    append_point(points, element["x"], element["y"]);
                }
            }
        }
    });
    append_points_from(points, [&] {
        if (auto mapping = metadata_document(component, "mapping"); mapping && mapping->IsMap()) {
            for (const auto& entry : *mapping) {
                append_point(points, entry.first, entry.second);
            }
        }
    });
    return normalize_lookup_points(std::move(points));
}

LookupPoints normalize_lookup_points(LookupPoints points) {
    // A breakpoint at x = NaN has no place on the axis, and it would leave the sort
    // without an order: the table would come out unsorted.
    std::erase_if(points, [](const auto& point) { return std::isnan(point.first); });
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; });
    LookupPoints merged;
    merged.reserve(points.size());
    for (const auto& point : points) {
        if (!merged.empty() && std::abs(point.first - merged.back().first) < 1e-15) {
            merged.back().second = point.second;
        } else {
            merged.push_back(point);
        }
    }
    return merged;
}

LookupMode lookup_mode(const VirtualComponent& component) {
    const std::string* mode_text = find_metadata(component, "mode");
    const std::string mode = mode_text != nullptr ? normalize_token(*mode_text) : std::string("linear");
    if (mode == "hold" || mode == "step") {
        return LookupMode::Hold;
    }
    return mode == "nearest" ? LookupMode::Nearest : LookupMode::Linear;
}

double evaluate_lookup_table(const VirtualComponent& component, const LookupPoints& points, double input) {
    return evaluate_lookup_table(points, input, lookup_mode(component));
}

double evaluate_lookup_table(const LookupPoints& points, double input, LookupMode mode) {
    if (points.empty()) {
        return input;
    }
    if (points.size() == 1 || input <= points.front().first) {
        return points.front().second;
    }
    if (input >= points.back().first) {
        return points.back().second;
    }
    auto upper = std::lower_bound(points.begin(), points.end(), input,
                                  [](const auto& point, double value) { return point.first < value; });
    // A NaN input passes both end tests and would land on the first point; keep j inside.
    const std::size_t j = std::clamp<std::size_t>(static_cast<std::size_t>(upper - points.begin()), 1,
                                                  points.size() - 1);
    const auto& [x0, y0] = points[j - 1];
    const auto& [x1, y1] = points[j];
    if (mode == LookupMode::Hold) {
        return y0;
    }
    if (mode == LookupMode::Nearest) {
        return std::abs(input - x0) <= std::abs(input - x1) ? y0 : y1;
    }
    const double fraction = std::clamp((input - x0) / std::max(x1 - x0, 1e-15), 0.0, 1.0);
    return y0 + fraction * (y1 - y0);
}

const LookupPoints& Circuit::lookup_points(const VirtualComponent& component) {
    if (auto it = lookup_points_cache.find(component.name); it != lookup_points_cache.end()) {
        return it->second;
    }
    lookup_points_sources.insert_or_assign(component.name, list_source(component, lookup_point_keys));
    return lookup_points_cache.emplace(component.name, lookup_table_points(component)).first->second;
}

const std::vector<double>& Circuit::array_parameter(const VirtualComponent& component, const std::string& key) {
    std::string cache_key = component.name + ":" + key;
    if (auto it = array_parameter_cache.find(cache_key); it != array_parameter_cache.end()) {
        return it->second;
    }
    std::vector<double> values;
    try {
        values = stored_number_list(find_metadata(component, key)).value_or(std::vector<double>{});
    } catch (const YAML::Exception&) {
        values.clear();
    }
    array_parameter_sources.insert_or_assign(cache_key, list_source(component, std::array<std::string_view, 1>{key}));
    return array_parameter_cache.emplace(std::move(cache_key), std::move(values)).first->second;
}

void Circuit::drop_stale_list_caches() {
    if (lookup_points_cache.empty() && array_parameter_cache.empty()) {
        return;
    }
    // The newest component of each name is the one its evaluations read.
    std::unordered_map<std::string_view, const VirtualComponent*> newest;
    newest.reserve(virtual_component_list.size());
    for (const VirtualComponent& component : virtual_component_list) {
        newest.insert_or_assign(component.name, &component);
    }
    const auto drop_stale = [&](auto& cache, std::unordered_map<std::string, ParsedListSource>& sources) {
        std::erase_if(cache, [&](const auto& entry) {
            const auto source = sources.find(entry.first);
            if (source != sources.end()) {
                const auto component = newest.find(source->second.component);
                if (component != newest.end() && holds_texts(*component->second, source->second)) {
                    return false;
                }
                sources.erase(source);
            }
            return true;
        });
    };
    drop_stale(lookup_points_cache, lookup_points_sources);
    drop_stale(array_parameter_cache, array_parameter_sources);
}

}  // namespace tarvex::v1
