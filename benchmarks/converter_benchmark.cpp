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
// Every converter is also compared at matched accuracy, run as a user runs it with variable
// steps (the rectifiers' netlists ask for them; the buck's example asks for a fixed step, so
// its matched run is the same netlist with `step_mode: variable` and the integrator that
// mode picks). A reference run of ours at a fine fixed step of backward Euler (and ngspice
// at the same largest step, whose disagreement with it bounds what the comparison can
// resolve) gives the quantities an engineer reads: over the last window the output's
// average and ripple (its largest less its smallest value), for the buck also the inductor
// current's and the start-up's peak output, and over the run the conduction losses of the
// switching devices (their average power, off-state leakage included). Each run's errors
// are relative to those; ngspice runs over a ladder of largest steps and relative
// tolerances, and the cheapest setting whose worst error is no larger than ours (or than the
// references' disagreement, where ours is below it) is the one our time is compared with.
//
// Then cost against circuit size: 4,000 and 16,000 buck cells side by side (converter_cells.hpp),
// each joined to its source by a resistor, a diode or a MOSFET, run for 5 fixed 1 us steps from
// the DC operating point at otherwise default options. Per run: CPU seconds of the run (set-up and DC
// point included), steps, linear-solver analyses, factorisations and Krylov iterations, the
// kind that solved last, and the sum and largest magnitude of the final state. The cost is
// linear when the 16,000-cell row takes about 4 times the 4,000-cell row.
//
// Argument: an optional filter (runs whose name contains it).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocation_counting.hpp"
#include "child_process.hpp"
#include "converter_cells.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;
using tarvex_benchmarks::ChildRun;

// What one column of the accuracy table reads from a run: a statistic of a node's voltage
// or an inductor's current (averages and ripples over the last window, peaks over the run),
// or the conduction losses of the converter's switching devices over the run.
enum class Statistic { Average, Ripple, Peak, Losses };

struct Measure {
    const char* label;
    Statistic statistic;
    const char* signal = "";  // node name, or inductor name when `current`
    bool current = false;
};

// A switching device whose conduction losses are measured: its terminals and, in ngspice,
// what closes it (the control voltage above the threshold; a diode controls itself).
struct LossDevice {
    const char* name;
    const char* plus;
    const char* minus;
    const char* control_plus;
    const char* control_minus;
    double threshold;
};

struct Converter {
    const char* name;
    std::string netlist;
    std::string matched_netlist;  // the run compared at matched accuracy; empty: `netlist`
    std::string spice;            // circuit lines only
    double window_start;          // the output is averaged from here to the end of the run
    double stop;
    double spice_step;   // ngspice's largest step beside the netlist's run
    double ladder_top;   // the coarsest largest step of the matched-accuracy ladder
    double reference_step;
    std::vector<Measure> measures;
    std::vector<LossDevice> loss_devices;
};

// One value per measure; the errors of a run are relative to the reference's values.
using Accuracy = std::vector<double>;
using Errors = std::vector<double>;

Errors errors_against(const Accuracy& run, const Accuracy& reference) {
    Errors errors;
    for (std::size_t k = 0; k < run.size() && k < reference.size(); ++k) {
        errors.push_back(std::abs(run[k] - reference[k]) / std::abs(reference[k]));
    }
    return errors;
}

// The largest error; NaN (a measure the run lacks) counts as the largest.
double worst(const Errors& errors) {
    double largest = 0.0;
    for (const double error : errors) {
        if (std::isnan(error)) {
            return error;
        }
        largest = std::max(largest, error);
    }
    return largest;
}

constexpr double device_g_on = 1e3;
constexpr double device_g_off = 1e-9;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The text with its one line `from` replaced by `to` (empty: removed); empty when the line
// is not there, so that a changed example fails loudly instead of running something else.
std::string with_line_replaced(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from + "\n");
    if (at == std::string::npos) {
        return {};
    }
    return text.substr(0, at) + (to.empty() ? "" : to + "\n") + text.substr(at + from.size() + 1);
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

LossDevice diode(const char* name, const char* anode, const char* cathode) {
    return {name, anode, cathode, anode, cathode, 0.0};
}

