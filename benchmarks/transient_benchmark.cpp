// Whole transient runs: the two example buck converters (10 ms from rest, 1000 switching
// periods) with and without loss accounting, a buck whose PWM source drives its switch
// without any virtual component (duty 0.37, 10 ms from rest, with the default options and
// with fixed 100 ns steps), the same buck driven by a pwm_generator at duty 0.8 and closed
// around a PI controller to 20 V (20 ms; both with the default options and fixed 100 ns steps), a
// three-phase inverter of PWM sources whose duty callbacks follow a sine (default options
// and fixed 1 us steps), the same inverter as half bridges of voltage-controlled switches
// gated by PWM sources (1 us steps, variable and fixed), a bridge
// rectifier (325 V, 50 Hz, five periods from rest), a series RLC driven at resonance (30 ms
// from rest, default options), RC ladders of 10 to 10,000 sections driven by a 1 V step (and
// of 1,000 to 100,000 sections at the default options beside fixed trapezoidal steps with KLU
// first: steps and factorisations of each), and
// 10 A driven into a 1 Ω diode or resistor whose resistance rises with its temperature
// (0.5 K/W, 0.02 J/K, 0.004 /K: 200 ms from 25 °C and the DC operating point, settling at
// 87.5 °C) with the default options and with fixed 0.1 ms steps. Then two circuits with nodes
// that only tiny conductances hold, each beside the same circuit without them: a switched RL
// branch without a free-wheeling path (12 V, a 100 kHz PWM source at duty 0.5 driving a switch of
// the default 1 MS / 1 pS, 2 Ohm and 100 uH; 200 us from the DC point, with the default options
// and with variable steps), whose switch cuts the inductor current, alone and beside a lone
// diode between two nodes nothing else touches; and a switch of the default model with a diode
// across it (10 V, the same PWM source) into a load of 1 MOhm and of 1 GOhm (2 ms from the DC
// point). Last, a half-bridge series-resonant converter in discontinuous conduction (40 kHz,
// tank at 100 kHz, 3 ms from rest) with the default options and with fixed 100 ns steps.
// Prints, per run, the wall time, accepted steps, time per accepted step, Newton iterations
// per step, rejected attempts, factorisations, factor cache hits and misses of the segment
// path, heap allocations per accepted step after warm-up, and the output: its average over
// the last switching period (the last mains period for the rectifier), the last ladder node
// at the end for the ladders, for the RLC the largest distance of its current from the
// phasor over the last period, relative to the phasor's amplitude, and the final temperature
// of the electrothermal runs. The pwm_generator bucks give the output average over the last
// period and, closed, its ripple over the last millisecond; the inverter its duty-callback
// calls per step and the largest angle in degrees between a phase current's fundamental and
// the averaged model's phasor.
//
// Every emitted sample stores a copy of the state, one allocation; the column after the
// allocation count gives what remains per step without it.
//
// Then the first millisecond of two 100 kHz bucks (the 0.37 buck, and buck.yaml with variable
// steps) in a run to 1 ms and in one to 200 ms (stopped just past 1 ms): samples up to 1 ms,
// wall time to there and the output at 1 ms. Steps should not grow with the run's length; a
// run shorter than a state's memory (this buck's filter: some milliseconds) may take fewer,
// since its errors cannot add up for longer than the run.
//
// Then lookup tables of 0, 5,000 and 20,000 points: the time of a transient start, twice on
// one simulator, and of 20 shooting cycles.
//
// Then the periodic steady state of buck.yaml three ways, each from rest: the plain run
// (periods until the state changes over a period by no more than the tolerance, in RMS, and
// its wall time up to there), periodic shooting to that tolerance (periods run) and harmonic
// balance (Newton iterations); each with its output average over the period. Last,
// harmonic balance of a series RLC at 256 to 16384 samples.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counting.hpp"
#include "converter_cells.hpp"
#include "../tests/cpp/vcswitch_inverter.hpp"
#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulation_control.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;

constexpr long warm_up_samples = 1000;
constexpr double switching_period = 1e-5;

struct Figures {
    double seconds = 0.0;
    long allocations = 0;  // between the warm-up sample and the last sample
    long samples_counted = 0;
};

void print_row(const std::string& name, const SimulationResult& result, const Figures& figures, double output) {
    const BackendTelemetry& telemetry = result.backend_telemetry;
    const double steps = result.total_steps > 0 ? result.total_steps : 1;
    // A run shorter than the warm-up has no figure.
    const double per_step = figures.samples_counted > 0 ? static_cast<double>(figures.allocations) /
                                                              static_cast<double>(figures.samples_counted)
                                                        : std::nan("");
    std::printf("%-34s %9.3f %9d %10.2f %7.2f %8d %8d %9d %9d %9.2f %9.2f %10.6g  %s\n", name.c_str(),
                figures.seconds, result.total_steps, 1e6 * figures.seconds / steps,
                result.newton_iterations_total / steps, result.timestep_rejections,
                result.linear_solver_telemetry.total_factorize_calls, telemetry.linear_factor_cache_hits,
                telemetry.linear_factor_cache_misses, per_step, per_step - 1.0, output, result.message.c_str());
}

// Runs from x0, counting allocations from the warm-up sample to the last sample (the end of
// the run builds its summaries and is left out).
SimulationResult timed_run(Simulator& simulator, const Eigen::VectorXd& x0, Figures& figures) {
    long samples = 0;
    long at_warm_up = 0;
    long at_last = 0;
    const auto start = Clock::now();
    SimulationResult result = simulator.run_transient(x0, [&](double, const Eigen::VectorXd&) {
        ++samples;
        if (samples == warm_up_samples) {
            at_warm_up = tarvex_benchmarks::default_allocation_counter;
        }
        at_last = tarvex_benchmarks::default_allocation_counter;
    });
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.allocations = at_last - at_warm_up;
    figures.samples_counted = std::max(samples - warm_up_samples, 0L);
    return result;
}

