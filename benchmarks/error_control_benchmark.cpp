// What the error control gives up at the step floor on switched circuits, and what each
// answer is worth against a reference that shares no step with it (a closed form, or a fine
// fixed-step run of the same netlist with another integrator, computed once per row):
// - a 5 V switch closing at 1 kHz onto 1 uF || 1 kOhm (g_on 1e3 and 1e4 S) and, at the
//   default g_on, onto 100 uF || 1 Ohm, 3 ms, at the default options and on fixed 1 us steps:
//   the highest node voltage (the source's 5 V at most) and the switch's average loss
//   against the closed form of the switched RC (C·ΔV²/2 per turn-on plus conduction);
// - a 1 MHz class-E amplifier, 50 us from rest, at the default options (dt 1 us) and at
//   variable steps: the fundamental of I(L2) over the last period against fixed 1 ns TR-BDF2
//   steps, and against the limit of 1 and 0.5 ns (the 1 ns run alone is off by 5e-5);
// - stop-time scans at the default options: the class-E at 40 stops 50 us + k·1.7 ns and a
//   200 kHz ZCS quasi-resonant buck at 20 stops 1 ms + k·2.3 ns: failed runs, steps a run;
// - a four-stage Dickson pump clocked by 100 kHz sines, 2 ms at dt 50 ns: steps over the last
//   period, the share of steps under 5 ns, and V(Co) at the end against fixed 5 ns steps
//   (which 2.5 ns steps move by 2e-5 V);
// - backward Euler on a 10 kHz sine into 10 Ohm and 1 uF, 1 and 10 ms: the worst error
//   against the closed form (steady state plus the transient from 0 V);
// - a 2:1 and a 3:1 switched-capacitor converter, a three-phase inverter with dead time, a
//   buck behind a pi filter and a series-resonant converter in DCM, at the default options
//   with a dt of a period/100 to /200: the worst error of the capacitor voltages and
//   inductor currents against fixed period/2000 steps, whose own convergence each reference
//   row shows over the first periods against period/4000;
// - 1 F in series with 1 pF behind 1 kOhm, as a chain and shunted by 1 kOhm, 10 us at dt
//   1 ns: steps and the worst error against the closed form.
// Per run: wall time of the transient alone, accepted steps, steps accepted at the step
// floor against the error control, rejected attempts, success, and the figures above (scan
// rows sum the runs). An error "of tol" is max |x - x_ref| / (atol + 1e-3 · max |x_ref|),
// atol 1e-3 V or 1e-6 A, over the samples after t = 0. The fixed-step references ask for
// bdf2, which runs with trapezoidal companions: trapezoidal itself runs as TR-BDF2 on a
// switching circuit, the method of the default runs. No window is shortened: the default
// run takes some 45 s on one core.
//
// Argument: an optional filter (runs whose name contains it).

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;
constexpr double pi = std::numbers::pi;

// The tolerance the errors are judged against, per state kind.
constexpr double volt_atol = 1e-3;
constexpr double amp_atol = 1e-6;
constexpr double rtol = 1e-3;

std::string number(double value) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