std::vector<Converter> converters() {
    const std::string buck = file_text(std::filesystem::path(TARVEX_EXAMPLES_DIR) / "buck.yaml");
    const std::vector<Measure> rectifier_measures = {
        {"average", Statistic::Average, "out"}, {"ripple", Statistic::Ripple, "out"}, {"losses", Statistic::Losses}};
    return {
        {"buck", buck,
         with_line_replaced(with_line_replaced(buck, "  step_mode: fixed", "  step_mode: variable"),
                            "  integrator: bdf1", ""),
         "Vin in 0 48\nVgate gate 0 PULSE(0 10 0 1n 1n 4.999u 10u)\nS1 in sw gate 0 sw_ctrl\nSD1 0 sw 0 sw diode_sw\n"
         "L1 sw out 100u\nC1 out 0 100u\nRload out 0 5\n",
         9.95e-3, 10e-3, 100e-9, 10e-6, 10e-9,
         {{"average", Statistic::Average, "out"},
          {"ripple", Statistic::Ripple, "out"},
          {"peak", Statistic::Peak, "out"},
          {"IL avg", Statistic::Average, "L1", true},
          {"IL ripple", Statistic::Ripple, "L1", true},
          {"losses", Statistic::Losses}},
         {{"S1", "in", "sw", "gate", "0", 5.0}, diode("D1", "0", "sw")}},
        {"half-wave rectifier",
         rectifier_netlist("in, 0", "  - {type: diode, name: D1, nodes: [in, out]}\n"),
         "",
         "Vs in 0 SIN(0 10 50)\nSD1 in out in out diode_sw\nC1 out 0 100u\nR1 out 0 100\n", 80e-3, 100e-3, 100e-6,
         100e-6, 100e-9, rectifier_measures, {diode("D1", "in", "out")}},
        {"bridge rectifier",
         rectifier_netlist("a, b",
                           "  - {type: diode, name: D1, nodes: [a, out]}\n"
                           "  - {type: diode, name: D2, nodes: [b, out]}\n"
                           "  - {type: diode, name: D3, nodes: [0, a]}\n"
                           "  - {type: diode, name: D4, nodes: [0, b]}\n"),
         "",
         "Vs a b SIN(0 10 50)\nSD1 a out a out diode_sw\nSD2 b out b out diode_sw\nSD3 0 a 0 a diode_sw\n"
         "SD4 0 b 0 b diode_sw\nC1 out 0 100u\nR1 out 0 100\n",
         80e-3, 100e-3, 100e-6, 100e-6, 100e-9, rectifier_measures,
         {diode("D1", "a", "out"), diode("D2", "b", "out"), diode("D3", "0", "a"), diode("D4", "0", "b")}},
    };
}

// The state's entry at time `at`, linear between the samples around it.
double value_at(const SimulationResult& result, int entry, std::size_t k, double at) {
    const double t0 = result.time[k - 1];
    const double t1 = result.time[k];
    const double v0 = result.states[k - 1][entry];
    const double v1 = result.states[k][entry];
    return t1 > t0 ? v0 + (v1 - v0) * (at - t0) / (t1 - t0) : v1;
}

struct Window {
    double average = 0.0;
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
};

// Average (trapezoids) and extremes of the entry's samples from `start` to the end, the
// sample interval that holds `start` cut there.
Window window_of(const SimulationResult& result, int entry, double start) {
    Window window;
    double area = 0.0;
    double span = 0.0;
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        if (result.time[k] <= start) {
            continue;
        }
        const double from = std::max(result.time[k - 1], start);
        const double v_from = value_at(result, entry, k, from);
        const double v_to = result.states[k][entry];
        area += 0.5 * (v_from + v_to) * (result.time[k] - from);
        span += result.time[k] - from;
        window.highest = std::max({window.highest, v_from, v_to});
        window.lowest = std::min({window.lowest, v_from, v_to});
    }
    window.average = span > 0.0 ? area / span : 0.0;
    return window;
}

double conduction_losses(const Converter& converter, const SimulationResult& result) {
    double losses = 0.0;
    for (const LossDevice& device : converter.loss_devices) {
        for (const LossResult& row : result.loss_summary.device_losses) {
            if (row.device_name == device.name) {
                losses += row.breakdown.conduction;
            }
        }
    }
    return losses;
}

