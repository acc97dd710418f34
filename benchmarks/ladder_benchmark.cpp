// RC and LC ladders of 10 to 100,000 sections behind a 1 V step, fixed 10 ns trapezoidal
// steps from rest (2000 steps unless a step count is given, at most 1000 for 100,000 RC
// sections and 500 for 100,000 LC sections, whose samples would not fit the output budget): each ladder built through the
// circuit builders and loaded from a netlist, then, when ngspice is on the PATH, the same
// ladder in ngspice (`tran 10n` with `uic`, trapezoidal).
//
// Each run is its own process, so that its peak resident memory (`peak MiB`) is its own; the
// run keeps every sample, as ngspice keeps every time point. Per run: time to build or parse
// the circuit, time per accepted step, heap allocations per step over the second half of
// the run (each sample stores a copy of the state, one allocation, and the column after it
// gives what remains without it), the tenth section's voltage at the end; ngspice's time per
// step is its transient analysis time over its time points. `ns/sect` is the time per step
// over the sections: constant when the cost of a step is linear in the ladder's size.
//
// Then RC ladders of 5,000 and 25,000 sections (10,001 and 50,001 devices), and ten RC
// sections beside 30,000 floating islands (a resistor between two nodes of its own, each
// tied to ground and named by the run), loaded from a netlist, with the loss accounting on
// and off (200 steps unless a step count is given): the time from the call that runs them to
// their first sample (`setup ms`: with losses on, every device's five loss channels are made
// then), the time per step after it, and the peak memory. Set-up whose cost is linear in the
// devices grows five-fold from the smaller ladder to the larger. Beside each ladder, its
// `records alone`: the channel records the run with losses on makes (in the result's own
// maps: per device five series keyed by the run's names and reserved for its samples, and
// their metadata), made with nothing else, the least that set-up can cost while the result
// holds its channels that way.
//
// Arguments: an optional filter (runs whose name contains it, e.g. "RC 100000") and an
// optional step count.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counting.hpp"
#include "child_process.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;
using tarvex_benchmarks::ChildRun;

constexpr double step = 1e-8;
constexpr double resistance = 1e3;
constexpr double inductance = 1e-6;
constexpr double capacitance = 1e-9;

// Islands: ten RC sections beside `sections` resistors, each between two nodes of its own
// that nothing else touches, which the run ties to ground and names one by one.
enum class Kind { RC, LC, Islands };

constexpr int island_ladder_sections = 10;

// The node whose voltage at the end is compared: the tenth section's, or the last one's.
std::string output_node(int sections) { return "n" + std::to_string(std::min(sections, 10) - 1); }

const char* kind_name(Kind kind) { return kind == Kind::RC ? "RC" : kind == Kind::LC ? "LC" : "islands"; }

// "in", the source, then per section the series element into node n<k> and a capacitor from
// it to ground; nodes are added as the sections are, as a netlist read top to bottom does.
void build_ladder(Circuit& circuit, Kind kind, int sections) {
    int previous = circuit.add_node("in");
    circuit.add_voltage_source("V1", previous, -1, 1.0);
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        const int node = circuit.add_node("n" + index);
        if (kind == Kind::RC) {
            circuit.add_resistor("R" + index, previous, node, resistance);
        } else {
            circuit.add_inductor("L" + index, previous, node, inductance);
        }
        circuit.add_capacitor("C" + index, node, -1, capacitance);
        previous = node;
    }
}

std::string ladder_netlist(Kind kind, int sections) {
    if (kind == Kind::Islands) {
        std::string text = ladder_netlist(Kind::RC, island_ladder_sections);
        for (int k = 0; k < sections; ++k) {
            const std::string index = std::to_string(k);
            text += "  - {type: resistor, name: Rf" + index + ", nodes: [fa" + index + ", fb" + index + "], value: 1k}\n";
        }
        return text;
    }
    std::string text = "schema: tarvex-v1\nversion: 1\ncomponents:\n";
    text += "  - {type: voltage_source, name: V1, nodes: [in, 0], value: 1}\n";
    std::string previous = "in";
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        const std::string node = "n" + index;
        if (kind == Kind::RC) {
            text += "  - {type: resistor, name: R" + index + ", nodes: [" + previous + ", " + node + "], value: 1k}\n";
        } else {
            text += "  - {type: inductor, name: L" + index + ", nodes: [" + previous + ", " + node + "], value: 1u}\n";
        }
        text += "  - {type: capacitor, name: C" + index + ", nodes: [" + node + ", 0], value: 1n}\n";
        previous = node;
    }
    return text;
}

std::string spice_netlist(Kind kind, int sections, int steps) {
    std::string text = "* ladder\nV1 in 0 1\n";
    std::string previous = "in";
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        const std::string node = "n" + index;
        text += (kind == Kind::RC ? "R" : "L") + index + " " + previous + " " + node +
                (kind == Kind::RC ? " 1k\n" : " 1u\n");
        text += "C" + index + " " + node + " 0 1n\n";
        previous = node;
    }
    char control[256];
    const double stop = steps * step;
    std::snprintf(control, sizeof control,
                  ".options method=trap\n.control\ntran %g %g 0 %g uic\nmeas tran output find %s at=%g\n"
                  "rusage everything\n.endc\n.end\n",
                  step, stop, step, ("v(" + output_node(sections) + ")").c_str(), stop);
    return text + control;
}

