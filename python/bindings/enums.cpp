// The eighteen enumerations of the module, each registered with its values in
// numeric order; all but DeviceType also copy their values to module scope.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/registration.hpp"
#include "drivers/analytical.hpp"
#include "drivers/build_queries.hpp"
#include "tarvex/core/device_type.hpp"
#include "tarvex/core/integrator.hpp"
#include "tarvex/simulation/simulation_enums.hpp"
#include "tarvex/solvers/dc/dc_config.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/solver_status.hpp"

namespace py = pybind11;

namespace tarvex::python {

namespace {

// Chooses whether register_enum stops after registering the type (EnumOnly) or also copies each
// value into the module namespace (AlsoModule, the default).
enum class Scope { EnumOnly, AlsoModule };

// An integer that names no value of the enumeration never becomes one: it would reach
// the engine as a method, mode or code that no branch handles.
template <typename Enum>
Enum checked_value(int value, const std::vector<Enum>& members, const char* name) {
    // Linear search over the registered members, comparing each after casting value to Enum. The
    // cast is defined for any int because register_enum asserts the underlying type is int.
    if (std::find(members.begin(), members.end(), static_cast<Enum>(value)) == members.end()) {
        // The message carries the name the type has in Python, e.g. "7 is not a valid RLCDamping"
        // when 7 matches none of its three members. py::value_error surfaces as ValueError.
        throw py::value_error(std::to_string(value) + " is not a valid " + name);
    }
    // Reached only for a match, so every value returned names a registered member.
    return static_cast<Enum>(value);
}

// Registers one enumeration and swaps the integer-taking constructor and unpickling hook that
// py::enum_ installs for ones that refuse non-members. Both lambdas keep name as a raw pointer and
// use it on every later failing call, so it must outlive the module; each caller here passes a
// string literal.
template <typename Enum>
void register_enum(py::module_& m, const char* name, const char* doc,
                   std::initializer_list<std::pair<const char*, Enum>> values, Scope scope = Scope::AlsoModule) {
    // The replacement hooks take an int. This keeps that parameter equal to the underlying type,
    // and an enumeration based on any other type stops the build here.
    static_assert(std::is_same_v<std::underlying_type_t<Enum>, int>);
    using Base = py::class_<Enum>;
    // py::enum_ registers Enum as a class of m and installs its own __init__ and __setstate__,
    // both overwritten below.
    py::enum_<Enum> type(m, name, doc);
    // Collected in list order, but used only for membership tests, where order has no effect.
    std::vector<Enum> members;
    for (const auto& [value_name, value] : values) {
        // Adds the name to __members__ and as a class attribute. pybind11 rejects a name given
        // twice but keeps two names that share one value.
        type.value(value_name, value);
        members.push_back(value);
    }
    // The constructor and the unpickling hook, in place of the library's, which take any integer.
    type.attr("__init__") = py::cpp_function(
        [members, name](py::detail::value_and_holder& v_h, int value) {
            // Builds the native value inside the Python instance; false means no alias type is
            // needed. The function is assigned without py::sibling, so it replaces the old
            // overload set rather than joining it, and the unchecked int constructor is gone.
            py::detail::initimpl::construct<Base>(v_h, checked_value(value, members, name), false);
        },
        py::detail::is_new_style_constructor(), py::name("__init__"), py::is_method(type), py::arg("value"));
    // py::enum_ pickles a member as its int. Unpickling goes through this hook, so a stored int
    // naming no member raises ValueError. pos_only makes state positional.
    type.attr("__setstate__") = py::cpp_function(
        [members, name](py::detail::value_and_holder& v_h, int state) {
            // The last argument is true when the instance belongs to a Python subclass rather than
            // the registered type, the same test pybind11's own pickle support makes.
            py::detail::initimpl::setstate<Base>(v_h, checked_value(state, members, name),
                                                 Py_TYPE(v_h.inst) != v_h.type->type);
        },
        py::detail::is_new_style_constructor(), py::name("__setstate__"), py::is_method(type), py::arg("state"),
        py::pos_only());
    // Runs after every value is added, so export_values copies all of them into m.
    if (scope == Scope::AlsoModule) {
        // A bare name exported by two enumerations is rebound by the later export. None_
        // (DeviceHint, PreconditionerKind, SIMDLevel), Auto (DCStrategy, ControlUpdateMode) and
        // Direct (DCStrategy, FormulationMode) at module scope mean whichever ran last. Qualified
        // forms such as DCStrategy.Auto are unaffected.
        type.export_values();
    }
}

}  // namespace

// Registers five enumerations in the order shown. Within this function, DCStrategy exports Auto
// and Direct and DeviceHint exports None_, names that later exports may rebind.
void register_core_enums(py::module_& m) {
    using v1::DeviceType;
    // DeviceType keeps its values to itself: several of its names are classes of the module.
    register_enum<DeviceType>(m, "DeviceType", "Device type enumeration",
                              {{"Resistor", DeviceType::Resistor},
                               {"Capacitor", DeviceType::Capacitor},
                               {"Inductor", DeviceType::Inductor},
                               {"VoltageSource", DeviceType::VoltageSource},
                               {"CurrentSource", DeviceType::CurrentSource},
                               {"Diode", DeviceType::Diode},
                               {"Switch", DeviceType::Switch},
                               {"MOSFET", DeviceType::MOSFET},
                               {"IGBT", DeviceType::IGBT},
                               {"Transformer", DeviceType::Transformer}},
                              Scope::EnumOnly);

    using v1::SolverStatus;
    // No other enumeration in this file exports these six names, so their module-level forms are
    // unambiguous here.
    register_enum<SolverStatus>(m, "SolverStatus", "Newton solver status",
                                {{"Success", SolverStatus::Success},
                                 {"MaxIterationsReached", SolverStatus::MaxIterationsReached},
                                 {"SingularMatrix", SolverStatus::SingularMatrix},
                                 {"NumericalError", SolverStatus::NumericalError},
                                 {"ConvergenceStall", SolverStatus::ConvergenceStall},
                                 {"Diverging", SolverStatus::Diverging}});

    using v1::DCStrategy;
    // Auto and Direct are also exported by ControlUpdateMode and FormulationMode. Use
    // DCStrategy.Auto or DCStrategy.Direct to be exact.
    register_enum<DCStrategy>(m, "DCStrategy", "DC analysis convergence strategy",
                              {{"Direct", DCStrategy::Direct},
                               {"GminStepping", DCStrategy::GminStepping},
                               {"SourceStepping", DCStrategy::SourceStepping},
                               {"PseudoTransient", DCStrategy::PseudoTransient},
                               {"Auto", DCStrategy::Auto}});

    using v1::RLCDamping;
    register_enum<RLCDamping>(m, "RLCDamping", "RLC circuit damping type",
                              {{"Underdamped", RLCDamping::Underdamped},
                               {"Critical", RLCDamping::Critical},
                               {"Overdamped", RLCDamping::Overdamped}});

    using v1::DeviceHint;
    // None is a Python keyword, so DeviceHint::None is exposed as None_. PreconditionerKind and
    // SIMDLevel use the same spelling.
    register_enum<DeviceHint>(m, "DeviceHint", "Node initialization hints",
                              {{"None_", DeviceHint::None},
                               {"DiodeAnode", DeviceHint::DiodeAnode},
                               {"DiodeCathode", DeviceHint::DiodeCathode},
                               {"MOSFETGate", DeviceHint::MOSFETGate},
                               {"MOSFETDrain", DeviceHint::MOSFETDrain},
                               {"MOSFETSource", DeviceHint::MOSFETSource},
                               {"BJTBase", DeviceHint::BJTBase},
                               {"BJTCollector", DeviceHint::BJTCollector},
                               {"BJTEmitter", DeviceHint::BJTEmitter},
                               {"SupplyPositive", DeviceHint::SupplyPositive},
                               {"SupplyNegative", DeviceHint::SupplyNegative},
                               {"Ground", DeviceHint::Ground}});
}

void register_linear_solver_enums(py::module_& m) {
    using v1::LinearSolverKind;
    register_enum<LinearSolverKind>(m, "LinearSolverKind", "Linear solver types",
                                    {{"SparseLU", LinearSolverKind::SparseLU},
                                     {"EnhancedSparseLU", LinearSolverKind::EnhancedSparseLU},
                                     {"KLU", LinearSolverKind::KLU},
                                     {"GMRES", LinearSolverKind::GMRES},
                                     {"BiCGSTAB", LinearSolverKind::BiCGSTAB},
                                     {"CG", LinearSolverKind::CG}});

    using Preconditioner = v1::IterativeSolverConfig::PreconditionerKind;
    // A type nested in IterativeSolverConfig, registered under a top-level name beside
    // LinearSolverKind; its None_ is one of the shared module-level names.
    register_enum<Preconditioner>(m, "PreconditionerKind", "Iterative preconditioner types",
                                  {{"None_", Preconditioner::None},
                                   {"Jacobi", Preconditioner::Jacobi},
                                   {"ILU0", Preconditioner::ILU0},
                                   {"ILUT", Preconditioner::ILUT},
                                   {"AMG", Preconditioner::AMG}});
}

void register_integration_enums(py::module_& m) {
    using v1::Integrator;
    register_enum<Integrator>(m, "Integrator", "Transient integration method",
                              {{"Trapezoidal", Integrator::Trapezoidal},
                               {"BDF1", Integrator::BDF1},
                               {"BDF2", Integrator::BDF2},
                               {"BDF3", Integrator::BDF3},
                               {"BDF4", Integrator::BDF4},
                               {"BDF5", Integrator::BDF5},
                               {"Gear", Integrator::Gear},
                               {"TRBDF2", Integrator::TRBDF2},
                               {"RosenbrockW", Integrator::RosenbrockW},
                               {"SDIRK2", Integrator::SDIRK2}});

    using v1::TimestepMethod;
    register_enum<TimestepMethod>(m, "TimestepMethod", "LTE estimation method",
                                  {{"StepDoubling", TimestepMethod::StepDoubling},
                                   {"Richardson", TimestepMethod::Richardson}});
}

// Eight enumerations, the largest group; every one of them is exported, SimulationDiagnosticCode
// included.
void register_simulation_enums(py::module_& m) {
    using v1::SimulationEventType;
    register_enum<SimulationEventType>(m, "SimulationEventType", "Simulation event kind",
                                       {{"SwitchOn", SimulationEventType::SwitchOn},
                                        {"SwitchOff", SimulationEventType::SwitchOff},
                                        {"ConvergenceWarning", SimulationEventType::ConvergenceWarning},
                                        {"TimestepChange", SimulationEventType::TimestepChange}});

    using v1::FallbackReasonCode;
    register_enum<FallbackReasonCode>(m, "FallbackReasonCode", "Reason code for solver fallback/retry actions",
                                      {{"NewtonFailure", FallbackReasonCode::NewtonFailure},
                                       {"LTERejection", FallbackReasonCode::LTERejection},
                                       {"EventSplit", FallbackReasonCode::EventSplit},
                                       {"StiffnessBackoff", FallbackReasonCode::StiffnessBackoff},
                                       {"TransientGminEscalation", FallbackReasonCode::TransientGminEscalation},
                                       {"MaxRetriesExceeded", FallbackReasonCode::MaxRetriesExceeded}});

    using v1::ThermalCouplingPolicy;
    register_enum<ThermalCouplingPolicy>(
        m, "ThermalCouplingPolicy", "Electro-thermal coupling policy",
        {{"LossOnly", ThermalCouplingPolicy::LossOnly},
         {"LossWithTemperatureScaling", ThermalCouplingPolicy::LossWithTemperatureScaling}});

    using v1::ThermalNetworkKind;
    register_enum<ThermalNetworkKind>(m, "ThermalNetworkKind", "Per-device thermal network kind",
                                      {{"SingleRC", ThermalNetworkKind::SingleRC},
                                       {"Foster", ThermalNetworkKind::Foster},
                                       {"Cauer", ThermalNetworkKind::Cauer}});

    using v1::TransientStepMode;
    // The native TransientStepMode gets the Python name StepMode, and Fixed and Variable also go
    // to module scope.
    register_enum<TransientStepMode>(m, "StepMode", "Canonical transient timestep mode",
                                     {{"Fixed", TransientStepMode::Fixed}, {"Variable", TransientStepMode::Variable}});

    using v1::ControlUpdateMode;
    // If register_simulation_enums runs after register_core_enums, module-level Auto ends up as
    // ControlUpdateMode.Auto.
    register_enum<ControlUpdateMode>(m, "ControlUpdateMode", "Global mixed-domain control scheduler mode",
                                     {{"Auto", ControlUpdateMode::Auto},
                                      {"Continuous", ControlUpdateMode::Continuous},
                                      {"Discrete", ControlUpdateMode::Discrete}});

    using v1::FormulationMode;
    // Likewise, this Direct rebinds DCStrategy's module-level Direct when exported later.
    register_enum<FormulationMode>(m, "FormulationMode", "Transient formulation mode for native runtime",
                                   {{"ProjectedWrapper", FormulationMode::ProjectedWrapper},
                                    {"Direct", FormulationMode::Direct}});

    using Code = v1::SimulationDiagnosticCode;
    // The zero value keeps the bare name "None": reachable through getattr and __members__.
    register_enum<Code>(m, "SimulationDiagnosticCode", "Typed simulation diagnostic code",
                        {{"None", Code::None},
                         {"DcOperatingPointFailure", Code::DcOperatingPointFailure},
                         {"InvalidInitialState", Code::InvalidInitialState},
                         {"InvalidTimeWindow", Code::InvalidTimeWindow},
                         {"InvalidTimestep", Code::InvalidTimestep},
                         {"InvalidThermalConfiguration", Code::InvalidThermalConfiguration},
                         {"UserStopRequested", Code::UserStopRequested},
                         {"TransientStepFailure", Code::TransientStepFailure},
                         {"PeriodicInvalidPeriod", Code::PeriodicInvalidPeriod},
                         {"PeriodicInvalidInitialState", Code::PeriodicInvalidInitialState},
                         {"PeriodicCycleFailure", Code::PeriodicCycleFailure},
                         {"PeriodicNoConvergence", Code::PeriodicNoConvergence},
                         {"HarmonicInvalidPeriod", Code::HarmonicInvalidPeriod},
                         {"HarmonicInvalidInitialState", Code::HarmonicInvalidInitialState},
                         {"HarmonicDifferentiationFailure", Code::HarmonicDifferentiationFailure},
                         {"HarmonicSolverFailure", Code::HarmonicSolverFailure}});
}

// The third enumeration in this file to export None_.
void register_simd_enum(py::module_& m) {
    using v1::SIMDLevel;
    // Registered like the others, so SIMDLevel(n) for an int that names no member raises
    // ValueError.
    register_enum<SIMDLevel>(m, "SIMDLevel", "SIMD capability level",
                             {{"None_", SIMDLevel::None},
                              {"SSE2", SIMDLevel::SSE2},
                              {"SSE4", SIMDLevel::SSE4},
                              {"AVX", SIMDLevel::AVX},
                              {"AVX2", SIMDLevel::AVX2},
                              {"AVX512", SIMDLevel::AVX512},
                              {"NEON", SIMDLevel::NEON}});
}

}  // namespace tarvex::python
