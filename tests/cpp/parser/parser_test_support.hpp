#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/core/circuit.hpp"
#include "tarvex/parser/yaml_parser.hpp"

namespace tarvex::v1::parser::testing {

using Diagnostics = std::vector<std::string>;
// The two parameter maps of a virtual component.
using Numeric = std::unordered_map<std::string, double>;
using Metadata = std::unordered_map<std::string, std::string>;

// A netlist with the required header and the given body (models, components, ...).
inline std::string netlist(const std::string& body) { return "schema: tarvex-v1\nversion: 1\n" + body; }

// A netlist whose components list is the given YAML list items.
inline std::string components(const std::string& items) { return netlist("components:\n" + items); }

// The type-mismatch diagnostic of a value at path.
inline std::string mismatch(const std::string& path, const std::string& expected, const std::string& got) {
    return "[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '" + path + "' (expected " + expected + ", got " + got +
           ")";
}

struct Parsed {
    Circuit circuit;
    SimulationOptions options;
    Diagnostics errors;
    Diagnostics warnings;
};

inline Parsed parse(const std::string& text, bool strict = true) {
    YamlParser parser(YamlParserOptions{strict, true});
    auto [circuit, options] = parser.load_string(text);
    return Parsed{std::move(circuit), std::move(options), parser.errors(), parser.warnings()};
}

inline bool has_device(const Circuit& circuit, const std::string& name) {
    return circuit.device_index_by_name.count(name) != 0;
}

// The device of the given name and model; throws (failing the test) when there is none.
template <typename Device>
const Device& device(const Circuit& circuit, const std::string& name) {
    const auto it = circuit.device_index_by_name.find(name);
    if (it == circuit.device_index_by_name.end()) {
        throw std::runtime_error("no device " + name);
    }
    const Device* found = std::get_if<Device>(&circuit.devices[it->second]);
    if (found == nullptr) {
        throw std::runtime_error("device " + name + " has another model");
    }
    return *found;
}

inline const std::vector<int>& device_nodes(const Circuit& circuit, const std::string& name) {
    return circuit.connections.at(circuit.device_index_by_name.at(name)).nodes;
}

inline const VirtualComponent* virtual_component(const Circuit& circuit, const std::string& name) {
    for (const VirtualComponent& component : circuit.virtual_component_list) {
        if (component.name == name) {
            return &component;
        }
    }
    return nullptr;
}

// Runs task to completion on a thread whose stack holds stack_bytes, so that stack use
// growing with the input fails here instead of only on inputs too large for a test.
inline void run_with_stack(std::size_t stack_bytes, std::function<void()> task) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
    pthread_t thread;
    auto entry = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, entry, &task), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

}  // namespace tarvex::v1::parser::testing
