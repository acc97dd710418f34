/*
 * Tests how runtime module descriptors are resolved into a dependency order. It checks the
 * built-in table, the tie-break among modules that are ready together, each validation failure and
 * the name of every status. Each failing case must report its status, module id, capability and
 * message, and must leave the ordering empty. Descriptors are built with the local module helper,
 * and orderings are compared as comma-joined id strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvex/simulation/simulator/runtime_modules.hpp"

using namespace tarvex::v1;

namespace {

using Status = RuntimeModuleResolutionStatus;

// Fills only the id, provided and needed capabilities; the second member and the last are left
// empty, so tests depend on nothing else a descriptor holds.
RuntimeModuleDescriptor module(std::string id, std::vector<std::string> provides, std::vector<std::string> needs) {
    return {std::move(id), "", std::move(provides), std::move(needs), {}};
}

// Joins ids with commas and no trailing separator, so {"z","a"} gives "z,a" and an empty list
// gives "".
std::string joined_ids(const std::vector<RuntimeModuleDescriptor>& modules) {
    std::string ids;
    for (const RuntimeModuleDescriptor& m : modules) {
        ids += (ids.empty() ? "" : ",") + m.id;
    }
    return ids;
}

}  // namespace

TEST(RuntimeModules, DefaultModulesResolveInTableOrder) {
    const ResolvedRuntimeModules resolved = resolve_runtime_modules(default_runtime_module_descriptors());
    EXPECT_EQ(resolved.resolution.status, Status::Ok);
    EXPECT_TRUE(resolved.resolution.message.empty());
    EXPECT_EQ(joined_ids(resolved.ordered),
              "events_topology,control_mixed_domain,loss_accounting,thermal_coupling,telemetry_channels");
}

// Trace: only "z" needs nothing, so it goes first; then "a" and "c" are both ready and "a" sorts
// first; "b" becomes ready only once "c" has provided "cc".
TEST(RuntimeModules, ReadyModulesAreTakenSmallestIdFirst) {
    // "a" and "c" both wait for "z"; "b" waits for "c" only.
    const ResolvedRuntimeModules resolved = resolve_runtime_modules(
        {module("z", {"base"}, {}), module("c", {"cc"}, {"base"}), module("b", {}, {"cc"}), module("a", {}, {"base"})});
    EXPECT_EQ(resolved.resolution.status, Status::Ok);
    EXPECT_EQ(joined_ids(resolved.ordered), "z,a,c,b");
}

// An empty module_id or capability means the expected failure names none; each case is built so
// that exactly one check fails.
struct ResolutionCase {
    const char* name;
    std::vector<RuntimeModuleDescriptor> modules;
    Status status;
    const char* module_id;
    const char* capability;
    const char* message;
};

// Every case fails, and the two-provider case expects the second provider, "b", to be the one
// named.
TEST(RuntimeModules, FirstFailingCheckEndsTheResolution) {
    const std::vector<ResolutionCase> cases = {
        {"empty id", {module("a", {"x"}, {}), module("", {"y"}, {})}, Status::MissingModuleId, "", "",
         "runtime module id must not be empty"},
        {"duplicate id", {module("a", {"x"}, {}), module("a", {"y"}, {})}, Status::DuplicateModuleId, "a", "",
         "runtime module id already registered"},
        {"empty provided", {module("a", {""}, {})}, Status::EmptyProvidedCapability, "a", "",
         "provided capability must not be empty"},
        {"provided twice", {module("a", {"x", "x"}, {})}, Status::DuplicateProvidedCapability, "a", "x",
         "module provides the same capability more than once"},
        {"two providers", {module("a", {"x"}, {}), module("b", {"x"}, {})}, Status::CapabilityWithMultipleProviders,
         "b", "x", "capability has multiple providers"},
        {"empty required", {module("a", {"x"}, {""})}, Status::EmptyRequiredCapability, "a", "",
         "required capability must not be empty"},
        {"no provider", {module("a", {"x"}, {}), module("b", {}, {"power"})}, Status::CapabilityWithoutProvider, "b",
         "power", "required capability has no provider"},
        {"cycle", {module("a", {"x"}, {"y"}), module("b", {"y"}, {"x"}), module("c", {}, {})},
         Status::CyclicDependency, "", "", "runtime module dependency graph contains a cycle"},
        {"needs itself", {module("a", {"x"}, {"x"})}, Status::CyclicDependency, "", "",
         "runtime module dependency graph contains a cycle"},
    };
    for (const ResolutionCase& c : cases) {
        const ResolvedRuntimeModules resolved = resolve_runtime_modules(c.modules);
        EXPECT_EQ(resolved.resolution.status, c.status) << c.name;
        EXPECT_EQ(resolved.resolution.module_id, c.module_id) << c.name;
        EXPECT_EQ(resolved.resolution.capability, c.capability) << c.name;
        EXPECT_EQ(resolved.resolution.message, c.message) << c.name;
        // Even in the cycle case, where "c" alone could be ordered, no partial ordering is
        // returned.
        EXPECT_TRUE(resolved.ordered.empty()) << c.name;
    }
}

// The final entry expects a status cast from 9, which matches no listed name, to be reported as
// "unknown".
TEST(RuntimeModules, StatusNames) {
    const std::vector<std::pair<Status, const char*>> names = {
        {Status::Ok, "ok"},
        {Status::MissingModuleId, "missing_module_id"},
        {Status::DuplicateModuleId, "duplicate_module_id"},
        {Status::EmptyProvidedCapability, "empty_provided_capability"},
        {Status::DuplicateProvidedCapability, "duplicate_provided_capability"},
        {Status::EmptyRequiredCapability, "empty_required_capability"},
        {Status::CapabilityWithoutProvider, "capability_without_provider"},
        {Status::CapabilityWithMultipleProviders, "capability_with_multiple_providers"},
        {Status::CyclicDependency, "cyclic_dependency"},
        {static_cast<Status>(9), "unknown"},
    };
    for (const auto& [status, name] : names) {
        EXPECT_EQ(resolution_status_name(status), name);
    }
}
