#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::v1 {

// A runtime module of the transient loop: the capabilities it provides and the ones it
// needs from other modules.
struct RuntimeModuleDescriptor {
    std::string id;
    std::string display_name;
    std::vector<std::string> provides;
    std::vector<std::string> requires_;  // "requires" is a C++ keyword
    std::vector<std::uint8_t> hooks;
};

enum class RuntimeModuleResolutionStatus : std::uint8_t {
    Ok = 0,
    MissingModuleId = 1,
    DuplicateModuleId = 2,
    EmptyProvidedCapability = 3,
    DuplicateProvidedCapability = 4,
    EmptyRequiredCapability = 5,
    CapabilityWithoutProvider = 6,
    CapabilityWithMultipleProviders = 7,
    CyclicDependency = 8,
};

// "ok", "missing_module_id", ...; "unknown" for a value outside the enumeration.
std::string_view resolution_status_name(RuntimeModuleResolutionStatus status);

// Outcome of a resolution; the strings are empty when the status is Ok.
struct RuntimeModuleResolution {
    RuntimeModuleResolutionStatus status = RuntimeModuleResolutionStatus::Ok;
    std::string module_id;
    std::string capability;
    std::string message;
};

struct ResolvedRuntimeModules {
    RuntimeModuleResolution resolution;
    std::vector<RuntimeModuleDescriptor> ordered;  // empty unless the resolution is Ok
};

// Checks ids and capabilities in registration order and orders the modules so that every
// provider precedes the modules requiring it, the smallest id first among the ready ones.
// The first failing check ends the resolution.
ResolvedRuntimeModules resolve_runtime_modules(const std::vector<RuntimeModuleDescriptor>& descriptors);

// The five modules of every simulator, in registration order.
std::vector<RuntimeModuleDescriptor> default_runtime_module_descriptors();

}  // namespace tarvex::v1
