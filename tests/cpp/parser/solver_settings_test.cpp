/*
 * Checks that the YAML parser carries each `simulation` key into its SimulationOptions field, and
 * how it reports keys it cannot use. The three `Every...Key` tests pass rows to expect_rows, which
 * writes the rows' keys into one netlist, parses it, and compares each row's field as a double.
 * LaterRowsOverwriteEarlierOnes passes sections to expect_option_cases to fix which of two keys
 * writing the same field wins. The later tests cover the words accepted for integrators, solver
 * kinds, preconditioners, LTE methods and presets, and the exact diagnostics and kept values for
 * bad input. Each test builds and parses its own netlists, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "simulation_test_support.hpp"
#include "parser_test_support.hpp"
#include "tarvex/parser/yaml_parser.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

using Kinds = std::vector<LinearSolverKind>;
using Preconditioner = IterativeSolverConfig::PreconditionerKind;

// Gives the kind at index i as a double for an OPTION_FIELD-style row. A list too short for i
// gives -1.0 instead of reading past its end: an order of 3 kinds asked for index 5 gives -1.0,
// and the row's EXPECT_DOUBLE_EQ fails.
double kind_at(const Kinds& kinds, std::size_t i) {
    return i < kinds.size() ? static_cast<double>(kinds[i]) : -1.0;
}

}  // namespace

// Each key is written under simulation.newton, and SI suffixes are expanded by the parse: "50m"
// gives 0.05, "1u" gives 1e-6 and "1k" gives 1e3. The boolean rows use the spellings off, on, yes,
// true, True and n, so each spelling is checked once.
TEST(SolverSettings, EveryNewtonKeyReachesItsField) {
    // The last two rows compare against a default-constructed NewtonOptions instead of their
    // written text, so they hold only if enable_limiting and max_voltage_step end equal to those
    // defaults.
    const NewtonOptions defaults;
    expect_rows({
        {"simulation.newton.max_iterations", "17", OPTION_FIELD(newton_options.max_iterations), 17},
        {"simulation.newton.initial_damping", "0.8", OPTION_FIELD(newton_options.initial_damping), 0.8},
        {"simulation.newton.min_damping", "50m", OPTION_FIELD(newton_options.min_damping), 0.05},
        {"simulation.newton.auto_damping", "off", OPTION_FIELD(newton_options.auto_damping), 0},
        {"simulation.newton.enable_anderson", "on", OPTION_FIELD(newton_options.enable_anderson), 1},
        {"simulation.newton.anderson_depth", "7", OPTION_FIELD(newton_options.anderson_depth), 7},
        {"simulation.newton.anderson_beta", "0.5", OPTION_FIELD(newton_options.anderson_beta), 0.5},
        {"simulation.newton.enable_broyden", "yes", OPTION_FIELD(newton_options.enable_broyden), 1},
        {"simulation.newton.broyden_max_size", "64", OPTION_FIELD(newton_options.broyden_max_size), 64},
        {"simulation.newton.enable_newton_krylov", "true", OPTION_FIELD(newton_options.enable_newton_krylov), 1},
        {"simulation.newton.enable_trust_region", "True", OPTION_FIELD(newton_options.enable_trust_region), 1},
        {"simulation.newton.trust_radius", "2", OPTION_FIELD(newton_options.trust_radius), 2},
        {"simulation.newton.trust_shrink", "0.25", OPTION_FIELD(newton_options.trust_shrink), 0.25},
        {"simulation.newton.trust_expand", "3", OPTION_FIELD(newton_options.trust_expand), 3},
        {"simulation.newton.trust_min", "1u", OPTION_FIELD(newton_options.trust_min), 1e-6},
        {"simulation.newton.trust_max", "1k", OPTION_FIELD(newton_options.trust_max), 1e3},
        {"simulation.newton.reuse_jacobian_pattern", "n", OPTION_FIELD(newton_options.reuse_jacobian_pattern), 0},
        {"simulation.newton.krylov_residual_cache_tolerance", "1e-8",
         OPTION_FIELD(newton_options.krylov_residual_cache_tolerance), 1e-8},
        {"simulation.newton.enable_limiting", "true", OPTION_FIELD(newton_options.enable_limiting),
         double(defaults.enable_limiting)},
        {"simulation.newton.max_voltage_step", "1", OPTION_FIELD(newton_options.max_voltage_step),
         defaults.max_voltage_step},
    });
}

// Rows without text check fields that the `aggressive` preset sets: growth_factor 3.0, k_p 0.1,
// k_i 0.2 and dt_initial 1e-9, next to the safety_factor 0.95 row that carries the preset key. The
// dt_min, dt_max, error_tolerance and target_newton_iterations keys sit in the same timestep map,
// and their own values are expected to survive the preset.
TEST(SolverSettings, EveryIntegrationKeyReachesItsField) {
    // Taken from a default SimulationOptions, so the expected newton_feedback_gain is the value
    // the options start with; the preset must leave it there.
    const AdvancedTimestepConfig defaults = SimulationOptions{}.timestep_config;
    // "shooting present" and "harmonic balance present" expect the enable flags at 1 only because
    // other rows wrote keys into those sections. "Step_Doubling" is mixed case with an underscore
    // and still gives StepDoubling.
    expect_rows({
        {"simulation.integrator", "Gear", OPTION_FIELD(integrator), double(Integrator::Gear)},
        {"simulation.timestep.preset", "aggressive", OPTION_FIELD(timestep_config.safety_factor), 0.95},
        {"simulation.timestep.dt_min", "2f", OPTION_FIELD(timestep_config.dt_min), 2e-15},
        {"simulation.timestep.dt_max", "1u", OPTION_FIELD(timestep_config.dt_max), 1e-6},
        {"simulation.timestep.error_tolerance", "1e-5", OPTION_FIELD(timestep_config.error_tolerance), 1e-5},
        {"simulation.timestep.target_newton_iterations", "7", OPTION_FIELD(timestep_config.target_newton_iterations),
         7},
        {"aggressive preset", nullptr, OPTION_FIELD(timestep_config.growth_factor), 3.0},
        {"aggressive preset", nullptr, OPTION_FIELD(timestep_config.k_p), 0.1},
        {"aggressive preset", nullptr, OPTION_FIELD(timestep_config.k_i), 0.2},
        {"aggressive preset", nullptr, OPTION_FIELD(timestep_config.dt_initial), 1e-9},
        {"Newton feedback kept", nullptr, OPTION_FIELD(timestep_config.newton_feedback_gain),
         defaults.newton_feedback_gain},
        {"simulation.lte.method", "Step_Doubling", OPTION_FIELD(lte_config.method),
         double(TimestepMethod::StepDoubling)},
        {"simulation.lte.voltage_tolerance", "2m", OPTION_FIELD(lte_config.voltage_tolerance), 2e-3},
        {"simulation.lte.current_tolerance", "3u", OPTION_FIELD(lte_config.current_tolerance), 3e-6},
        {"simulation.bdf.enable", "yes", OPTION_FIELD(enable_bdf_order_control), 1},
        {"simulation.bdf.min_order", "2", OPTION_FIELD(bdf_config.min_order), 2},
        {"simulation.bdf.max_order", "4", OPTION_FIELD(bdf_config.max_order), 4},
        {"simulation.bdf.initial_order", "3", OPTION_FIELD(bdf_config.initial_order), 3},
        {"simulation.shooting.period", "20m", OPTION_FIELD(periodic_options.period), 0.02},
        {"simulation.shooting.max_iterations", "8", OPTION_FIELD(periodic_options.max_iterations), 8},
        {"simulation.shooting.tolerance", "1e-9", OPTION_FIELD(periodic_options.tolerance), 1e-9},
        {"simulation.shooting.relaxation", "0.25", OPTION_FIELD(periodic_options.relaxation), 0.25},
        {"simulation.shooting.store_last_transient", "false", OPTION_FIELD(periodic_options.store_last_transient), 0},
        {"shooting present", nullptr, OPTION_FIELD(enable_periodic_shooting), 1},
        {"simulation.harmonic_balance.period", "1m", OPTION_FIELD(harmonic_balance.period), 1e-3},
        {"simulation.harmonic_balance.num_samples", "64", OPTION_FIELD(harmonic_balance.num_samples), 64},
        {"simulation.harmonic_balance.max_iterations", "12", OPTION_FIELD(harmonic_balance.max_iterations), 12},
        {"simulation.harmonic_balance.tolerance", "1e-8", OPTION_FIELD(harmonic_balance.tolerance), 1e-8},
        {"simulation.harmonic_balance.relaxation", "0.5", OPTION_FIELD(harmonic_balance.relaxation), 0.5},
        {"simulation.harmonic_balance.initialize_from_transient", "off",
         OPTION_FIELD(harmonic_balance.initialize_from_transient), 0},
        {"harmonic balance present", nullptr, OPTION_FIELD(enable_harmonic_balance), 1},
    });
}

// First netlist, using the flat solver keys. "bicg" gives BiCGSTAB at index 2, and
// "Conjugate_Gradient" gives CG as the second fallback entry.
TEST(SolverSettings, EveryLinearSolverKeyReachesItsField) {
    expect_rows({
        {"simulation.solver.order", "[KLU, sparse_lu, bicg]", OPTION_FIELD(linear_solver.order.size()), 3},
        {"order[0]", nullptr, [](const SimulationOptions& o) { return kind_at(o.linear_solver.order, 0); },
         double(LinearSolverKind::KLU)},
        {"order[2]", nullptr, [](const SimulationOptions& o) { return kind_at(o.linear_solver.order, 2); },
         double(LinearSolverKind::BiCGSTAB)},
        {"simulation.solver.fallback_order", "[gmres, Conjugate_Gradient]",
         [](const SimulationOptions& o) { return kind_at(o.linear_solver.fallback_order, 1); },
         double(LinearSolverKind::CG)},
        {"simulation.solver.allow_fallback", "false", OPTION_FIELD(linear_solver.allow_fallback), 0},
        {"simulation.solver.auto_select", "off", OPTION_FIELD(linear_solver.auto_select), 0},
        {"simulation.solver.size_threshold", "500", OPTION_FIELD(linear_solver.size_threshold), 500},
        {"simulation.solver.nnz_threshold", "1000", OPTION_FIELD(linear_solver.nnz_threshold), 1000},
        {"simulation.solver.diag_min_threshold", "1e-9", OPTION_FIELD(linear_solver.diag_min_threshold), 1e-9},
        {"simulation.solver.preconditioner", "ILUT", OPTION_FIELD(linear_solver.iterative_config.preconditioner),
         double(Preconditioner::ILUT)},
        {"simulation.solver.ilut_drop_tolerance", "1e-3",
         OPTION_FIELD(linear_solver.iterative_config.ilut_drop_tolerance), 1e-3},
        {"simulation.solver.ilut_fill_factor", "5", OPTION_FIELD(linear_solver.iterative_config.ilut_fill_factor), 5},
    });
    // A second netlist is needed because linear.order and iterative.preconditioner win over the
    // flat keys that set the same fields, as LaterRowsOverwriteEarlierOnes shows. In one netlist
    // the first call's rows would fail. The duplicate cg is kept, so the order size is 3. The
    // nonlinear subsection's keys land in newton_options.
    expect_rows({
        {"simulation.solver.linear.order", "[Enhanced_Sparse_LU, cg, cg]", OPTION_FIELD(linear_solver.order.size()),
         3},
        {"linear order[0]", nullptr, [](const SimulationOptions& o) { return kind_at(o.linear_solver.order, 0); },
         double(LinearSolverKind::EnhancedSparseLU)},
        {"simulation.solver.linear.allow_fallback", "no", OPTION_FIELD(linear_solver.allow_fallback), 0},
        {"simulation.solver.linear.auto_select", "no", OPTION_FIELD(linear_solver.auto_select), 0},
        {"simulation.solver.linear.size_threshold", "100", OPTION_FIELD(linear_solver.size_threshold), 100},
        {"simulation.solver.linear.nnz_threshold", "200", OPTION_FIELD(linear_solver.nnz_threshold), 200},
        {"simulation.solver.linear.diag_min_threshold", "1u", OPTION_FIELD(linear_solver.diag_min_threshold), 1e-6},
        {"simulation.solver.iterative.max_iterations", "50",
         OPTION_FIELD(linear_solver.iterative_config.max_iterations), 50},
        {"simulation.solver.iterative.tolerance", "1e-8", OPTION_FIELD(linear_solver.iterative_config.tolerance),
         1e-8},
        {"simulation.solver.iterative.restart", "20", OPTION_FIELD(linear_solver.iterative_config.restart), 20},
        {"simulation.solver.iterative.enable_scaling", "true",
         OPTION_FIELD(linear_solver.iterative_config.enable_scaling), 1},
        {"simulation.solver.iterative.scaling_floor", "1e-10",
         OPTION_FIELD(linear_solver.iterative_config.scaling_floor), 1e-10},
        {"simulation.solver.iterative.preconditioner", "AMG",
         OPTION_FIELD(linear_solver.iterative_config.preconditioner), double(Preconditioner::AMG)},
        {"simulation.solver.iterative.ilut_drop_tolerance", "1e-2",
         OPTION_FIELD(linear_solver.iterative_config.ilut_drop_tolerance), 1e-2},
        {"simulation.solver.iterative.ilut_fill_factor", "3",
         OPTION_FIELD(linear_solver.iterative_config.ilut_fill_factor), 3},
        {"simulation.solver.nonlinear.anderson.enable", "true", OPTION_FIELD(newton_options.enable_anderson), 1},
        {"simulation.solver.nonlinear.anderson.depth", "3", OPTION_FIELD(newton_options.anderson_depth), 3},
        {"simulation.solver.nonlinear.anderson.beta", "0.7", OPTION_FIELD(newton_options.anderson_beta), 0.7},
        {"simulation.solver.nonlinear.broyden.enable", "true", OPTION_FIELD(newton_options.enable_broyden), 1},
        {"simulation.solver.nonlinear.broyden.max_size", "10", OPTION_FIELD(newton_options.broyden_max_size), 10},
        {"simulation.solver.nonlinear.newton_krylov.enable", "true",
         OPTION_FIELD(newton_options.enable_newton_krylov), 1},
        {"simulation.solver.nonlinear.trust_region.enable", "true", OPTION_FIELD(newton_options.enable_trust_region),
         1},
        {"simulation.solver.nonlinear.trust_region.radius", "4", OPTION_FIELD(newton_options.trust_radius), 4},
        {"simulation.solver.nonlinear.trust_region.shrink", "0.3", OPTION_FIELD(newton_options.trust_shrink), 0.3},
        {"simulation.solver.nonlinear.trust_region.expand", "2.5", OPTION_FIELD(newton_options.trust_expand), 2.5},
        {"simulation.solver.nonlinear.trust_region.min", "1n", OPTION_FIELD(newton_options.trust_min), 1e-9},
        {"simulation.solver.nonlinear.trust_region.max", "1k", OPTION_FIELD(newton_options.trust_max), 1e3},
        {"simulation.solver.nonlinear.reuse_jacobian_pattern", "false",
         OPTION_FIELD(newton_options.reuse_jacobian_pattern), 0},
    });
}

// Each case holds two keys that reach one field, or a key and a preset or step mode. Each case
// must also parse without errors or warnings, so a precedence rule never passes through a rejected
// key.
TEST(SolverSettings, LaterRowsOverwriteEarlierOnes) {
    expect_option_cases({
        {"linear order replaces solver order", "  solver: {order: [gmres], linear: {order: [klu]}}\n",
         [](const SimulationOptions& o) { return o.linear_solver.order == Kinds{LinearSolverKind::KLU}; }},
        {"iterative preconditioner replaces the solver one",
         "  solver: {iterative: {preconditioner: none}, preconditioner: ilu}\n",
         [](const SimulationOptions& o) {
             // The iterative key comes first in the text and still wins, so precedence here
             // follows the key, not the order in the text.
             return o.linear_solver.iterative_config.preconditioner == Preconditioner::None;
         }},
        {"nonlinear subsection replaces the newton section",
         "  solver: {nonlinear: {anderson: {depth: 5}}}\n  newton: {anderson_depth: 3, trust_max: 7}\n",
         [](const SimulationOptions& o) {
             // Depth 5 from the nonlinear subsection beats anderson_depth 3. trust_max 7, which
             // the subsection does not set, still comes from the newton section, so the
             // replacement is field by field.
             return o.newton_options.anderson_depth == 5 && o.newton_options.trust_max == 7.0;
         }},
        {"explicit controller bound after the step mode", "  step_mode: variable\n  timestep: {dt_min: 1n}\n",
         [](const SimulationOptions& o) { return o.timestep_config.dt_min == 1e-9; }},
        {"preset after the step mode keeps the Newton feedback",
         "  step_mode: fixed\n  dt: 1u\n  timestep: {preset: Conservative}\n",
         [](const SimulationOptions& o) {
             // "Conservative" in mixed case picks the preset. Every controller value below comes
             // from it, even though a fixed step mode with dt 1u came first.
             const AdvancedTimestepConfig& t = o.timestep_config;
             // newton_feedback_gain 0.4 is the one field the preset does not replace, which is
             // what the case name claims.
             return t.dt_min == 1e-15 && t.dt_max == 1e-3 && t.safety_factor == 0.8 && t.error_tolerance == 1e-4 &&
                    t.growth_factor == 1.5 && t.k_p == 0.05 && t.k_i == 0.1 && t.newton_feedback_gain == 0.4;
         }},
        {"power_electronics preset resets the whole controller",
         "  step_mode: fixed\n  dt: 1u\n  timestep: {preset: Power_Electronics}\n",
         [](const SimulationOptions& o) {
             // Unlike Conservative, this preset replaces dt_max and dt_initial whatever the fixed
             // step mode with dt 1u had set.
             return o.timestep_config.dt_max == 1e-4 && o.timestep_config.dt_initial == 1e-9;
         }},
        {"preset, then its keys", "  timestep: {dt_max: 1u, preset: aggressive}\n",
         [](const SimulationOptions& o) {
             // dt_max is written before the preset, yet its 1e-6 survives while growth_factor
             // takes the preset's 3.0. The preset is applied first and the explicit keys after it.
             return o.timestep_config.dt_max == 1e-6 && o.timestep_config.growth_factor == 3.0;
         }},
        {"lte method after the variable defaults", "  step_mode: variable\n  lte: {method: step_doubling}\n",
         [](const SimulationOptions& o) { return o.lte_config.method == TimestepMethod::StepDoubling; }},
        {"bdf keys after the variable defaults", "  step_mode: variable\n  bdf: {max_order: 3, enable: false}\n",
         [](const SimulationOptions& o) { return o.bdf_config.max_order == 3 && !o.enable_bdf_order_control; }},
        {"explicit integrator after the step mode", "  step_mode: fixed\n  integrator: sdirk2\n",
         [](const SimulationOptions& o) { return o.integrator == Integrator::SDIRK2; }},
        {"advanced newton hides the simulation one",
         "  advanced: {newton: {max_iterations: 10}}\n  newton: {initial_damping: 0.5}\n",
         [](const SimulationOptions& o) {
             // initial_damping 0.5 from the simulation-level newton section is ignored once
             // advanced.newton exists, so it is expected at 1.0 rather than 0.5.
             return o.newton_options.max_iterations == 10 && o.newton_options.initial_damping == 1.0;
         }},
        {"advanced solver hides the simulation one", "  advanced: {solver: {order: [cg]}}\n  solver: {order: [klu]}\n",
         [](const SimulationOptions& o) { return o.linear_solver.order == Kinds{LinearSolverKind::CG}; }},
        {"integrator beats integration", "  integrator: be\n  integration: gear\n",
         [](const SimulationOptions& o) { return o.integrator == Integrator::BDF1; }},
        {"integrator anywhere beats advanced integration", "  advanced: {integration: gear}\n  integrator: be\n",
         [](const SimulationOptions& o) { return o.integrator == Integrator::BDF1; }},
        {"advanced integrator beats the simulation one", "  advanced: {integrator: tr}\n  integrator: be\n",
         [](const SimulationOptions& o) { return o.integrator == Integrator::Trapezoidal; }},
        {"empty shooting section enables shooting with defaults", "  shooting: {}\n",
         [](const SimulationOptions& o) {
             // An empty map still turns shooting on, and max_iterations stays at the 20 the
             // options start with.
             return o.enable_periodic_shooting && o.periodic_options.max_iterations == 20;
         }},
        {"hb alias", "  hb: {num_samples: 64}\n",
         [](const SimulationOptions& o) { return o.enable_harmonic_balance && o.harmonic_balance.num_samples == 64; }},
        {"harmonic_balance hides hb", "  hb: {num_samples: 64}\n  harmonic_balance: {max_iterations: 9}\n",
         [](const SimulationOptions& o) {
             // With both sections present only harmonic_balance is read: the hb section's
             // num_samples 64 is dropped and 32 is expected.
             return o.harmonic_balance.num_samples == 32 && o.harmonic_balance.max_iterations == 9;
         }},
        {"analyses are never read from advanced", "  advanced: {}\n",
         [](const SimulationOptions& o) { return !o.enable_periodic_shooting && !o.enable_harmonic_balance; }},
    });
}

// Integrator words are matched without regard to case, and spaces, hyphens, underscores and
// trailing digits vary across the aliases: "BDF-2", "Backward Euler", "Rosenbrock-W2" and
// "SDIRK-2" are each accepted.
TEST(SolverSettings, IntegratorWords) {
    struct IntegratorCase {
        const char* text;
        Integrator expected;
    };
    for (const IntegratorCase& c : std::vector<IntegratorCase>{
             {"trapezoidal", Integrator::Trapezoidal}, {"TR", Integrator::Trapezoidal},
             {"bdf1", Integrator::BDF1},               {"Backward Euler", Integrator::BDF1},
             {"BE", Integrator::BDF1},                 {"BDF-2", Integrator::BDF2},
             {"bdf3", Integrator::BDF3},               {"bdf4", Integrator::BDF4},
             {"bdf5", Integrator::BDF5},               {"Gear", Integrator::Gear},
             {"TR-BDF2", Integrator::TRBDF2},          {"Rosenbrock", Integrator::RosenbrockW},
             {"rosenbrock_w", Integrator::RosenbrockW}, {"Rosenbrock-W2", Integrator::RosenbrockW},
             {"SDIRK-2", Integrator::SDIRK2},
         }) {
        // Written under the `integration` key, so these words are checked through that alias
        // rather than through `integrator`.
        const Parsed parsed = parse(simulation_netlist(std::string("  integration: ") + c.text + "\n"));
        EXPECT_EQ(parsed.options.integrator, c.expected) << c.text;
        EXPECT_TRUE(parsed.errors.empty()) << c.text;
    }

    // A rejected word gives exactly one error, and the integrator keeps whatever value it held
    // before the key was read.
    struct BadCase {
        std::string section;
        std::string error;
        Integrator kept;
    };
    // With step_mode fixed the kept value is TRBDF2, the integrator the step mode chose. "~" is
    // reported as "null".
    for (const BadCase& c : std::vector<BadCase>{
             {"  integrator: bdf6\n", "Invalid integrator: bdf6", SimulationOptions{}.integrator},
             {"  integrator: bdf6\n  step_mode: fixed\n", "Invalid integrator: bdf6", Integrator::TRBDF2},
             {"  integrator: ~\n", "Invalid integrator: null", SimulationOptions{}.integrator},
         }) {
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_EQ(parsed.errors, Diagnostics{c.error}) << c.section;
        EXPECT_EQ(parsed.options.integrator, c.kept) << c.section;
    }
}

// Solver kind lists: accepted aliases, duplicates, and what a malformed list or entry does to the
// stored order.
TEST(SolverSettings, SolverKindListsAndPreconditioners) {
    struct ListCase {
        std::string section;
        Kinds order;
        Diagnostics errors;
    };
    // A value that is not a sequence (scalar, null or map) is refused as a whole, and order stays
    // at this default.
    const Kinds default_order = LinearSolverStackConfig{}.order;
    // In the mixed list, the string "foo" and the nested [x] each give their own error and only
    // KLU survives. An empty list stores an empty order without an error, replacing the default.
    // "Sparse-LU" is refused although "sparse_lu" and "SparseLU" are accepted.
    const std::vector<ListCase> cases{
        {"  solver: {order: [KLU, sparse_lu, bicg]}\n",
         {LinearSolverKind::KLU, LinearSolverKind::SparseLU, LinearSolverKind::BiCGSTAB},
         {}},
        {"  solver: {order: [SparseLU, sparse, enhanced, enhanced_sparselu, klu, GMRES, BiCGSTAB, CG, klu]}\n",
         {LinearSolverKind::SparseLU, LinearSolverKind::SparseLU, LinearSolverKind::EnhancedSparseLU,
          LinearSolverKind::EnhancedSparseLU, LinearSolverKind::KLU, LinearSolverKind::GMRES,
          LinearSolverKind::BiCGSTAB, LinearSolverKind::CG, LinearSolverKind::KLU},
         {}},
        {"  solver: {order: klu}\n", default_order, {"simulation.solver.order must be a list"}},
        {"  solver: {order: ~}\n", default_order, {"simulation.solver.order must be a list"}},
        {"  solver: {linear: {order: {klu: 1}}}\n", default_order, {"simulation.solver.linear.order must be a list"}},
        {"  solver: {order: [klu, foo, [x]]}\n",
         {LinearSolverKind::KLU},
         {"Invalid solver kind for simulation.solver.order: foo", "simulation.solver.order entries must be strings"}},
        {"  solver: {order: []}\n", {}, {}},
        {"  solver: {order: [Sparse-LU]}\n", {}, {"Invalid solver kind for simulation.solver.order: Sparse-LU"}},
    };
    // Both the stored order and the full error list must match, so an extra or missing diagnostic
    // fails the case.
    for (const ListCase& c : cases) {
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_EQ(parsed.options.linear_solver.order, c.order) << c.section;
        EXPECT_EQ(parsed.errors, c.errors) << c.section;
    }
    // fallback_order refuses a scalar in the same way as order, and it is expected to stay empty.
    const Parsed fallback = parse(simulation_netlist("  solver: {fallback_order: gmres}\n"));
    EXPECT_EQ(fallback.errors, Diagnostics{"simulation.solver.fallback_order must be a list"});
    EXPECT_TRUE(fallback.options.linear_solver.fallback_order.empty());

    struct PreconditionerCase {
        std::string section;
        Preconditioner expected;
        Diagnostics errors;
    };
    // Refused preconditioner names leave this default-constructed value in place.
    const Preconditioner default_kind = IterativeSolverConfig{}.preconditioner;
    // "ILU" and "ilu0" both give ILU0. Refused names appear lowercased in the error: "SSOR" is
    // reported as "ssor" and "Block-Jacobi" as "block-jacobi".
    for (const PreconditionerCase& c : std::vector<PreconditionerCase>{
             {"  solver: {preconditioner: None}\n", Preconditioner::None, {}},
             {"  solver: {preconditioner: JACOBI}\n", Preconditioner::Jacobi, {}},
             {"  solver: {preconditioner: ILU}\n", Preconditioner::ILU0, {}},
             {"  solver: {preconditioner: ilu0}\n", Preconditioner::ILU0, {}},
             {"  solver: {iterative: {preconditioner: ILUT}}\n", Preconditioner::ILUT, {}},
             {"  solver: {iterative: {preconditioner: amg}}\n", Preconditioner::AMG, {}},
             {"  solver: {preconditioner: SSOR}\n", default_kind, {"Invalid solver.preconditioner: ssor"}},
             {"  solver: {iterative: {preconditioner: Block-Jacobi}}\n", default_kind,
              {"Invalid solver.iterative.preconditioner: block-jacobi"}},
         }) {
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_EQ(parsed.options.linear_solver.iterative_config.preconditioner, c.expected) << c.section;
        EXPECT_EQ(parsed.errors, c.errors) << c.section;
    }
}

// A method the estimator does not know (a misspelt step_doubling among them) would run as
// Richardson unseen: it is refused by its key, and the method stays as it was.
TEST(SolverSettings, LteMethods) {
    // Each case has a section, the method expected after the parse, and the exact errors.
    struct MethodCase {
        const char* section;
        TimestepMethod method;
        Diagnostics errors;
    };
    // Prefix shared by the error messages; each case appends its key path and the refused text.
    const std::string invalid = "[TARVEX_YAML_E_PARAM_INVALID] Invalid simulation.";
    for (const MethodCase& c : {
             MethodCase{"  lte: {method: Step_Doubling}\n", TimestepMethod::StepDoubling, {}},
             {"  lte: {method: RICHARDSON}\n", TimestepMethod::Richardson, {}},
             {"  lte: {method: foo}\n", TimestepMethod::StepDoubling,
              {invalid + "lte.method: 'foo' (expected 'richardson' or 'step_doubling')"}},
             {"  advanced: {lte: {method: step-doubling}}\n", TimestepMethod::StepDoubling,
              {invalid + "advanced.lte.method: 'step-doubling' (expected 'richardson' or 'step_doubling')"}},
         }) {
        // Both values of the first YamlParserOptions field are tried, and each is expected to
        // record the same error and keep the method.
        for (const bool strict : {true, false}) {
            YamlParser parser(YamlParserOptions{strict, true});
            Circuit circuit;
            SimulationOptions options;
            // Set before parsing, so a refused method must leave StepDoubling rather than reset to
            // Richardson. For "foo", StepDoubling is expected only because this line wrote it.
            options.lte_config.method = TimestepMethod::StepDoubling;
            // parse_yaml fills the caller's circuit and options, so the value set above is what a
            // refused key leaves in place.
            parser.parse_yaml(simulation_netlist(c.section), circuit, options);
            EXPECT_EQ(options.lte_config.method, c.method) << c.section;
            EXPECT_EQ(parser.errors(), c.errors) << c.section;
        }
    }
}

// A word that names no preset changes nothing, which a warning names; the presets
// themselves warn of nothing.
TEST(SolverSettings, UnknownPresetsAreNamed) {
    // Each case gives the dt_max expected after the parse and the exact warnings; errors must stay
    // empty.
    struct PresetCase {
        const char* section;
        double dt_max;
        Diagnostics warnings;
    };
    // The warning is built from this prefix, the key path with the quoted word, and the fixed text
    // in `rest`.
    const std::string meaning = "[TARVEX_YAML_W_PARAM_MEANING] simulation.";
    const std::string rest = "' names no preset (conservative, aggressive, power_electronics): the timestep "
                             "settings stay as they are";
    // dt_max of a default SimulationOptions, expected when an unknown preset is the only timestep
    // input.
    const double unchanged = SimulationOptions{}.timestep_config.dt_max;
    // Only the underscore form power_electronics is a preset, so "power-electronics" warns. dt_max
    // stays at 2e-5, the value the fixed step mode with dt 1u had set.
    for (const PresetCase& c : {
             PresetCase{"  timestep: {preset: Aggressive}\n", 1e-3, {}},
             // What the step mode set stays.
             {"  step_mode: fixed\n  dt: 1u\n  timestep: {preset: power-electronics}\n", 2e-5,
              {meaning + "timestep.preset 'power-electronics" + rest}},
             {"  advanced: {timestep: {preset: default}}\n", unchanged,
              {meaning + "advanced.timestep.preset 'default" + rest}},
         }) {
        // An unknown preset gives a warning only; errors must stay empty.
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_TRUE(parsed.errors.empty()) << c.section << ::testing::PrintToString(parsed.errors);
        EXPECT_EQ(parsed.warnings, c.warnings) << c.section;
        // The 1e-18 tolerance lies far below every dt_max here and only allows for rounding in
        // derived values such as 2e-5.
        EXPECT_NEAR(parsed.options.timestep_config.dt_max, c.dt_max, 1e-18) << c.section;
    }
}

// For a number the library cannot convert, the error path has no "simulation." prefix.
// advanced.newton is reported as newton.trust_radius, and harmonic_balance as hb, while the nested
// solver paths keep each level.
TEST(SolverSettings, NumberMismatchesNameTheirMessagePaths) {
    struct MismatchCase {
        std::string section;
        std::string path;
    };
    // "x" is a scalar the number conversion refuses, so the found kind is always "scalar".
    for (const MismatchCase& c : std::vector<MismatchCase>{
             {"  newton: {initial_damping: x}\n", "newton.initial_damping"},
             {"  advanced: {newton: {trust_radius: x}}\n", "newton.trust_radius"},
             {"  newton: {krylov_residual_cache_tolerance: x}\n", "newton.krylov_residual_cache_tolerance"},
             {"  timestep: {dt_max: x}\n", "timestep.dt_max"},
             {"  timestep: {error_tolerance: x}\n", "timestep.error_tolerance"},
             {"  lte: {voltage_tolerance: x}\n", "lte.voltage_tolerance"},
             {"  lte: {current_tolerance: x}\n", "lte.current_tolerance"},
             {"  solver: {diag_min_threshold: x}\n", "solver.diag_min_threshold"},
             {"  solver: {ilut_fill_factor: x}\n", "solver.ilut_fill_factor"},
             {"  solver: {linear: {diag_min_threshold: x}}\n", "solver.linear.diag_min_threshold"},
             {"  solver: {iterative: {scaling_floor: x}}\n", "solver.iterative.scaling_floor"},
             {"  solver: {iterative: {ilut_drop_tolerance: x}}\n", "solver.iterative.ilut_drop_tolerance"},
             {"  solver: {nonlinear: {anderson: {beta: x}}}\n", "solver.nonlinear.anderson.beta"},
             {"  solver: {nonlinear: {trust_region: {max: x}}}\n", "solver.nonlinear.trust_region.max"},
             {"  shooting: {relaxation: x}\n", "shooting.relaxation"},
             {"  harmonic_balance: {tolerance: x}\n", "hb.tolerance"},
             {"  hb: {period: x}\n", "hb.period"},
         }) {
        // Exactly one mismatch is expected per section, so a key reported twice, or with a
        // different path, fails.
        const Parsed parsed = parse(simulation_netlist(c.section));
        EXPECT_EQ(parsed.errors, Diagnostics{mismatch(c.path, "number", "scalar")}) << c.section;
    }
    // The zero a failed number read returns is stored.
    const Parsed failed = parse(simulation_netlist("  newton: {initial_damping: x}\n"));
    // The failed read does not keep the default: initial_damping holds 0.0 after the parse.
    EXPECT_EQ(failed.options.newton_options.initial_damping, 0.0);
}

// Integers refuse "1.5", "5.0" and words; booleans refuse "1" and "maybe"; "~" is found as null. A
// whole section given as a scalar is reported with its full simulation-prefixed path, and hb
// appears as simulation.harmonic_balance. expect_mismatches also checks that the same parser reads
// a clean netlist afterwards.
TEST(SolverSettings, UnreadableValuesAndScalarSectionsAreTypeMismatches) {
    expect_mismatches({
        {"  newton: {max_iterations: fifty}\n", "newton.max_iterations", "integer", "scalar"},
        {"  newton: {max_iterations: 1.5}\n", "newton.max_iterations", "integer", "scalar"},
        {"  newton: {auto_damping: 1}\n", "newton.auto_damping", "boolean", "scalar"},
        {"  bdf: {enable: maybe}\n", "bdf.enable", "boolean", "scalar"},
        {"  bdf: {max_order: ~}\n", "bdf.max_order", "integer", "null"},
        {"  integrator: [a]\n", "simulation.integrator", "string", "sequence"},
        {"  advanced: {integration: {a: 1}}\n", "simulation.advanced.integration", "string", "map"},
        {"  timestep: {preset: {a: 1}}\n", "timestep.preset", "string", "map"},
        {"  timestep: {target_newton_iterations: 5.0}\n", "timestep.target_newton_iterations", "integer", "scalar"},
        {"  lte: {method: [a]}\n", "lte.method", "string", "sequence"},
        {"  solver: {preconditioner: [a]}\n", "solver.preconditioner", "string", "sequence"},
        {"  solver: {iterative: {preconditioner: {a: 1}}}\n", "solver.iterative.preconditioner", "string", "map"},
        {"  solver: {size_threshold: big}\n", "solver.size_threshold", "integer", "scalar"},
        {"  solver: {nonlinear: {broyden: {max_size: []}}}\n", "solver.nonlinear.broyden.max_size", "integer",
         "sequence"},
        {"  shooting: {max_iterations: ~}\n", "shooting.max_iterations", "integer", "null"},
        {"  hb: {initialize_from_transient: x}\n", "hb.initialize_from_transient", "boolean", "scalar"},
        {"  newton: 5\n", "simulation.newton", "map", "scalar"},
        {"  lte: x\n", "simulation.lte", "map", "scalar"},
        {"  solver: {linear: 1}\n", "simulation.solver.linear", "map", "scalar"},
        {"  solver: {nonlinear: {trust_region: on}}\n", "simulation.solver.nonlinear.trust_region", "map", "scalar"},
        {"  shooting: 1\n", "simulation.shooting", "map", "scalar"},
        {"  hb: 1\n", "simulation.harmonic_balance", "map", "scalar"},
    });
}