// The state entry of a measure's signal; -1 when the netlist has no such node or inductor.
int state_entry(const Circuit& circuit, const Measure& measure) {
    if (!measure.current) {
        return circuit.get_node(measure.signal);
    }
    circuit.refresh_topology();
    for (const DeviceConnection& connection : circuit.connections) {
        if (connection.name == measure.signal) {
            return connection.branch_index;
        }
    }
    return -1;
}

std::optional<Accuracy> measured(const Converter& converter, const Circuit& circuit, const SimulationResult& result) {
    Accuracy accuracy;
    for (const Measure& measure : converter.measures) {
        if (measure.statistic == Statistic::Losses) {
            accuracy.push_back(conduction_losses(converter, result));
            continue;
        }
        const int entry = state_entry(circuit, measure);
        if (entry < 0) {
            return std::nullopt;
        }
        const double start = measure.statistic == Statistic::Peak ? result.time.front() : converter.window_start;
        const Window window = window_of(result, entry, start);
        accuracy.push_back(measure.statistic == Statistic::Average  ? window.average
                           : measure.statistic == Statistic::Ripple ? window.highest - window.lowest
                                                                    : window.highest);
    }
    return accuracy;
}

// Which of our runs: the netlist as it asks, the run compared at matched accuracy, or the
// reference (backward Euler at the converter's reference step).
enum class OurRun { Netlist, Matched, Reference };

// In the child: loads, runs and prints "ok steps iterations rejections seconds allocations
// average" and then the measured values.
void run_ours(const Converter& converter, OurRun which) {
    parser::YamlParser parser;
    const std::string& netlist =
        which == OurRun::Netlist || converter.matched_netlist.empty() ? converter.netlist : converter.matched_netlist;
    auto [circuit, options] = parser.load_string(netlist);
    if (!parser.errors().empty()) {
        std::printf("error %s\n", parser.errors().front().c_str());
        return;
    }
    if (which == OurRun::Reference) {
        options.set_step_mode(TransientStepMode::Fixed);
        options.dt = converter.reference_step;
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
    const std::optional<Accuracy> accuracy = measured(converter, circuit, result);
    if (!accuracy) {
        std::printf("error a measured node or inductor is not in the netlist\n");
        return;
    }
    const double counted = half > 0 && samples > half ? static_cast<double>(samples - half) : 1.0;
    std::printf("ok %d %d %d %.9g %.9g %.12g", result.total_steps, result.newton_iterations_total,
                result.timestep_rejections, seconds, static_cast<double>(at_last - at_half) / counted,
                window_of(result, circuit.get_node("out"), converter.window_start).average);
    for (const double value : *accuracy) {
        std::printf(" %.12g", value);
    }
    std::printf("\n");
}

struct RunFigures {
    bool ok = false;
    double steps = 0.0;
    double iterations = 0.0;
    double rejections = 0.0;
    double seconds = 0.0;
    double allocations = 0.0;
    double peak_mib = 0.0;
    double output = 0.0;  // average over the last window
    Accuracy accuracy;
    std::string message;
};

RunFigures ours(const Converter& converter, OurRun which) {
    const ChildRun child = tarvex_benchmarks::run_in_child([&] { run_ours(converter, which); });
    RunFigures figures;
    figures.peak_mib = child.peak_rss_mib;
    figures.message = child.output;
    int read = 0;
    figures.ok = child.ok && std::sscanf(child.output.c_str(), "ok %lf %lf %lf %lf %lf %lf%n", &figures.steps,
                                         &figures.iterations, &figures.rejections, &figures.seconds,
                                         &figures.allocations, &figures.output, &read) == 6;
    const char* rest = child.output.c_str() + read;
    for (std::size_t k = 0; figures.ok && k < converter.measures.size(); ++k) {
        char* end = nullptr;
        figures.accuracy.push_back(std::strtod(rest, &end));
        figures.ok = end != rest;
        rest = end;
    }
    return figures;
}

std::string spice_voltage(const char* node) {
    return std::string_view(node) == "0" ? std::string("0") : std::string("v(") + node + ")";
}

// The loss devices' conduction power in ngspice as vector `conduction`: g_on v^2 closed,
// g_off v^2 open.
std::string spice_conduction_power(const std::vector<LossDevice>& devices) {
    std::string power;
    std::string sum = "let conduction = 0";
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const LossDevice& device = devices[k];
        char line[512];
        std::snprintf(line, sizeof line,
                      "let vd%zu = %s - %s\nlet on%zu = pos(%s - %s - %g)\n"
                      "let pd%zu = on%zu * vd%zu * vd%zu * %g + (1 - on%zu) * vd%zu * vd%zu * %g\n",
                      k, spice_voltage(device.plus).c_str(), spice_voltage(device.minus).c_str(), k,
                      spice_voltage(device.control_plus).c_str(), spice_voltage(device.control_minus).c_str(),
                      device.threshold, k, k, k, k, device_g_on, k, k, k, device_g_off);
        power += line;
        sum += " + pd" + std::to_string(k);
    }
    return power + sum + "\n";
}