// Options of a run to tstop with the default steps, or with fixed steps of dt (the default
// dt when 0).
SimulationOptions run_options(double tstop, bool fixed, double dt = 0.0) {
    SimulationOptions options;
    options.tstop = tstop;
    if (fixed) {
        if (dt > 0.0) {
            options.dt = dt;
        }
        options.set_step_mode(TransientStepMode::Fixed);
    }
    return options;
}

// The trapezoids over exactly the last period: the sample interval that holds its start is
// cut there (linearly), so that a variable run, whose samples seldom fall on it, averages
// the same span as a fixed one.
double average_over_last_period(const SimulationResult& result, int node, double period = switching_period) {
    const double start = result.time.back() - period;
    double area = 0.0;
    double span = 0.0;
    for (std::size_t k = 1; k < result.time.size(); ++k) {
        const double t0 = result.time[k - 1];
        const double t1 = result.time[k];
        if (t1 <= start || !(t1 > t0)) {
            continue;
        }
        const double v0 = result.states[k - 1][node];
        const double v1 = result.states[k][node];
        const double from = std::max(t0, start);
        const double v_from = v0 + (v1 - v0) * (from - t0) / (t1 - t0);
        area += 0.5 * (v_from + v1) * (t1 - from);
        span += t1 - from;
    }
    return span > 0.0 ? area / span : 0.0;
}

// The examples run with losses accounted (their default); with_losses false runs them
// without, which gives the cost of the loss accounting per step.
void run_example(const char* file, bool with_losses) {
    parser::YamlParser parser;
    auto [circuit, options] = parser.load(std::filesystem::path(TARVEX_EXAMPLES_DIR) / file);
    if (!parser.errors().empty()) {
        std::printf("%s: %s\n", file, parser.errors().front().c_str());
        return;
    }
    options.enable_losses = with_losses;
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    print_row(std::string(file) + (with_losses ? "" : ", no losses"), result, figures,
              average_over_last_period(result, circuit.get_node("out")));
}

// The switch and diode buck of converter_cells.hpp, driven at duty 0.37.
void run_driven_buck(bool fixed) {
    Circuit circuit;
    tarvex_benchmarks::build_switch_and_diode_buck(circuit, 0.37);
    const int out = circuit.get_node("out");
    const SimulationOptions options = run_options(1e-2, fixed, 1e-7);
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    print_row(fixed ? "buck 0.37, fixed 100 ns" : "buck 0.37, default", result, figures,
              average_over_last_period(result, out));
}

// The switch and diode buck of converter_cells.hpp with S1 driven by a 100 kHz pwm_generator:
// at duty 0.8, or with its duty from a PI controller (kp 0.01, ki 20, limits 0 and 1) that
// holds the output at 20 V. 10 ms from rest, 20 ms closed.
void run_generator_buck(bool closed, bool fixed) {
    Circuit circuit;
    tarvex_benchmarks::build_switch_and_diode_buck(circuit);
    const int out = circuit.get_node("out");
    if (closed) {
        const int ref = circuit.add_node("ref");
        circuit.add_voltage_source("Vref", ref, -1, 20.0);
        circuit.add_virtual_component("pi_controller", "PI1", {ref, out},
                                      {{"kp", 0.01}, {"ki", 20.0}, {"output_min", 0.0}, {"output_max", 1.0}});
        circuit.add_virtual_component("pwm_generator", "PWM1", {}, {{"frequency", 1e5}},
                                      {{"duty_from_channel", "PI1"}, {"target_component", "S1"}});
    } else {
        circuit.add_virtual_component("pwm_generator", "PWM1", {}, {{"frequency", 1e5}, {"duty", 0.8}},
                                      {{"target_component", "S1"}});
    }
    // The loop settles over about 15 ms.
    const SimulationOptions options = run_options(closed ? 2e-2 : 1e-2, fixed, 1e-7);
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    std::string name = closed ? "generator buck, PI to 20 V" : "generator buck 0.8";
    name += fixed ? ", fixed 100 ns" : ", default";
    double output = average_over_last_period(result, out);
    if (closed) {
        double low = 1e300;
        double high = -1e300;
        for (std::size_t k = 0; k < result.time.size(); ++k) {
            if (result.time[k] >= options.tstop - 1e-3) {
                low = std::min(low, result.states[k][out]);
                high = std::max(high, result.states[k][out]);
            }
        }
        std::printf("%-34s ripple over the last ms %.4f V\n", name.c_str(), high - low);
    }
    print_row(name, result, figures, output);
}

