/*
 * Reads a component's `loss` block into the session options, either as scalar switching energies
 * or as a three-axis datasheet surface. read_loss_block checks the block's type and keys,
 * loss_form picks the form from `model` or from the block's shape, and the scalar or datasheet
 * reader then checks the values and stores them. Each form erases the other for the device, so a
 * device holds one form. Errors are pushed without stopping, so one block can report several
 * problems.
 */
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

namespace {

enum class LossForm { Scalar, Datasheet };

const std::unordered_set<std::string>& loss_block_keys() {
    static const std::unordered_set<std::string> keys{"model", "axes", "eon", "eoff", "err"};
    return keys;
}

const std::unordered_set<std::string>& loss_axis_keys() {
    static const std::unordered_set<std::string> keys{"current", "voltage", "temperature"};
    return keys;
}

// An empty list fails. Equal neighbours fail because each value must be strictly greater than the
// one before it: {1, 2, 2} fails at i = 2. NaN fails both the finiteness test and the comparison.
bool is_finite_strictly_increasing(const std::vector<double>& values) {
    if (values.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]) || (i > 0 && !(values[i] > values[i - 1]))) {
            return false;
        }
    }
    return true;
}

void check_loss_value(YamlParser& parser, const std::string& path, double value) {
    // Written negated so that NaN is rejected too, since NaN >= 0 is false. Infinities fail
    // isfinite.
    if (!(std::isfinite(value) && value >= 0.0)) {
        parser.push_error(diagnostic_code::loss_range_invalid, path + " must be finite and >= 0");
    }
}

// A table given as a list: to be read as a datasheet surface even without `model`.
bool is_list(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }

// An `axes` key that is present and not null selects the datasheet form. Otherwise any energy
// given as a list does. For example, `eon: [1, 2]` without axes is read as a datasheet and then
// reports the missing axes.
LossForm automatic_form(const YAML::Node& block) {
    const YAML::Node axes = block["axes"];
    if (axes.IsDefined() && !axes.IsNull()) {
        return LossForm::Datasheet;
    }
    return is_list(block["eon"]) || is_list(block["eoff"]) || is_list(block["err"]) ? LossForm::Datasheet
                                                                                    : LossForm::Scalar;
}

// An absent `model` leaves the form to the block's shape. An unsupported word is reported and also
// falls back to the shape, so the rest of the block is still checked.
LossForm loss_form(YamlParser& parser, const YAML::Node& block, const std::string& path) {
    const LossForm automatic = automatic_form(block);
    const std::optional<std::string> model = read_optional_string(block["model"], path + ".model", parser);
    if (!model) {
        return automatic;
    }
    const std::string word = compact_token(*model);
    if (word == "scalar") {
        return LossForm::Scalar;
    }
    if (word == "datasheet") {
        return LossForm::Datasheet;
    }
    parser.push_error(diagnostic_code::loss_model_invalid,
                      "Unsupported " + path + ".model '" + *model + "' (expected 'scalar' or 'datasheet')");
    return automatic;
}

void read_scalar_loss(ParseSession& session, const std::string& name, const YAML::Node& block,
                      const std::string& path) {
    YamlParser& parser = session.parser;
    SwitchingEnergy energy;
    // The energies are stored even when a check below fails.
    energy.eon = read_number(block["eon"], path + ".eon", parser);
    energy.eoff = read_number(block["eoff"], path + ".eoff", parser);
    energy.err = read_number(block["err"], path + ".err", parser);
    check_loss_value(parser, path + ".eon", energy.eon);
    check_loss_value(parser, path + ".eoff", energy.eoff);
    check_loss_value(parser, path + ".err", energy.err);
    // A device has one switching-energy form; the newest block decides which.
    session.options.switching_energy[name] = energy;
    // Drops a surface stored by an earlier block for the same device.
    session.options.switching_energy_surfaces.erase(name);
}

