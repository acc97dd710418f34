// Building circuits: time to build RC ladders and inductor ladders of growing size through
// the builders, and to parse ladder netlists of 10,000 and 100,000 components, each parse
// in a process of its own with its peak resident memory, and beside it ngspice's parse of
// the same ladder when ngspice is on the PATH (its netlist parsing time and its peak memory
// for the whole batch run, which does nothing else). Linear building shows as a constant
// time per section.
//
// Then control blocks: 5,000 to 20,000 gain blocks on one node, loaded from a netlist and
// added through Circuit::add_virtual_component; loading is linear when the time per block
// stays the same from the smallest count to the largest.

#include <chrono>
#include <cstdio>
#include <string>

#include "child_process.hpp"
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

// A source, then per section a series element (an inductor, or a resistor) and a capacitor:
// 2 sections + 1 components, in flow style when flow is set, else in block style.
std::string ladder_netlist(int sections, bool inductors, bool flow) {
    std::string text = "schema: tarvex-v1\nversion: 1\ncomponents:\n";
    const auto component = [&](const std::string& type, const std::string& name, const std::string& a,
                               const std::string& b, const std::string& value) {
        if (flow) {
            text += "  - {type: " + type + ", name: " + name + ", nodes: [" + a + ", " + b + "], value: " + value +
                    "}\n";
        } else {
            text += "  - type: " + type + "\n    name: " + name + "\n    nodes: [" + a + ", " + b +
                    "]\n    value: " + value + "\n";
        }
    };
    component("voltage_source", "Vin", "n0", "0", "1");
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        const std::string b = "n" + std::to_string(k + 1);
        if (inductors) {
            component("inductor", "L" + index, "n" + index, b, "1u");
        } else {
            component("resistor", "R" + index, "n" + index, b, "1k");
        }
        component("capacitor", "C" + index, b, "0", "1n");
    }
    return text;
}

std::string spice_ladder_netlist(int sections, bool inductors) {
    std::string text = "* ladder\nVin n0 0 1\n";
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        const std::string b = "n" + std::to_string(k + 1);
        text += (inductors ? "L" : "R") + index + " n" + index + " " + b + (inductors ? " 1u\n" : " 1k\n");
        text += "C" + index + " " + b + " 0 1n\n";
    }
    return text + ".control\nrusage everything\n.endc\n.end\n";
}

void report(const char* what, int sections, double seconds) {
    std::printf("%-28s %7d sections  %9.3f ms  %7.3f us/section\n", what, sections, 1e3 * seconds,
                1e6 * seconds / sections);
}

void report_parse(const std::string& what, int components, double seconds, double peak_mib) {
    std::printf("%-40s %7d components  %9.3f ms  %7.3f us/component  %8.1f peak MiB\n", what.c_str(), components,
                1e3 * seconds, 1e6 * seconds / components, peak_mib);
}

// Parses in a child process; the child prints the parse time.
void parse_ladder(int sections, bool inductors, bool flow) {
    const std::string what = std::string(inductors ? "LC" : "RC") + " ladder netlist, " + (flow ? "flow" : "block") +
                             " style";
    const tarvex_benchmarks::ChildRun run = tarvex_benchmarks::run_in_child([&] {
        const std::string text = ladder_netlist(sections, inductors, flow);
        const auto start = Clock::now();
        parser::YamlParser parser;
        const auto parsed = parser.load_string(text);
        const double seconds = seconds_since(start);
        if (parsed.first.num_devices() != static_cast<std::size_t>(2 * sections + 1) || !parser.errors().empty()) {
            std::printf("failed: %zu devices and %zu errors\n", parsed.first.num_devices(), parser.errors().size());
            return;
        }
        std::printf("%.9g\n", seconds);
    });
    double seconds = 0.0;
    if (!run.ok || std::sscanf(run.output.c_str(), "%lf", &seconds) != 1) {
        std::printf("%s: %s\n", what.c_str(), run.output.c_str());
        return;
    }
    report_parse(what, 2 * sections + 1, seconds, run.peak_rss_mib);
}

void parse_ladder_in_ngspice(int sections, bool inductors) {
    const std::optional<tarvex_benchmarks::ChildRun> run =
        tarvex_benchmarks::run_ngspice(spice_ladder_netlist(sections, inductors));
    if (run) {
        const double seconds = tarvex_benchmarks::printed_value(run->output, "Netlist parsing time") +
                               tarvex_benchmarks::printed_value(run->output, "Netlist loading time");
        report_parse(std::string(inductors ? "LC" : "RC") + " ladder netlist, ngspice", 2 * sections + 1, seconds,
                     run->peak_rss_mib);
    }
}

// A source driving one node and `blocks` gain blocks reading it.
std::string gain_block_netlist(int blocks) {
    std::string text = "schema: tarvex-v1\nversion: 1\ncomponents:\n"
                       "  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 1}\n"
                       "  - {type: resistor, name: R1, nodes: [in, 0], value: 1k}\n";
    for (int k = 0; k < blocks; ++k) {
        text += "  - {type: gain, name: G" + std::to_string(k) + ", nodes: [in, 0], gain: 2}\n";
    }
    return text;
}

void report_blocks(const char* what, int blocks, double seconds) {
    std::printf("%-40s %7d blocks      %9.3f ms  %7.3f us/block\n", what, blocks, 1e3 * seconds,
                1e6 * seconds / blocks);
}

void load_gain_blocks(int blocks) {
    const std::string text = gain_block_netlist(blocks);
    const auto start = Clock::now();
    parser::YamlParser parser;
    const auto parsed = parser.load_string(text);
    const double seconds = seconds_since(start);
    if (parsed.first.num_virtual_components() != static_cast<std::size_t>(blocks) || !parser.errors().empty()) {
        std::printf("gain blocks: %zu components and %zu errors\n", parsed.first.num_virtual_components(),
                    parser.errors().size());
        return;
    }
    report_blocks("gain blocks, netlist", blocks, seconds);
}

void add_gain_blocks(int blocks) {
    const auto start = Clock::now();
    Circuit circuit;
    const int in = circuit.add_node("in");
    circuit.add_voltage_source("Vin", in, -1, 1.0);
    for (int k = 0; k < blocks; ++k) {
        circuit.add_virtual_component("gain", "G" + std::to_string(k), {in, -1}, {{"gain", 2.0}}, {});
    }
    report_blocks("gain blocks, add_virtual_component", blocks, seconds_since(start));
}

}  // namespace

int main() {
    // The parses first, while this process is small: each child starts from a copy of it.
    for (const int sections : {5000, 50000}) {
        for (const bool inductors : {false, true}) {
            parse_ladder(sections, inductors, true);
            if (!inductors) {
                parse_ladder(sections, inductors, false);
            }
            parse_ladder_in_ngspice(sections, inductors);
        }
    }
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
    for (const int blocks : {5000, 10000, 20000}) {
        load_gain_blocks(blocks);
    }
    for (const int blocks : {5000, 10000, 20000}) {
        add_gain_blocks(blocks);
    }
    return 0;
}