// Three PWM sources of 0 and 100 V at 10 kHz whose duty callbacks give 0.5 + 0.4 sin(2 pi 500
// t - k 2 pi / 3), each into 10 Ohm and 2 mH to a common star point; 6 ms from rest. Also
// prints the duty-callback calls per accepted step.
void run_inverter(bool fixed) {
    constexpr double pi = 3.141592653589793;
    constexpr double vdc = 100.0;
    constexpr double r = 10.0;
    constexpr double l = 2e-3;
    constexpr double f0 = 500.0;
    constexpr double m = 0.8;
    Circuit circuit;
    const int star = circuit.add_node("n");
    long calls = 0;
    for (int k = 0; k < 3; ++k) {
        const std::string leg = std::to_string(k);
        const int a = circuit.add_node("a" + leg);
        const int mid = circuit.add_node("m" + leg);
        circuit.add_pwm_voltage_source("V" + leg, a, -1, vdc, 0.0, 1e4, 0.5);
        circuit.set_pwm_duty_callback("V" + leg, [k, &calls](double t) {
            ++calls;
            return 0.5 + 0.5 * m * std::sin(2.0 * pi * f0 * t - k * 2.0 * pi / 3.0);
        });
        circuit.add_resistor("R" + leg, a, mid, r);
        circuit.add_inductor("L" + leg, mid, star, l);
    }
    const SimulationOptions options = run_options(6e-3, fixed);
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    // Fundamentals over the last two periods, by the trapezoids, against the averaged model.
    const double w = 2.0 * pi * f0;
    const std::complex<double> phasor = 0.5 * m * vdc / std::complex<double>(r, w * l);
    const double from = options.tstop - 2.0 / f0;
    double worst = 0.0;
    const std::vector<std::string> names = circuit.signal_names();
    for (int k = 0; k < 3; ++k) {
        const auto column = std::find(names.begin(), names.end(), "I(L" + std::to_string(k) + ")") - names.begin();
        std::complex<double> sum = 0.0;
        for (std::size_t j = 1; j < result.time.size(); ++j) {
            const double t0 = result.time[j - 1];
            const double t1 = result.time[j];
            if (t0 < from - 1e-12) {
                continue;
            }
            const auto term = [&](std::size_t i) {
                return result.states[i][column] * std::exp(std::complex<double>(0.0, -w * result.time[i]));
            };
            sum += 0.5 * (term(j - 1) + term(j)) * (t1 - t0);
        }
        const std::complex<double> fundamental = sum * f0;  // 2 / (two periods)
        const std::complex<double> expected =
            phasor * std::exp(std::complex<double>(0.0, -k * 2.0 * pi / 3.0)) / std::complex<double>(0.0, 1.0);
        worst = std::max(worst, std::abs(std::arg(fundamental / expected)) * 180.0 / pi);
    }
    const std::string name = fixed ? "inverter, fixed 1 us" : "inverter, default";
    std::printf("%-34s duty-callback calls %ld, %.2f per step\n", name.c_str(), calls,
                static_cast<double>(calls) / std::max(result.total_steps, 1));
    print_row(name, result, figures, worst);
}

// The inverter of add_vcswitch_inverter, 60 ms from rest. Prints, over the last two mains
// periods, the neutral's time average against Vbus / 2 and the phase currents' fundamentals
// against the averaged inverter's phasor, and the system assemblies per accepted step; the
// row's output is the largest relative amplitude error of the fundamentals.
void run_vcswitch_inverter(bool fixed) {
    constexpr double pi = 3.141592653589793;
    constexpr double vbus = 400.0;
    constexpr double r = 5.0;
    constexpr double l = 10e-3;
    constexpr double f0 = 50.0;
    constexpr double m = 0.8;
    Circuit circuit;
    const int neutral = tarvex::testing::add_vcswitch_inverter(circuit);
    SimulationOptions options = run_options(60e-3, true, 1e-6);
    options.set_step_mode(fixed ? TransientStepMode::Fixed : TransientStepMode::Variable);
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);

    const double from = options.tstop - 2.0 / f0;
    const double w = 2.0 * pi * f0;
    const std::complex<double> phasor = 0.5 * m * vbus / std::complex<double>(r, w * l);
    const std::vector<std::string> names = circuit.signal_names();
    const auto column = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    // Trapezoids over [from, tstop] of the samples' values times weight(t).
    const auto integral = [&](Eigen::Index index, auto weight) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 1; j < result.time.size(); ++j) {
            if (result.time[j - 1] < from - 1e-12) {
                continue;
            }
            sum += 0.5 * (result.states[j - 1][index] * weight(result.time[j - 1]) +
                          result.states[j][index] * weight(result.time[j])) *
                   (result.time[j] - result.time[j - 1]);
        }
        return sum;
    };
    const double span = options.tstop - from;
    const double neutral_average = integral(neutral, [](double) { return 1.0; }).real() / span;
    double worst_amplitude = 0.0;
    double worst_angle = 0.0;
    for (int k = 0; k < 3; ++k) {
        const std::complex<double> sum =
            integral(column("I(L" + std::to_string(k) + ")"),
                     [w](double t) { return std::exp(std::complex<double>(0.0, -w * t)); });
        const std::complex<double> fundamental = sum * (2.0 / span);
        const std::complex<double> expected =
            phasor * std::exp(std::complex<double>(0.0, -k * 2.0 * pi / 3.0)) / std::complex<double>(0.0, 1.0);
        worst_amplitude = std::max(worst_amplitude, std::abs(std::abs(fundamental) / std::abs(expected) - 1.0));
        worst_angle = std::max(worst_angle, std::abs(std::arg(fundamental / expected)) * 180.0 / pi);
    }
    const std::string name = fixed ? "vcswitch inverter, fixed 1 us" : "vcswitch inverter, variable";
    const double steps = std::max(result.total_steps, 1);
    std::printf("%-34s neutral %.4f V (%+.4f %%), fundamentals %.4f %% and %.4f deg off, %.2f assemblies and "
                "%.2f primary-path steps per step\n",
                name.c_str(), neutral_average, 100.0 * (neutral_average / (0.5 * vbus) - 1.0), 100.0 * worst_amplitude,
                worst_angle, result.backend_telemetry.equation_assemble_system_calls / steps,
                result.backend_telemetry.state_space_primary_steps / steps);
    print_row(name, result, figures, worst_amplitude);
}

