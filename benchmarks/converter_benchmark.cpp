// Converters side by side with ngspice: the example buck (10 ms from rest), a half-wave and a
// bridge rectifier (100 ms of 50 Hz into an RC load), each loaded from a netlist and run as
// the netlist asks; then the same circuit in ngspice when it is on the PATH, its switches
// and diodes as voltage-controlled switches of the same on and off resistances (a diode is a
// switch controlled by its own voltage), `tran` with a largest step of the netlist's step
// (a tenth of a millisecond for the rectifiers), and again at a tenth of that for reference.
//
// Each run is its own process. Per run: accepted steps (ngspice: time points), Newton
// iterations, rejected steps, run time (ngspice: its transient analysis time), time per
// step, heap allocations per step over the second half of the run (each sample stores a
// copy of the state, one allocation, and the column after it gives what remains without
// it), peak resident memory, and the average output voltage over the last window.
//
// The rectifiers are compared at matched accuracy. A reference run of ours at a fixed
// 0.1 us step of backward Euler (and ngspice at the same largest step, whose disagreement
// with it bounds what the comparison can resolve) gives the output average and ripple (its
// largest less its smallest value) over the last window and the diodes' conduction losses
// (their average power over the run, off-state leakage included). Each run's errors are
// relative to those; ngspice runs over a ladder of largest steps and relative tolerances,
// and the cheapest setting whose worst error is no larger than ours (or than the
// references' disagreement, where ours is below it) is the one our time is compared with.
//
// Argument: an optional filter (runs whose name contains it).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "allocation_counting.hpp"
#include "child_process.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;
using tarvex_benchmarks::ChildRun;

// A diode's terminals by their ngspice node names, for its conduction power there.
struct DiodeNodes {
    const char* anode;
    const char* cathode;
};

struct Converter {
    const char* name;
    std::string netlist;
    std::string spice;   // circuit lines only
    double window_start;  // the output is averaged from here to the end of the run
    double stop;
    double spice_step;  // ngspice's largest step
    // Diodes whose losses the accuracy comparison reads; none: no comparison.
    std::vector<DiodeNodes> diodes;
};

// What a run's accuracy is judged by: over the last window the output's average and ripple,
// and the diodes' conduction losses (W) over the run.
struct Accuracy {
    double average = 0.0;
    double ripple = 0.0;
    double losses = 0.0;
};

// The relative errors of a run against the reference and their largest.
struct Errors {
    double average = 0.0;
    double ripple = 0.0;
    double losses = 0.0;
    double worst() const { return std::max({average, ripple, losses}); }
};

Errors errors_against(const Accuracy& run, const Accuracy& reference) {
    const auto relative = [](double value, double exact) { return std::abs(value - exact) / std::abs(exact); };
    return {relative(run.average, reference.average), relative(run.ripple, reference.ripple),
            relative(run.losses, reference.losses)};
}

constexpr double diode_g_on = 1e3;
constexpr double diode_g_off = 1e-9;
constexpr double reference_step = 1e-7;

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
         9.99e-3, 10e-3, 100e-9, {}},
        {"half-wave rectifier",
         rectifier_netlist("in, 0", "  - {type: diode, name: D1, nodes: [in, out]}\n"),
         "Vs in 0 SIN(0 10 50)\nSD1 in out in out diode_sw\nC1 out 0 100u\nR1 out 0 100\n", 80e-3, 100e-3, 100e-6,
         {{"in", "out"}}},
        {"bridge rectifier",
         rectifier_netlist("a, b",
                           "  - {type: diode, name: D1, nodes: [a, out]}\n"
                           "  - {type: diode, name: D2, nodes: [b, out]}\n"
                           "  - {type: diode, name: D3, nodes: [0, a]}\n"
                           "  - {type: diode, name: D4, nodes: [0, b]}\n"),
         "Vs a b SIN(0 10 50)\nSD1 a out a out diode_sw\nSD2 b out b out diode_sw\nSD3 0 a 0 a diode_sw\n"
         "SD4 0 b 0 b diode_sw\nC1 out 0 100u\nR1 out 0 100\n",
         80e-3, 100e-3, 100e-6, {{"a", "out"}, {"b", "out"}, {"0", "a"}, {"0", "b"}}},
    };
}

