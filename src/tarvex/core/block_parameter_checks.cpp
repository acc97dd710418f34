#include "tarvex/core/block_parameter_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tarvex/core/control_blocks.hpp"
#include "tarvex/core/virtual_component.hpp"
#include "tarvex/core/yaml_numbers.hpp"

namespace tarvex::v1 {

namespace {

using Numbers = std::unordered_map<std::string, double>;
using Words = std::unordered_map<std::string, std::string>;

// What a number must satisfy besides being finite; a NaN fails every range. A switch is
// read as on above one half: any other value than 0 or 1 says nothing the block can use.
enum class Range : unsigned char { Any, Positive, NonNegative, UnitInterval, Switch };

struct NumberField {
    std::string_view key;
    Range range = Range::Any;
};

// How the scheduler reads a list written as YAML text: numbers (a lone number counts as a
// list of one), [x, y] pairs or {x:, y:} maps, or a mapping from x to y.
enum class ListShape : unsigned char { Numbers, PointTable, PointMapping };

struct ListField {
    std::string_view key;
    ListShape shape;
};

// A rule over several values at once (an order between two numbers, the points a table
// needs, a word from a vocabulary); nothing when they agree.
using Relation = std::optional<std::string> (*)(const Numbers&, const Words&);

struct BlockRules {
    std::string_view type;
    std::span<const NumberField> numbers;
    bool limits = false;  // reads the output limits
    std::span<const ListField> lists = {};
    std::span<const std::string_view> names = {};
    Relation relation = nullptr;
};

constexpr NumberField limit_fields[] = {{"output_min"}, {"output_max"}, {"min"},
                                        {"max"},        {"rail_low"},   {"rail_high"}};
constexpr NumberField gain_and_offset[] = {{"gain"}, {"offset"}};
constexpr NumberField op_amp_fields[] = {
    {"open_loop_gain"}, {"gain"}, {"offset"}, {"rail_low"}, {"rail_high"}};
constexpr NumberField gain_only[] = {{"gain"}};
// An alpha outside [0, 1] would be clamped into it.
constexpr NumberField differentiator_fields[] = {{"alpha", Range::UnitInterval}};
// The filter that stands in for a missing or degenerate transfer function clamps its alpha.
constexpr NumberField alpha_only[] = {{"alpha"}};
// A negative band would be read as its magnitude.
constexpr NumberField comparator_fields[] = {
    {"threshold"}, {"hysteresis", Range::NonNegative}, {"high"}, {"low"}};
// Rates are magnitudes: a negative one would be read as its magnitude.
constexpr NumberField rate_limiter_fields[] = {
    {"rising_rate", Range::NonNegative}, {"falling_rate", Range::NonNegative}, {"gain"}};
// A negative delay would be read as none.
constexpr NumberField delay_fields[] = {{"delay", Range::NonNegative}};
// A negative period would be read as none: the block would sample at every step.
constexpr NumberField sample_hold_fields[] = {{"sample_period", Range::NonNegative}};
constexpr NumberField state_machine_fields[] = {{"threshold"}, {"high"}, {"low"}};
constexpr NumberField signal_mux_fields[] = {{"select_index"}};
constexpr NumberField pi_fields[] = {{"kp"}, {"gain"}, {"ki"}, {"anti_windup", Range::Switch}};
constexpr NumberField pid_fields[] = {{"kp"}, {"gain"}, {"ki"}, {"kd"}, {"anti_windup", Range::Switch}};
// An infinite frequency left the switch on; a NaN phase or dead time counted as none.
constexpr NumberField pwm_generator_fields[] = {
    {"frequency", Range::Positive},
    {"duty", Range::UnitInterval},
    {"phase"},
    {"dead_time"},
    {"duty_gain"},
    {"duty_offset"},
    {"duty_from_input", Range::Switch},
    {"duty_min"},
    {"duty_max"}};
constexpr NumberField fuse_fields[] = {{"g_on"}, {"rating"}, {"blow_i2t"}, {"initial_closed"}};
constexpr NumberField breaker_fields[] = {
    {"g_on"}, {"trip_current"}, {"rating"}, {"trip_time"}, {"initial_closed"}};
constexpr NumberField relay_fields[] = {
    {"pickup_current"}, {"pickup_voltage"}, {"dropout_current"}, {"initial_closed"}};
constexpr NumberField thyristor_fields[] = {
    {"gate_threshold"}, {"holding_current"}, {"latch_current"}, {"g_on"}, {"initial_closed"}};

constexpr ListField lookup_lists[] = {{"x", ListShape::Numbers},
                                      {"y", ListShape::Numbers},
                                      {"table", ListShape::PointTable},
                                      {"mapping", ListShape::PointMapping}};
constexpr ListField transfer_lists[] = {{"num", ListShape::Numbers}, {"den", ListShape::Numbers}};

constexpr std::string_view generator_names[] = {"duty_from_channel"};

double number_or(const Numbers& numbers, const std::string& key, double fallback) {
    const auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
}

const std::string* word(const Words& words, const std::string& key) {
    const auto it = words.find(key);
    return it == words.end() ? nullptr : &it->second;
}

// The first of the given keys that is present, with its value.
std::optional<std::pair<std::string_view, double>> first_present(const Numbers& numbers,
                                                                 std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        if (const auto found = numbers.find(std::string(key)); found != numbers.end()) {
            return std::pair{key, found->second};
        }
    }
    return std::nullopt;
}

// Written as !(a <= b): a NaN bound fails instead of slipping through.
std::optional<std::string> bounds_in_order(const std::optional<std::pair<std::string_view, double>>& low,
                                           const std::optional<std::pair<std::string_view, double>>& high) {
    if (low && high && !(low->second <= high->second)) {
        return std::string(low->first) + " must be <= " + std::string(high->first) + " for ";
    }
    return std::nullopt;
}

std::optional<std::string> bounds_in_order(const Numbers& numbers, std::string_view low, std::string_view high) {
    return bounds_in_order(first_present(numbers, {low}), first_present(numbers, {high}));
}

// Rails the wrong way round would leave no output between them.
std::optional<std::string> op_amp_rails(const Numbers& numbers, const Words&) {
    if (!(number_or(numbers, "rail_low", -15.0) < number_or(numbers, "rail_high", 15.0))) {
        return "rail_low must be < rail_high for ";
    }
    return std::nullopt;
}

std::optional<std::string> comparator_levels(const Numbers& numbers, const Words&) {
    if (!(number_or(numbers, "high", 1.0) >= number_or(numbers, "low", 0.0))) {
        return "high must be >= low for ";
    }
    return std::nullopt;
}

// The limiter takes each bound from the first of its spellings present and would swap the
// two if they came the wrong way round: the pair it reads is refused then, whichever
// spellings give it ("min" with "output_max" as much as "output_min" with "output_max").
std::optional<std::string> limits_as_read(const Numbers& numbers) {
    return bounds_in_order(first_present(numbers, {"output_min", "min", "rail_low"}),
                           first_present(numbers, {"output_max", "max", "rail_high"}));
}

std::optional<std::string> output_limits(const Numbers& numbers, const Words&) {
    if (auto failed = bounds_in_order(numbers, "output_min", "output_max")) {
        return failed;
    }
    return limits_as_read(numbers);
}

// These blocks also take a plain min and max, which are refused out of order even where
// an output bound hides one of them.
std::optional<std::string> output_and_plain_limits(const Numbers& numbers, const Words&) {
    if (auto failed = bounds_in_order(numbers, "output_min", "output_max")) {
        return failed;
    }
    if (auto failed = bounds_in_order(numbers, "min", "max")) {
        return failed;
    }
    return limits_as_read(numbers);
}

std::optional<YAML::Node> stored_list(const Words& words, const std::string& key) {
    return load_yaml_text(word(words, key));
}

std::size_t stored_sequence_size(const Words& words, const std::string& key) {
    if (const std::string* text = word(words, key)) {
        if (const auto plain = plain_number_list(*text)) {
            return plain->size();
        }
    }
    const std::optional<YAML::Node> node = stored_list(words, key);
    return node && node->IsSequence() ? node->size() : 0;
}

std::size_t stored_map_size(const Words& words, const std::string& key) {
    const std::optional<YAML::Node> node = stored_list(words, key);
    return node && node->IsMap() ? node->size() : 0;
}

// Two keys of a mapping that read as one x ("1" and "1.0") give one point twice, of which
// the table would keep only the later. The first key in the mapping's order that repeats an
// earlier one's x is named, with the first earlier key it repeats.
std::optional<std::string> repeated_mapping_x(const Words& words) {
    const std::optional<YAML::Node> mapping = stored_list(words, "mapping");
    if (!mapping || !mapping->IsMap()) {
        return std::nullopt;
    }
    struct Key {
        double x;
        std::string written;
    };
    std::vector<Key> keys;
    for (const auto& entry : *mapping) {
        const std::optional<double> x = yaml_number(entry.first);
        // A NaN repeats nothing.
        if (x && !std::isnan(*x) && entry.first.IsScalar()) {
            keys.push_back({*x, entry.first.Scalar()});
        }
    }
    // In order of x, the keys closer than the table's merging distance to one are its
    // neighbours: each key's earliest repeated key is found among them.
    std::vector<std::size_t> by_x(keys.size());
    for (std::size_t i = 0; i < by_x.size(); ++i) {
        by_x[i] = i;
    }
    std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) { return keys[a].x < keys[b].x; });
    const auto repeats = [&](std::size_t a, std::size_t b) { return std::abs(keys[a].x - keys[b].x) < 1e-15; };
    std::size_t later = keys.size();
    std::size_t earlier = keys.size();
    for (std::size_t position = 0; position < by_x.size(); ++position) {
        const std::size_t key = by_x[position];
        std::size_t first = key;
        for (std::size_t p = position; p-- > 0 && repeats(by_x[p], key);) {
            first = std::min(first, by_x[p]);
        }
        for (std::size_t p = position + 1; p < by_x.size() && repeats(by_x[p], key); ++p) {
            first = std::min(first, by_x[p]);
        }
        if (first != key && key < later) {
            later = key;
            earlier = first;
        }
    }
    if (later == keys.size()) {
        return std::nullopt;
    }
    return "mapping." + keys[later].written + " must not repeat the x of mapping." + keys[earlier].written + " for ";
}