// The bridge rectifier the tests also run, default options.
void run_bridge_rectifier() {
    Circuit circuit;
    tarvex::testing::add_bridge_rectifier(circuit);
    const int out = circuit.get_node("p");
    SimulationOptions options;
    options.tstop = 0.1;
    options.dt = 1e-5;
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    print_row("bridge rectifier", result, figures, average_over_last_period(result, out, 0.02));
}

// 10 V at 1.5 kHz into 2.5 Ohm, 1 mH and 11.258 uF in series (resonance 1.5 kHz); default
// options. The output is the current's largest distance from the phasor over the last period.
void run_series_rlc() {
    constexpr double frequency = 1.5e3;
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int m = circuit.add_node("m");
    const int o = circuit.add_node("o");
    circuit.add_sine_voltage_source("Vs", a, -1, 10.0, frequency);
    circuit.add_resistor("R1", a, m, 2.5);
    circuit.add_inductor("L1", m, o, 1e-3);
    circuit.add_capacitor("C1", o, -1, 11.258e-6);
    SimulationOptions options;
    options.tstop = 0.03;
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    const double w = 2.0 * 3.141592653589793 * frequency;
    const std::complex<double> phasor = 10.0 / std::complex<double>(2.5, w * 1e-3 - 1.0 / (w * 11.258e-6));
    double largest = 0.0;
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        const double t = result.time[k];
        if (t >= options.tstop - 1.0 / frequency) {
            const double exact = std::abs(phasor) * std::sin(w * t + std::arg(phasor));
            largest = std::max(largest, std::abs(result.states[k][circuit.system_size() - 1] - exact));
        }
    }
    print_row("series RLC", result, figures, largest / std::abs(phasor));
}

// sections R-C sections of 1 kΩ and 1 nF behind a 1 V source; returns the last node.
int build_rc_ladder(Circuit& circuit, int sections) {
    int previous = circuit.add_node("in");
    circuit.add_voltage_source("V1", previous, -1, 1.0);
    for (int k = 0; k < sections; ++k) {
        const int node = circuit.add_node("n" + std::to_string(k));
        circuit.add_resistor("R" + std::to_string(k), previous, node, 1e3);
        circuit.add_capacitor("C" + std::to_string(k), node, -1, 1e-9);
        previous = node;
    }
    return previous;
}

// The ladder over 2000 fixed steps of 10 ns.
void run_ladder(int sections) {
    Circuit circuit;
    const int previous = build_rc_ladder(circuit, sections);
    SimulationOptions options;
    options.tstop = 2e-5;
    options.dt = 1e-8;
    options.set_step_mode(TransientStepMode::Fixed);
    options.enable_losses = false;
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    print_row("RC ladder " + std::to_string(sections), result, figures, result.states.back()[previous]);
}

// The same ladder over the same 20 us at the default options (variable steps from a first
// step of 10 ns), and at fixed 10 ns trapezoidal steps with KLU first, the cheapest plain
// step (2000 of them; fewer on the largest ladder, whose samples would not fit in memory).
// The output is the first section's voltage at the end, which both runs should agree on.
void run_ladder_at_options(int sections, bool fixed_klu) {
    Circuit circuit;
    build_rc_ladder(circuit, sections);
    SimulationOptions options;
    options.tstop = 2e-5;
    options.dt = 1e-8;
    options.enable_losses = false;
    if (fixed_klu) {
        const int steps = std::min(2000, 200'000'000 / (sections * 8));
        options.tstop = steps * options.dt;
        options.set_step_mode(TransientStepMode::Fixed);
        options.integrator = Integrator::Trapezoidal;
        options.linear_solver.order.insert(options.linear_solver.order.begin(), LinearSolverKind::KLU);
    }
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    print_row("RC ladder " + std::to_string(sections) + (fixed_klu ? ", fixed trap. KLU" : ", default"), result,
              figures, result.states.back()[circuit.get_node("n0")]);
}

// Lookup-table text of `points` points, as a netlist's lists are kept: x from 0 to 1, y = x^2.
std::pair<std::string, std::string> lookup_lists(int points) {
    std::string x = "[";
    std::string y = "[";
    for (int k = 0; k < points; ++k) {
        const double value = static_cast<double>(k) / (points - 1);
        char text[64];
        std::snprintf(text, sizeof text, "%s%.17g", k > 0 ? ", " : "", value);
        x += text;
        std::snprintf(text, sizeof text, "%s%.17g", k > 0 ? ", " : "", value * value);
        y += text;
    }
    return {x + "]", y + "]"};
}

