// What the default step control spends where little or nothing hard happens, beside a
// reference for each circuit's answer:
// - a 12 V boost at 100 kHz with an RCD turn-off snubber (22 nF, 47 Ohm), 3 ms from rest, at
//   the default options and on fixed 100 ns steps, each against fixed 5 ns steps (within
//   1e-6 of the exact piecewise-linear solution): steps a period and the worst error of the
//   output voltage and the inductor current over the last period;
// - a 10 V step into an ideal diode and 1 uF over 50, 100 and 400 us: steps, and the
//   capacitor's distance from 10 (1 - exp(-t / 1 ns)) at the end;
// - a bootstrap supply (12 V through a diode onto 100 nF riding a 0/48 V, 100 kHz node),
//   unloaded and with 10 kOhm across the capacitor, 200 us: steps and the capacitor's voltage;
// - a 1 V sine into 1 kOhm: 1 MHz over 3 ms (steps a period over the first and the last ten
//   periods, worst error), and 20 and 100 MHz over 100 periods (completes, worst error).
// Per run: wall time, accepted steps, rejected attempts, and the figures above.
//
// Argument: an optional filter (runs whose name contains it).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;

struct Run {
    SimulationResult result;
    Circuit circuit;
    double seconds = 0.0;
    bool loaded = false;

    double at(std::size_t k, const std::string& signal) const {
        const std::vector<std::string> names = circuit.signal_names();
        const auto it = std::find(names.begin(), names.end(), signal);
        return result.states[k][static_cast<Eigen::Index>(it - names.begin())];
    }
    // The signal at t by the straight line between the samples around it.
    double interpolated(double t, const std::string& signal) const {
        const auto it = std::lower_bound(result.time.begin(), result.time.end(), t);
        const std::size_t k = std::clamp<std::size_t>(static_cast<std::size_t>(it - result.time.begin()), 1,
                                                      result.time.size() - 1);
        const double t0 = result.time[k - 1];
        const double t1 = result.time[k];
        const double w = t1 > t0 ? std::clamp((t - t0) / (t1 - t0), 0.0, 1.0) : 1.0;
        return (1.0 - w) * at(k - 1, signal) + w * at(k, signal);
    }
};

Run run(const std::string& components, const std::string& simulation) {
    const std::string text = "schema: tarvex-v1\nversion: 1\ncomponents:\n" + components + "simulation: {" +
                             simulation + "}\n";
    parser::YamlParser parser;
    auto [circuit, options] = parser.load_string(text);
    Run r;
    if (!parser.errors().empty()) {
        std::printf("netlist error: %s\n", parser.errors().front().c_str());
        return r;
    }
    Simulator simulator(circuit, options);
    const auto start = Clock::now();
    r.result = simulator.run_transient(circuit.initial_state());
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.circuit = circuit;
    r.loaded = !r.result.time.empty();
    return r;
}

void print_row(const std::string& name, const Run& r, const std::string& figures) {
    std::printf("%-34s %8.3f %9d %7d  %s%s%s\n", name.c_str(), r.seconds, r.result.total_steps,
                r.result.timestep_rejections, figures.c_str(), r.result.success ? "" : "  FAILED: ",
                r.result.success ? "" : r.result.message.c_str());
}

