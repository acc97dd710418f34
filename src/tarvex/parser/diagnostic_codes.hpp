#pragma once

#include <string_view>

// Codes of the netlist diagnostics. An error code starts with TARVEX_YAML_E_, a warning
// code with TARVEX_YAML_W_; the prefix decides which list a diagnostic goes to.
namespace tarvex::v1::parser::diagnostic_code {

inline constexpr std::string_view unknown_field = "TARVEX_YAML_E_UNKNOWN_FIELD";
inline constexpr std::string_view type_mismatch = "TARVEX_YAML_E_TYPE_MISMATCH";
inline constexpr std::string_view duplicate_key = "TARVEX_YAML_E_DUPLICATE_KEY";
inline constexpr std::string_view param_invalid = "TARVEX_YAML_E_PARAM_INVALID";
inline constexpr std::string_view step_mode_invalid = "TARVEX_YAML_E_STEP_MODE_INVALID";
inline constexpr std::string_view legacy_transient_backend = "TARVEX_YAML_E_LEGACY_TRANSIENT_BACKEND";
inline constexpr std::string_view component_unsupported = "TARVEX_YAML_E_COMPONENT_UNSUPPORTED";
inline constexpr std::string_view pin_count = "TARVEX_YAML_E_PIN_COUNT";
inline constexpr std::string_view loss_model_invalid = "TARVEX_YAML_E_LOSS_MODEL_INVALID";
inline constexpr std::string_view loss_axis_invalid = "TARVEX_YAML_E_LOSS_AXIS_INVALID";
inline constexpr std::string_view loss_dimension_invalid = "TARVEX_YAML_E_LOSS_DIMENSION_INVALID";
inline constexpr std::string_view loss_range_invalid = "TARVEX_YAML_E_LOSS_RANGE_INVALID";
inline constexpr std::string_view thermal_range_invalid = "TARVEX_YAML_E_THERMAL_RANGE_INVALID";
inline constexpr std::string_view thermal_unsupported_component = "TARVEX_YAML_E_THERMAL_UNSUPPORTED_COMPONENT";
inline constexpr std::string_view thermal_missing_required = "TARVEX_YAML_E_THERMAL_MISSING_REQUIRED";
inline constexpr std::string_view thermal_dimension_invalid = "TARVEX_YAML_E_THERMAL_DIMENSION_INVALID";
inline constexpr std::string_view thermal_network_invalid = "TARVEX_YAML_E_THERMAL_NETWORK_INVALID";

inline constexpr std::string_view deprecated_field = "TARVEX_YAML_W_DEPRECATED_FIELD";
inline constexpr std::string_view thermal_default_applied = "TARVEX_YAML_W_THERMAL_DEFAULT_APPLIED";
inline constexpr std::string_view component_surrogate = "TARVEX_YAML_W_COMPONENT_SURROGATE";
inline constexpr std::string_view component_virtual = "TARVEX_YAML_W_COMPONENT_VIRTUAL";
// A value that the netlist accepts with a meaning of its own, which the warning states.
inline constexpr std::string_view parameter_meaning = "TARVEX_YAML_W_PARAM_MEANING";

}  // namespace tarvex::v1::parser::diagnostic_code