// An absent key returns an empty table, which stands for a table not given, and an empty list
// returns before the size check. A table of the wrong size is reported but still returned with
// each value checked.
std::vector<double> read_loss_table(YamlParser& parser, const YAML::Node& block, const std::string& key,
                                    std::size_t expected, const std::string& path) {
    const YAML::Node node = block[key];
    if (!node.IsDefined()) {
        return {};
    }
    std::vector<double> table = read_number_list(node, path, parser);
    if (table.empty()) {
        return table;
    }
    if (table.size() != expected) {
        parser.push_error(diagnostic_code::loss_dimension_invalid, path + " size mismatch (expected " +
                                                                       std::to_string(expected) + ", got " +
                                                                       std::to_string(table.size()) + ")");
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        check_loss_value(parser, path + "[" + std::to_string(i) + "]", table[i]);
    }
    return table;
}

void read_datasheet_loss(ParseSession& session, const std::string& name, const YAML::Node& block,
                         const std::string& path) {
    YamlParser& parser = session.parser;
    const YAML::Node axes = block["axes"];
    // Without axes no table is read and nothing is stored.
    if (!axes.IsDefined()) {
        parser.push_error(diagnostic_code::loss_model_invalid,
                          "Missing required field '" + path + ".axes' for datasheet model");
        return;
    }
    if (!axes.IsMap()) {
        parser.report_type_mismatch(path + ".axes", "map", axes);
        return;
    }
    // Unknown axis keys are reported, and reading continues.
    parser.check_unknown_fields(axes, loss_axis_keys(), path + ".axes");

    SwitchingEnergySurface3D surface;
    surface.current_axis = read_number_list(axes["current"], path + ".axes.current", parser);
    surface.voltage_axis = read_number_list(axes["voltage"], path + ".axes.voltage", parser);
    surface.temperature_axis = read_number_list(axes["temperature"], path + ".axes.temperature", parser);
    // Pairs each axis with its name so one loop can check all three and name the failing one.
    const std::pair<const char*, const std::vector<double>*> axis_values[] = {
        {"current", &surface.current_axis},
        {"voltage", &surface.voltage_axis},
        {"temperature", &surface.temperature_axis},
    };
    for (const auto& [axis, values] : axis_values) {
        if (!is_finite_strictly_increasing(*values)) {
            parser.push_error(diagnostic_code::loss_axis_invalid,
                              path + ".axes." + axis + " must be finite and strictly increasing");
        }
    }

    const std::size_t expected = surface.expected_table_size();
    surface.eon_table = read_loss_table(parser, block, "eon", expected, path + ".eon");
    surface.eoff_table = read_loss_table(parser, block, "eoff", expected, path + ".eoff");
    surface.err_table = read_loss_table(parser, block, "err", expected, path + ".err");
    // Reported when none of the three tables counts as present, even if the shape check below
    // decides the storing.
    if (!surface.has_eon() && !surface.has_eoff() && !surface.has_err()) {
        parser.push_error(diagnostic_code::loss_model_invalid,
                          "Datasheet loss model for '" + name + "' must define at least one table among eon/eoff/err");
    }
    // Only the shape decides: evaluation never reads outside the grid, whatever the values.
    if (surface.valid_shape()) {
        // If the shape is invalid, whatever an earlier block stored for the device is left as it
        // was.
        session.options.switching_energy_surfaces[name] = std::move(surface);
        session.options.switching_energy.erase(name);
    }
}

}  // namespace

// Every diagnostic path starts at "<component>.loss".
void read_loss_block(ParseSession& session, const ComponentContext& component, const YAML::Node& block) {
    const std::string path = component.name + ".loss";
    // A list of blocks would be read as a block without keys: zero energies.
    if (block.IsScalar() || block.IsSequence()) {
        session.parser.report_type_mismatch(path, "map", block);
        return;
    }
    // Unknown keys are reported before the form is chosen. The block is still read afterwards.
    session.parser.check_unknown_fields(block, loss_block_keys(), path);
    if (loss_form(session.parser, block, path) == LossForm::Scalar) {
        read_scalar_loss(session, component.name, block, path);
    } else {
        read_datasheet_loss(session, component.name, block, path);
    }
}

}  // namespace tarvex::v1::parser