std::string format(const char* pattern, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

// A state that carries the circuit's memory, as the difference of two signals ("" reads 0).
struct State {
    std::string label;
    std::string plus;
    std::string minus;
    double atol = volt_atol;
};

std::string node_signal(const std::string& node) { return node == "0" ? "" : "V(" + node + ")"; }

// Netlist components of a circuit and its states (capacitor voltages from the first node to
// the second, inductor currents), in the order they were added.
struct Netlist {
    std::string components;
    std::vector<State> states;

    Netlist& line(const std::string& text) {
        components += "  - {" + text + "}\n";
        return *this;
    }
    static std::string head(const char* type, const std::string& name, const std::string& a, const std::string& b) {
        return std::string("type: ") + type + ", name: " + name + ", nodes: [" + a + ", " + b + "]";
    }
    Netlist& dc(const std::string& name, const std::string& a, const std::string& b, double volts) {
        return line(head("voltage_source", name, a, b) + ", value: " + number(volts));
    }
    Netlist& sine(const std::string& name, const std::string& a, const std::string& b, double amplitude,
                  double frequency, double phase) {
        return line(head("voltage_source", name, a, b) + ", waveform: {type: sine, amplitude: " + number(amplitude) +
                    ", frequency: " + number(frequency) + ", phase: " + number(phase) + "}");
    }
    Netlist& resistor(const std::string& name, const std::string& a, const std::string& b, double ohms) {
        return line(head("resistor", name, a, b) + ", value: " + number(ohms));
    }
    Netlist& capacitor(const std::string& name, const std::string& a, const std::string& b, double farads,
                       std::optional<double> volts = {}) {
        states.push_back({"v(" + name + ")", node_signal(a), node_signal(b), volt_atol});
        return line(head("capacitor", name, a, b) + ", value: " + number(farads) +
                    (volts ? ", ic: " + number(*volts) : ""));
    }
    Netlist& inductor(const std::string& name, const std::string& a, const std::string& b, double henries,
                      std::optional<double> amps = {}) {
        states.push_back({"i(" + name + ")", "I(" + name + ")", "", amp_atol});
        return line(head("inductor", name, a, b) + ", value: " + number(henries) +
                    (amps ? ", ic: " + number(*amps) : ""));
    }
    Netlist& diode(const std::string& name, const std::string& a, const std::string& b,
                   std::optional<double> g_on = {}) {
        return line(head("diode", name, a, b) + (g_on ? ", g_on: " + number(*g_on) : ""));
    }
    // A switch driven through its target by a 0/1 V PWM source on its own node: on for
    // duty·T - dead_time of each period, shifted earlier by phase/2π periods.
    Netlist& driven_switch(const std::string& name, const std::string& a, const std::string& b, double frequency,
                           double duty, double dead_time, double phase, std::optional<double> g_on = {}) {
        line(head("switch", name, a, b) + (g_on ? ", g_on: " + number(*g_on) : ""));
        return line(head("voltage_source", "G" + name, "g" + name, "0") + ", target: " + name +
                    ", waveform: {type: pwm, v_high: 1, v_low: 0, frequency: " + number(frequency) +
                    ", duty: " + number(duty) + ", dead_time: " + number(dead_time) + ", phase: " + number(phase) +
                    "}");
    }
    const State& state(const std::string& label) const {
        return *std::find_if(states.begin(), states.end(), [&](const State& s) { return s.label == label; });
    }
};

struct Run {
    SimulationResult result;
    std::vector<std::string> names;
    Eigen::VectorXd start;
    double seconds = 0.0;
    int floor_accepts = 0;
    bool loaded = false;

    std::vector<double> signal(const std::string& name) const {
        std::vector<double> values(result.time.size(), 0.0);
        if (name.empty()) {
            return values;
        }
        const auto column = static_cast<Eigen::Index>(std::find(names.begin(), names.end(), name) - names.begin());
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = result.states[k][column];
        }
        return values;
    }
    std::vector<double> values(const State& state) const {
        std::vector<double> values = signal(state.plus);
        const std::vector<double> minus = signal(state.minus);
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] -= minus[k];
        }
        return values;
    }
    // Accepted steps (samples a positive time apart) that end within (from, to].
    int steps_within(double from, double to) const {
        int count = 0;
        for (std::size_t k = 1; k < result.time.size(); ++k) {
            count += result.time[k] > result.time[k - 1] && result.time[k] > from && result.time[k] <= to ? 1 : 0;
        }
        return count;
    }
};

Run run(const Netlist& netlist, const std::string& simulation) {
    const std::string text = "schema: tarvex-v1\nversion: 1\ncomponents:\n" + netlist.components + "simulation: {" +
                             simulation + "}\n";
    parser::YamlParser parser;
    auto [circuit, options] = parser.load_string(text);
    Run r;
    if (!parser.errors().empty()) {
        std::printf("netlist error: %s\n", parser.errors().front().c_str());
        return r;
    }
    options.fallback_policy.trace_retries = true;
    Simulator simulator(circuit, options);
    r.start = circuit.initial_state();
    const auto begin = Clock::now();
    r.result = simulator.run_transient(r.start);
    r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    r.names = circuit.signal_names();
    r.floor_accepts = static_cast<int>(
        std::count_if(r.result.fallback_trace.begin(), r.result.fallback_trace.end(),
                      [](const FallbackTraceEntry& e) { return e.action == "lte_min_floor_accept"; }));
    r.loaded = !r.result.time.empty();
    return r;
}

bool selected(std::string_view name, std::string_view filter) { return name.find(filter) != std::string_view::npos; }

void print_row(const std::string& name, const Run& r, const std::string& figures) {
    std::printf("%-46s %8.3f %9d %7d %7d  %-3s %s%s%s\n", name.c_str(), r.seconds, r.result.total_steps,
                r.floor_accepts, r.result.timestep_rejections, r.result.success ? "yes" : "NO", figures.c_str(),
                r.result.success ? "" : "  FAILED: ", r.result.success ? "" : r.result.message.c_str());
}