// A 1 kHz, 1 V sine across 1 kOhm, and a lookup table of `points` points reading it (none
// when 0). Transient starts: two runs of ten fixed 1 us steps on one simulator, each timed
// whole (checks, set-up, steps). Shooting: 20 cycles of one period at fixed 10 us steps (the
// tolerance is never met), timed whole and per cycle. The output is the table's channel at
// the end of the last run (the input when there is no table).
void run_lookup_table(int points) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    circuit.add_sine_voltage_source("V1", in, -1, SineParams{1.0, 0.0, 1e3, 0.0});
    circuit.add_resistor("R1", in, -1, 1e3);
    if (points > 0) {
        auto [x, y] = lookup_lists(points);
        circuit.add_virtual_component("lookup_table", "LT", {in, -1}, {}, {{"x", std::move(x)}, {"y", std::move(y)}});
    } else {
        circuit.add_virtual_component("gain", "LT", {in, -1}, {}, {});
    }
    const std::string name = "lookup table " + std::to_string(points);
    SimulationOptions options = run_options(1e-5, true, 1e-6);
    options.enable_losses = false;
    Simulator simulator(circuit, options);
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(circuit.system_size());
    double output = 0.0;
    for (const char* which : {"first", "second"}) {
        const auto start = Clock::now();
        const SimulationResult result = simulator.run_transient(x0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto channel = result.virtual_channels.find("LT");
        output = channel != result.virtual_channels.end() && !channel->second.empty() ? channel->second.back() : 0.0;
        std::printf("%-34s %9.4f %9d %10.6g  %s\n", (name + ", " + which + " start").c_str(), seconds,
                    result.total_steps, output, result.message.c_str());
    }
    SimulationOptions cycle = run_options(1e-3, true, 1e-5);
    cycle.enable_losses = false;
    PeriodicSteadyStateOptions periodic;
    periodic.period = 1e-3;
    periodic.tolerance = 0.0;
    periodic.max_iterations = 20;
    Simulator shooting(circuit, cycle);
    const auto start = Clock::now();
    const PeriodicSteadyStateResult result = shooting.run_periodic_shooting(x0, periodic);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %9.4f %9d %10.6g  %.3f ms per cycle; %s\n", (name + ", shooting").c_str(), seconds,
                result.iterations, result.steady_state.size() > 0 ? result.steady_state[in] : 0.0,
                1e3 * seconds / std::max(result.iterations, 1), result.message.c_str());
}

// A 10 A source into a 1 Ω diode or resistor that heats through a single RC network.
void run_electrothermal(bool diode, bool fixed) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_current_source("I1", -1, a, 10.0);
    if (diode) {
        circuit.add_diode("D1", a, -1, 1.0, 1e-9);
    } else {
        circuit.add_resistor("D1", a, -1, 1.0);
    }
    SimulationOptions options = run_options(0.2, fixed, 1e-4);
    options.thermal.enable = true;
    ThermalDeviceConfig network;
    network.rth = 0.5;
    network.cth = 0.02;
    network.alpha = 0.004;
    options.thermal_devices["D1"] = network;
    Simulator simulator(circuit, options);
    // From the DC operating point, as a netlist's run starts.
    const DCAnalysisResult dc = simulator.dc_operating_point();
    const Eigen::VectorXd x0 = dc.success ? dc.newton_result.solution : Eigen::VectorXd::Zero(circuit.system_size());
    Figures figures;
    const SimulationResult result = timed_run(simulator, x0, figures);
    const std::vector<DeviceThermalTelemetry>& rows = result.thermal_summary.device_temperatures;
    print_row(std::string(diode ? "electrothermal diode" : "electrothermal resistor") +
                  (fixed ? ", fixed 0.1 ms" : ", default"),
              result, figures, rows.empty() ? 0.0 : rows.front().final_temperature);
}

// Loads a netlist body and runs it from its DC operating point with its own options; the
// output is the named unknown at the end.
void run_netlist(const std::string& name, const std::string& body, const std::string& output) {
    parser::YamlParser parser;
    auto [circuit, options] = parser.load_string("schema: tarvex-v1\nversion: 1\n" + body);
    if (!parser.errors().empty()) {
        std::printf("%s: %s\n", name.c_str(), parser.errors().front().c_str());
        return;
    }
    Simulator simulator(circuit, options);
    const DCAnalysisResult dc = simulator.dc_operating_point();
    const Eigen::VectorXd x0 = dc.success ? dc.newton_result.solution : Eigen::VectorXd::Zero(circuit.system_size());
    Figures figures;
    const SimulationResult result = timed_run(simulator, x0, figures);
    const std::vector<std::string> names = circuit.signal_names();
    const auto column = std::find(names.begin(), names.end(), output) - names.begin();
    print_row(name, result, figures, result.states.empty() ? 0.0 : result.states.back()[column]);
}

void run_switched_rl(bool island, bool variable) {
    std::string body = std::string("simulation: {tstart: 0, tstop: 200u") + (variable ? ", step_mode: variable" : "") +
                       "}\n"
                       "components:\n"
                       "  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 12}\n"
                       "  - {type: switch, name: S1, nodes: [in, sw]}\n"
                       "  - {type: voltage_source, name: Vg, nodes: [g, 0], target: S1, waveform: "
                       "{type: pwm, v_high: 1, v_low: 0, frequency: 100k, duty: 0.5}}\n"
                       "  - {type: resistor, name: R1, nodes: [sw, m], value: 2}\n"
                       "  - {type: inductor, name: L1, nodes: [m, 0], value: 100u}\n";
    if (island) {
        body += "  - {type: diode, name: Dx, nodes: [a, k]}\n";
    }
    run_netlist(std::string(island ? "switched RL beside a lone diode" : "switched RL") +
                    (variable ? ", variable" : ", default"),
                body, "I(L1)");
}

void run_light_load(const char* load) {
    const std::string body = std::string(
                                 "simulation: {tstart: 0, tstop: 2m}\n"
                                 "components:\n"
                                 "  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 10}\n"
                                 "  - {type: switch, name: S1, nodes: [in, out]}\n"
                                 "  - {type: voltage_source, name: Vg, nodes: [g, 0], target: S1, waveform: "
                                 "{type: pwm, v_high: 1, v_low: 0, frequency: 100k, duty: 0.5}}\n"
                                 "  - {type: diode, name: D1, nodes: [out, in]}\n"
                                 "  - {type: resistor, name: Rload, nodes: [out, 0], value: ") +
                             load + "}\n";
    run_netlist(std::string("switch and diode into ") + load, body, "V(out)");
}

