// Option records of step-size control, error estimation, stiffness handling and the two
// steady-state analyses.

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/stepping/timestep_config.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Each field of the five records below is bound with def_readwrite, so Python reads and writes the
// member directly; no value is range-checked or compared with another on assignment, so, for
// example, dt_min may be set above dt_max or max_rejections to zero without any error raised here.
void register_step_option_classes(py::module_& m) {
    // No Python base: the inherited fields are properties of this class of its own.
    py::class_<AdvancedTimestepConfig>(m, "AdvancedTimestepConfig",
                                       "Advanced adaptive timestep configuration with Newton feedback")
        .def(py::init<>())
        .def_readwrite("dt_min", &AdvancedTimestepConfig::dt_min)
        .def_readwrite("dt_max", &AdvancedTimestepConfig::dt_max)
        .def_readwrite("dt_initial", &AdvancedTimestepConfig::dt_initial)
        .def_readwrite("safety_factor", &AdvancedTimestepConfig::safety_factor)
        .def_readwrite("error_tolerance", &AdvancedTimestepConfig::error_tolerance)
        .def_readwrite("growth_factor", &AdvancedTimestepConfig::growth_factor)
        .def_readwrite("shrink_factor", &AdvancedTimestepConfig::shrink_factor)
        .def_readwrite("max_rejections", &AdvancedTimestepConfig::max_rejections)
        .def_readwrite("k_p", &AdvancedTimestepConfig::k_p)
        .def_readwrite("k_i", &AdvancedTimestepConfig::k_i)
        .def_readwrite("target_newton_iterations", &AdvancedTimestepConfig::target_newton_iterations)
        .def_readwrite("min_newton_iterations", &AdvancedTimestepConfig::min_newton_iterations)
        .def_readwrite("max_newton_iterations", &AdvancedTimestepConfig::max_newton_iterations)
        .def_readwrite("newton_feedback_gain", &AdvancedTimestepConfig::newton_feedback_gain)
        .def_readwrite("max_growth_rate", &AdvancedTimestepConfig::max_growth_rate)
        .def_readwrite("max_shrink_rate", &AdvancedTimestepConfig::max_shrink_rate)
        .def_readwrite("enable_smoothing", &AdvancedTimestepConfig::enable_smoothing)
        .def_readwrite("lte_weight", &AdvancedTimestepConfig::lte_weight)
        .def_readwrite("newton_weight", &AdvancedTimestepConfig::newton_weight)
        .def_static("defaults", &AdvancedTimestepConfig::defaults)
        .def_static("for_switching", &AdvancedTimestepConfig::for_switching)
        .def_static("for_power_electronics", &AdvancedTimestepConfig::for_power_electronics);

    // defaults and step_doubling are bound with def_static, like the three presets of
    // AdvancedTimestepConfig above, so they are called on the class, as
    // RichardsonLTEConfig.defaults(), not on an instance.
    py::class_<RichardsonLTEConfig>(m, "RichardsonLTEConfig", "Richardson LTE estimator configuration")
        .def(py::init<>())
        .def_readwrite("method", &RichardsonLTEConfig::method)
        .def_readwrite("extrapolation_order", &RichardsonLTEConfig::extrapolation_order)
        .def_readwrite("voltage_tolerance", &RichardsonLTEConfig::voltage_tolerance)
        .def_readwrite("current_tolerance", &RichardsonLTEConfig::current_tolerance)
        .def_readwrite("use_weighted_norm", &RichardsonLTEConfig::use_weighted_norm)
        .def_readwrite("history_depth", &RichardsonLTEConfig::history_depth)
        .def_static("defaults", &RichardsonLTEConfig::defaults)
        .def_static("step_doubling", &RichardsonLTEConfig::step_doubling);

    // Unlike the two records above, StiffnessConfig has no preset factories bound, so a Python
    // user starts from the default constructor and sets the thresholds, cooldown and integrator
    // fields one by one.
    py::class_<StiffnessConfig>(m, "StiffnessConfig", "Stiffness handling configuration")
        .def(py::init<>())
        .def_readwrite("enable", &StiffnessConfig::enable)
        .def_readwrite("rejection_streak_threshold", &StiffnessConfig::rejection_streak_threshold)
        .def_readwrite("newton_iter_threshold", &StiffnessConfig::newton_iter_threshold)
        .def_readwrite("newton_streak_threshold", &StiffnessConfig::newton_streak_threshold)
        .def_readwrite("cooldown_steps", &StiffnessConfig::cooldown_steps)
        .def_readwrite("dt_backoff", &StiffnessConfig::dt_backoff)
        .def_readwrite("max_bdf_order", &StiffnessConfig::max_bdf_order)
        .def_readwrite("monitor_conditioning", &StiffnessConfig::monitor_conditioning)
        .def_readwrite("conditioning_error_threshold", &StiffnessConfig::conditioning_error_threshold)
        .def_readwrite("switch_integrator", &StiffnessConfig::switch_integrator)
        .def_readwrite("stiff_integrator", &StiffnessConfig::stiff_integrator);

    // PeriodicSteadyStateOptions and HarmonicBalanceOptions both carry period, max_iterations,
    // tolerance and relaxation under the same names, but they are separate classes with no shared
    // Python base, so one cannot be passed where the other is expected.
    py::class_<PeriodicSteadyStateOptions>(m, "PeriodicSteadyStateOptions", "Shooting method configuration")
        .def(py::init<>())
        .def_readwrite("period", &PeriodicSteadyStateOptions::period)
        .def_readwrite("max_iterations", &PeriodicSteadyStateOptions::max_iterations)
        .def_readwrite("tolerance", &PeriodicSteadyStateOptions::tolerance)
        .def_readwrite("relaxation", &PeriodicSteadyStateOptions::relaxation)
        .def_readwrite("store_last_transient", &PeriodicSteadyStateOptions::store_last_transient);

    // num_samples and initialize_from_transient exist only here; the shooting options carry
    // store_last_transient instead.
    py::class_<HarmonicBalanceOptions>(m, "HarmonicBalanceOptions", "Harmonic balance configuration")
        .def(py::init<>())
        .def_readwrite("period", &HarmonicBalanceOptions::period)
        .def_readwrite("num_samples", &HarmonicBalanceOptions::num_samples)
        .def_readwrite("max_iterations", &HarmonicBalanceOptions::max_iterations)
        .def_readwrite("tolerance", &HarmonicBalanceOptions::tolerance)
        .def_readwrite("relaxation", &HarmonicBalanceOptions::relaxation)
        .def_readwrite("initialize_from_transient", &HarmonicBalanceOptions::initialize_from_transient);
}

}  // namespace tarvex::python
