// Converters side by side with ngspice: the example buck (10 ms from rest), a half-wave and a
// bridge rectifier (100 ms of 50 Hz into an RC load), each loaded from a netlist and run as
// the netlist asks; then the same circuit in ngspice when it is on the PATH, its switches
// and diodes as voltage-controlled switches of the same on and off resistances (a diode is a
// switch controlled by its own voltage), `tran` with a largest step of the netlist's step
// (a tenth of a millisecond for the rectifiers), and again at a tenth of that for reference.
//
// Each run is its own process. Per run: accepted steps (ngspice: time points), run time
// (ngspice: its transient analysis time), time per step, heap allocations per step over the
// second half of the run (each sample stores a copy of the state, one allocation, and the
// column after it gives what remains without it), peak resident memory, and the average
// output voltage over the last window, to compare accuracy alongside speed.
//
// Argument: an optional filter (runs whose name contains it).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "allocation_counting.hpp"
#include "child_process.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;
using tarvex_benchmarks::ChildRun;

struct Converter {
    const char* name;
    std::string netlist;
    std::string spice;   // circuit lines only
    double window_start;  // the output is averaged from here to the end of the run
    double stop;
    double spice_step;  // ngspice's largest step
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const char* ideal_switch_models =
    ".model sw_ctrl SW(VT=5 VH=0 RON=1m ROFF=1G)\n"
    ".model diode_sw SW(VT=0 VH=0 RON=1m ROFF=1G)\n";

std::string rectifier_netlist(const std::string& source_nodes, const std::string& diodes) {
    return "schema: tarvex-v1\nversion: 1\ncomponents:\n"
           "  - {type: voltage_source, name: Vs, nodes: [" +
           source_nodes +
           "], waveform: {type: sine, amplitude: 10, frequency: 50}}\n" + diodes +
           "  - {type: capacitor, name: C1, nodes: [out, 0], value: 100u}\n"
           "  - {type: resistor, name: R1, nodes: [out, 0], value: 100}\n"
           "simulation: {tstart: 0, tstop: 100m, dt: 1u, step_mode: variable}\n";
}

std::vector<Converter> converters() {
    return {
        {"buck", file_text(std::filesystem::path(TARVEX_EXAMPLES_DIR) / "buck.yaml"),
         "Vin in 0 48\nVgate gate 0 PULSE(0 10 0 1n 1n 4.999u 10u)\nS1 in sw gate 0 sw_ctrl\nSD1 0 sw 0 sw diode_sw\n"
         "L1 sw out 100u\nC1 out 0 100u\nRload out 0 5\n",
         9.99e-3, 10e-3, 100e-9},
        {"half-wave rectifier",
         rectifier_netlist("in, 0", "  - {type: diode, name: D1, nodes: [in, out]}\n"),
         "Vs in 0 SIN(0 10 50)\nSD1 in out in out diode_sw\nC1 out 0 100u\nR1 out 0 100\n", 80e-3, 100e-3, 100e-6},
        {"bridge rectifier",
         rectifier_netlist("a, b",
                           "  - {type: diode, name: D1, nodes: [a, out]}\n"
                           "  - {type: diode, name: D2, nodes: [b, out]}\n"
                           "  - {type: diode, name: D3, nodes: [0, a]}\n"
                           "  - {type: diode, name: D4, nodes: [0, b]}\n"),
         "Vs a b SIN(0 10 50)\nSD1 a out a out diode_sw\nSD2 b out b out diode_sw\nSD3 0 a 0 a diode_sw\n"
         "SD4 0 b 0 b diode_sw\nC1 out 0 100u\nR1 out 0 100\n",
         80e-3, 100e-3, 100e-6},
    };
}

double average_from(const SimulationResult& result, int node, double start) {
    double area = 0.0;
    double span = 0.0;
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        if (result.time[k - 1] >= start - 1e-12) {
            const double h = result.time[k] - result.time[k - 1];
            area += 0.5 * (result.states[k][node] + result.states[k - 1][node]) * h;
            span += h;
        }
    }
    return span > 0.0 ? area / span : 0.0;
}

