/*
 * Reads the solver-related subsections of the `simulation` mapping into SimulationOptions. Each
 * public step finds its subsection, mostly through the advanced overlay, checks its keys against
 * an allowed-key list with check_section_keys, and then sets fields through KeyRow tables that
 * read_key_rows walks in order. Word tables map lower-cased or compacted text to enum values
 * through find_word, and every problem is pushed to the parser as an error or warning. Order
 * matters: when two reads write the same field, the later one wins. Shooting and harmonic balance
 * are looked up only in `simulation` itself, never in `advanced`.
 */
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "tarvex/parser/diagnostic_codes.hpp"
#include "tarvex/parser/simulation_section.hpp"
#include "tarvex/simulation/option_checks.hpp"

namespace tarvex::v1::parser {

namespace {

using PreconditionerKind = IterativeSolverConfig::PreconditionerKind;

// Allowed-key lists for check_section_keys, one per section. A key listed here but having no row
// below is either read by dedicated code or ignored. A new row therefore needs its key added here
// too, or strict mode reports it as unknown.
constexpr auto newton_keys = std::to_array<std::string_view>({
    "max_iterations", "initial_damping", "min_damping", "auto_damping", "enable_anderson", "anderson_depth",
    "anderson_beta", "enable_broyden", "broyden_max_size", "enable_newton_krylov", "enable_trust_region",
    "trust_radius", "trust_shrink", "trust_expand", "trust_min", "trust_max", "reuse_jacobian_pattern",
    "krylov_residual_cache_tolerance", "enable_limiting", "max_voltage_step",
});
// `preset` has no row: read_timestep_settings handles it by hand before the rows are applied.
constexpr auto timestep_keys = std::to_array<std::string_view>(
    {"preset", "dt_min", "dt_max", "error_tolerance", "target_newton_iterations"});
// `method` is read by hand in read_lte_settings; only the two tolerances go through lte_rows.
constexpr auto lte_keys = std::to_array<std::string_view>({"method", "voltage_tolerance", "current_tolerance"});
// `enable` sets SimulationOptions::enable_bdf_order_control rather than a BDFOrderConfig field, so
// bdf_rows has no row for it.
constexpr auto bdf_keys = std::to_array<std::string_view>({"enable", "min_order", "max_order", "initial_order"});
// `linear`, `iterative` and `nonlinear` are subsections, `order` and `fallback_order` are kind
// lists, and `preconditioner` is a word. Each is read by its own code in read_solver_settings.
constexpr auto solver_keys = std::to_array<std::string_view>({
    "linear", "iterative", "nonlinear", "order", "fallback_order", "allow_fallback", "auto_select",
    "size_threshold", "nnz_threshold", "diag_min_threshold", "preconditioner", "ilut_drop_tolerance",
    "ilut_fill_factor",
});
// Has no `fallback_order` or `preconditioner`, so those keys are accepted only at the `solver`
// level.
constexpr auto linear_keys = std::to_array<std::string_view>(
    {"order", "allow_fallback", "auto_select", "size_threshold", "nnz_threshold", "diag_min_threshold"});
constexpr auto iterative_keys = std::to_array<std::string_view>({
    "max_iterations", "tolerance", "restart", "preconditioner", "enable_scaling", "scaling_floor",
    "ilut_drop_tolerance", "ilut_fill_factor",
});
// Four subsection names, each checked and read by read_subsection, plus the single plain key
// `reuse_jacobian_pattern`.
constexpr auto nonlinear_keys = std::to_array<std::string_view>(
    {"anderson", "broyden", "newton_krylov", "trust_region", "reuse_jacobian_pattern"});
// Keys allowed inside solver.nonlinear.anderson; the broyden, newton_krylov and trust_region lists
// below do the same for their subsections.
constexpr auto anderson_keys = std::to_array<std::string_view>({"enable", "depth", "beta"});
constexpr auto broyden_keys = std::to_array<std::string_view>({"enable", "max_size"});
constexpr auto newton_krylov_keys = std::to_array<std::string_view>({"enable"});
constexpr auto trust_region_keys =
    std::to_array<std::string_view>({"enable", "radius", "shrink", "expand", "min", "max"});
// Shooting keys, checked against simulation.shooting only; this section never comes from
// `advanced`.
constexpr auto shooting_keys = std::to_array<std::string_view>(
    {"period", "max_iterations", "tolerance", "relaxation", "store_last_transient"});
// `hb` is an alias for the section name, not a key inside it.
constexpr auto harmonic_balance_keys = std::to_array<std::string_view>(
    {"period", "num_samples", "max_iterations", "tolerance", "relaxation", "initialize_from_transient"});

// `enable_limiting` and `max_voltage_step` are accepted but have no row: they change nothing.
constexpr auto newton_rows = std::to_array<KeyRow<NewtonOptions>>({
    {"max_iterations", &NewtonOptions::max_iterations},
    {"initial_damping", &NewtonOptions::initial_damping},
    {"min_damping", &NewtonOptions::min_damping},
    {"auto_damping", &NewtonOptions::auto_damping},
    {"enable_anderson", &NewtonOptions::enable_anderson},
    {"anderson_depth", &NewtonOptions::anderson_depth},
    {"anderson_beta", &NewtonOptions::anderson_beta},
    {"enable_broyden", &NewtonOptions::enable_broyden},
    {"broyden_max_size", &NewtonOptions::broyden_max_size},
    {"enable_newton_krylov", &NewtonOptions::enable_newton_krylov},
    {"enable_trust_region", &NewtonOptions::enable_trust_region},
    {"trust_radius", &NewtonOptions::trust_radius},
    {"trust_shrink", &NewtonOptions::trust_shrink},
    {"trust_expand", &NewtonOptions::trust_expand},
    {"trust_min", &NewtonOptions::trust_min},
    {"trust_max", &NewtonOptions::trust_max},
    {"reuse_jacobian_pattern", &NewtonOptions::reuse_jacobian_pattern},
    {"krylov_residual_cache_tolerance", &NewtonOptions::krylov_residual_cache_tolerance},
});

using TimestepRow = KeyRow<AdvancedTimestepConfig>;
// dt_min, dt_max and error_tolerance belong to the base TimestepConfig. The static_cast turns each
// pointer-to-base-member into a pointer-to-member of AdvancedTimestepConfig, so these rows fit the
// same variant alternative as target_newton_iterations.
constexpr auto timestep_rows = std::to_array<TimestepRow>({
    {"dt_min", static_cast<double AdvancedTimestepConfig::*>(&TimestepConfig::dt_min)},
    {"dt_max", static_cast<double AdvancedTimestepConfig::*>(&TimestepConfig::dt_max)},
    {"error_tolerance", static_cast<double AdvancedTimestepConfig::*>(&TimestepConfig::error_tolerance)},
    {"target_newton_iterations", &AdvancedTimestepConfig::target_newton_iterations},
});

// Both tolerances are read after `method`, so a refused method does not stop them from being set.
constexpr auto lte_rows = std::to_array<KeyRow<RichardsonLTEConfig>>({
    {"voltage_tolerance", &RichardsonLTEConfig::voltage_tolerance},
    {"current_tolerance", &RichardsonLTEConfig::current_tolerance},
});

// Three integer rows; values that do not read as ints leave the BDFOrderConfig field as it was.
constexpr auto bdf_rows = std::to_array<KeyRow<BDFOrderConfig>>({
    {"min_order", &BDFOrderConfig::min_order},
    {"max_order", &BDFOrderConfig::max_order},
    {"initial_order", &BDFOrderConfig::initial_order},
});

// The stack keys read both in `solver` and in `solver.linear`; only the message path differs.
constexpr auto stack_rows = std::to_array<KeyRow<LinearSolverStackConfig>>({
    {"allow_fallback", &LinearSolverStackConfig::allow_fallback},
    {"auto_select", &LinearSolverStackConfig::auto_select},
    {"size_threshold", &LinearSolverStackConfig::size_threshold},
    {"nnz_threshold", &LinearSolverStackConfig::nnz_threshold},
    {"diag_min_threshold", &LinearSolverStackConfig::diag_min_threshold},
});

// The ILUT keys read both in `solver` and in `solver.iterative`.
constexpr auto ilut_rows = std::to_array<KeyRow<IterativeSolverConfig>>({
    {"ilut_drop_tolerance", &IterativeSolverConfig::ilut_drop_tolerance},
    {"ilut_fill_factor", &IterativeSolverConfig::ilut_fill_factor},
});

// `preconditioner` and the ILUT keys are not listed here: read_solver_settings reads them after
// these rows through read_preconditioner and ilut_rows.
constexpr auto iterative_rows = std::to_array<KeyRow<IterativeSolverConfig>>({
    {"max_iterations", &IterativeSolverConfig::max_iterations},
    {"tolerance", &IterativeSolverConfig::tolerance},
    {"restart", &IterativeSolverConfig::restart},
    {"enable_scaling", &IterativeSolverConfig::enable_scaling},
    {"scaling_floor", &IterativeSolverConfig::scaling_floor},
});

// These rows write the same NewtonOptions fields as the enable_anderson, anderson_depth and
// anderson_beta rows of newton_rows, only under shorter key names.
constexpr auto anderson_rows = std::to_array<KeyRow<NewtonOptions>>({
    {"enable", &NewtonOptions::enable_anderson},
    {"depth", &NewtonOptions::anderson_depth},
    {"beta", &NewtonOptions::anderson_beta},
});

constexpr auto broyden_rows = std::to_array<KeyRow<NewtonOptions>>({
    {"enable", &NewtonOptions::enable_broyden},
    {"max_size", &NewtonOptions::broyden_max_size},
});

constexpr auto newton_krylov_rows = std::to_array<KeyRow<NewtonOptions>>({
    {"enable", &NewtonOptions::enable_newton_krylov},
});

// Maps the short names radius, shrink, expand, min and max onto the trust_* fields that
// newton_rows also sets.
constexpr auto trust_region_rows = std::to_array<KeyRow<NewtonOptions>>({
    {"enable", &NewtonOptions::enable_trust_region},
    {"radius", &NewtonOptions::trust_radius},
    {"shrink", &NewtonOptions::trust_shrink},
    {"expand", &NewtonOptions::trust_expand},
    {"min", &NewtonOptions::trust_min},
    {"max", &NewtonOptions::trust_max},
});

// The one plain key of solver.nonlinear, read after its four subsections.
constexpr auto nonlinear_rows = std::to_array<KeyRow<NewtonOptions>>({
    {"reuse_jacobian_pattern", &NewtonOptions::reuse_jacobian_pattern},
});

// Values are read first; find_invalid_periodic_option then applies the cross-field rules to the
// result.
constexpr auto shooting_rows = std::to_array<KeyRow<PeriodicSteadyStateOptions>>({
    {"period", &PeriodicSteadyStateOptions::period},
    {"max_iterations", &PeriodicSteadyStateOptions::max_iterations},
    {"tolerance", &PeriodicSteadyStateOptions::tolerance},
    {"relaxation", &PeriodicSteadyStateOptions::relaxation},
    {"store_last_transient", &PeriodicSteadyStateOptions::store_last_transient},
});

// After these rows are read, harmonic_balance_sample_meaning may turn num_samples and the other
// values into a warning.
constexpr auto harmonic_balance_rows = std::to_array<KeyRow<HarmonicBalanceOptions>>({
    {"period", &HarmonicBalanceOptions::period},
    {"num_samples", &HarmonicBalanceOptions::num_samples},
    {"max_iterations", &HarmonicBalanceOptions::max_iterations},
    {"tolerance", &HarmonicBalanceOptions::tolerance},
    {"relaxation", &HarmonicBalanceOptions::relaxation},
    {"initialize_from_transient", &HarmonicBalanceOptions::initialize_from_transient},
});

// One accepted spelling and the value it stands for. Several words may share a value, as aliases.
template <typename Value>
struct Word {
    std::string_view word;
    Value value;
};

// Looked up with compact_token(text), unlike the other word tables, which are matched against
// to_lower output. So "be", "backwardeuler" and "bdf1" all give BDF1.
constexpr auto integrator_words = std::to_array<Word<Integrator>>({
    {"trapezoidal", Integrator::Trapezoidal},
    {"tr", Integrator::Trapezoidal},
    {"bdf1", Integrator::BDF1},
    {"be", Integrator::BDF1},
    {"backwardeuler", Integrator::BDF1},
    {"bdf2", Integrator::BDF2},
    {"bdf3", Integrator::BDF3},
    {"bdf4", Integrator::BDF4},
    {"bdf5", Integrator::BDF5},
    {"gear", Integrator::Gear},
    {"trbdf2", Integrator::TRBDF2},
    {"rosenbrock", Integrator::RosenbrockW},
    {"rosenbrockw", Integrator::RosenbrockW},
    {"rosenbrockw2", Integrator::RosenbrockW},
    {"sdirk2", Integrator::SDIRK2},
});

// "ilu" is an alias for ILU0; ILUT is a separate kind whose settings come from ilut_rows.
constexpr auto preconditioner_words = std::to_array<Word<PreconditionerKind>>({
    {"none", PreconditionerKind::None},
    {"jacobi", PreconditionerKind::Jacobi},
    {"ilu0", PreconditionerKind::ILU0},
    {"ilu", PreconditionerKind::ILU0},
    {"ilut", PreconditionerKind::ILUT},
    {"amg", PreconditionerKind::AMG},
});

// Kinds accepted in `order` and `fallback_order` lists. Entries are matched after to_lower, so
// "KLU" gives KLU.
constexpr auto solver_kind_words = std::to_array<Word<LinearSolverKind>>({
    {"sparselu", LinearSolverKind::SparseLU},
    {"sparse_lu", LinearSolverKind::SparseLU},
    {"sparse", LinearSolverKind::SparseLU},
    {"enhanced", LinearSolverKind::EnhancedSparseLU},
    {"enhanced_sparselu", LinearSolverKind::EnhancedSparseLU},
    {"enhanced_sparse_lu", LinearSolverKind::EnhancedSparseLU},
    {"klu", LinearSolverKind::KLU},
    {"gmres", LinearSolverKind::GMRES},
    {"bicgstab", LinearSolverKind::BiCGSTAB},
    {"bicg", LinearSolverKind::BiCGSTAB},
    {"cg", LinearSolverKind::CG},
    {"conjugate_gradient", LinearSolverKind::CG},
});

// Linear scan that compares whole words exactly and case-sensitively, so callers normalise the
// text first. When a word appears twice, the first entry wins.
template <typename Value, std::size_t N>
std::optional<Value> find_word(const std::array<Word<Value>, N>& words, std::string_view word) {
    for (const Word<Value>& entry : words) {
        if (entry.word == word) {
            return entry.value;
        }
    }
    // No spelling matched; every caller turns this into an error and leaves the target unchanged.
    return std::nullopt;
}

// The text of a present key, read at path_prefix + key; a null reads as "null".
std::optional<std::string> key_text(YamlParser& parser, const YAML::Node& section, const std::string& key,
                                    const std::string& path_prefix) {
    // The path carries no "simulation." prefix, so messages name keys such as "timestep.preset".
    return read_text(child(section, key), path_prefix + key, parser);
}

void read_preconditioner(YamlParser& parser, const YAML::Node& section, const std::string& path_prefix,
                         IterativeSolverConfig& config) {
    const std::optional<std::string> text = key_text(parser, section, "preconditioner", path_prefix);
    if (!text) {
        return;
    }
    // The error below quotes this lower-cased word, not the text as written. For example, "Foo"
    // gives "Invalid solver.preconditioner: foo".
    const std::string word = to_lower(*text);
    if (const std::optional<PreconditionerKind> kind = find_word(preconditioner_words, word)) {
        config.preconditioner = *kind;
    } else {
        parser.push_uncoded_error("Invalid " + path_prefix + "preconditioner: " + word);
    }
}

// A value that is not a list keeps the previous kinds; a list replaces them with the
// entries that name a kind.
void read_solver_kind_list(YamlParser& parser, const YAML::Node& list, const std::string& path,
                           std::vector<LinearSolverKind>& kinds) {
    // A scalar or mapping is refused as a whole; `kinds` keeps whatever an earlier read or the
    // defaults put there.
    if (!list.IsSequence()) {
        parser.push_uncoded_error(path + " must be a list");
        return;
    }
    // The list replaces the old kinds even if none of its entries is valid. For example, [klu,
    // nope] leaves {KLU} plus one error, and [] leaves an empty list.
    kinds.clear();
    for (const YAML::Node& entry : list) {
        // Nested lists or mappings are skipped one by one; the other entries are still read.
        if (!entry.IsScalar()) {
            parser.push_uncoded_error(path + " entries must be strings");
            continue;
        }
        // Matched in lower case, but the error quotes the entry as written.
        if (const std::optional<LinearSolverKind> kind = find_word(solver_kind_words, to_lower(entry.Scalar()))) {
            kinds.push_back(*kind);
        } else {
            parser.push_uncoded_error("Invalid solver kind for " + path + ": " + entry.Scalar());
        }
    }
}

void read_solver_kind_key(YamlParser& parser, const YAML::Node& section, const std::string& key,
                          const std::string& path, std::vector<LinearSolverKind>& kinds) {
    const YAML::Node list = child(section, key);
    // An absent key leaves `kinds` untouched, so `linear.order` overrides `order` only when
    // `linear.order` is written.
    if (list.IsDefined()) {
        read_solver_kind_list(parser, list, path, kinds);
    }
}

// The subsection `key` of solver.nonlinear; its keys are checked before any of them is read.
template <typename Record, std::size_t Keys, std::size_t Rows>
void read_subsection(YamlParser& parser, const YAML::Node& parent, const std::string& key,
                     const std::array<std::string_view, Keys>& allowed, const std::array<KeyRow<Record>, Rows>& rows,
                     Record& record) {
    const YAML::Node section = child(parent, key);
    // An absent subsection is neither checked nor read, so its fields keep the values the `newton`
    // section or the defaults gave.
    if (!section.IsDefined()) {
        return;
    }
    // Key errors name the full path, simulation.solver.nonlinear.<key>; value errors use the
    // shorter solver.nonlinear.<key>.<field>.
    check_section_keys(parser, section, allowed, "simulation.solver.nonlinear." + key);
    read_key_rows<Record>(parser, section, "solver.nonlinear." + key + ".", rows, record);
}

// Checks the nonlinear keys, then reads anderson, broyden, newton_krylov and trust_region, and
// finally reuse_jacobian_pattern. The subsections write disjoint NewtonOptions fields, so their
// order only affects message order.
void read_nonlinear(YamlParser& parser, const YAML::Node& nonlinear, NewtonOptions& newton) {
    check_section_keys(parser, nonlinear, nonlinear_keys, "simulation.solver.nonlinear");
    read_subsection(parser, nonlinear, "anderson", anderson_keys, anderson_rows, newton);
    read_subsection(parser, nonlinear, "broyden", broyden_keys, broyden_rows, newton);
    read_subsection(parser, nonlinear, "newton_krylov", newton_krylov_keys, newton_krylov_rows, newton);
    read_subsection(parser, nonlinear, "trust_region", trust_region_keys, trust_region_rows, newton);
    read_key_rows<NewtonOptions>(parser, nonlinear, "solver.nonlinear.", nonlinear_rows, newton);
}

}  // namespace

void read_integrator(SimulationSection& section) {
    // `integrator` takes precedence wherever it appears. For example, if advanced has
    // `integration` and simulation has `integrator`, overlay("integrator") finds the simulation
    // value and advanced's `integration` is never read.
    const char* key = section.overlay("integrator").node.IsDefined() ? "integrator" : "integration";
    const OverlayValue value = section.overlay(key);
    if (!value.node.IsDefined()) {
        return;
    }
    // Names the mapping the value actually came from, e.g. "simulation.advanced.integration".
    const std::string path = (value.from_advanced ? "simulation.advanced." : "simulation.") + std::string(key);
    const std::optional<std::string> text = read_text(value.node, path, section.parser);
    if (!text) {
        return;
    }
    // The error quotes the text as written, not the compacted token that was looked up.
    if (const std::optional<Integrator> integrator = find_word(integrator_words, compact_token(*text))) {
        section.options.integrator = *integrator;
    } else {
        section.parser.push_uncoded_error("Invalid integrator: " + *text);
    }
}

void read_newton_settings(SimulationSection& section) {
    // When `advanced` has `newton`, that mapping alone is used; keys of simulation.newton are not
    // merged in.
    const YAML::Node newton = section.overlay("newton").node;
    if (!newton.IsDefined()) {
        return;
    }
    check_section_keys(section.parser, newton, newton_keys, "simulation.newton");
    // Only the listed rows are read; enable_limiting and max_voltage_step pass the key check but
    // set nothing.
    read_key_rows<NewtonOptions>(section.parser, newton, "newton.", newton_rows, section.options.newton_options);
}

void read_timestep_settings(SimulationSection& section) {
    // The OverlayValue is kept whole so that messages can say whether the section came from
    // `advanced`; `timestep` refers into it.
    const OverlayValue overlay = section.overlay("timestep");
    const YAML::Node& timestep = overlay.node;
    if (!timestep.IsDefined()) {
        return;
    }
    check_section_keys(section.parser, timestep, timestep_keys, "simulation.timestep");
    AdvancedTimestepConfig& config = section.options.timestep_config;
    // conservative and aggressive replace only the basic controller settings; the
    // Newton-feedback settings keep what they had.
    if (const std::optional<std::string> preset = key_text(section.parser, timestep, "preset", "timestep.")) {
        // The preset name is compared in lower case, but the warning quotes it as written.
        const std::string name = to_lower(*preset);
        if (name == "conservative") {
            static_cast<TimestepConfig&>(config) = TimestepConfig::conservative();
        } else if (name == "aggressive") {
            static_cast<TimestepConfig&>(config) = TimestepConfig::aggressive();
        } else if (name == "power_electronics") {
            // Unlike the two presets above, this one replaces the whole advanced config, including
            // target_newton_iterations.
            config = AdvancedTimestepConfig::for_power_electronics();
        } else {
            // Another word changes nothing; a misspelt preset would otherwise go unseen.
            section.parser.push_warning(diagnostic_code::parameter_meaning,
                                        std::string("simulation.") + (overlay.from_advanced ? "advanced." : "") +
                                            "timestep.preset '" + *preset +
                                            "' names no preset (conservative, aggressive, power_electronics): "
                                            "the timestep settings stay as they are");
        }
    }
    // Snapshot taken after check_section_keys and the preset, so key errors from those steps do
    // not suppress the bound check; only errors from the rows below do.
    const std::size_t errors_before = section.parser.error_count();
    // Rows run after the preset, so an explicit value overrides it. For example, preset
    // conservative with dt_max 1e-6 keeps the preset's dt_min and sets dt_max to 1e-6.
    read_key_rows<AdvancedTimestepConfig>(section.parser, timestep, "timestep.", timestep_rows, config);
    // The controller's bounds as the section leaves them, preset included, once either is
    // written and read (a value that did not read is reported already).
    if ((child(timestep, "dt_min").IsDefined() || child(timestep, "dt_max").IsDefined()) &&
        section.parser.error_count() == errors_before) {
        // Compares the final config, so one written bound can clash with a preset or default
        // value. For example, dt_min 1e-3 against a smaller inherited dt_max is reported.
        check_ordered_step_bounds(section.parser,
                                  std::string("simulation.") + (overlay.from_advanced ? "advanced." : "") + "timestep.",
                                  config.dt_min, config.dt_max);
    }
}

// A method the estimator does not know would run as Richardson without a word: a misspelt
// step_doubling is refused, and the method stays as it was.
void read_lte_settings(SimulationSection& section) {
    // As with timestep, the overlay is kept so the method error can name simulation.advanced.lte
    // when that is where it came from.
    const OverlayValue overlay = section.overlay("lte");
    const YAML::Node& lte = overlay.node;
    if (!lte.IsDefined()) {
        return;
    }
    check_section_keys(section.parser, lte, lte_keys, "simulation.lte");
    RichardsonLTEConfig& config = section.options.lte_config;
    // Compared in lower case, so "Richardson" is accepted; the error quotes the original spelling.
    if (const std::optional<std::string> method = key_text(section.parser, lte, "method", "lte.")) {
        const std::string word = to_lower(*method);
        if (word == "step_doubling") {
            config.method = TimestepMethod::StepDoubling;
        } else if (word == "richardson") {
            config.method = TimestepMethod::Richardson;
        } else {
            section.parser.push_error(diagnostic_code::param_invalid,
                                      std::string("Invalid simulation.") + (overlay.from_advanced ? "advanced." : "") +
                                          "lte.method: '" + *method + "' (expected 'richardson' or 'step_doubling')");
        }
    }
    // Tolerances are read whether or not the method was accepted.
    read_key_rows<RichardsonLTEConfig>(section.parser, lte, "lte.", lte_rows, config);
}

void read_bdf_settings(SimulationSection& section) {
    // An advanced `bdf` mapping replaces simulation.bdf whole, as with the other overlaid
    // sections.
    const YAML::Node bdf = section.overlay("bdf").node;
    if (!bdf.IsDefined()) {
        return;
    }
    check_section_keys(section.parser, bdf, bdf_keys, "simulation.bdf");
    // Read before the order rows; the error path is "bdf.enable" whichever mapping the section
    // came from.
    if (const std::optional<bool> enable = read_optional_bool(child(bdf, "enable"), "bdf.enable", section.parser)) {
        section.options.enable_bdf_order_control = *enable;
    }
    read_key_rows<BDFOrderConfig>(section.parser, bdf, "bdf.", bdf_rows, section.options.bdf_config);
}

// Rows run in table order, so a later row overrides an earlier one for the same field:
// `linear.order` beats `order`, `iterative.preconditioner` beats `preconditioner`, and the
// `nonlinear` values beat those of the `newton` section read before.
void read_solver_settings(SimulationSection& section) {
    // Everything below writes into options.linear_solver except `nonlinear`, which writes
    // newton_options.
    const YAML::Node solver = section.overlay("solver").node;
    if (!solver.IsDefined()) {
        return;
    }
    YamlParser& parser = section.parser;
    LinearSolverStackConfig& stack = section.options.linear_solver;
    check_section_keys(parser, solver, solver_keys, "simulation.solver");
    // Top-level kind lists are read first, so `linear.order` below can replace `order`.
    read_solver_kind_key(parser, solver, "order", "simulation.solver.order", stack.order);
    read_solver_kind_key(parser, solver, "fallback_order", "simulation.solver.fallback_order", stack.fallback_order);
    // Stack rows at the `solver` level; solver.linear repeats the same rows later with its own
    // path prefix.
    read_key_rows<LinearSolverStackConfig>(parser, solver, "solver.", stack_rows, stack);
    // Top-level preconditioner and ILUT keys go into the iterative config before solver.iterative
    // can override them.
    read_preconditioner(parser, solver, "solver.", stack.iterative_config);
    read_key_rows<IterativeSolverConfig>(parser, solver, "solver.", ilut_rows, stack.iterative_config);

    if (const YAML::Node linear = child(solver, "linear"); linear.IsDefined()) {
        // solver.linear accepts no fallback_order, so that list can only be set at the `solver`
        // level.
        check_section_keys(parser, linear, linear_keys, "simulation.solver.linear");
        read_solver_kind_key(parser, linear, "order", "simulation.solver.linear.order", stack.order);
        read_key_rows<LinearSolverStackConfig>(parser, linear, "solver.linear.", stack_rows, stack);
    }
    if (const YAML::Node iterative = child(solver, "iterative"); iterative.IsDefined()) {
        check_section_keys(parser, iterative, iterative_keys, "simulation.solver.iterative");
        // The iterative rows, the preconditioner and ILUT rows write disjoint fields, so their
        // order here only matters against the top-level values read earlier.
        read_key_rows<IterativeSolverConfig>(parser, iterative, "solver.iterative.", iterative_rows,
                                             stack.iterative_config);
        read_preconditioner(parser, iterative, "solver.iterative.", stack.iterative_config);
        read_key_rows<IterativeSolverConfig>(parser, iterative, "solver.iterative.", ilut_rows,
                                             stack.iterative_config);
    }
    if (const YAML::Node nonlinear = child(solver, "nonlinear"); nonlinear.IsDefined()) {
        // Checks and reads the nonlinear subsections, writing into the same NewtonOptions that
        // read_newton_settings fills.
        read_nonlinear(parser, nonlinear, section.options.newton_options);
    }
}

void read_periodic_shooting(SimulationSection& section) {
    // Looked up only in `simulation`; a `shooting` mapping under `advanced` is not read here.
    const YAML::Node shooting = child(section.simulation, "shooting");
    if (!shooting.IsDefined()) {
        return;
    }
    // The analysis is enabled by the section's presence alone, even when it is empty or its keys
    // and values fail.
    section.options.enable_periodic_shooting = true;
    check_section_keys(section.parser, shooting, shooting_keys, "simulation.shooting");
    // The cross-field rules run only when every row read without error, so one bad value does not
    // also produce a rule error.
    const std::size_t errors_before = section.parser.error_count();
    read_key_rows<PeriodicSteadyStateOptions>(section.parser, shooting, "shooting.", shooting_rows,
                                              section.options.periodic_options);
    // The rules the analysis applies when it starts, said where the values are written.
    if (section.parser.error_count() == errors_before) {
        // At most one violated rule is reported, with its field named under the
        // "simulation.shooting." prefix.
        if (const std::optional<InvalidOption> invalid =
                find_invalid_periodic_option(section.options.periodic_options, "simulation.shooting.")) {
            section.parser.push_error(diagnostic_code::param_invalid, invalid->field + " " + invalid->rule);
        }
    }
}

void read_harmonic_balance(SimulationSection& section) {
    // `harmonic_balance` wins when both are present; `hb` is then neither read nor key-checked.
    const YAML::Node harmonic_balance =
        first_present(child(section.simulation, "harmonic_balance"), child(section.simulation, "hb"));
    if (!harmonic_balance.IsDefined()) {
        return;
    }
    // Presence of either spelling enables the analysis, even when its values fail to read.
    section.options.enable_harmonic_balance = true;
    // Key errors always use the path simulation.harmonic_balance, even when the section is spelled
    // `hb`.
    check_section_keys(section.parser, harmonic_balance, harmonic_balance_keys, "simulation.harmonic_balance");
    read_key_rows<HarmonicBalanceOptions>(section.parser, harmonic_balance, "hb.", harmonic_balance_rows,
                                          section.options.harmonic_balance);
    // A warning rather than an error: the values read above stay in place.
    if (const std::optional<std::string> meaning = harmonic_balance_sample_meaning(section.options.harmonic_balance)) {
        section.parser.push_warning(diagnostic_code::parameter_meaning, "simulation.harmonic_balance." + *meaning);
    }
}

}  // namespace tarvex::v1::parser