// Reads a reference run at rising times, so a whole comparison walks its samples once. A
// fixed-step run keeps samples on its grid alone, so a step that holds a source edge or a
// commutation bends inside, and the straight line between its ends is off there by up to a
// quarter of the step times the change of slope; the line of the neighbouring step on the
// bend's side is not. The error counted is against the closest of the three readings: where
// the state is smooth they agree to the reference's own accuracy.
class ReferenceReader {
public:
    ReferenceReader(const std::vector<double>& time, const std::vector<double>& values)
        : time_(time), values_(values) {}
    double error(double t, double value) {
        while (next_ + 1 < time_.size() && time_[next_] < t) {
            ++next_;
        }
        if (next_ == 0) {
            return std::abs(value - values_.front());
        }
        const std::size_t k = next_;
        double best = std::abs(value - (values_[k - 1] + slope(k - 1) * (t - time_[k - 1])));
        if (k >= 2) {
            best = std::min(best, std::abs(value - (values_[k - 1] + slope(k - 2) * (t - time_[k - 1]))));
        }
        if (k + 1 < time_.size()) {
            best = std::min(best, std::abs(value - (values_[k] + slope(k) * (t - time_[k]))));
        }
        return best;
    }

private:
    // Of the step from sample j to j + 1; a repeated time reads as flat.
    double slope(std::size_t j) const {
        const double h = time_[j + 1] - time_[j];
        return h > 0.0 ? (values_[j + 1] - values_[j]) / h : 0.0;
    }

    const std::vector<double>& time_;
    const std::vector<double>& values_;
    std::size_t next_ = 0;
};

struct StateError {
    std::string label;
    double worst = 0.0;     // largest |x - x_ref|
    double fraction = 0.0;  // of atol + rtol · peak |x_ref|
    double at = 0.0;        // time of the largest
};

// The state's worst error over this run's samples after t = 0 (where the sample is the start
// as given); error_at(k, t, x) gives the error of sample k.
template <typename ErrorAt>
StateError state_error(const Run& r, const State& state, double peak, ErrorAt&& error_at) {
    const std::vector<double> values = r.values(state);
    StateError e{state.label};
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double t = r.result.time[k];
        if (t <= 0.0) {
            continue;
        }
        const double error = error_at(k, t, values[k]);
        if (error > e.worst) {
            e.worst = error;
            e.at = t;
        }
    }
    e.fraction = e.worst / (state.atol + rtol * peak);
    return e;
}

double peak_of(const std::vector<double>& values) {
    double peak = 0.0;
    for (const double v : values) {
        peak = std::max(peak, std::abs(v));
    }
    return peak;
}

StateError worst_against(const Run& r, const Run& reference, const std::vector<State>& states) {
    StateError worst;
    for (const State& state : states) {
        const std::vector<double> values = reference.values(state);
        ReferenceReader read(reference.result.time, values);
        const StateError e = state_error(r, state, peak_of(values),
                                         [&](std::size_t, double t, double x) { return read.error(t, x); });
        if (e.fraction >= worst.fraction) {
            worst = e;
        }
    }
    return worst;
}

// Against a closed form, tabulated once on the run's own samples.
StateError worst_against(const Run& r, const std::vector<State>& states,
                         const std::function<double(const std::string&, double)>& exact) {
    StateError worst;
    for (const State& state : states) {
        std::vector<double> values(r.result.time.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = exact(state.label, r.result.time[k]);
        }
        const StateError e = state_error(r, state, peak_of(values),
                                         [&](std::size_t k, double, double x) { return std::abs(x - values[k]); });
        if (e.fraction >= worst.fraction) {
            worst = e;
        }
    }
    return worst;
}

std::string error_text(const StateError& e) {
    return e.label + " " + format("%.3g off (%.3g of tol) at %.6g us", e.worst, e.fraction, e.at * 1e6);
}

void print_header() {
    std::printf("%-46s %8s %9s %7s %7s  %-3s %s\n", "run", "wall s", "steps", "floor", "reject", "ok", "figures");
}

// 1. A switch closing onto a capacitor.

struct SwitchedRcEnergy {
    double total = 0.0;    // J
    double turn_on = 0.0;  // J: C·ΔV²/2 of each turn-on alone
};