// In the child: builds, runs and prints "build_s step_us allocs steps output setup_s
// stepping_us", the last the time per step counted from the first sample on.
void run_case(Kind kind, int sections, bool from_netlist, int steps, bool losses = false) {
    std::string text = from_netlist ? ladder_netlist(kind, sections) : std::string();
    const auto build_start = Clock::now();
    Circuit circuit;
    if (from_netlist) {
        parser::YamlParser parser;
        auto parsed = parser.load_string(text);
        if (!parser.errors().empty()) {
            std::printf("error %s\n", parser.errors().front().c_str());
            return;
        }
        circuit = std::move(parsed.first);
        // A netlist read from a file is not kept through the run either.
        std::string().swap(text);
    } else {
        build_ladder(circuit, kind, sections);
    }
    const double build_seconds = std::chrono::duration<double>(Clock::now() - build_start).count();

    SimulationOptions options;
    options.tstop = steps * step;
    options.dt = step;
    options.set_step_mode(TransientStepMode::Fixed);
    options.integrator = Integrator::Trapezoidal;
    options.enable_losses = losses;
    Simulator simulator(circuit, options);

    const long warm_up = steps / 2;
    long samples = 0;
    long at_warm_up = 0;
    long at_last = 0;
    const auto start = Clock::now();
    auto first_sample = start;
    const SimulationResult result =
        simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()), [&](double, const Eigen::VectorXd&) {
            ++samples;
            if (samples == 1) {
                first_sample = Clock::now();
            }
            if (samples == warm_up) {
                at_warm_up = tarvex_benchmarks::default_allocation_counter;
            }
            at_last = tarvex_benchmarks::default_allocation_counter;
        });
    const auto end = Clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double setup_seconds = std::chrono::duration<double>(first_sample - start).count();
    const double stepping_seconds = std::chrono::duration<double>(end - first_sample).count();
    if (!result.success || result.states.empty()) {
        std::printf("error %s\n", result.message.c_str());
        return;
    }
    const double counted = samples > warm_up ? static_cast<double>(samples - warm_up) : 1.0;
    const int output = circuit.get_node(output_node(kind == Kind::Islands ? island_ladder_sections : sections));
    std::printf("ok %.9g %.9g %.9g %d %.9g %.9g %.9g\n", build_seconds, 1e6 * seconds / std::max(result.total_steps, 1),
                static_cast<double>(at_last - at_warm_up) / counted, result.total_steps,
                result.states.back()[output], setup_seconds,
                1e6 * stepping_seconds / std::max(result.total_steps, 1));
}

// In the child: makes the `records alone` (see the top) of an RC ladder of `sections` sections
// run over `steps` steps, its devices in netlist order, and prints "ok seconds".
void make_loss_records_alone(int sections, int steps) {
    std::vector<std::string> devices{"V1"};
    for (int k = 0; k < sections; ++k) {
        const std::string index = std::to_string(k);
        devices.push_back("R" + index);
        devices.push_back("C" + index);
    }
    // The run's names and component types, the types too long to be held in a string's own
    // record, as the run's are.
    constexpr std::array<std::pair<const char*, const char*>, 5> kinds{{{"Pcond(", "loss_trace_conduction"},
                                                                        {"Psw_on(", "loss_trace_turn_on"},
                                                                        {"Psw_off(", "loss_trace_turn_off"},
                                                                        {"Prr(", "loss_trace_reverse_recovery"},
                                                                        {"Ploss(", "loss_trace_total"}}};
    // The samples a fixed run of `steps` steps reserves.
    const std::size_t samples = static_cast<std::size_t>(steps) + 2;
    const auto start = Clock::now();
    SimulationResult result;
    result.virtual_channels.reserve(kinds.size() * devices.size());
    result.virtual_channel_metadata.reserve(kinds.size() * devices.size());
    std::vector<std::vector<double>*> series;
    series.reserve(kinds.size() * devices.size());
    for (const std::string& device : devices) {
        for (const auto& [prefix, type] : kinds) {
            std::string name = prefix;
            name += device;
            name += ')';
            series.push_back(&result.virtual_channels[name]);
            result.virtual_channel_metadata.try_emplace(name, VirtualChannelMetadata{type, name, device, "loss", "W", {}});
        }
    }
    for (std::vector<double>* values : series) {
        values->reserve(samples);
    }
    std::printf("ok %.9g\n", std::chrono::duration<double>(Clock::now() - start).count());
}

void print_ours(const std::string& name, int sections, const ChildRun& run) {
    double build = 0.0;
    double per_step = 0.0;
    double allocations = 0.0;
    int steps = 0;
    double output = 0.0;
    if (!run.ok || std::sscanf(run.output.c_str(), "ok %lf %lf %lf %d %lf", &build, &per_step, &allocations, &steps,
                               &output) != 5) {
        std::printf("%-22s failed: %s\n", name.c_str(), run.output.c_str());
        return;
    }
    std::printf("%-22s %10.1f %7d %10.2f %8.1f %8.2f %8.2f %9.1f %13.6g\n", name.c_str(), 1e3 * build, steps, per_step,
                1e3 * per_step / sections, allocations, allocations - 1.0, run.peak_rss_mib, output);
}