// The control lines that print each measure as "qK_..." (the index then an underscore, so
// that no key is the start of another).
std::string spice_measures(const Converter& converter) {
    std::string lines;
    char line[512];
    for (std::size_t k = 0; k < converter.measures.size(); ++k) {
        const Measure& measure = converter.measures[k];
        const std::string signal =
            measure.current ? std::string("i(") + measure.signal + ")" : spice_voltage(measure.signal);
        switch (measure.statistic) {
        case Statistic::Average:
            std::snprintf(line, sizeof line, "meas tran q%zu_avg avg %s from=%g to=%g\n", k, signal.c_str(),
                          converter.window_start, converter.stop);
            break;
        case Statistic::Ripple:
            std::snprintf(line, sizeof line,
                          "meas tran q%zu_hi max %s from=%g to=%g\nmeas tran q%zu_lo min %s from=%g to=%g\n", k,
                          signal.c_str(), converter.window_start, converter.stop, k, signal.c_str(),
                          converter.window_start, converter.stop);
            break;
        case Statistic::Peak:
            std::snprintf(line, sizeof line, "meas tran q%zu_peak max %s from=0 to=%g\n", k, signal.c_str(),
                          converter.stop);
            break;
        case Statistic::Losses:
            std::snprintf(line, sizeof line,
                          "let conduction_energy = integ(conduction)\n"
                          "let q%zu_losses = conduction_energy[length(conduction_energy) - 1] / %g\n"
                          "print q%zu_losses\n",
                          k, converter.stop, k);
            lines += spice_conduction_power(converter.loss_devices);
            break;
        }
        lines += line;
    }
    return lines;
}

Accuracy spice_accuracy(const Converter& converter, const std::string& output) {
    Accuracy accuracy;
    for (std::size_t k = 0; k < converter.measures.size(); ++k) {
        const auto value = [&](const char* suffix) {
            char key[32];
            std::snprintf(key, sizeof key, "q%zu_%s", k, suffix);
            return tarvex_benchmarks::printed_value(output, key);
        };
        switch (converter.measures[k].statistic) {
        case Statistic::Average:
            accuracy.push_back(value("avg"));
            break;
        case Statistic::Ripple:
            accuracy.push_back(value("hi") - value("lo"));
            break;
        case Statistic::Peak:
            accuracy.push_back(value("peak"));
            break;
        case Statistic::Losses:
            accuracy.push_back(value("losses"));
            break;
        }
    }
    return accuracy;
}

RunFigures spice(const Converter& converter, double step, double reltol, bool& absent) {
    char control[512];
    std::snprintf(control, sizeof control,
                  ".options reltol=%g\n.control\ntran %g %g 0 %g uic\nmeas tran out_avg avg v(out) from=%g to=%g\n",
                  reltol, step, converter.stop, step, converter.window_start, converter.stop);
    const std::string script = std::string("* ") + converter.name + "\n" + converter.spice + ideal_switch_models +
                               control + spice_measures(converter) + "rusage everything\n.endc\n.end\n";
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
    figures.output = printed_value(run->output, "out_avg");
    figures.accuracy = spice_accuracy(converter, run->output);
    const auto finite = [](double value) { return std::isfinite(value); };
    figures.ok = std::isfinite(figures.steps) && std::isfinite(figures.output) &&
                 std::all_of(figures.accuracy.begin(), figures.accuracy.end(), finite);
    return figures;
}

void print_row(const std::string& name, const RunFigures& run, const std::string& allocations) {
    std::printf("%-40s %8.0f %8.0f %5.0f %9.1f %8.2f %16s %8.1f %10.4f\n", name.c_str(), run.steps, run.iterations,
                run.rejections, 1e3 * run.seconds, 1e6 * run.seconds / run.steps, allocations.c_str(), run.peak_mib,
                run.output);
}