// The half-bridge series-resonant converter in discontinuous conduction: 400 V, switches
// driven at 40 kHz with 500 ns dead time and antiparallel diodes, 126.65 nF and 20 uH
// (100 kHz) into a 4:1 transformer, a diode bridge, 100 uF and 10 Ohm; 3 ms from rest.
// The output is the average output voltage over the last period.
void run_series_resonant(bool fixed) {
    const std::string body =
        std::string("simulation: {tstart: 0, tstop: 3m") + (fixed ? ", step_mode: fixed, dt: 100n" : "") +
        "}\n"
        "components:\n"
        "  - {type: voltage_source, name: Vin, nodes: [vin, 0], value: 400}\n"
        "  - {type: switch, name: S1, nodes: [vin, sw]}\n"
        "  - {type: voltage_source, name: G1, nodes: [g1, 0], target: S1, waveform: {type: pwm, v_high: 1, "
        "v_low: 0, frequency: 40k, duty: 0.5, dead_time: 500n, phase: 0}}\n"
        "  - {type: switch, name: S2, nodes: [sw, 0]}\n"
        "  - {type: voltage_source, name: G2, nodes: [g2, 0], target: S2, waveform: {type: pwm, v_high: 1, "
        "v_low: 0, frequency: 40k, duty: 0.5, dead_time: 500n, phase: 3.141592653589793}}\n"
        "  - {type: diode, name: DS1, nodes: [sw, vin]}\n"
        "  - {type: diode, name: DS2, nodes: [0, sw]}\n"
        "  - {type: capacitor, name: Cr, nodes: [sw, n1], value: 126.65n}\n"
        "  - {type: inductor, name: Lr, nodes: [n1, p], value: 20u}\n"
        "  - {type: transformer, name: T1, nodes: [p, 0, s1, s2], turns_ratio: 4}\n"
        "  - {type: diode, name: D1, nodes: [s1, out]}\n"
        "  - {type: diode, name: D2, nodes: [s2, out]}\n"
        "  - {type: diode, name: D3, nodes: [0, s1]}\n"
        "  - {type: diode, name: D4, nodes: [0, s2]}\n"
        "  - {type: capacitor, name: Co, nodes: [out, 0], value: 100u}\n"
        "  - {type: resistor, name: Ro, nodes: [out, 0], value: 10}\n";
    parser::YamlParser parser;
    auto [circuit, options] = parser.load_string("schema: tarvex-v1\nversion: 1\n" + body);
    if (!parser.errors().empty()) {
        std::printf("series resonant: %s\n", parser.errors().front().c_str());
        return;
    }
    Simulator simulator(circuit, options);
    Figures figures;
    const SimulationResult result = timed_run(simulator, Eigen::VectorXd::Zero(circuit.system_size()), figures);
    print_row(fixed ? "series resonant, fixed 100 ns" : "series resonant, default", result, figures,
              average_over_last_period(result, circuit.get_node("out"), 25e-6));
}

// First period whose end state differs from its start state by at most tolerance (RMS over
// the unknowns), on a run whose samples include every period boundary; 0 when none does.
int periods_to_steady_state(const SimulationResult& result, double tolerance) {
    const Eigen::VectorXd* start = nullptr;
    int period = 0;
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        const double boundary = std::round(result.time[k] / switching_period);
        if (std::abs(result.time[k] - boundary * switching_period) > 1e-3 * switching_period) {
            continue;
        }
        if (start != nullptr) {
            ++period;
            const Eigen::VectorXd change = result.states[k] - *start;
            if (std::sqrt(change.squaredNorm() / static_cast<double>(change.size())) <= tolerance) {
                return period;
            }
        }
        start = &result.states[k];
    }
    return 0;
}

double sample_average(const HarmonicBalanceResult& result, int node, Eigen::Index state_size) {
    double sum = 0.0;
    for (std::size_t j = 0; j < result.sample_times.size(); ++j) {
        sum += result.solution[static_cast<Eigen::Index>(j) * state_size + node];
    }
    return result.sample_times.empty() ? 0.0 : sum / static_cast<double>(result.sample_times.size());
}

void print_steady_row(const std::string& name, double seconds, const std::string& count, double output,
                      double reference, const std::string& message) {
    std::printf("%-34s %9.3f %12s %10.4f %9.3f%%  %s\n", name.c_str(), seconds, count.c_str(), output,
                100.0 * (output - reference) / reference, message.c_str());
}