// Fewer than two points would leave a table that returns its input, or one constant.
std::optional<std::string> lookup_points(const Numbers&, const Words& words) {
    const std::size_t nx = stored_sequence_size(words, "x");
    const std::size_t ny = stored_sequence_size(words, "y");
    if (nx != 0 || ny != 0) {
        if (nx < 2 || nx != ny) {
            return "lookup_table requires x and y arrays with the same size >= 2 for ";
        }
    } else if (stored_sequence_size(words, "table") < 2 && stored_map_size(words, "mapping") < 2) {
        return "lookup_table requires at least two points (x/y, table, or mapping) for ";
    }
    return repeated_mapping_x(words);
}

// One array alone, or a leading coefficient the block takes for zero, would leave the
// first-order filter that stands in for a transfer function that cannot run.
std::optional<std::string> transfer_arrays(const Numbers&, const Words& words) {
    const std::size_t nnum = stored_sequence_size(words, "num");
    const std::size_t nden = stored_sequence_size(words, "den");
    if ((nnum == 0) != (nden == 0)) {
        return "transfer_function requires both num and den arrays for ";
    }
    if (nden != 0) {
        const std::optional<YAML::Node> den = stored_list(words, "den");
        const double leading = den ? yaml_number(std::as_const(*den)[0]).value_or(0.0) : 0.0;
        if (!(std::abs(leading) > transfer_function_min_leading_coefficient)) {
            return "transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for ";
        }
    }
    return std::nullopt;
}