// Energy a switch of g_on / g_off from vs onto C || R dissipates over [0, stop], on for the
// first half of each period: each half period the capacitor moves exponentially towards
// v_inf = vs·g / (g + 1/R) with tau = C / (g + 1/R), so the switch's voltage is a - b·e^(-t/tau)
// and its energy g·∫(a - b·e^(-t/tau))² in closed form; an off half-period's discharge sets
// the next turn-on's ΔV.
SwitchedRcEnergy switched_rc_energy(double vs, double g_on, double g_off, double c, double r, double frequency,
                                    double stop, double v0) {
    const double half = 0.5 / frequency;
    SwitchedRcEnergy energy;
    double v = v0;
    double t = 0.0;
    for (int k = 0; t < stop - 1e-15; ++k) {
        const bool on = k % 2 == 0;
        const double g = on ? g_on : g_off;
        const double h = std::min(half, stop - t);
        const double big_g = g + 1.0 / r;
        const double v_inf = vs * g / big_g;
        const double tau = c / big_g;
        const double a = vs - v_inf;
        const double b = v - v_inf;
        energy.total +=
            g * (a * a * h + 2.0 * a * b * tau * std::expm1(-h / tau) - b * b * 0.5 * tau * std::expm1(-2.0 * h / tau));
        if (on) {
            energy.turn_on += 0.5 * c * (v_inf - v) * (v_inf - v);
        }
        v = v_inf + b * std::exp(-h / tau);
        t += h;
    }
    return energy;
}

void switch_onto_capacitor_rows(std::string_view filter) {
    struct Case {
        const char* name;
        std::optional<double> g_on;
        double c;
        double r;
    };
    constexpr double stop = 3e-3;
    for (const Case c : {Case{"switch 1e3 S onto 1 uF || 1 kOhm", 1e3, 1e-6, 1e3},
                         Case{"switch 1e4 S onto 1 uF || 1 kOhm", 1e4, 1e-6, 1e3},
                         Case{"switch 1e6 S onto 100 uF || 1 Ohm", std::nullopt, 1e-4, 1.0}}) {
        Netlist netlist;
        netlist.dc("V1", "in", "0", 5.0)
            .driven_switch("S1", "in", "out", 1e3, 0.5, 0.0, 0.0, c.g_on)
            .capacitor("C1", "out", "0", c.c)
            .resistor("R1", "out", "0", c.r);
        for (const auto& [label, options] : {std::pair{", default", "tstop: 3m"},
                                             std::pair{", fixed 1 us", "tstop: 3m, step_mode: fixed, dt: 1u"}}) {
            const std::string name = c.name + std::string(label);
            if (!selected(name, filter)) {
                continue;
            }
            const Run r = run(netlist, options);
            if (!r.loaded) {
                continue;
            }
            double highest = -HUGE_VAL;
            for (std::size_t j = 0; j < r.names.size(); ++j) {
                if (r.names[j].starts_with("V(")) {
                    for (const Eigen::VectorXd& x : r.result.states) {
                        highest = std::max(highest, x[static_cast<Eigen::Index>(j)]);
                    }
                }
            }
            const std::vector<double> v_out = r.signal("V(out)");
            const SwitchedRcEnergy exact =
                switched_rc_energy(5.0, c.g_on.value_or(1e6), 1e-12, c.c, c.r, 1e3, stop, v_out.front());
            double loss = NAN;
            for (const LossResult& device : r.result.loss_summary.device_losses) {
                if (device.device_name == "S1") {
                    loss = device.breakdown.total();
                }
            }
            print_row(name, r,
                      format("max node %.6g V; P(S1) %.4g W vs closed form %.4g W (C·ΔV²/2 %.4g W)", highest, loss,
                             exact.total / stop, exact.turn_on / stop));
        }
    }
}

// 2. Class-E at 1 MHz (Vdd 12 V, R 5 Ohm, loaded Q 10).

Netlist class_e() {
    const double w = 2.0 * pi * 1e6;
    Netlist netlist;
    netlist.dc("Vdd", "vdd", "0", 12.0)
        .inductor("Lch", "vdd", "d", 100e-6)
        .driven_switch("S1", "d", "0", 1e6, 0.5, 0.0, 0.0)
        .capacitor("C1", "d", "0", 1.0 / (5.4466 * w * 5.0))
        .inductor("L2", "d", "x", 10.0 * 5.0 / w)
        .capacitor("C2", "x", "o", 1.0 / (w * 5.0 * (10.0 - 1.1525)))
        .resistor("RL", "o", "0", 5.0);
    return netlist;
}