// The state's node entry at time `at`, linear between the samples around it.
double value_at(const SimulationResult& result, int node, std::size_t k, double at) {
    const double t0 = result.time[k - 1];
    const double t1 = result.time[k];
    const double v0 = result.states[k - 1][node];
    const double v1 = result.states[k][node];
    return t1 > t0 ? v0 + (v1 - v0) * (at - t0) / (t1 - t0) : v1;
}

// Average (trapezoids) and ripple of the node's samples from `start` to the end, the
// sample interval that holds `start` cut there.
Accuracy output_accuracy(const SimulationResult& result, int node, double start) {
    double area = 0.0;
    double span = 0.0;
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        if (result.time[k] <= start) {
            continue;
        }
        const double from = std::max(result.time[k - 1], start);
        const double v_from = value_at(result, node, k, from);
        const double v_to = result.states[k][node];
        area += 0.5 * (v_from + v_to) * (result.time[k] - from);
        span += result.time[k] - from;
        highest = std::max({highest, v_from, v_to});
        lowest = std::min({lowest, v_from, v_to});
    }
    Accuracy accuracy;
    accuracy.average = span > 0.0 ? area / span : 0.0;
    accuracy.ripple = span > 0.0 ? highest - lowest : 0.0;
    return accuracy;
}

double diode_conduction_losses(const Circuit& circuit, const SimulationResult& result) {
    double losses = 0.0;
    for (const DeviceVariant& device : circuit.devices) {
        const auto* diode = std::get_if<IdealDiode>(&device);
        if (diode == nullptr) {
            continue;
        }
        for (const LossResult& row : result.loss_summary.device_losses) {
            if (row.device_name == diode->name()) {
                losses += row.breakdown.conduction;
            }
        }
    }
    return losses;
}

