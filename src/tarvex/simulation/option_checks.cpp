/*
 * Validates simulation option records field by field and reports the first field that breaks its
 * rule, as an InvalidOption holding a prefixed field name, the value as text and the rule. An
 * OptionChecks gathers one record's checks; once one fails, every later check on it does nothing,
 * so the first failure in call order is the one reported. The find_invalid_* functions run the
 * check_* helpers on one or more checkers in a fixed order and return as soon as a checker has
 * failed. The harmonic-balance helpers raise a sample count below 3 to 3 and explain the raise.
 */
#include "tarvex/simulation/option_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

namespace tarvex::v1 {

namespace {

// Runs the checks of one record in order and keeps the first failure; later checks then
// do nothing. A check named by a field only tests it: finite, positive and so on.
class OptionChecks {
public:
    // The prefix goes before every reported field name, so "linear_solver." and "size_threshold"
    // report as "linear_solver.size_threshold".
    explicit OptionChecks(std::string_view prefix) : prefix(prefix) {}

    // Rvalue-qualified, so callers write std::move(checks).first_failure() and the stored failure
    // is moved out rather than copied.
    std::optional<InvalidOption> first_failure() && { return std::move(failure); }
    bool failed() const { return failure.has_value(); }

    void finite(std::string_view name, double value) {
        expect(std::isfinite(value), name, value, "must be finite");
    }
    // isfinite comes first, so both infinities and NaN fail; NaN would also fail the comparison
    // alone.
    void positive(std::string_view name, double value) {
        expect(std::isfinite(value) && value > 0.0, name, value, "must be finite and > 0");
    }
    void non_negative(std::string_view name, double value) {
        expect(std::isfinite(value) && value >= 0.0, name, value, "must be finite and >= 0");
    }
    // Infinity stands for "no bound" in these.
    void positive_or_infinite(std::string_view name, double value) {
        // No isfinite test here, so +inf passes while NaN fails, because every comparison with NaN
        // is false; -inf fails as well.
        expect(value > 0.0, name, value, "must be > 0");
    }
    void non_negative_or_infinite(std::string_view name, double value) {
        expect(value >= 0.0, name, value, "must be >= 0");
    }
    // Accepts any sign and both infinities; only NaN fails.
    void not_nan(std::string_view name, double value) { expect(!std::isnan(value), name, value, "must not be NaN"); }
    // A factor that grows a quantity.
    void growth(std::string_view name, double value) {
        expect(std::isfinite(value) && value >= 1.0, name, value, "must be finite and >= 1");
    }
    // A factor that shrinks a quantity without reaching 0.
    void shrink(std::string_view name, double value) {
        // For example 0.5 and 1 pass, while 0, 1.5 and NaN fail.
        expect(std::isfinite(value) && value > 0.0 && value <= 1.0, name, value, "must be finite, > 0 and <= 1");
    }
    void unit_interval(std::string_view name, double value) {
        expect(std::isfinite(value) && value >= 0.0 && value <= 1.0, name, value, "must be finite, >= 0 and <= 1");
    }
    // Integer checks keep the same first-failure rule as expect, but write the value with
    // std::to_string.
    void at_least(std::string_view name, long long value, long long minimum) {
        if (!failed() && value < minimum) {
            fail(name, std::to_string(value), "must be >= " + std::to_string(minimum));
        }
    }
    void between(std::string_view name, long long value, long long low, long long high) {
        if (!failed() && (value < low || value > high)) {
            fail(name, std::to_string(value),
                 "must be between " + std::to_string(low) + " and " + std::to_string(high));
        }
    }
    // An enumeration holds one of its `count` values, numbered from 0.
    template <typename Enum>
    void enumerator(std::string_view name, Enum value, int count, std::string_view type) {
        // Cast to long long so an enumeration of any underlying type compares with count; count 6
        // accepts 0 to 5, and a value cast in from outside that range fails.
        const auto number = static_cast<long long>(value);
        if (!failed() && (number < 0 || number >= count)) {
            fail(name, std::to_string(number), "must be a value of " + std::string(type));
        }
    }
    // A rule between fields, reported on the field given.
    void require(bool valid, std::string_view name, double value, const char* rule) {
        expect(valid, name, value, rule);
    }
    // Two bounds in order, reported on the lower with the upper's value.
    void ordered(std::string_view low_name, double low, std::string_view high_name, double high) {
        // NaN on either side makes low > high false and passes here, so NaN must be caught by each
        // bound's own check. Integer bounds, such as BDF orders, convert to double on the way in.
        if (!failed() && low > high) {
            // The upper field also gets the prefix, as in "must be <= bdf_config.max_order (3)".
            fail(low_name, number_text(low),
                 "must be <= " + prefix + std::string(high_name) + " (" + number_text(high) + ")");
        }
    }
    // Unconditional: it overwrites any earlier failure, so a caller outside this class tests
    // failed() first to keep the first one.
    void fail(std::string_view name, std::string value, std::string rule) {
        failure = InvalidOption{prefix + std::string(name), std::move(value), std::move(rule)};
    }

private:
    void expect(bool valid, std::string_view name, double value, const char* rule) {
        if (!failed() && !valid) {
            fail(name, number_text(value), rule);
        }
    }