// Amplitude of the fundamental of a sampled signal over [start, start + period]: the
// trapezoid of v·cos and v·sin over the samples, the window's ends read between samples
// (samples at one time carry no width).
double fundamental(const std::vector<double>& time, const std::vector<double>& values, double start, double period) {
    const double end = start + period;
    const double w = 2.0 * pi / period;
    double c = 0.0;
    double s = 0.0;
    const auto first = std::lower_bound(time.begin(), time.end(), start) - time.begin();
    for (std::size_t k = static_cast<std::size_t>(std::max<std::ptrdiff_t>(first, 1)); k < time.size(); ++k) {
        const double t0 = time[k - 1];
        const double t1 = time[k];
        if (t0 >= end) {
            break;
        }
        const double a = std::max(t0, start);
        const double b = std::min(t1, end);
        if (b <= a) {
            continue;
        }
        const double slope = (values[k] - values[k - 1]) / (t1 - t0);
        const double va = values[k - 1] + slope * (a - t0);
        const double vb = values[k - 1] + slope * (b - t0);
        c += 0.5 * (b - a) * (va * std::cos(w * a) + vb * std::cos(w * b));
        s += 0.5 * (b - a) * (va * std::sin(w * a) + vb * std::sin(w * b));
    }
    return 2.0 / period * std::hypot(c, s);
}

void class_e_rows(std::string_view filter) {
    constexpr double stop = 50e-6;
    constexpr double period = 1e-6;
    const Netlist netlist = class_e();
    const State& output = netlist.state("i(L2)");
    const auto last_period = [&](const Run& r) {
        return fundamental(r.result.time, r.values(output), stop - period, period);
    };
    // The 1 ns reference and, as TR-BDF2 is of second order, the limit it and half its step
    // point to: the 1 ns run alone is off by a few 1e-5, as much as the runs it judges.
    double reference = NAN;
    double limit = NAN;
    for (const auto& [label, options] : {std::pair{"class-E, default", "tstop: 50u"},
                                         std::pair{"class-E, variable", "tstop: 50u, step_mode: variable"}}) {
        if (!selected(label, filter)) {
            continue;
        }
        if (std::isnan(reference)) {
            const std::string fixed = "tstop: 50u, step_mode: fixed, integrator: trbdf2, dt: ";
            const Run coarse = run(netlist, fixed + "1n");
            const Run fine = run(netlist, fixed + "0.5n");
            if (!coarse.loaded || !fine.loaded) {
                return;
            }
            reference = last_period(coarse);
            const double half = last_period(fine);
            limit = half + (half - reference) / 3.0;
            print_row("class-E, fixed 1 ns TR-BDF2", coarse, format("|I1(L2)| last period %.7g A", reference));
            print_row("class-E, fixed 0.5 ns TR-BDF2", fine,
                      format("|I1(L2)| last period %.7g A; limit of both %.7g A", half, limit));
        }
        const Run r = run(netlist, options);
        if (!r.loaded) {
            continue;
        }
        const double amplitude = last_period(r);
        print_row(label, r,
                  format("|I1(L2)| last period %.7g A: %+.2e against 1 ns TR-BDF2, %+.2e against the limit", amplitude,
                         amplitude / reference - 1.0, amplitude / limit - 1.0));
    }
}

// 3. Stop-time scans.

Netlist zcs_buck() {
    Netlist netlist;
    netlist.dc("Vin", "in", "0", 24.0)
        .driven_switch("S1", "in", "s", 200e3, 0.2, 0.0, 0.0)
        .diode("Ds", "s", "r")
        .inductor("Lr", "r", "a", 1e-6)
        .diode("Df", "0", "a")
        .capacitor("Cr", "a", "0", 47e-9)
        .inductor("Lf", "a", "out", 100e-6, 2.587)
        .capacitor("Cf", "out", "0", 22e-6, 7.760)
        .resistor("RL", "out", "0", 3.0);
    return netlist;
}

void scan_rows(std::string_view filter) {
    struct Case {
        const char* name;
        Netlist netlist;
        double stop;
        double spacing;
        int count;
    };
    for (const Case& c : {Case{"class-E scan, 40 stops 50 us + k*1.7 ns", class_e(), 50e-6, 1.7e-9, 40},
                          Case{"ZCS buck scan, 20 stops 1 ms + k*2.3 ns", zcs_buck(), 1e-3, 2.3e-9, 20}}) {
        if (!selected(c.name, filter)) {
            continue;
        }
        double seconds = 0.0;
        int steps = 0;
        int fewest = 0;
        int most = 0;
        int floor_accepts = 0;
        int rejections = 0;
        int failures = 0;
        std::string first_failure;
        for (int k = 0; k < c.count; ++k) {
            const Run r = run(c.netlist, "tstop: " + number(c.stop + k * c.spacing));
            seconds += r.seconds;
            steps += r.result.total_steps;
            fewest = k == 0 ? r.result.total_steps : std::min(fewest, r.result.total_steps);
            most = std::max(most, r.result.total_steps);
            floor_accepts += r.floor_accepts;
            rejections += r.result.timestep_rejections;
            if (!r.result.success) {
                if (failures++ == 0) {
                    first_failure =
                        format("; first at stop %.10g us: ", (c.stop + k * c.spacing) * 1e6) + r.result.message;
                }
            }
        }
        // Wall time, steps, floor accepts and rejections summed over the runs.
        std::printf("%-46s %8.3f %9d %7d %7d  %-3s %d failed runs, %d-%d steps a run%s\n", c.name, seconds,
                    steps, floor_accepts, rejections, failures == 0 ? "yes" : "NO", failures, fewest, most,
                    first_failure.c_str());
    }
}