void print_ours_row(const std::string& name, const RunFigures& run) {
    if (!run.ok) {
        std::printf("%-40s failed: %s\n", name.c_str(), run.message.c_str());
        return;
    }
    char counts[32];
    std::snprintf(counts, sizeof counts, "%.2f / %.2f", run.allocations, run.allocations - 1.0);
    print_row(name, run, counts);
}

// One line of the accuracy table: the reference's values, or another run's errors.
void print_accuracy(const std::string& name, const RunFigures& run, const std::vector<double>& columns,
                    double worst_error) {
    std::printf("  %-38s %8.0f %9.1f", name.c_str(), run.steps, 1e3 * run.seconds);
    for (const double value : columns) {
        std::printf(" %11.4e", value);
    }
    if (std::isnan(worst_error)) {
        std::printf("\n");
    } else {
        std::printf(" %11.2e\n", worst_error);
    }
}

// The ladder of ngspice settings runs are matched over: largest steps from the ladder's top
// down to the reference's, each at the default and a tenfold tighter tolerance.
std::vector<std::pair<double, double>> spice_ladder(const Converter& converter) {
    std::vector<std::pair<double, double>> ladder;
    for (const double factor : {1.0, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002}) {
        if (factor * converter.ladder_top > converter.reference_step * (1.0 + 1e-9)) {
            for (const double reltol : {1e-3, 1e-4}) {
                ladder.emplace_back(factor * converter.ladder_top, reltol);
            }
        }
    }
    ladder.emplace_back(converter.reference_step, 1e-3);
    return ladder;
}

struct SpiceSetting {
    std::string name;
    RunFigures figures;
    Errors errors;
};

// The cheapest setting whose worst error is at most `target`; none when no setting is.
const SpiceSetting* cheapest_within(const std::vector<SpiceSetting>& ladder, double target) {
    const SpiceSetting* cheapest = nullptr;
    for (const SpiceSetting& setting : ladder) {
        const bool cheaper = cheapest == nullptr || setting.figures.seconds < cheapest->figures.seconds;
        if (worst(setting.errors) <= target && cheaper) {
            cheapest = &setting;
        }
    }
    return cheapest;
}

void report_match(const char* label, const RunFigures& run, const Errors& errors,
                  const std::vector<SpiceSetting>& ladder, double resolution) {
    const double our_worst = worst(errors);
    std::printf("  %s: worst error %.2e, %s the references' agreement\n", label, our_worst,
                our_worst <= resolution ? "within" : "outside");
    const SpiceSetting* cheapest = cheapest_within(ladder, std::max(our_worst, resolution));
    if (cheapest == nullptr) {
        std::printf("    no ngspice setting of the ladder is as accurate\n");
        return;
    }
    std::printf("    matched accuracy: %s, %.1f ms against our %.1f ms: ours %.1fx faster\n", cheapest->name.c_str(),
                1e3 * cheapest->figures.seconds, 1e3 * run.seconds, cheapest->figures.seconds / run.seconds);
}

// `runs` are ours, each with its label; the first is the one the converter is matched by.
void compare_accuracy(const Converter& converter, const std::vector<std::pair<std::string, RunFigures>>& runs) {
    const RunFigures reference = ours(converter, OurRun::Reference);
    if (!reference.ok) {
        std::printf("  reference failed: %s\n", reference.message.c_str());
        return;
    }
    std::printf("  %-38s %8s %9s", "accuracy: values, then errors relative", "steps", "run ms");
    for (const Measure& measure : converter.measures) {
        std::printf(" %11s", measure.label);
    }
    std::printf(" %11s\n", "worst");
    char name[96];
    std::snprintf(name, sizeof name, "reference: ours, backward Euler %g", converter.reference_step);
    print_accuracy(name, reference, reference.accuracy, std::nan(""));
    std::vector<Errors> our_errors;
    for (const auto& [label, run] : runs) {
        our_errors.push_back(errors_against(run.accuracy, reference.accuracy));
        print_accuracy(label, run, our_errors.back(), worst(our_errors.back()));
    }

    bool absent = false;
    std::vector<SpiceSetting> ladder;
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
        ladder.push_back({name, figures, errors_against(figures.accuracy, reference.accuracy)});
        print_accuracy(name, figures, ladder.back().errors, worst(ladder.back().errors));
    }
    if (ladder.empty() || ladder.back().figures.steps <= 0.0) {
        return;
    }
    // The finest ngspice run against our reference: what the comparison can resolve.
    const double resolution = worst(ladder.back().errors);
    std::printf("  references agree within %.2e\n", resolution);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        report_match(runs[k].first.c_str(), runs[k].second, our_errors[k], ladder, resolution);
    }
}