std::string format(const char* pattern, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

const std::string snubbed_boost =
    "  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 12}\n"
    "  - {type: inductor, name: L1, nodes: [in, sw], value: 100u}\n"
    "  - {type: switch, name: S1, nodes: [sw, 0]}\n"
    "  - {type: voltage_source, name: Vg, nodes: [g, 0], target: S1,"
    " waveform: {type: pwm, v_high: 1, v_low: 0, frequency: 100k, duty: 0.5}}\n"
    "  - {type: diode, name: D1, nodes: [sw, out]}\n"
    "  - {type: capacitor, name: Co, nodes: [out, 0], value: 100u}\n"
    "  - {type: resistor, name: Rl, nodes: [out, 0], value: 20}\n"
    "  - {type: diode, name: Ds, nodes: [sw, sn]}\n"
    "  - {type: capacitor, name: Cs, nodes: [sn, 0], value: 22n}\n"
    "  - {type: resistor, name: Rs, nodes: [sn, sw], value: 47}\n";

void snubbed_boost_rows(std::string_view filter) {
    if (std::string_view("snubbed boost").find(filter) == std::string_view::npos) {
        return;
    }
    constexpr double stop = 3e-3;
    constexpr double period = 1e-5;
    const Run reference = run(snubbed_boost, "tstop: 3m, step_mode: fixed, dt: 5n");
    for (const auto& [label, options] : {std::pair{"snubbed boost, default", "tstop: 3m"},
                                         std::pair{"snubbed boost, fixed 100 ns", "tstop: 3m, step_mode: fixed, dt: 100n"}}) {
        const Run r = run(snubbed_boost, options);
        if (!r.loaded || !reference.loaded) {
            continue;
        }
        // Over the last period, on the reference's samples.
        double v_error = 0.0;
        double i_error = 0.0;
        for (std::size_t k = 0; k < reference.result.time.size(); ++k) {
            const double t = reference.result.time[k];
            if (t < stop - period) {
                continue;
            }
            v_error = std::max(v_error, std::abs(r.interpolated(t, "V(out)") - reference.at(k, "V(out)")));
            i_error = std::max(i_error, std::abs(r.interpolated(t, "I(L1)") - reference.at(k, "I(L1)")));
        }
        print_row(label, r,
                  format("%.0f steps/period; last period: V(out) %.2e V, I(L1) %.2e A off", r.result.total_steps * period / stop,
                         v_error, i_error));
    }
}

void diode_step_rows(std::string_view filter) {
    const std::string circuit =
        "  - {type: voltage_source, name: V1, nodes: [in, 0], value: 10}\n"
        "  - {type: diode, name: D1, nodes: [in, c], g_off: 0}\n"
        "  - {type: capacitor, name: C1, nodes: [c, 0], value: 1u}\n";
    for (const char* stop : {"50u", "100u", "400u"}) {
        const std::string name = std::string("diode and capacitor, ") + stop;
        if (name.find(filter) == std::string::npos) {
            continue;
        }
        const Run r = run(circuit, std::string("tstop: ") + stop);
        if (r.loaded) {
            print_row(name, r, format("V(c) %.3e V off 10 V at the end", r.at(r.result.time.size() - 1, "V(c)") - 10.0));
        }
    }
}

void bootstrap_rows(std::string_view filter) {
    const std::string supply =
        "  - {type: voltage_source, name: Vcc, nodes: [vcc, 0], value: 12}\n"
        "  - {type: diode, name: Db, nodes: [vcc, b]}\n"
        "  - {type: capacitor, name: Cb, nodes: [b, sw], value: 100n}\n"
        "  - {type: voltage_source, name: Vsw, nodes: [sw, 0],"
        " waveform: {type: pwm, v_high: 48, v_low: 0, frequency: 100k, duty: 0.5}}\n";
    for (const bool loaded : {false, true}) {
        const std::string name = loaded ? "bootstrap, 10 kOhm across" : "bootstrap, unloaded";
        if (name.find(filter) == std::string::npos) {
            continue;
        }
        const Run r =
            run(supply + (loaded ? "  - {type: resistor, name: Rb, nodes: [b, sw], value: 10k}\n" : ""), "tstop: 200u");
        if (r.loaded) {
            const std::size_t last = r.result.time.size() - 1;
            print_row(name, r, format("V(Cb) %.9g V at the end", r.at(last, "V(b)") - r.at(last, "V(sw)")));
        }
    }
}

void sine_rows(std::string_view filter) {
    struct Case {
        double frequency;
        int periods;
    };
    for (const Case c : {Case{1e6, 3000}, Case{20e6, 100}, Case{100e6, 100}}) {
        const std::string name = format("sine %.0f MHz, %.0f periods", c.frequency / 1e6, c.periods);
        if (name.find(filter) == std::string::npos) {
            continue;
        }
        const double period = 1.0 / c.frequency;
        const Run r = run(format("  - {type: voltage_source, name: Vs, nodes: [s, 0],"
                                 " waveform: {type: sine, amplitude: 1, frequency: %.17g}}\n",
                                 c.frequency) +
                              "  - {type: resistor, name: R1, nodes: [s, 0], value: 1k}\n",
                          format("tstop: %.17g", c.periods * period));
        if (!r.loaded) {
            continue;
        }
        double worst = 0.0;
        int first = 0;
        int last = 0;
        for (std::size_t k = 0; k < r.result.time.size(); ++k) {
            const double t = r.result.time[k];
            worst = std::max(worst, std::abs(r.at(k, "V(s)") - std::sin(2.0 * std::numbers::pi * c.frequency * t)));
            first += t < 10.0 * period ? 1 : 0;
            last += t >= (c.periods - 10) * period ? 1 : 0;
        }
        print_row(name, r, format("%.1f / %.1f steps a period over the first / last ten; worst %.2e V", first / 10.0,
                                  last / 10.0, worst));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view filter = argc > 1 ? argv[1] : "";
    std::printf("%-34s %8s %9s %7s  %s\n", "run", "wall s", "steps", "reject", "figures");
    snubbed_boost_rows(filter);
    diode_step_rows(filter);
    bootstrap_rows(filter);
    sine_rows(filter);
    return 0;
}