std::optional<std::string> generator_duty_limits(const Numbers& numbers, const Words&) {
    const double duty_min = number_or(numbers, "duty_min", 0.0);
    const double duty_max = number_or(numbers, "duty_max", 1.0);
    if (!(duty_min >= 0.0 && duty_min <= duty_max && duty_max <= 1.0)) {
        return "duty_min/duty_max must satisfy 0 <= duty_min <= duty_max <= 1 for ";
    }
    return std::nullopt;
}

// The block compares the word itself: any other would silently add.
std::optional<std::string> math_operation(const Numbers&, const Words& words) {
    const std::string* operation = word(words, "operation");
    if (operation != nullptr && *operation != "add" && *operation != "sub" && *operation != "mul" &&
        *operation != "div") {
        return "operation must be add/sub/mul/div for ";
    }
    return std::nullopt;
}

// The machine reads its mode in any case, with blanks or hyphens; any other would toggle.
std::optional<std::string> state_machine_mode(const Numbers&, const Words& words) {
    if (const std::string* mode = word(words, "mode")) {
        const std::string read = normalize_token(*mode);
        if (read != "toggle" && read != "level" && read != "set_reset" && read != "sr") {
            return "state_machine mode must be toggle/level/set_reset/sr for ";
        }
    }
    return std::nullopt;
}