// 4. Four-stage Dickson pump.

void dickson_rows(std::string_view filter) {
    constexpr const char* name = "Dickson x4, default (dt 50 ns)";
    if (!selected(name, filter)) {
        return;
    }
    constexpr double stop = 2e-3;
    constexpr double period = 1e-5;
    Netlist netlist;
    netlist.dc("Vin", "in", "0", 5.0)
        .sine("Vp1", "p1", "0", 5.0, 100e3, 0.0)
        .resistor("R1", "p1", "k1", 2.0)
        .sine("Vp2", "p2", "0", 5.0, 100e3, pi)
        .resistor("R2", "p2", "k2", 2.0)
        .diode("D1", "in", "n1")
        .diode("D2", "n1", "n2")
        .diode("D3", "n2", "n3")
        .diode("D4", "n3", "n4")
        .diode("D5", "n4", "out")
        .capacitor("C1", "n1", "k1", 100e-9)
        .capacitor("C2", "n2", "k2", 100e-9)
        .capacitor("C3", "n3", "k1", 100e-9)
        .capacitor("C4", "n4", "k2", 100e-9)
        .capacitor("Co", "out", "0", 1e-6)
        .resistor("RL", "out", "0", 10e3);
    const State& output = netlist.state("v(Co)");
    const Run reference = run(netlist, "tstop: 2m, step_mode: fixed, dt: 5n, integrator: bdf2");
    if (!reference.loaded) {
        return;
    }
    const double v_reference = reference.values(output).back();
    print_row("Dickson x4, fixed 5 ns bdf2", reference, format("V(Co) end %.7g V", v_reference));
    const Run r = run(netlist, "tstop: 2m, dt: 50n");
    if (!r.loaded) {
        return;
    }
    int short_steps = 0;
    int steps = 0;
    for (std::size_t k = 1; k < r.result.time.size(); ++k) {
        const double h = r.result.time[k] - r.result.time[k - 1];
        steps += h > 0.0 ? 1 : 0;
        short_steps += h > 0.0 && h < 5e-9 * (1.0 - 1e-9) ? 1 : 0;
    }
    const double v_end = r.values(output).back();
    print_row(name, r,
              format("%.0f steps last period, %.1f %% of steps < 5 ns; V(Co) end %.7g V, %.2e off",
                     r.steps_within(stop - period, stop), 100.0 * short_steps / std::max(steps, 1), v_end,
                     v_end - v_reference));
}

// 5. Backward Euler on a sine-driven RC.

void backward_euler_rows(std::string_view filter) {
    Netlist netlist;
    netlist.sine("V1", "in", "0", 10.0, 10e3, 0.0).resistor("R1", "in", "out", 10.0).capacitor("C1", "out", "0", 1e-6);
    const double w = 2.0 * pi * 10e3;
    const double tau = 10.0 * 1e-6;
    const double gain = 10.0 / std::hypot(1.0, w * tau);
    const double lag = std::atan(w * tau);
    const auto exact = [&](const std::string&, double t) {
        return gain * std::sin(w * t - lag) + gain * std::sin(lag) * std::exp(-t / tau);
    };
    for (const char* stop : {"1m", "10m"}) {
        const std::string name = std::string("sine RC, bdf1, ") + stop;
        if (!selected(name, filter)) {
            continue;
        }
        const Run r = run(netlist, std::string("tstop: ") + stop + ", integrator: bdf1");
        if (r.loaded) {
            print_row(name, r, error_text(worst_against(r, netlist.states, exact)));
        }
    }
}

// 6. Converters against fine fixed steps.

