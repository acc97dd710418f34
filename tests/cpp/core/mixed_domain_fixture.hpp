#pragma once

#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "test_support.hpp"

namespace tarvex::v1::testing {

using Params = std::unordered_map<std::string, double>;
using Metadata = std::unordered_map<std::string, std::string>;
using Channels = std::unordered_map<std::string, double>;

// A circuit of n plain nodes named n0, n1, ..., stepped with hand-made state vectors.
struct MixedCircuit {
    Circuit circuit;

    explicit MixedCircuit(int nodes = 3) {
        for (int i = 0; i < nodes; ++i) {
            std::string name = "n";
            name += std::to_string(i);
            circuit.add_node(name);
        }
    }

    // State vector of the system size: the given values first, zeros after them.
    Circuit::Vector state(const std::vector<double>& values) const {
        Circuit::Vector x = Circuit::Vector::Zero(circuit.system_size());
        for (std::size_t i = 0; i < values.size() && static_cast<int>(i) < x.size(); ++i) {
            x[static_cast<Eigen::Index>(i)] = values[i];
        }
        return x;
    }

    Channels step(const std::vector<double>& values, double t) {
        return circuit.execute_mixed_domain_step(state(values), t).channel_values;
    }

    void add(const std::string& type, const std::string& name, std::vector<int> nodes, Params params = {},
             Metadata metadata = {}) {
        circuit.add_virtual_component(type, name, std::move(nodes), std::move(params), std::move(metadata));
    }
};

using tarvex::testing::thrown_message;

}  // namespace tarvex::v1::testing
