/*
 * Reads a component's thermal YAML block into a ThermalDeviceConfig and stores it in
 * session.options.thermal_devices under the component name. read_thermal_block rejects scalar
 * blocks and flags unknown keys, then ThermalBlockReader::read walks the block in a fixed order:
 * enabled flag, network kind, single RC or staged values, temperature fields, shared sink, and
 * range checks, which run only for enabled blocks. Problems become diagnostics while reading
 * carries on, so one pass reports them all. session.shared_sinks spans components: the first
 * enabled member of a sink fixes its rth and cth, and later members are compared against it.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/parse_session.hpp"
#include "tarvex/parser/value_readers.hpp"

namespace tarvex::v1::parser {

namespace {

// Keys accepted in a block; check_unknown_fields reports anything else. The set is built on the
// first call and reused afterwards.
const std::unordered_set<std::string>& thermal_block_keys() {
    static const std::unordered_set<std::string> keys{
        "enabled",  "network",   "rth",   "cth",           "rth_stages",      "cth_stages",
        "temp_init", "temp_ref", "alpha", "shared_sink_id", "shared_sink_rth", "shared_sink_cth",
    };
    return keys;
}

// Types whose stamps take the thermal conductance scale.
bool supports_thermal_port(const std::string& type) {
    // Blocks on any other type are still read for diagnostics but are not stored.
    constexpr std::array<std::string_view, 6> thermal_types{"resistor", "diode", "mosfet",
                                                            "igbt",     "bjt_npn", "bjt_pnp"};
    return std::find(thermal_types.begin(), thermal_types.end(), type) != thermal_types.end();
}

// A key written with a null value counts as not given.
bool given(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// Relative comparison with a floor of 1, so values below 1 are compared against an absolute 1e-12.
// Examples: 1e-15 and 2e-15 count as equal, while 1 and 1 + 1e-10 differ. 2e6 and 2e6 + 1e-7 are
// equal, since the tolerance there is 2e-6.
bool differs(double a, double b) {
    return std::abs(a - b) > 1e-12 * std::max({1.0, std::abs(a), std::abs(b)});
}

// One thermal block being read: the component, its path and what strict mode asks.
struct ThermalBlockReader {
    // The session, name and block are held by reference, so they must outlive the reader.
    // read_thermal_block builds it as a local from arguments that do.
    ParseSession& session;
    const std::string& name;
    const YAML::Node& block;
    std::string path;  // name + ".thermal"

    YamlParser& parser() const { return session.parser; }
    bool strict() const { return session.parser.options().strict; }

    void range_error(const std::string& message) const {
        parser().push_error(diagnostic_code::thermal_range_invalid, message);
    }

    // The key's value when given; otherwise strict mode reports it missing and keeps
    // fallback, while lenient mode takes the global default and says so.
    double required_value(const std::string& key, double fallback, double global_default,
                          const std::string& default_name, const std::string& condition) const {
        const YAML::Node node = block[key];
        if (given(node)) {
            return read_number(node, path + "." + key, parser());
        }
        // Example: with rth missing, strict mode pushes "Missing required field 'Q1.thermal.rth'
        // when thermal is enabled" and returns config.rth unchanged. Lenient mode returns
        // thermal.default_rth with a warning instead.
        if (strict()) {
            parser().push_error(diagnostic_code::thermal_missing_required,
                                "Missing required field '" + path + "." + key + "' " + condition);
            return fallback;
        }
        parser().push_warning(diagnostic_code::thermal_default_applied,
                              "Applied simulation.thermal." + default_name + " to '" + path + "." + key + "'");
        return global_default;
    }

    // Kind from `network`; without a text, stage lists make a Foster network.
    ThermalNetworkKind network_kind(const std::optional<std::string>& network, bool stages_given) const {
        if (!network) {
            return stages_given ? ThermalNetworkKind::Foster : ThermalNetworkKind::SingleRC;
        }
        const std::string word = compact_token(*network);
        if (word == "single" || word == "singlerc") {
            return ThermalNetworkKind::SingleRC;
        }
        if (word == "foster") {
            return ThermalNetworkKind::Foster;
        }
        if (word == "cauer") {
            return ThermalNetworkKind::Cauer;
        }
        // An unrecognised word is an error but still yields SingleRC, so reading goes on with the
        // single RC fields.
        parser().push_error(diagnostic_code::thermal_network_invalid,
                            "Unsupported " + path + ".network '" + *network +
                                "' (expected single_rc, foster, or cauer)");
        return ThermalNetworkKind::SingleRC;
    }

    // rth and cth of a staged network are the sums of its stages, invalid stages included.
    void read_stages(ThermalDeviceConfig& config, bool both_lists_given) const {
        // Used for Foster and Cauer networks. Reading continues after this error, so the dimension
        // and range errors below can follow it.
        if (!both_lists_given) {
            parser().push_error(diagnostic_code::thermal_missing_required,
                                "Missing required fields '" + path + ".rth_stages' and '" + path +
                                    ".cth_stages' for staged thermal network");
        }
        config.stage_rth = read_number_list(block["rth_stages"], path + ".rth_stages", parser());
        config.stage_cth = read_number_list(block["cth_stages"], path + ".cth_stages", parser());
        const std::size_t n = config.stage_rth.size();
        const std::size_t m = config.stage_cth.size();
        // A length mismatch and an empty list are reported separately. When either list is empty,
        // only the emptiness is reported.
        if (n != 0 && m != 0 && n != m) {
            parser().push_error(diagnostic_code::thermal_dimension_invalid,
                                path + " stage dimension mismatch: rth_stages has " + std::to_string(n) +
                                    " entries but cth_stages has " + std::to_string(m));
        } else if (n == 0 || m == 0) {
            parser().push_error(diagnostic_code::thermal_dimension_invalid,
                                path + " staged networks require non-empty rth_stages/cth_stages");
        }
        config.rth = 0.0;
        config.cth = 0.0;
        // Only the first min(n, m) pairs are summed: rth_stages [0.5, 1, 2] with cth_stages [0.01,
        // 0.1] reports a mismatch and gives rth 1.5 and cth 0.11. Each bad stage gets its own
        // error naming its index.
        for (std::size_t i = 0; i < std::min(n, m); ++i) {
            const double r = config.stage_rth[i];
            const double c = config.stage_cth[i];
            if (!(std::isfinite(r) && r > 0.0)) {
                range_error(path + ".rth_stages[" + std::to_string(i) + "] must be finite and > 0");
            }
            if (!(std::isfinite(c) && c >= 0.0)) {
                range_error(path + ".cth_stages[" + std::to_string(i) + "] must be finite and >= 0");
            }
            config.rth += r;
            config.cth += c;
        }
    }

    // The conflict check needs network_written because an absent network with stage lists already
    // resolves to Foster. Only an explicit single network can reach here with stages.
    void read_single(ThermalDeviceConfig& config, bool network_written, bool stages_given) const {
        if (network_written && stages_given) {
            parser().push_error(diagnostic_code::thermal_network_invalid,
                                path + ".network=single_rc cannot use rth_stages/cth_stages");
        }
        const ThermalCouplingOptions& thermal = session.options.thermal;
        const std::string condition = "when thermal is enabled";
        // A disabled block keeps the record defaults silently.
        if (config.enabled || given(block["rth"])) {
            // A disabled block that gives rth still reads it. A disabled block missing rth never
            // calls required_value, so it gets neither an error nor the global default.
            config.rth = required_value("rth", config.rth, thermal.default_rth, "default_rth", condition);
        }
        if (config.enabled || given(block["cth"])) {
            config.cth = required_value("cth", config.cth, thermal.default_cth, "default_cth", condition);
        }
    }

    // Without a non-empty id, sink values are meaningless, so giving them is an error and they are
    // not read. With an id, both values become required and fall back through required_value just
    // like rth and cth.
    void read_shared_sink(ThermalDeviceConfig& config) const {
        if (const std::optional<std::string> id =
                read_optional_string(block["shared_sink_id"], path + ".shared_sink_id", parser())) {
            config.shared_sink_id = *id;
        }
        const bool rth_given = given(block["shared_sink_rth"]);
        const bool cth_given = given(block["shared_sink_cth"]);
        if (config.shared_sink_id.empty()) {
            if (rth_given || cth_given) {
                range_error(path + ".shared_sink_rth/shared_sink_cth require non-empty shared_sink_id");
            }
            return;
        }
        const ThermalCouplingOptions& thermal = session.options.thermal;
        const std::string condition = "when shared_sink_id is set";
        config.shared_sink_rth =
            required_value("shared_sink_rth", config.shared_sink_rth, thermal.default_rth, "default_rth", condition);
        config.shared_sink_cth =
            required_value("shared_sink_cth", config.shared_sink_cth, thermal.default_cth, "default_cth", condition);
    }

    // rth must be positive, but cth may be zero. temp_init is checked for finiteness first, so
    // holds_thermal_temperature only ever sees finite values.
    void check_ranges(const ThermalDeviceConfig& config) const {
        if (!(std::isfinite(config.rth) && config.rth > 0.0)) {
            range_error(path + ".rth must be finite and > 0");
        }
        if (!(std::isfinite(config.cth) && config.cth >= 0.0)) {
            range_error(path + ".cth must be finite and >= 0");
        }
        if (!std::isfinite(config.temp_init)) {
            range_error(path + ".temp_init must be finite");
        } else if (!holds_thermal_temperature(config.temp_init)) {
            range_error(path + ".temp_init " + thermal_temperature_rule);
        }
        if (!std::isfinite(config.temp_ref)) {
            range_error(path + ".temp_ref must be finite");
        }
        if (!std::isfinite(config.alpha)) {
            range_error(path + ".alpha must be finite");
        }
        if (config.shared_sink_id.empty()) {
            return;
        }
        const bool rth_valid = std::isfinite(config.shared_sink_rth) && config.shared_sink_rth > 0.0;
        const bool cth_valid = std::isfinite(config.shared_sink_cth) && config.shared_sink_cth >= 0.0;
        if (!rth_valid) {
            range_error(path + ".shared_sink_rth must be finite and > 0");
        }
        if (!cth_valid) {
            range_error(path + ".shared_sink_cth must be finite and >= 0");
        }
        // Only a valid pair reaches the registry, so an invalid sink value never becomes the
        // reference for other members.
        if (rth_valid && cth_valid) {
            check_shared_sink(config);
        }
    }

    // try_emplace inserts only for the first component with this id. Later members get the
    // existing entry and must match it within the tolerance of differs. The error lands on the
    // later component, so which one gets reported depends on read order.
    void check_shared_sink(const ThermalDeviceConfig& config) const {
        const auto [sink, first_member] = session.shared_sinks.try_emplace(
            config.shared_sink_id, SharedSink{config.shared_sink_rth, config.shared_sink_cth});
        if (first_member) {
            return;
        }
        if (differs(sink->second.rth, config.shared_sink_rth) || differs(sink->second.cth, config.shared_sink_cth)) {
            range_error(path + " shared sink '" + config.shared_sink_id +
                        "' must reuse the same shared_sink_rth/shared_sink_cth as other members");
        }
    }

    // Order matters: enabled is read first because the unsupported-type check, read_single and the
    // final range checks depend on it. The network kind must be known before choosing single or
    // staged reading.
    ThermalDeviceConfig read(const std::string& type) const {
        ThermalDeviceConfig config;
        if (const std::optional<bool> enabled = read_optional_bool(block["enabled"], path + ".enabled", parser())) {
            config.enabled = *enabled;
        }
        const bool rth_stages_given = given(block["rth_stages"]);
        const bool cth_stages_given = given(block["cth_stages"]);
        const bool stages_given = rth_stages_given || cth_stages_given;
        const std::optional<std::string> network = read_optional_string(block["network"], path + ".network", parser());
        config.network_kind = network_kind(network, stages_given);
        // A disabled block raises no type error, whatever the component type.
        if (config.enabled && !supports_thermal_port(type)) {
            parser().push_error(diagnostic_code::thermal_unsupported_component,
                                "Component '" + name + "' (" + type + ") does not support thermal port enablement");
        }
        if (config.network_kind == ThermalNetworkKind::SingleRC) {
            read_single(config, network.has_value(), stages_given);
        } else {
            read_stages(config, rth_stages_given && cth_stages_given);
        }
        // These three keys override the record's defaults only when they are present.
        for (auto [key, field] : {std::pair{"temp_init", &config.temp_init},
                                  std::pair{"temp_ref", &config.temp_ref}, std::pair{"alpha", &config.alpha}}) {
            if (const YAML::Node node = block[key]; node.IsDefined()) {
                *field = read_number(node, path + "." + key, parser());
            }
        }
        read_shared_sink(config);
        // Disabled blocks skip every range check, shared-sink registration included, so they never
        // fix or compare sink values.
        if (config.enabled) {
            check_ranges(config);
        }
        return config;
    }
};

}  // namespace

void read_thermal_block(ParseSession& session, const ComponentContext& component, const YAML::Node& block) {
    const ThermalBlockReader reader{session, component.name, block, component.name + ".thermal"};
    // A scalar block is reported as a type mismatch and nothing is stored.
    if (block.IsScalar()) {
        session.parser.report_type_mismatch(reader.path, "map", block);
        return;
    }
    session.parser.check_unknown_fields(block, thermal_block_keys(), reader.path);
    ThermalDeviceConfig config = reader.read(component.type);
    // Diagnostics never keep a block out: the run checks the stored values again.
    if (!supports_thermal_port(component.type)) {
        return;
    }
    // The global switch is only ever set here, never cleared, so one enabled device turns thermal
    // coupling on.
    if (config.enabled) {
        session.options.thermal.enable = true;
    }
    // A later block for the same component name replaces the earlier one.
    session.options.thermal_devices[component.name] = std::move(config);
}

}  // namespace tarvex::v1::parser