void compare_steady_states(const char* name, Circuit& circuit, const SimulationOptions& options) {
    constexpr double tolerance = 1e-4;
    const int out = circuit.get_node("out");
    const Eigen::VectorXd rest = Eigen::VectorXd::Zero(circuit.system_size());
    std::printf("\nperiodic steady state of %s from rest, tolerance %g\n", name, tolerance);
    std::printf("%-34s %9s %12s %10s %10s  %s\n", "method", "wall s", "periods/its", "output", "vs plain",
                "message");

    auto start = Clock::now();
    Simulator plain(circuit, options);
    const SimulationResult run = plain.run_transient(rest);
    const double plain_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double reference = average_over_last_period(run, out);
    const int periods = periods_to_steady_state(run, tolerance);
    const double total_periods = (options.tstop - options.tstart) / switching_period;
    print_steady_row("plain transient, whole run", plain_seconds, std::to_string(std::lround(total_periods)),
                     reference, reference, run.message);
    print_steady_row("plain transient, to tolerance", plain_seconds * periods / total_periods,
                     std::to_string(periods), reference, reference, "pro rata of the whole run");

    for (const double relaxation : {1.0, 0.5}) {
        PeriodicSteadyStateOptions periodic;
        periodic.period = switching_period;
        periodic.relaxation = relaxation;
        periodic.tolerance = tolerance;
        periodic.max_iterations = 5000;
        start = Clock::now();
        Simulator simulator(circuit, options);
        const PeriodicSteadyStateResult result = simulator.run_periodic_shooting(rest, periodic);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double output = result.last_cycle.time.empty() ? 0.0 : average_over_last_period(result.last_cycle, out);
        char name[64];
        std::snprintf(name, sizeof name, "shooting, relaxation %.1f", relaxation);
        print_steady_row(name, seconds, std::to_string(result.iterations), output, reference, result.message);
    }

    for (const int samples : {64, 100}) {
        HarmonicBalanceOptions hb;
        hb.period = switching_period;
        hb.num_samples = samples;
        hb.tolerance = 1e-6;
        start = Clock::now();
        Simulator simulator(circuit, options);
        const HarmonicBalanceResult result = simulator.run_harmonic_balance(rest, hb);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char name[64];
        std::snprintf(name, sizeof name, "harmonic balance, N = %d", samples);
        print_steady_row(name, seconds,
                         std::to_string(result.iterations), sample_average(result, out, circuit.system_size()),
                         reference, result.message);
    }
}

// Harmonic balance of a 100 V, 1 kHz sine across 40 Ohm, 10 mH and 10 uF in series, sampled
// ever more finely: the work of a Newton step should grow with N log N.
void run_harmonic_balance_scaling() {
    std::printf("\nharmonic balance of a series RLC over many samples, tolerance 1e-9\n");
    std::printf("%-34s %9s %12s  %s\n", "samples", "wall s", "iterations", "message");
    for (const int samples : {256, 2048, 16384}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        circuit.add_sine_voltage_source("V1", in, -1, SineParams{100.0, 0.0, 1e3, 0.0});
        circuit.add_resistor("R1", in, a, 40.0);
        circuit.add_inductor("L1", a, b, 10e-3);
        circuit.add_capacitor("C1", b, -1, 10e-6);
        HarmonicBalanceOptions hb;
        hb.period = 1e-3;
        hb.num_samples = samples;
        hb.tolerance = 1e-9;
        hb.initialize_from_transient = false;
        const auto start = Clock::now();
        Simulator simulator(circuit, SimulationOptions{});
        const HarmonicBalanceResult result =
            simulator.run_harmonic_balance(Eigen::VectorXd::Zero(circuit.system_size()), hb);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%-34d %9.3f %12d  %s\n", samples, seconds, result.iterations, result.message.c_str());
    }
}

// Stops a run at its first sample past a time.
class StopAfter : public tarvex::SimulationControl {
public:
    explicit StopAfter(double time) : time(time) {}
    void see(double t) { passed = passed || t > time; }
    bool should_stop() override { return passed; }
    bool is_paused() override { return false; }
    void wait_while_paused() override {}

private:
    double time;
    bool passed = false;
};

// One run of the first millisecond: samples up to 1 ms, wall time up to there and the output
// at 1 ms (linear between the samples around it). A run to beyond 1 ms is stopped at its
// first sample past it.
void run_to_first_millisecond(const std::string& name, Circuit& circuit, const SimulationOptions& options) {
    constexpr double span = 1e-3;
    const int out = circuit.get_node("out");
    Simulator simulator(circuit, options);
    StopAfter stop(span);
    long samples = 0;
    double before_time = 0.0;
    double before_value = 0.0;
    double at_span = std::nan("");
    const auto start = Clock::now();
    const SimulationResult result = simulator.run_transient(
        Eigen::VectorXd::Zero(circuit.system_size()),
        [&](double t, const Eigen::VectorXd& x) {
            if (t <= span) {
                ++samples;
                before_time = t;
                before_value = x[out];
                if (t == span) {
                    at_span = x[out];
                }
            } else if (std::isnan(at_span)) {
                at_span = before_value + (x[out] - before_value) * (span - before_time) / (t - before_time);
            }
            stop.see(t);
        },
        {}, &stop);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %9.3f %12ld %12.6f  %s\n", name.c_str(), seconds, samples, at_span, result.message.c_str());
}

// The first millisecond of two 100 kHz bucks, each in a run to 1 ms and in one to 200 ms: a
// run's steps should not grow with how far it is asked to go. The bucks: run_driven_buck's
// at the default options, and buck.yaml with variable steps (its matched run in
// converter_benchmark).
void run_first_millisecond() {
    std::printf("\nthe first millisecond of a 100 kHz buck at two tstops\n");
    std::printf("%-34s %9s %12s %12s\n", "run", "wall s", "samples", "out at 1 ms");
    for (const double tstop : {1e-3, 200e-3}) {
        Circuit circuit;
        tarvex_benchmarks::build_switch_and_diode_buck(circuit, 0.37);
        char name[64];
        std::snprintf(name, sizeof name, "buck 0.37, tstop %g ms", 1e3 * tstop);
        run_to_first_millisecond(name, circuit, run_options(tstop, false));
    }
    // The netlist as converter_benchmark matches it: variable steps, the integrator they pick.
    std::ifstream file(std::filesystem::path(TARVEX_EXAMPLES_DIR) / "buck.yaml");
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"  step_mode: fixed\n", "  step_mode: variable\n"},
                                   {"  integrator: bdf1\n", ""}}) {
        const std::size_t at = text.find(from);
        if (at == std::string::npos) {
            std::printf("buck.yaml: no line %s", from.c_str());
            return;
        }
        text.replace(at, from.size(), to);
    }
    for (const double tstop : {1e-3, 200e-3}) {
        parser::YamlParser parser;
        auto [circuit, options] = parser.load_string(text);
        if (!parser.errors().empty()) {
            std::printf("buck.yaml: %s\n", parser.errors().front().c_str());
            return;
        }
        options.tstop = tstop;
        char name[64];
        std::snprintf(name, sizeof name, "buck.yaml variable, tstop %g ms", 1e3 * tstop);
        run_to_first_millisecond(name, circuit, options);
    }
}