Netlist sc_2_to_1() {
    const auto sc = [](Netlist& n, const char* name, const char* a, const char* b, double phase) {
        n.driven_switch(name, a, b, 200e3, 0.5, 50e-9, phase, 100.0);
    };
    Netlist n;
    n.dc("Vin", "in", "0", 12.0);
    sc(n, "S1", "in", "a", 0.0);
    sc(n, "S3", "b", "out", 0.0);
    sc(n, "S2", "a", "out", pi);
    sc(n, "S4", "b", "0", pi);
    n.capacitor("Cf", "a", "b", 10e-6, 5.877)
        .capacitor("Co", "out", "0", 22e-6, 5.8687)
        .resistor("RL", "out", "0", 6.0);
    return n;
}

Netlist sc_3_to_1() {
    const auto sc = [](Netlist& n, const char* name, const char* a, const char* b, double phase) {
        n.driven_switch(name, a, b, 200e3, 0.5, 50e-9, phase, 100.0);
    };
    Netlist n;
    n.dc("Vin", "in", "0", 15.0);
    sc(n, "S1", "in", "a1", 0.0);
    sc(n, "S2", "b1", "a2", 0.0);
    sc(n, "S3", "b2", "out", 0.0);
    sc(n, "S4", "a1", "out", pi);
    sc(n, "S5", "b1", "0", pi);
    sc(n, "S6", "a2", "out", pi);
    sc(n, "S7", "b2", "0", pi);
    n.capacitor("C1", "a1", "b1", 10e-6, 4.9029)
        .capacitor("C2", "a2", "b2", 10e-6, 4.9029)
        .capacitor("Co", "out", "0", 22e-6, 4.896)
        .resistor("RL", "out", "0", 5.0);
    return n;
}

Netlist three_phase_inverter() {
    Netlist n;
    n.dc("Vdc", "p", "0", 400.0);
    for (const auto& [leg, phase] :
         {std::pair{"a", 0.0}, std::pair{"b", 2.0 * pi / 3.0}, std::pair{"c", 4.0 * pi / 3.0}}) {
        const std::string x = leg;
        n.driven_switch("S" + x + "h", "p", x, 10e3, 0.5, 500e-9, phase)
            .driven_switch("S" + x + "l", x, "0", 10e3, 0.5, 500e-9, phase + pi)
            .diode("D" + x + "h", x, "p")
            .diode("D" + x + "l", "0", x)
            .inductor("L" + x, x, "m" + x, 1e-3)
            .resistor("R" + x, "m" + x, "s", 10.0);
    }
    return n;
}

Netlist pi_filter_buck() {
    Netlist n;
    n.dc("Vin", "vs", "0", 48.0)
        .resistor("Rs", "vs", "f1", 0.1)
        .capacitor("C1", "f1", "0", 10e-6, 47.94)
        .inductor("Lf", "f1", "f2", 10e-6, 0.6)
        .capacitor("C2", "f2", "0", 10e-6, 47.94)
        .driven_switch("S1", "f2", "sw", 200e3, 0.25, 0.0, 0.0)
        .diode("D1", "0", "sw")
        .inductor("L1", "sw", "out", 47e-6, 2.4)
        .capacitor("Co", "out", "0", 47e-6, 12.0)
        .resistor("RL", "out", "0", 5.0);
    return n;
}

Netlist series_resonant() {
    Netlist n;
    n.dc("Vdc", "p", "0", 100.0)
        .driven_switch("Sh", "p", "m", 100e3, 0.5, 100e-9, 0.0)
        .driven_switch("Sl", "m", "0", 100e3, 0.5, 100e-9, pi)
        .diode("Dh", "m", "p")
        .diode("Dl", "0", "m")
        .inductor("Lr", "m", "x", 10e-6)
        .capacitor("Cr", "x", "y", 47e-9)
        .diode("D1", "y", "op")
        .diode("D2", "on", "y")
        .diode("D3", "0", "op")
        .diode("D4", "on", "0")
        .capacitor("Co", "op", "on", 10e-6)
        .resistor("RL", "op", "on", 20.0);
    return n;
}