void compare(const Converter& converter) {
    const RunFigures run = ours(converter, OurRun::Netlist);
    print_ours_row(converter.name, run);
    std::vector<std::pair<std::string, RunFigures>> matched_runs;
    if (!converter.matched_netlist.empty()) {
        const std::string name = std::string(converter.name) + ", variable step";
        const RunFigures matched = ours(converter, OurRun::Matched);
        print_ours_row(name, matched);
        if (matched.ok) {
            matched_runs.emplace_back("ours, variable step", matched);
        }
        if (run.ok) {
            matched_runs.emplace_back("ours, as the netlist asks", run);
        }
    } else if (run.ok) {
        matched_runs.emplace_back("ours", run);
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
    if (!matched_runs.empty() && !converter.measures.empty()) {
        compare_accuracy(converter, matched_runs);
    }
}

const char* kind_name(std::optional<LinearSolverKind> kind) {
    if (!kind) {
        return "-";
    }
    switch (*kind) {
        case LinearSolverKind::SparseLU: return "SparseLU";
        case LinearSolverKind::EnhancedSparseLU: return "EnhancedSparseLU";
        case LinearSolverKind::KLU: return "KLU";
        case LinearSolverKind::GMRES: return "GMRES";
        case LinearSolverKind::BiCGSTAB: return "BiCGSTAB";
        case LinearSolverKind::CG: return "CG";
    }
    return "?";
}

// In a child of its own, so that each row starts from a fresh heap.
void run_cell_count(tarvex_benchmarks::CellSwitch device, int count) {
    const std::string name =
        std::to_string(count) + " " + std::string(tarvex_benchmarks::cell_switch_name(device)) + " cells";
    const ChildRun child = tarvex_benchmarks::run_in_child([&] {
        const std::clock_t start = std::clock();
        Circuit circuit;
        tarvex_benchmarks::build_buck_cells(circuit, count, device);
        SimulationOptions options;
        options.set_step_mode(TransientStepMode::Fixed);
        options.dt = 1e-6;
        options.tstop = 5e-6;
        Simulator simulator(circuit, options);
        const SimulationResult result = simulator.run_transient();
        const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        const LinearSolverTelemetry& t = result.linear_solver_telemetry;
        const Eigen::VectorXd& last = result.states.empty() ? Eigen::VectorXd() : result.states.back();
        std::printf("%-26s %8.3f %6d %9d %9d %10d %-9s %18.12g %16.12g%s\n", name.c_str(), cpu, result.total_steps,
                    t.total_analyze_calls, t.total_factorize_calls, t.total_iterations, kind_name(t.last_solver),
                    last.sum(), last.size() > 0 ? last.cwiseAbs().maxCoeff() : 0.0,
                    result.success ? "" : (" failed: " + result.message).c_str());
    });
    std::printf("%s", child.ok ? child.output.c_str() : (name + ": the run did not finish\n").c_str());
}

void cell_counts(const std::string& only) {
    using tarvex_benchmarks::CellSwitch;
    bool header = false;
    for (const CellSwitch device : {CellSwitch::Resistor, CellSwitch::Diode, CellSwitch::MOSFET}) {
        for (const int count : {4000, 16000}) {
            const std::string name =
                std::to_string(count) + " " + std::string(tarvex_benchmarks::cell_switch_name(device)) + " cells";
            if (name.find(only) == std::string::npos) {
                continue;
            }
            if (!header) {
                std::printf("\n%-26s %8s %6s %9s %9s %10s %-9s %18s %16s\n", "cells, 5 fixed 1 us steps", "cpu s",
                            "steps", "analyses", "factors", "iterations", "solver", "state sum", "largest |x|");
                header = true;
            }
            run_cell_count(device, count);
        }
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
    cell_counts(only);
    return 0;
}