constexpr BlockRules block_rules[] = {
    {"gain", gain_and_offset, true, {}, {}, output_limits},
    {"sum", gain_and_offset, true, {}, {}, output_limits},
    {"subtraction", gain_and_offset, true, {}, {}, output_limits},
    {"op_amp", op_amp_fields, false, {}, {}, op_amp_rails},
    {"limiter", gain_only, true, {}, {}, output_and_plain_limits},
    {"math_block", {}, false, {}, {}, math_operation},
    {"integrator", {}, true, {}, {}, output_and_plain_limits},
    {"differentiator", differentiator_fields, true},
    {"comparator", comparator_fields, false, {}, {}, comparator_levels},
    {"hysteresis", comparator_fields, false, {}, {}, comparator_levels},
    {"rate_limiter", rate_limiter_fields, true},
    {"lookup_table", {}, true, lookup_lists, {}, lookup_points},
    {"transfer_function", alpha_only, true, transfer_lists, {}, transfer_arrays},
    {"delay_block", delay_fields},
    {"sample_hold", sample_hold_fields},
    {"state_machine", state_machine_fields, false, {}, {}, state_machine_mode},
    {"signal_mux", signal_mux_fields},
    {"signal_demux", {}},
    {"pi_controller", pi_fields, true, {}, {}, output_limits},
    {"pid_controller", pid_fields, true, {}, {}, output_limits},
    {"pwm_generator", pwm_generator_fields, false, {}, generator_names, generator_duty_limits},
    {"fuse", fuse_fields},
    {"circuit_breaker", breaker_fields},
    {"relay", relay_fields},
    {"thyristor", thyristor_fields},
    {"triac", thyristor_fields},
};

std::optional<std::string> rule(std::string_view path, std::string_view requirement) {
    std::string message(path);
    message.append(" must ").append(requirement).append(" for ");
    return message;
}

std::optional<std::string> invalid_number(const NumberField& field, const Numbers& numbers, const Words& words) {
    const std::string key(field.key);
    if (words.contains(key)) {
        return rule(key, "be a number");
    }
    const auto found = numbers.find(key);
    if (found == numbers.end()) {
        return std::nullopt;
    }
    const double value = found->second;
    switch (field.range) {
        case Range::Positive:
            if (!(value > 0.0)) {
                return rule(key, "be > 0");
            }
            break;
        case Range::NonNegative:
            if (!(value >= 0.0)) {
                return rule(key, "be >= 0");
            }
            break;
        case Range::UnitInterval:
            if (!(value >= 0.0 && value <= 1.0)) {
                return rule(key, "be in [0, 1]");
            }
            break;
        case Range::Switch:
            if (value != 0.0 && value != 1.0) {
                return rule(key, "be 0 or 1");
            }
            break;
        case Range::Any:
            break;
    }
    if (!std::isfinite(value)) {
        return rule(key, "be finite");
    }
    return std::nullopt;
}

std::string indexed(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

std::optional<std::string> visit_numbers_list(const YAML::Node& list, const std::string& key,
                                              const ListNumberVisitor& visit) {
    if (list.IsScalar() || list.IsNull()) {
        visit(key, list);
        return std::nullopt;
    }
    if (!list.IsSequence()) {
        return rule(key, "be a list of numbers");
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        visit(indexed(key, i), list[i]);
    }
    return std::nullopt;
}

// A point without both coordinates is no point: the scheduler would drop it. One with more
// than two would lose the rest.
std::optional<std::string> visit_point_table(const YAML::Node& table, const std::string& key,
                                             const ListNumberVisitor& visit) {
    if (!table.IsSequence()) {
        return rule(key, "be a list of points");
    }
    std::optional<std::string> shape;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const YAML::Node point = table[i];
        const std::string path = indexed(key, i);
        if (point.IsSequence() && point.size() == 2) {
            visit(indexed(path, 0), point[0]);
            visit(indexed(path, 1), point[1]);
        } else if (point.IsMap() && point["x"].IsDefined() && point["y"].IsDefined()) {
            visit(path + ".x", point["x"]);
            visit(path + ".y", point["y"]);
        } else if (!shape) {
            shape = rule(path, "be a point [x, y] or {x:, y:}");
        }
    }
    return shape;
}

// An entry is named by its x as written ("mapping.1k"), its key and value both.
std::optional<std::string> visit_point_mapping(const YAML::Node& mapping, const std::string& key,
                                               const ListNumberVisitor& visit) {
    if (!mapping.IsMap()) {
        return rule(key, "be a mapping from x to y");
    }
    for (const auto& entry : mapping) {
        const std::string path = entry.first.IsScalar() ? key + "." + entry.first.Scalar() : key;
        visit(path, entry.first);
        visit(path, entry.second);
    }
    return std::nullopt;
}

const BlockRules* rules_of(std::string_view type) {
    for (const BlockRules& rules : block_rules) {
        if (rules.type == type) {
            return &rules;
        }
    }
    return nullptr;
}

const ListField* list_field(std::string_view type, std::string_view key) {
    if (const BlockRules* rules = rules_of(type)) {
        for (const ListField& field : rules->lists) {
            if (field.key == key) {
                return &field;
            }
        }
    }
    return nullptr;
}