void converter_rows(std::string_view filter) {
    struct Case {
        const char* name;
        Netlist netlist;
        double stop;
        double period;
        double dt;
        int check_periods;  // the reference's own convergence, over this many first periods
    };
    for (const Case& c : {Case{"2:1 switched capacitor", sc_2_to_1(), 1e-3, 5e-6, 25e-9, 10},
                          Case{"3:1 series-parallel", sc_3_to_1(), 1e-3, 5e-6, 25e-9, 10},
                          Case{"three-phase inverter", three_phase_inverter(), 1e-3, 1e-4, 0.5e-6, 3},
                          Case{"buck behind pi filter", pi_filter_buck(), 2e-3, 5e-6, 25e-9, 10},
                          Case{"series-resonant DCM", series_resonant(), 1e-3, 1e-5, 50e-9, 10}}) {
        const std::string name = c.name + std::string(", default (dt ") + number(c.dt * 1e9) + " ns)";
        if (!selected(name, filter)) {
            continue;
        }
        const std::string fine = "step_mode: fixed, integrator: bdf2, dt: ";
        // The reference against half its step where the runs from rest change fastest.
        const std::string first = "tstop: " + number(c.check_periods * c.period) + ", " + fine;
        const StateError self = worst_against(run(c.netlist, first + number(c.period / 2000.0)),
                                              run(c.netlist, first + number(c.period / 4000.0)), c.netlist.states);
        const std::string window = "tstop: " + number(c.stop) + ", ";
        const Run reference = run(c.netlist, window + fine + number(c.period / 2000.0));
        if (!reference.loaded) {
            continue;
        }
        print_row(std::string(c.name) + ", fixed period/2000 bdf2", reference,
                  format("first %.0f periods against period/4000: %.3g of tol (", c.check_periods, self.fraction) +
                      self.label + ")");
        const Run r = run(c.netlist, window + "dt: " + number(c.dt));
        if (r.loaded) {
            print_row(name, r, error_text(worst_against(r, reference, c.netlist.states)));
        }
    }
}

// 7. A big capacitor in series with a small one.

void big_and_small_capacitor_rows(std::string_view filter) {
    constexpr double vs = 10.0;
    constexpr double r1 = 1e3;
    constexpr double r2 = 1e3;
    constexpr double c1 = 1.0;
    constexpr double c2 = 1e-12;
    for (const bool shunt : {false, true}) {
        const std::string name = shunt ? "1 F + 1 pF, shunted" : "1 F + 1 pF, chain";
        if (!selected(name, filter)) {
            continue;
        }
        Netlist netlist;
        netlist.dc("V1", "in", "0", vs).resistor("R1", "in", "a", r1).capacitor("C1", "a", "b", c1);
        if (shunt) {
            netlist.capacitor("C2", "b", "0", c2).resistor("R2", "b", "0", r2);
        } else {
            netlist.capacitor("C2", "b", "c", c2).resistor("R2", "c", "0", r2);
        }
        std::function<double(const std::string&, double)> exact;
        if (!shunt) {
            // One loop current through both capacitors in series.
            exact = [](const std::string& label, double t) {
                const double cs = c1 * c2 / (c1 + c2);
                const double q = vs * cs * -std::expm1(-t / ((r1 + r2) * cs));
                return (label == "v(C1)" ? q / c1 : q / c2);
            };
        } else {
            // x = (v1, v2): c1·v1' = (vs - v1 - v2)/r1, c2·v2' = (vs - v1 - v2)/r1 - v2/r2; the
            // eigenvalues lie some 1e12 apart, so the slow one is the determinant over the fast one.
            const double a11 = -1.0 / (r1 * c1);
            const double a12 = a11;
            const double a21 = -1.0 / (r1 * c2);
            const double a22 = -(1.0 / r1 + 1.0 / r2) / c2;
            const double trace = a11 + a22;
            const double det = 1.0 / (r1 * r2 * c1 * c2);
            const double fast = 0.5 * (trace - std::sqrt(trace * trace - 4.0 * det));
            const double slow = det / fast;
            // x(t) = (vs, 0) + p·u_slow·e^(slow t) + q·u_fast·e^(fast t), x(0) = 0.
            const std::array<double, 2> u_slow{a12, slow - a11};
            const std::array<double, 2> u_fast{fast - a22, a21};
            const double d = u_slow[0] * u_fast[1] - u_fast[0] * u_slow[1];
            const double p = (-vs * u_fast[1]) / d;
            const double q = (vs * u_slow[1]) / d;
            exact = [=](const std::string& label, double t) {
                const int i = label == "v(C1)" ? 0 : 1;
                return (i == 0 ? vs : 0.0) + p * u_slow[i] * std::exp(slow * t) + q * u_fast[i] * std::exp(fast * t);
            };
        }
        const Run r = run(netlist, "tstop: 10u, dt: 1n");
        if (r.loaded) {
            print_row(name, r, error_text(worst_against(r, netlist.states, exact)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view filter = argc > 1 ? argv[1] : "";
    print_header();
    switch_onto_capacitor_rows(filter);
    class_e_rows(filter);
    scan_rows(filter);
    dickson_rows(filter);
    backward_euler_rows(filter);
    converter_rows(filter);
    big_and_small_capacitor_rows(filter);
    return 0;
}