    // The shortest text that reads back as the same double.
    static std::string number_text(double value) {
        // 32 bytes leave room for the longest shortest round-trip form of a double, 24 characters;
        // infinities and NaN come out as "inf", "-inf" and "nan".
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, value);
        return std::string(text, written.ptr);
    }

    std::string prefix;
    std::optional<InvalidOption> failure;
};

// Names carry no record prefix; find_invalid_newton_option gives the checker the one that fits
// where the record sits.
void check_newton(OptionChecks& checks, const NewtonOptions& o) {
    checks.at_least("max_iterations", o.max_iterations, 1);
    checks.positive("initial_damping", o.initial_damping);
    checks.non_negative("min_damping", o.min_damping);
    const ConvergenceChecker::Tolerances& tol = o.tolerances;
    // Tolerances may be 0; only negative, infinite or NaN values fail.
    checks.non_negative("tolerances.voltage_abstol", tol.voltage_abstol);
    checks.non_negative("tolerances.voltage_reltol", tol.voltage_reltol);
    checks.non_negative("tolerances.current_abstol", tol.current_abstol);
    checks.non_negative("tolerances.current_reltol", tol.current_reltol);
    checks.non_negative("tolerances.residual_tol", tol.residual_tol);
    checks.at_least("anderson_depth", o.anderson_depth, 1);
    checks.positive("anderson_beta", o.anderson_beta);
    checks.at_least("broyden_max_size", o.broyden_max_size, 0);
    checks.at_least("krylov_max_iterations", o.krylov_max_iterations, 1);
    checks.at_least("krylov_restart", o.krylov_restart, 1);
    checks.positive("krylov_tolerance", o.krylov_tolerance);
    checks.positive("jfnk_epsilon", o.jfnk_epsilon);
    checks.non_negative("jfnk_min_epsilon", o.jfnk_min_epsilon);
    // Any sign and either infinity are accepted here.
    checks.not_nan("krylov_residual_cache_tolerance", o.krylov_residual_cache_tolerance);
    // +inf is accepted as a step with no limit, while 0 fails.
    checks.positive_or_infinite("max_voltage_step", o.max_voltage_step);
    checks.positive_or_infinite("max_current_step", o.max_current_step);
    checks.at_least("stall_window", o.stall_window, 1);
    checks.non_negative("stall_threshold", o.stall_threshold);
    checks.positive("trust_radius", o.trust_radius);
    // The trust region shrinks by a factor in (0, 1] and grows by one of at least 1.
    checks.shrink("trust_shrink", o.trust_shrink);
    checks.growth("trust_expand", o.trust_expand);
    checks.non_negative("trust_min", o.trust_min);
    checks.positive_or_infinite("trust_max", o.trust_max);
}

void check_linear_solver(OptionChecks& checks, const LinearSolverStackConfig& o) {
    // Each solver kind must be one of 6 values numbered from 0; an empty order list checks
    // nothing.
    constexpr int kinds = 6;
    for (std::size_t i = 0; i < o.order.size(); ++i) {
        // The index is part of the field name, so a bad third entry reports as
        // "linear_solver.order[2]".
        checks.enumerator("order[" + std::to_string(i) + "]", o.order[i], kinds, "LinearSolverKind");
    }
    for (std::size_t i = 0; i < o.fallback_order.size(); ++i) {
        checks.enumerator("fallback_order[" + std::to_string(i) + "]", o.fallback_order[i], kinds, "LinearSolverKind");
    }
    checks.non_negative("direct_config.pivot_tolerance", o.direct_config.pivot_tolerance);
    const IterativeSolverConfig& krylov = o.iterative_config;
    checks.at_least("iterative_config.max_iterations", krylov.max_iterations, 1);
    checks.positive("iterative_config.tolerance", krylov.tolerance);
    checks.at_least("iterative_config.restart", krylov.restart, 1);
    // The preconditioner must be one of 5 values numbered from 0.
    checks.enumerator("iterative_config.preconditioner", krylov.preconditioner, 5, "PreconditionerKind");
    checks.non_negative("iterative_config.scaling_floor", krylov.scaling_floor);
    checks.non_negative("iterative_config.ilut_drop_tolerance", krylov.ilut_drop_tolerance);
    checks.positive("iterative_config.ilut_fill_factor", krylov.ilut_fill_factor);
    checks.at_least("size_threshold", o.size_threshold, 0);
    checks.at_least("nnz_threshold", o.nnz_threshold, 0);
    checks.non_negative("diag_min_threshold", o.diag_min_threshold);
}

void check_step_control(OptionChecks& checks, const AdvancedTimestepConfig& c) {
    // dt_initial of 0 or less means "start from dt". A run bounds its steps by the options'
    // own dt_min and dt_max, inside which the controller clamps its proposals to these two;
    // the wrong way round they would clamp every proposal to one of them.
    checks.finite("timestep_config.dt_initial", c.dt_initial);
    // Either bound may be +inf, and the ordered check below then needs dt_min <= dt_max.
    checks.non_negative_or_infinite("timestep_config.dt_min", c.dt_min);
    checks.non_negative_or_infinite("timestep_config.dt_max", c.dt_max);
    checks.ordered("timestep_config.dt_min", c.dt_min, "timestep_config.dt_max", c.dt_max);
    checks.positive("timestep_config.safety_factor", c.safety_factor);
    checks.positive("timestep_config.error_tolerance", c.error_tolerance);
    checks.growth("timestep_config.growth_factor", c.growth_factor);
    checks.shrink("timestep_config.shrink_factor", c.shrink_factor);
    checks.at_least("timestep_config.max_rejections", c.max_rejections, 0);
    checks.non_negative("timestep_config.k_p", c.k_p);
    checks.non_negative("timestep_config.k_i", c.k_i);
    checks.at_least("timestep_config.target_newton_iterations", c.target_newton_iterations, 0);
    checks.at_least("timestep_config.min_newton_iterations", c.min_newton_iterations, 0);
    // At least 1 iteration is required here, while the target and the minimum may be 0.
    checks.at_least("timestep_config.max_newton_iterations", c.max_newton_iterations, 1);
    // Above 1 the feedback factor turns negative for iteration counts near the maximum.
    checks.unit_interval("timestep_config.newton_feedback_gain", c.newton_feedback_gain);
    checks.growth("timestep_config.max_growth_rate", c.max_growth_rate);
    checks.shrink("timestep_config.max_shrink_rate", c.max_shrink_rate);
    checks.non_negative("timestep_config.lte_weight", c.lte_weight);
    checks.non_negative("timestep_config.newton_weight", c.newton_weight);
    // Guarded by failed() because fail would otherwise replace an earlier failure.
    if (!checks.failed() && c.lte_weight == 0.0 && c.newton_weight == 0.0) {
        // Both zero would propose a zero step after every accepted one.
        checks.fail("timestep_config.newton_weight", "0", "must be > 0 when lte_weight is 0");
    }
    // The proposal after an accepted step blends the two factors by these weights. If even
    // their largest values blend to 1 or less, no step is ever longer than the one before:
    // the run shrinks its steps until it crawls at the shortest one.
    const double largest_change = c.lte_weight * c.growth_factor + c.newton_weight * (1.0 + c.newton_feedback_gain);
    checks.require(largest_change > 1.0, "timestep_config.lte_weight", c.lte_weight,
                   "lets no step grow: lte_weight * growth_factor + newton_weight * (1 + newton_feedback_gain) "
                   "must be > 1");
}

void check_error_and_order_control(OptionChecks& checks, const SimulationOptions& o) {
    const RichardsonLTEConfig& lte = o.lte_config;
    // The method must be one of 2 values numbered from 0.
    checks.enumerator("lte_config.method", lte.method, 2, "TimestepMethod");
    checks.at_least("lte_config.extrapolation_order", lte.extrapolation_order, 1);
    checks.positive("lte_config.voltage_tolerance", lte.voltage_tolerance);
    checks.positive("lte_config.current_tolerance", lte.current_tolerance);
    // The estimate compares the new state with a line through the two newest ones.
    if (!checks.failed() && lte.history_depth < 2) {
        // Reported with the integer written out, like at_least with a minimum of 2.
        checks.fail("lte_config.history_depth", std::to_string(lte.history_depth), "must be >= 2");
    }

    const BDFOrderConfig& bdf = o.bdf_config;
    // Each order must lie in 1 to 5 before the two are compared, so the ordered check only sees
    // values inside that range.
    checks.between("bdf_config.min_order", bdf.min_order, 1, 5);
    checks.between("bdf_config.max_order", bdf.max_order, 1, 5);
    checks.ordered("bdf_config.min_order", bdf.min_order, "bdf_config.max_order", bdf.max_order);
    checks.between("bdf_config.initial_order", bdf.initial_order, 1, 5);
    checks.non_negative("bdf_config.order_increase_threshold", bdf.order_increase_threshold);
    checks.non_negative("bdf_config.order_decrease_threshold", bdf.order_decrease_threshold);
    checks.at_least("bdf_config.steps_before_increase", bdf.steps_before_increase, 0);

    const StiffnessConfig& stiff = o.stiffness_config;
    checks.at_least("stiffness_config.rejection_streak_threshold", stiff.rejection_streak_threshold, 0);
    checks.at_least("stiffness_config.newton_iter_threshold", stiff.newton_iter_threshold, 0);
    checks.at_least("stiffness_config.newton_streak_threshold", stiff.newton_streak_threshold, 0);
    checks.at_least("stiffness_config.cooldown_steps", stiff.cooldown_steps, 0);
    checks.shrink("stiffness_config.dt_backoff", stiff.dt_backoff);
    // Bounded by the same 1 to 5 range as the BDF orders above.
    checks.between("stiffness_config.max_bdf_order", stiff.max_bdf_order, 1, 5);
    checks.non_negative_or_infinite("stiffness_config.conditioning_error_threshold",
                                    stiff.conditioning_error_threshold);
    // Uses the same 10-value range as the top-level integrator.
    checks.enumerator("stiffness_config.stiff_integrator", stiff.stiff_integrator, 10, "Integrator");
}

void check_recovery(OptionChecks& checks, const SimulationOptions& o) {
    checks.at_least("max_step_retries", o.max_step_retries, 0);
    const FallbackPolicyOptions& policy = o.fallback_policy;
    checks.at_least("fallback_policy.gmin_retry_threshold", policy.gmin_retry_threshold, 0);
    // Each of the two Gmin values must be above 0 on its own; they are not compared with each
    // other.
    checks.positive("fallback_policy.gmin_initial", policy.gmin_initial);
    checks.positive("fallback_policy.gmin_max", policy.gmin_max);
    checks.growth("fallback_policy.gmin_growth", policy.gmin_growth);

    const ModelRegularizationOptions& m = o.model_regularization;
    checks.at_least("model_regularization.retry_threshold", m.retry_threshold, 0);
    checks.at_least("model_regularization.max_escalations", m.max_escalations, 0);
    checks.growth("model_regularization.escalation_factor", m.escalation_factor);
    // Pairs each field's name with its value so one loop checks all ten, in this order, choosing
    // the rule by the name's suffix.
    for (const auto& [name, bound] : {std::pair<const char*, double>{"mosfet_kp_max", m.mosfet_kp_max},
                                      {"mosfet_g_off_min", m.mosfet_g_off_min},
                                      {"diode_g_on_max", m.diode_g_on_max},
                                      {"diode_g_off_min", m.diode_g_off_min},
                                      {"igbt_g_on_max", m.igbt_g_on_max},
                                      {"igbt_g_off_min", m.igbt_g_off_min},
                                      {"switch_g_on_max", m.switch_g_on_max},
                                      {"switch_g_off_min", m.switch_g_off_min},
                                      {"vcswitch_g_on_max", m.vcswitch_g_on_max},
                                      {"vcswitch_g_off_min", m.vcswitch_g_off_min}}) {
        // A floor of 0 on an off conductance leaves it as it is; a ceiling must be above 0.
        if (std::string_view(name).ends_with("_g_off_min")) {
            checks.non_negative("model_regularization." + std::string(name), bound);
        } else {
            checks.positive("model_regularization." + std::string(name), bound);
        }
    }
}

void check_switching_energies(OptionChecks& checks, const SimulationOptions& o) {
    // The container's iteration order decides which device is reported first, with its name in
    // brackets, as in "switching_energy[<device>].eoff".
    for (const auto& [device, energy] : o.switching_energy) {
        const std::string entry = "switching_energy[" + device + "].";
        checks.non_negative(entry + "eon", energy.eon);
        checks.non_negative(entry + "eoff", energy.eoff);
        checks.non_negative(entry + "err", energy.err);
    }
}

void check_dc_config(OptionChecks& checks, const DCConvergenceConfig& c) {
    // The strategy must be one of 5 values numbered from 0.
    checks.enumerator("strategy", c.strategy, 5, "DCStrategy");
    const GminConfig& gmin = c.gmin_config;
    checks.positive("gmin_config.initial_gmin", gmin.initial_gmin);
    checks.non_negative("gmin_config.final_gmin", gmin.final_gmin);
    checks.growth("gmin_config.reduction_factor", gmin.reduction_factor);
    checks.at_least("gmin_config.max_steps", gmin.max_steps, 0);
    const SourceSteppingConfig& source = c.source_config;
    // The scales only need to be finite; any sign passes and they are not ordered.
    checks.finite("source_config.initial_scale", source.initial_scale);
    checks.finite("source_config.final_scale", source.final_scale);
    checks.positive("source_config.initial_step", source.initial_step);
    checks.positive("source_config.min_step", source.min_step);
    checks.positive("source_config.max_step", source.max_step);
    checks.at_least("source_config.max_steps", source.max_steps, 0);
    checks.growth("source_config.step_increase", source.step_increase);
    checks.shrink("source_config.step_decrease", source.step_decrease);
    checks.at_least("source_config.max_failures", source.max_failures, 0);
    const PseudoTransientConfig& pseudo = c.pseudo_config;
    checks.positive("pseudo_config.initial_dt", pseudo.initial_dt);
    checks.positive("pseudo_config.max_dt", pseudo.max_dt);
    checks.positive("pseudo_config.min_dt", pseudo.min_dt);
    checks.growth("pseudo_config.dt_increase", pseudo.dt_increase);
    checks.shrink("pseudo_config.dt_decrease", pseudo.dt_decrease);
    checks.positive("pseudo_config.convergence_threshold", pseudo.convergence_threshold);
    checks.at_least("pseudo_config.max_iterations", pseudo.max_iterations, 0);
    checks.non_negative("pseudo_config.pseudo_capacitance", pseudo.pseudo_capacitance);
    const InitializationConfig& init = c.init_config;
    checks.finite("init_config.default_voltage", init.default_voltage);
    checks.finite("init_config.supply_voltage", init.supply_voltage);
    checks.finite("init_config.diode_forward", init.diode_forward);
    checks.finite("init_config.mosfet_threshold", init.mosfet_threshold);
    // Zero restarts is allowed; only a negative count fails.
    checks.at_least("init_config.max_random_restarts", init.max_random_restarts, 0);
    checks.non_negative("init_config.random_voltage_range", init.random_voltage_range);
    checks.at_least("max_strategy_attempts", c.max_strategy_attempts, 0);
}

}  // namespace