std::optional<std::string> visit_list(const ListField& field, const YAML::Node& list, const ListNumberVisitor& visit) {
    const std::string key(field.key);
    switch (field.shape) {
        case ListShape::Numbers:
            return visit_numbers_list(list, key, visit);
        case ListShape::PointTable:
            return visit_point_table(list, key, visit);
        case ListShape::PointMapping:
            return visit_point_mapping(list, key, visit);
    }
    return std::nullopt;
}

// The first entry where the block reads a number that is no finite number.
std::optional<std::string> invalid_entries(const ListField& field, const YAML::Node& list) {
    std::optional<std::string> invalid;
    std::optional<std::string> shape = visit_list(field, list, [&invalid](const std::string& path, const YAML::Node& entry) {
        if (invalid) {
            return;
        }
        const std::optional<double> value = yaml_number(entry);
        if (!value) {
            invalid = rule(path, "be a number");
        } else if (!std::isfinite(*value)) {
            invalid = rule(path, "be finite");
        }
    });
    return invalid ? invalid : shape;
}

std::optional<std::string> invalid_list(const ListField& field, const Numbers& numbers, const Words& words) {
    const std::string key(field.key);
    const auto text = words.find(key);
    if (text == words.end()) {
        // A lone number is kept as a number, where the scheduler never looks for a list.
        return numbers.contains(key) ? rule(key, "be a list") : std::nullopt;
    }
    // A plain list of finite numbers holds nothing to name; any other is named from its document.
    if (field.shape == ListShape::Numbers) {
        const auto plain = plain_number_list(text->second);
        if (plain && std::all_of(plain->begin(), plain->end(), [](double v) { return std::isfinite(v); })) {
            return std::nullopt;
        }
    }
    const std::optional<YAML::Node> list = load_yaml_text(&text->second);
    if (!list) {
        return rule(key, "be a list in YAML");
    }
    return invalid_entries(field, *list);
}

std::optional<std::string> invalid_by_rules(const BlockRules& rules, const Numbers& numbers, const Words& words) {
    for (const NumberField& field : rules.numbers) {
        if (auto invalid = invalid_number(field, numbers, words)) {
            return invalid;
        }
    }
    if (rules.limits) {
        for (const NumberField& field : limit_fields) {
            if (auto invalid = invalid_number(field, numbers, words)) {
                return invalid;
            }
        }
    }
    for (const ListField& field : rules.lists) {
        if (auto invalid = invalid_list(field, numbers, words)) {
            return invalid;
        }
    }
    // A name read as a number would name nothing: the block would run without it.
    for (const std::string_view name : rules.names) {
        const std::string key(name);
        if (numbers.contains(key) && !words.contains(key)) {
            return rule(key, "be a name");
        }
    }
    return rules.relation != nullptr ? rules.relation(numbers, words) : std::nullopt;
}

}  // namespace

bool block_reads_number(std::string_view type, std::string_view key) {
    const BlockRules* rules = rules_of(type);
    if (rules == nullptr) {
        return false;
    }
    const auto named = [key](const NumberField& field) { return field.key == key; };
    return std::any_of(rules->numbers.begin(), rules->numbers.end(), named) ||
           (rules->limits && std::any_of(std::begin(limit_fields), std::end(limit_fields), named));
}

bool block_reads_list(std::string_view type, std::string_view key) { return list_field(type, key) != nullptr; }

std::optional<std::string> visit_list_numbers(std::string_view type, std::string_view key, const YAML::Node& list,
                                              const ListNumberVisitor& visit) {
    const ListField* field = list_field(type, key);
    return field != nullptr ? visit_list(*field, list, visit) : std::nullopt;
}

std::optional<std::string> invalid_block_parameters(std::string_view type, const Numbers& numbers,
                                                    const Words& words) {
    const BlockRules* rules = rules_of(type);
    return rules != nullptr ? invalid_by_rules(*rules, numbers, words) : std::nullopt;
}

std::optional<std::string> invalid_block_parameters(std::string_view type, const Numbers& numbers, const Words& words,
                                                    CheckedBlockParameters& last) {
    const BlockRules* rules = rules_of(type);
    if (rules == nullptr || rules->lists.empty()) {
        last.kept = false;
        return invalid_block_parameters(type, numbers, words);
    }
    if (!last.kept || last.type != type || last.numbers != numbers || last.words != words) {
        last.verdict = invalid_by_rules(*rules, numbers, words);
        last.type = type;
        last.numbers = numbers;
        last.words = words;
        last.kept = true;
    }
    return last.verdict;
}

}  // namespace tarvex::v1
