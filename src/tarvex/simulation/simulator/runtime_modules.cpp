/*
 * Checks a set of runtime module descriptors and orders them so that each module follows the
 * providers of the capabilities it requires. resolve_runtime_modules validates ids and provided
 * capabilities, maps every capability to its single provider, builds a dependency graph from the
 * requirements and sorts it topologically. The first problem found ends resolution with a status,
 * the module id and capability involved, and a message taken from status_message unless one is
 * given. default_runtime_module_descriptors lists the built-in modules with their capabilities.
 */
#include "tarvex/simulation/simulator/runtime_modules.hpp"

#include <cstddef>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace tarvex::v1 {

namespace {

using Status = RuntimeModuleResolutionStatus;

const char* status_message(Status status) {
    switch (status) {
        case Status::MissingModuleId:
            return "runtime module id must not be empty";
        case Status::DuplicateModuleId:
            return "runtime module id already registered";
        case Status::EmptyProvidedCapability:
            return "provided capability must not be empty";
        case Status::DuplicateProvidedCapability:
            return "module provides the same capability more than once";
        case Status::EmptyRequiredCapability:
            return "required capability must not be empty";
        case Status::CapabilityWithoutProvider:
            return "required capability has no provider";
        case Status::CapabilityWithMultipleProviders:
            return "capability has multiple providers";
        case Status::CyclicDependency:
            return "runtime module dependency graph contains a cycle";
        case Status::Ok:
            break;
    }
    // Ok has no message, so a success status gives an empty string.
    return "";
}

ResolvedRuntimeModules failure(Status status, std::string module_id, std::string capability,
                               const char* message = nullptr) {
    ResolvedRuntimeModules resolved;
    resolved.resolution = {status, std::move(module_id), std::move(capability),
                           message != nullptr ? message : status_message(status)};
    return resolved;
}

}  // namespace

std::string_view resolution_status_name(RuntimeModuleResolutionStatus status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::MissingModuleId:
            return "missing_module_id";
        case Status::DuplicateModuleId:
            return "duplicate_module_id";
        case Status::EmptyProvidedCapability:
            return "empty_provided_capability";
        case Status::DuplicateProvidedCapability:
            return "duplicate_provided_capability";
        case Status::EmptyRequiredCapability:
            return "empty_required_capability";
        case Status::CapabilityWithoutProvider:
            return "capability_without_provider";
        case Status::CapabilityWithMultipleProviders:
            return "capability_with_multiple_providers";
        case Status::CyclicDependency:
            return "cyclic_dependency";
    }
    // Reached only by values outside the enumerators.
    return "unknown";
}

ResolvedRuntimeModules resolve_runtime_modules(const std::vector<RuntimeModuleDescriptor>& descriptors) {
    std::unordered_map<std::string, std::size_t> module_by_id;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const std::string& id = descriptors[i].id;
        if (id.empty()) {
            return failure(Status::MissingModuleId, id, "");
        }
        // emplace keeps the first index and reports false for a repeated id.
        if (!module_by_id.emplace(id, i).second) {
            return failure(Status::DuplicateModuleId, id, "");
        }
    }

    std::unordered_map<std::string, std::string> provider_by_capability;
    for (const RuntimeModuleDescriptor& module : descriptors) {
        std::unordered_set<std::string> listed;
        for (const std::string& capability : module.provides) {
            if (capability.empty()) {
                return failure(Status::EmptyProvidedCapability, module.id, capability);
            }
            // Repeats within one module are caught before the cross-module check, so they report
            // DuplicateProvidedCapability rather than multiple providers.
            if (!listed.insert(capability).second) {
                return failure(Status::DuplicateProvidedCapability, module.id, capability);
            }
            // Each capability may have only one provider; the second module to list it is the one
            // reported.
            if (!provider_by_capability.emplace(capability, module.id).second) {
                return failure(Status::CapabilityWithMultipleProviders, module.id, capability);
            }
        }
    }

    // dependents[p] lists the modules that wait for p; one entry per requirement.
    std::vector<std::vector<std::size_t>> dependents(descriptors.size());
    std::vector<std::size_t> waiting_for(descriptors.size(), 0);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const RuntimeModuleDescriptor& module = descriptors[i];
        for (const std::string& capability : module.requires_) {
            if (capability.empty()) {
                return failure(Status::EmptyRequiredCapability, module.id, capability);
            }
            const auto provider = provider_by_capability.find(capability);
            if (provider == provider_by_capability.end()) {
                return failure(Status::CapabilityWithoutProvider, module.id, capability);
            }
            const auto provider_module = module_by_id.find(provider->second);
            if (provider_module == module_by_id.end()) {
                return failure(Status::CapabilityWithoutProvider, module.id, capability,
                               "required capability provider module is missing");
            }
            // A module that requires the same capability twice, or two capabilities of one
            // provider, gets two edges and a count of two, and each is taken back when the
            // provider is ordered. A module that requires its own capability never becomes ready
            // and ends as a cycle.
            dependents[provider_module->second].push_back(i);
            ++waiting_for[i];
        }
    }

    // std::priority_queue puts its largest element on top, so this reversed comparison puts the
    // smallest id there. Among ready modules, the alphabetically first is ordered next, which
    // makes the order independent of input order.
    const auto id_after = [&descriptors](std::size_t a, std::size_t b) { return descriptors[a].id > descriptors[b].id; };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(id_after)> ready(id_after);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        if (waiting_for[i] == 0) {
            ready.push(i);
        }
    }
    ResolvedRuntimeModules resolved;
    resolved.ordered.reserve(descriptors.size());
    while (!ready.empty()) {
        const std::size_t next = ready.top();
        ready.pop();
        resolved.ordered.push_back(descriptors[next]);
        for (const std::size_t dependent : dependents[next]) {
            if (--waiting_for[dependent] == 0) {
                ready.push(dependent);
            }
        }
    }
    // Modules on or behind a cycle never reach zero waiting requirements, so a short order means a
    // cycle; no module is named.
    if (resolved.ordered.size() < descriptors.size()) {
        return failure(Status::CyclicDependency, "", "");
    }
    return resolved;
}

// Resolved, these give events_topology first, then control_mixed_domain and loss_accounting (both
// ready after it, taken by id), then thermal_coupling, then telemetry_channels once all four of
// its providers are ordered.
std::vector<RuntimeModuleDescriptor> default_runtime_module_descriptors() {
    return {
        {"events_topology", "Events and Topology", {"events", "topology"}, {}, {0, 1, 2, 4}},
        {"control_mixed_domain", "Control and Mixed-Domain", {"control"}, {"events"}, {0, 1, 2, 3, 4}},
        {"loss_accounting", "Loss Accounting", {"loss"}, {"events", "topology"}, {0, 2, 3, 4}},
        {"thermal_coupling", "Thermal Coupling", {"thermal"}, {"loss"}, {0, 2, 3, 4}},
        {"telemetry_channels", "Telemetry and Channels", {"telemetry"}, {"control", "events", "loss", "thermal"},
         {0, 3, 4}},
    };
}

}  // namespace tarvex::v1