// For example a size_threshold of -1 reads "Invalid option linear_solver.size_threshold = -1: must
// be >= 0".
std::string invalid_option_message(const InvalidOption& invalid) {
    return "Invalid option " + invalid.field + " = " + invalid.value + ": " + invalid.rule;
}

// The prefix is the record's path inside its parent, such as "newton_options." from the transient
// check.
std::optional<InvalidOption> find_invalid_newton_option(const NewtonOptions& options, std::string_view prefix) {
    OptionChecks checks(prefix);
    check_newton(checks, options);
    return std::move(checks).first_failure();
}

std::optional<InvalidOption> find_invalid_transient_option(const SimulationOptions& options) {
    OptionChecks top("");
    // Top-level fields carry no prefix and share one checker with the step, order, recovery and
    // switching-energy checks.
    top.enumerator("integrator", options.integrator, 10, "Integrator");
    top.enumerator("step_mode", options.step_mode, 2, "StepMode");
    top.enumerator("formulation_mode", options.formulation_mode, 2, "FormulationMode");
    top.enumerator("control_mode", options.control_mode, 3, "ControlUpdateMode");
    top.non_negative("control_sample_time", options.control_sample_time);
    check_step_control(top, options.timestep_config);
    check_error_and_order_control(top, options);
    check_recovery(top, options);
    check_switching_energies(top, options);
    // Returning here keeps a top-level failure from being hidden by the Newton and linear-solver
    // groups, each of which has its own checker.
    if (top.failed()) {
        return std::move(top).first_failure();
    }
    // A Newton failure returns before the linear solver is looked at, so at most one failure ever
    // comes back.
    if (auto newton = find_invalid_newton_option(options.newton_options, "newton_options.")) {
        return newton;
    }
    OptionChecks linear("linear_solver.");
    check_linear_solver(linear, options.linear_solver);
    return std::move(linear).first_failure();
}