// In the child: loads, runs and prints "steps seconds allocations output".
void run_ours(const Converter& converter) {
    parser::YamlParser parser;
    auto [circuit, options] = parser.load_string(converter.netlist);
    if (!parser.errors().empty()) {
        std::printf("error %s\n", parser.errors().front().c_str());
        return;
    }
    Simulator simulator(circuit, options);
    long samples = 0;
    long at_half = 0;
    long at_last = 0;
    long half = -1;
    const auto start = Clock::now();
    const SimulationResult result =
        simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()), [&](double t, const Eigen::VectorXd&) {
            ++samples;
            if (half < 0 && t >= 0.5 * (options.tstart + options.tstop)) {
                half = samples;
                at_half = tarvex_benchmarks::default_allocation_counter;
            }
            at_last = tarvex_benchmarks::default_allocation_counter;
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.success) {
        std::printf("error %s\n", result.message.c_str());
        return;
    }
    const double counted = half > 0 && samples > half ? static_cast<double>(samples - half) : 1.0;
    std::printf("ok %d %.9g %.9g %.9g\n", result.total_steps, seconds,
                static_cast<double>(at_last - at_half) / counted,
                average_from(result, circuit.get_node("out"), converter.window_start));
}

void print_row(const std::string& name, double steps, double seconds, const std::string& allocations,
               double peak_mib, double output) {
    std::printf("%-36s %9.0f %10.1f %9.2f %16s %9.1f %10.4f\n", name.c_str(), steps, 1e3 * seconds,
                1e6 * seconds / steps, allocations.c_str(), peak_mib, output);
}

void compare(const Converter& converter) {
    const ChildRun ours = tarvex_benchmarks::run_in_child([&] { run_ours(converter); });
    int steps = 0;
    double seconds = 0.0;
    double allocations = 0.0;
    double output = 0.0;
    if (!ours.ok ||
        std::sscanf(ours.output.c_str(), "ok %d %lf %lf %lf", &steps, &seconds, &allocations, &output) != 4) {
        std::printf("%-36s failed: %s\n", converter.name, ours.output.c_str());
    } else {
        char counts[32];
        std::snprintf(counts, sizeof counts, "%.2f / %.2f", allocations, allocations - 1.0);
        print_row(converter.name, steps, seconds, counts, ours.peak_rss_mib, output);
    }

    // At the largest step the netlist's step suggests, and at a tenth of it for reference.
    for (const double factor : {1.0, 0.1}) {
        const double step = factor * converter.spice_step;
        char control[256];
        std::snprintf(control, sizeof control,
                      ".control\ntran %g %g 0 %g uic\nmeas tran output avg v(out) from=%g to=%g\n"
                      "rusage everything\n.endc\n.end\n",
                      step, converter.stop, step, converter.window_start, converter.stop);
        const std::optional<ChildRun> spice = tarvex_benchmarks::run_ngspice(
            std::string("* ") + converter.name + "\n" + converter.spice + ideal_switch_models + control);
        if (!spice) {
            return;
        }
        using tarvex_benchmarks::printed_value;
        char name[64];
        std::snprintf(name, sizeof name, "%s, ngspice %g", converter.name, step);
        print_row(name, printed_value(spice->output, "Transient timepoints"),
                  printed_value(spice->output, "Transient analysis time"), "", spice->peak_rss_mib,
                  printed_value(spice->output, "output"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("counting %s; allocations per step over the second half of the run\n", counted_allocations);
    std::printf("%-36s %9s %10s %9s %16s %9s %10s\n", "run", "steps", "run ms", "us/step", "allocs / -sample",
                "peak MiB", "output");
    for (const Converter& converter : converters()) {
        if (std::string(converter.name).find(only) != std::string::npos) {
            compare(converter);
        }
    }
    return 0;
}