void print_losses_row(const std::string& name, const ChildRun& run) {
    double build = 0.0;
    double per_step = 0.0;
    double allocations = 0.0;
    int steps = 0;
    double output = 0.0;
    double setup = 0.0;
    double stepping = 0.0;
    if (!run.ok || std::sscanf(run.output.c_str(), "ok %lf %lf %lf %d %lf %lf %lf", &build, &per_step, &allocations,
                               &steps, &output, &setup, &stepping) != 7) {
        std::printf("%-28s failed: %s\n", name.c_str(), run.output.c_str());
        return;
    }
    std::printf("%-28s %10.1f %10.1f %7d %10.2f %9.1f %13.9g\n", name.c_str(), 1e3 * build, 1e3 * setup, steps,
                stepping, run.peak_rss_mib, output);
}

void print_records_row(const std::string& name, const ChildRun& run) {
    double seconds = 0.0;
    if (!run.ok || std::sscanf(run.output.c_str(), "ok %lf", &seconds) != 1) {
        std::printf("%-28s failed: %s\n", name.c_str(), run.output.c_str());
        return;
    }
    std::printf("%-28s %10s %10.1f %7s %10s %9.1f\n", name.c_str(), "", 1e3 * seconds, "", "", run.peak_rss_mib);
}

void print_ngspice(const std::string& name, Kind kind, int sections, int steps) {
    const std::optional<ChildRun> run = tarvex_benchmarks::run_ngspice(spice_netlist(kind, sections, steps));
    if (!run) {
        return;
    }
    using tarvex_benchmarks::printed_value;
    const double analysis = printed_value(run->output, "Transient analysis time");
    const double points = printed_value(run->output, "Transient timepoints");
    const double parse = printed_value(run->output, "Netlist parsing time");
    const double output = printed_value(run->output, "output");
    std::printf("%-22s %10.1f %7.0f %10.2f %8.1f %8s %8s %9.1f %13.6g\n", name.c_str(), 1e3 * parse, points,
                1e6 * analysis / points, 1e9 * analysis / points / sections, "", "", run->peak_rss_mib, output);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const int steps = argc > 2 ? std::atoi(argv[2]) : 2000;
    const auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
    std::printf("counting %s; %d fixed steps of %g s; allocations per step over the last %d samples\n",
                counted_allocations, steps, step, steps - steps / 2);
    std::printf("%-22s %10s %7s %10s %8s %8s %8s %9s %13s\n", "run", "build ms", "steps", "us/step", "ns/sect",
                "allocs", "-sample", "peak MiB", "output");
    for (const Kind kind : {Kind::RC, Kind::LC}) {
        for (const int sections : {10, 100, 1000, 10000, 100000}) {
            // 2000 samples of 100,002 unknowns, or 1000 of 200,002, store 1.6 GB: the largest
            // ladders keep to fewer steps.
            const int most_steps = kind == Kind::RC ? 1000 : 500;
            const int run_steps = sections >= 100000 ? std::min(steps, most_steps) : steps;
            const std::string base = std::string(kind_name(kind)) + " " + std::to_string(sections);
            for (const bool from_netlist : {false, true}) {
                const std::string name = base + (from_netlist ? " netlist" : " builders");
                if (wanted(name)) {
                    print_ours(name, sections, tarvex_benchmarks::run_in_child(
                                         [&] { run_case(kind, sections, from_netlist, run_steps); }));
                }
            }
            if (wanted(base + " ngspice")) {
                print_ngspice(base + " ngspice", kind, sections, run_steps);
            }
        }
    }
    const int loss_steps = argc > 2 ? steps : 200;
    std::printf("\nloss accounting on RC ladders from a netlist, and on %d RC sections beside floating islands, "
                "%d fixed steps\n",
                island_ladder_sections, loss_steps);
    std::printf("%-28s %10s %10s %7s %10s %9s %13s\n", "run", "build ms", "setup ms", "steps", "us/step", "peak MiB",
                "output");
    for (const Kind kind : {Kind::RC, Kind::Islands}) {
        for (const int count : kind == Kind::RC ? std::vector<int>{5000, 25000} : std::vector<int>{30000}) {
            for (const bool losses : {false, true}) {
                const std::string name = std::string(kind_name(kind)) + " " + std::to_string(count) +
                                         (losses ? " losses on" : " losses off");
                if (wanted(name)) {
                    print_losses_row(name, tarvex_benchmarks::run_in_child(
                                               [&] { run_case(kind, count, true, loss_steps, losses); }));
                }
            }
            const std::string records = std::string(kind_name(kind)) + " " + std::to_string(count) + " records alone";
            if (kind == Kind::RC && wanted(records)) {
                print_records_row(records, tarvex_benchmarks::run_in_child(
                                               [&] { make_loss_records_alone(count, loss_steps); }));
            }
        }
    }
    return 0;
}