void run_steady_states() {
    parser::YamlParser parser;
    auto [circuit, options] = parser.load(std::filesystem::path(TARVEX_EXAMPLES_DIR) / "buck.yaml");
    if (!parser.errors().empty()) {
        std::printf("buck.yaml: %s\n", parser.errors().front().c_str());
        return;
    }
    compare_steady_states("buck.yaml", circuit, options);

    // The buck cell's MOSFET follows its PWM gate inside the circuit equations, where harmonic
    // balance sees it switch; the example's switch follows its source only between the steps
    // of a transient run.
    Circuit cell;
    tarvex_benchmarks::build_buck_cell(cell);
    SimulationOptions cell_options;
    cell_options.tstop = 5e-3;
    cell_options.dt = 1e-7;
    cell_options.set_step_mode(TransientStepMode::Fixed);
    cell_options.integrator = Integrator::BDF1;
    compare_steady_states("the MOSFET buck cell", cell, cell_options);
}

}  // namespace

// An argument runs only the rows whose name contains it (for profiling one run).
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
    std::printf("counting %s; allocations counted from sample %ld to the last sample\n", counted_allocations,
                warm_up_samples);
    std::printf("%-34s %9s %9s %10s %7s %8s %8s %9s %9s %9s %9s %10s  %s\n", "run", "wall s", "steps", "us/step",
                "newton", "rejects", "factors", "f.hits", "f.misses", "allocs", "-sample", "output", "message");
    for (const char* file : {"buck.yaml", "buck_synchronous.yaml"}) {
        for (const bool with_losses : {true, false}) {
            if (wanted(std::string(file) + (with_losses ? "" : ", no losses"))) {
                run_example(file, with_losses);
            }
        }
    }
    if (wanted("buck 0.37, default")) {
        run_driven_buck(false);
    }
    if (wanted("buck 0.37, fixed 100 ns")) {
        run_driven_buck(true);
    }
    for (const bool closed : {false, true}) {
        for (const bool fixed : {false, true}) {
            const std::string name = std::string(closed ? "generator buck, PI to 20 V" : "generator buck 0.8") +
                                     (fixed ? ", fixed 100 ns" : ", default");
            if (wanted(name)) {
                run_generator_buck(closed, fixed);
            }
        }
    }
    for (const bool fixed : {false, true}) {
        if (wanted(fixed ? "inverter, fixed 1 us" : "inverter, default")) {
            run_inverter(fixed);
        }
    }
    for (const bool fixed : {false, true}) {
        if (wanted(fixed ? "vcswitch inverter, fixed 1 us" : "vcswitch inverter, variable")) {
            run_vcswitch_inverter(fixed);
        }
    }
    if (wanted("bridge rectifier")) {
        run_bridge_rectifier();
    }
    if (wanted("series RLC")) {
        run_series_rlc();
    }
    for (const int sections : {10, 100, 1000, 10000}) {
        if (wanted("RC ladder " + std::to_string(sections))) {
            run_ladder(sections);
        }
    }
    for (const int sections : {1000, 10000, 100000}) {
        for (const bool fixed_klu : {false, true}) {
            if (wanted("RC ladder " + std::to_string(sections) + (fixed_klu ? ", fixed trap. KLU" : ", default"))) {
                run_ladder_at_options(sections, fixed_klu);
            }
        }
    }
    bool lookup_header = false;
    for (const int points : {0, 5000, 20000}) {
        if (!wanted("lookup table " + std::to_string(points))) {
            continue;
        }
        if (!lookup_header) {
            std::printf("\nlookup tables: whole runs on one simulator, and 20 shooting cycles\n");
            std::printf("%-34s %9s %9s %10s  %s\n", "run", "wall s", "steps", "output", "message");
            lookup_header = true;
        }
        run_lookup_table(points);
    }
    for (const bool diode : {true, false}) {
        for (const bool fixed : {false, true}) {
            if (wanted(std::string(diode ? "electrothermal diode" : "electrothermal resistor") +
                       (fixed ? ", fixed 0.1 ms" : ", default"))) {
                run_electrothermal(diode, fixed);
            }
        }
    }
    for (const bool island : {false, true}) {
        for (const bool variable : {false, true}) {
            if (wanted(std::string(island ? "switched RL beside a lone diode" : "switched RL") +
                       (variable ? ", variable" : ", default"))) {
                run_switched_rl(island, variable);
            }
        }
    }
    for (const bool fixed : {false, true}) {
        if (wanted(fixed ? "series resonant, fixed 100 ns" : "series resonant, default")) {
            run_series_resonant(fixed);
        }
    }
    for (const char* load : {"1meg", "1g"}) {
        if (wanted(std::string("switch and diode into ") + load)) {
            run_light_load(load);
        }
    }
    if (wanted("first millisecond")) {
        run_first_millisecond();
    }
    if (wanted("steady")) {
        run_steady_states();
        run_harmonic_balance_scaling();
    }
    return 0;
}