// In the child: loads, runs and prints "ok steps iterations rejections seconds allocations
// average ripple losses". The reference run steps by backward Euler at reference_step.
void run_ours(const Converter& converter, bool reference) {
    parser::YamlParser parser;
    auto [circuit, options] = parser.load_string(converter.netlist);
    if (!parser.errors().empty()) {
        std::printf("error %s\n", parser.errors().front().c_str());
        return;
    }
    if (reference) {
        options.set_step_mode(TransientStepMode::Fixed);
        options.dt = reference_step;
        options.integrator = Integrator::BDF1;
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
    const Accuracy accuracy = output_accuracy(result, circuit.get_node("out"), converter.window_start);
    std::printf("ok %d %d %d %.9g %.9g %.12g %.12g %.12g\n", result.total_steps, result.newton_iterations_total,
                result.timestep_rejections, seconds, static_cast<double>(at_last - at_half) / counted,
                accuracy.average, accuracy.ripple, diode_conduction_losses(circuit, result));
}

struct RunFigures {
    bool ok = false;
    double steps = 0.0;
    double iterations = 0.0;
    double rejections = 0.0;
    double seconds = 0.0;
    double allocations = 0.0;
    double peak_mib = 0.0;
    Accuracy accuracy;
    std::string message;
};

RunFigures ours(const Converter& converter, bool reference) {
    const ChildRun child = tarvex_benchmarks::run_in_child([&] { run_ours(converter, reference); });
    RunFigures figures;
    figures.peak_mib = child.peak_rss_mib;
    figures.ok = child.ok && std::sscanf(child.output.c_str(), "ok %lf %lf %lf %lf %lf %lf %lf %lf", &figures.steps,
                                         &figures.iterations, &figures.rejections, &figures.seconds,
                                         &figures.allocations, &figures.accuracy.average, &figures.accuracy.ripple,
                                         &figures.accuracy.losses) == 8;
    figures.message = child.output;
    return figures;
}

// The diodes' conduction power in ngspice: g_on v^2 forward, g_off v^2 reverse.
std::string spice_diode_power(const std::vector<DiodeNodes>& diodes) {
    std::string power;
    int index = 0;
    for (const DiodeNodes& diode : diodes) {
        const auto node = [](const char* name) {
            std::string voltage = "0";
            if (std::string_view(name) != "0") {
                voltage.assign("v(").append(name).append(")");
            }
            return voltage;
        };
        char line[256];
        std::snprintf(line, sizeof line, "let vd%d = %s - %s\n", index, node(diode.anode).c_str(),
                      node(diode.cathode).c_str());
        power += line;
        std::snprintf(line, sizeof line,
                      "let pd%d = pos(vd%d) * vd%d * vd%d * %g + (1 - pos(vd%d)) * vd%d * vd%d * %g\n", index, index,
                      index, index, diode_g_on, index, index, index, diode_g_off);
        power += line;
        ++index;
    }
    power += "let pd = pd0";
    for (int k = 1; k < index; ++k) {
        power += " + pd" + std::to_string(k);
    }
    return power + "\n";
}

RunFigures spice(const Converter& converter, double step, double reltol, bool& absent) {
    char control[512];
    std::snprintf(control, sizeof control,
                  ".options reltol=%g\n.control\ntran %g %g 0 %g uic\n"
                  "meas tran out_avg avg v(out) from=%g to=%g\nmeas tran out_max max v(out) from=%g to=%g\n"
                  "meas tran out_min min v(out) from=%g to=%g\n",
                  reltol, step, converter.stop, step, converter.window_start, converter.stop, converter.window_start,
                  converter.stop, converter.window_start, converter.stop);
    std::string script = std::string("* ") + converter.name + "\n" + converter.spice + ideal_switch_models + control;
    if (!converter.diodes.empty()) {
        char average[128];
        std::snprintf(average, sizeof average,
                      "let diode_energy = integ(pd)\n"
                      "let diode_losses = diode_energy[length(diode_energy) - 1] / %g\nprint diode_losses\n",
                      converter.stop);
        script += spice_diode_power(converter.diodes) + average;
    }
    script += "rusage everything\n.endc\n.end\n";
    const std::optional<ChildRun> run = tarvex_benchmarks::run_ngspice(script);
    RunFigures figures;
    absent = !run;
    if (!run) {
        return figures;
    }
    using tarvex_benchmarks::printed_value;
    figures.steps = printed_value(run->output, "Transient timepoints");
    figures.iterations = printed_value(run->output, "Transient iterations");
    figures.rejections = printed_value(run->output, "Rejected timepoints");
    figures.seconds = printed_value(run->output, "Transient analysis time");
    figures.peak_mib = run->peak_rss_mib;
    figures.accuracy.average = printed_value(run->output, "out_avg");
    figures.accuracy.ripple = printed_value(run->output, "out_max") - printed_value(run->output, "out_min");
    figures.accuracy.losses = printed_value(run->output, "diode_losses");
    figures.ok = std::isfinite(figures.steps) && std::isfinite(figures.accuracy.average);
    return figures;
}

void print_row(const std::string& name, const RunFigures& run, const std::string& allocations) {
    std::printf("%-40s %8.0f %8.0f %5.0f %9.1f %8.2f %16s %8.1f %10.4f\n", name.c_str(), run.steps, run.iterations,
                run.rejections, 1e3 * run.seconds, 1e6 * run.seconds / run.steps, allocations.c_str(), run.peak_mib,
                run.accuracy.average);
}

void print_accuracy(const std::string& name, const RunFigures& run, const Errors& errors) {
    std::printf("  %-38s %8.1f %12.6f %12.6f %13.6e %10.2e %10.2e %10.2e %10.2e\n", name.c_str(), 1e3 * run.seconds,
                run.accuracy.average, run.accuracy.ripple, run.accuracy.losses, errors.average, errors.ripple,
                errors.losses, errors.worst());
}

// The ladder of ngspice settings the rectifiers are matched over: largest steps from the
// netlist's down to the reference's, each at the default and a tenfold tighter tolerance.
std::vector<std::pair<double, double>> spice_ladder(const Converter& converter) {
    std::vector<std::pair<double, double>> ladder;
    for (const double factor : {1.0, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002}) {
        for (const double reltol : {1e-3, 1e-4}) {
            ladder.emplace_back(factor * converter.spice_step, reltol);
        }
    }
    ladder.emplace_back(reference_step, 1e-3);
    return ladder;
}

void compare_accuracy(const Converter& converter, const RunFigures& run) {
    const RunFigures reference = ours(converter, true);
    if (!reference.ok) {
        std::printf("  reference failed: %s\n", reference.message.c_str());
        return;
    }
    std::printf("  %-38s %8s %12s %12s %13s %10s %10s %10s %10s\n", "accuracy (errors relative)", "run ms", "average",
                "ripple", "losses W", "average", "ripple", "losses", "worst");
    const Errors our_errors = errors_against(run.accuracy, reference.accuracy);
    char name[96];
    std::snprintf(name, sizeof name, "reference: ours, backward Euler %g", reference_step);
    print_accuracy(name, reference, Errors{});
    print_accuracy("ours", run, our_errors);

    bool absent = false;
    std::vector<std::pair<RunFigures, Errors>> ladder;
    std::vector<std::string> names;
    for (const auto& [step, reltol] : spice_ladder(converter)) {
        const RunFigures figures = spice(converter, step, reltol, absent);
        if (absent) {
            std::printf("  ngspice not found: no comparison\n");
            return;
        }
        if (!figures.ok) {
            continue;
        }
        std::snprintf(name, sizeof name, "ngspice step %g reltol %g", step, reltol);
        ladder.emplace_back(figures, errors_against(figures.accuracy, reference.accuracy));
        names.emplace_back(name);
        print_accuracy(name, figures, ladder.back().second);
    }
    if (ladder.empty()) {
        return;
    }
    // The finest ngspice run against our reference: what the comparison can resolve.
    const double resolution = ladder.back().second.worst();
    const double target = std::max(our_errors.worst(), resolution);
    std::size_t cheapest = ladder.size();
    for (std::size_t k = 0; k < ladder.size(); ++k) {
        if (ladder[k].second.worst() <= target &&
            (cheapest == ladder.size() || ladder[k].first.seconds < ladder[cheapest].first.seconds)) {
            cheapest = k;
        }
    }
    std::printf("  references agree within %.2e; ours %s it\n", resolution,
                our_errors.worst() <= resolution ? "is within" : "is outside");
    if (cheapest == ladder.size()) {
        std::printf("  no ngspice setting of the ladder is as accurate as ours\n");
        return;
    }
    std::printf("  matched accuracy: %s, %.1f ms against our %.1f ms: ours %.1fx faster\n", names[cheapest].c_str(),
                1e3 * ladder[cheapest].first.seconds, 1e3 * run.seconds,
                ladder[cheapest].first.seconds / run.seconds);
}

void compare(const Converter& converter) {
    const RunFigures run = ours(converter, false);
    if (!run.ok) {
        std::printf("%-40s failed: %s\n", converter.name, run.message.c_str());
    } else {
        char counts[32];
        std::snprintf(counts, sizeof counts, "%.2f / %.2f", run.allocations, run.allocations - 1.0);
        print_row(converter.name, run, counts);
    }

    // At the largest step the netlist's step suggests, and at a tenth of it for reference.
    for (const double factor : {1.0, 0.1}) {
        const double step = factor * converter.spice_step;
        bool absent = false;
        const RunFigures figures = spice(converter, step, 1e-3, absent);
        if (absent) {
            break;
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s, ngspice %g", converter.name, step);
        print_row(name, figures, "");
    }
    if (run.ok && !converter.diodes.empty()) {
        compare_accuracy(converter, run);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("counting %s; allocations per step over the second half of the run\n", counted_allocations);
    std::printf("%-40s %8s %8s %5s %9s %8s %16s %8s %10s\n", "run", "steps", "newton", "rej", "run ms", "us/step",
                "allocs / -sample", "peak MiB", "output");
    for (const Converter& converter : converters()) {
        if (std::string(converter.name).find(only) != std::string::npos) {
            compare(converter);
        }
    }
    return 0;
}
