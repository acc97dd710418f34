// Building circuits: time to build RC ladders and inductor ladders of growing size through
// the builders, and to parse an RC-ladder netlist. Linear building shows as a constant
// time per section.

#include <chrono>
#include <cstdio>
#include <string>

#include "tarvex/core/circuit.hpp"
#include "tarvex/parser/yaml_parser.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A source, then per section a series element into a new node and a capacitor to ground.
// The nodes are added as the sections are, after the source's branch exists, as a
// netlist read from top to bottom does.
template <typename AddSeries>
double build_ladder(int sections, AddSeries add_series) {
    const auto start = Clock::now();
    Circuit circuit;
    const int in = circuit.add_node("in");
    circuit.add_voltage_source("Vin", in, -1, 1.0);
    int previous = in;
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        const int node = circuit.add_node("n" + index);
        add_series(circuit, index, previous, node);
        circuit.add_capacitor("C" + index, node, -1, 1e-9);
        previous = node;
    }
    // The first operation that needs the numbering.
    const Eigen::VectorXd x = circuit.initial_state();
    const double seconds = seconds_since(start);
    if (x.size() != circuit.system_size()) {
        std::printf("unexpected state size\n");
    }
    return seconds;
}

std::string rc_ladder_netlist(int sections) {
    std::string text = "schema: tarvex-v1\nversion: 1\ncomponents:\n";
    text += "  - {type: voltage_source, name: Vin, nodes: [n0, 0], value: 1}\n";
    for (int k = 0; k < sections; ++k) {
        const std::string a = "n" + std::to_string(k);
        const std::string b = "n" + std::to_string(k + 1);
        text += "  - {type: inductor, name: L" + std::to_string(k) + ", nodes: [" + a + ", " + b + "], value: 1u}\n";
        text += "  - {type: capacitor, name: C" + std::to_string(k) + ", nodes: [" + b + ", 0], value: 1n}\n";
    }
    return text;
}

void report(const char* what, int sections, double seconds) {
    std::printf("%-28s %7d sections  %9.3f ms  %7.3f us/section\n", what, sections, 1e3 * seconds,
                1e6 * seconds / sections);
}

}  // namespace

int main() {
    for (int sections : {10000, 100000}) {
        report("RC ladder (builders)", sections,
               build_ladder(sections, [](Circuit& c, const std::string& index, int a, int b) {
                   c.add_resistor("R" + index, a, b, 100.0);
               }));
    }
    for (int sections : {10000, 20000, 40000}) {
        report("LC ladder (builders)", sections,
               build_ladder(sections, [](Circuit& c, const std::string& index, int a, int b) {
                   c.add_inductor("L" + index, a, b, 1e-6);
               }));
    }
    for (int sections : {5000, 30000}) {
        const std::string text = rc_ladder_netlist(sections);
        const auto start = Clock::now();
        parser::YamlParser parser;
        const auto parsed = parser.load_string(text);
        const double seconds = seconds_since(start);
        if (parsed.first.num_devices() != static_cast<std::size_t>(2 * sections + 1) || !parser.errors().empty()) {
            std::printf("netlist parsed with %zu devices and %zu errors\n", parsed.first.num_devices(),
                        parser.errors().size());
        }
        report("LC ladder netlist (parser)", sections, seconds);
    }
    return 0;
}