std::optional<InvalidOption> find_invalid_periodic_option(const PeriodicSteadyStateOptions& options,
                                                          std::string_view prefix) {
    OptionChecks checks(prefix);
    // A tolerance of 0 passes, while the relaxation must be above 0.
    checks.non_negative("tolerance", options.tolerance);
    checks.positive("relaxation", options.relaxation);
    return std::move(checks).first_failure();
}

namespace {

// The fewest samples the harmonic-balance count is raised to.
constexpr int least_harmonic_balance_samples = 3;

}  // namespace

int harmonic_balance_sample_count(const HarmonicBalanceOptions& options) {
    // A num_samples of 0, 2 or a negative count becomes 3; 3 and above pass through unchanged.
    return std::max(options.num_samples, least_harmonic_balance_samples);
}

std::optional<std::string> harmonic_balance_sample_meaning(const HarmonicBalanceOptions& options) {
    // No message when the count is used as given.
    if (options.num_samples >= least_harmonic_balance_samples) {
        return std::nullopt;
    }
    const std::string least = std::to_string(least_harmonic_balance_samples);
    // For num_samples 1 this reads "num_samples 1 is below 3: harmonic balance takes 3 samples".
    return "num_samples " + std::to_string(options.num_samples) + " is below " + least +
           ": harmonic balance takes " + least + " samples";
}

std::optional<InvalidOption> find_invalid_dc_option(const SimulationOptions& options) {
    // The sources are evaluated at the start of the window.
    OptionChecks window("");
    // tstart is checked first and alone; a non-finite start stops the check before dc_config is
    // read.
    window.finite("tstart", options.tstart);
    if (window.failed()) {
        return std::move(window).first_failure();
    }
    OptionChecks dc("dc_config.");
    check_dc_config(dc, options.dc_config);
    // Each group returns its failure before the next group runs, in the order tstart, dc_config,
    // then linear_solver.
    if (dc.failed()) {
        return std::move(dc).first_failure();
    }
    OptionChecks linear("linear_solver.");
    check_linear_solver(linear, options.linear_solver);
    return std::move(linear).first_failure();
}

}  // namespace tarvex::v1
