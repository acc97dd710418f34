#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "simulation/simulator/transient_support.hpp"
#include "tarvex/simulation/integration/integrator_coefficients.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;

namespace {

int signal_index(const Circuit& circuit, const std::string& name) {
    const std::vector<std::string> names = circuit.signal_names();
    const auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return static_cast<int>(it - names.begin());
}

// The samples over the last `period` of a run of one quantity of the state.
struct LastPeriod {
    std::vector<double> t;
    std::vector<double> y;

    template <typename Quantity>
    LastPeriod(const SimulationResult& result, double period, Quantity quantity) {
        const double start = result.time.back() - period * (1.0 + 1e-9);
        for (std::size_t k = 0; k < result.time.size(); ++k) {
            if (result.time[k] >= start) {
                t.push_back(result.time[k]);
                y.push_back(quantity(result.states[k]));
            }
        }
    }
    LastPeriod(const SimulationResult& result, double period, int index)
        : LastPeriod(result, period, [index](const Eigen::VectorXd& x) { return x[index]; }) {}

    // Trapezoidal average over the period.
    double average() const {
        double area = 0.0;
        for (std::size_t k = 1; k < t.size(); ++k) {
            area += 0.5 * (y[k] + y[k - 1]) * (t[k] - t[k - 1]);
        }
        return area / (t.back() - t.front());
    }
    double lowest() const { return *std::min_element(y.begin(), y.end()); }
    double highest() const { return *std::max_element(y.begin(), y.end()); }
};

SimulationOptions fixed_run(double tstop, double dt, Integrator integrator) {
    SimulationOptions options = fixed_step_options(tstop, dt);
    options.integrator = integrator;
    return options;
}

SimulationResult run_from_rest(Circuit& circuit, const SimulationOptions& options) {
    Simulator simulator(circuit, options);
    return simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
}

// One circuit run from rest to tstop at coarse TR-BDF2 steps and at fine backward-Euler steps.
struct CoarseAndFine {
    Circuit coarse_circuit;
    Circuit fine_circuit;
    SimulationResult coarse;
    SimulationResult fine;

    CoarseAndFine(Circuit (*build)(), double tstop, double coarse_dt, double fine_dt)
        : coarse_circuit(build()),
          fine_circuit(build()),
          coarse(run_from_rest(coarse_circuit, fixed_run(tstop, coarse_dt, Integrator::TRBDF2))),
          fine(run_from_rest(fine_circuit, fixed_run(tstop, fine_dt, Integrator::BDF1))) {}

    bool both_succeeded() const { return coarse.success && fine.success; }
    int index(const std::string& signal) const { return signal_index(coarse_circuit, signal); }
};

// 48 V buck at 100 kHz, duty 0.5: a PWM source drives the high-side switch, a diode
// free-wheels, 100 µH / 100 µF / 5 Ω filter and load, a probe on the output. With a snubber
// of 10 Ω and 1 nF across the diode the circuit gains a mode of 10 ns.
Circuit snubbed_buck() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int sw = circuit.add_node("sw");
    const int sn = circuit.add_node("sn");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_pwm_voltage_source("Vgate", gate, -1, PWMParams{10.0, 0.0, 1e5, 0.5});
    circuit.add_switch("S1", in, sw, false, 1e3, 1e-9);
    circuit.bind_switch_driver("Vgate", "S1");
    circuit.add_diode("D1", -1, sw);
    circuit.add_resistor("Rs", sw, sn, 10.0);
    circuit.add_capacitor("Cs", sn, -1, 1e-9);
    circuit.add_inductor("L1", sw, out, 100e-6);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 5.0);
    circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    return circuit;
}

// Square-wave H-bridge: four switches driven by PWM sources at 5 kHz (the second pair half a
// period later) put ±100 V across 10 Ω and 1 mH in series.
struct HBridge {
    static constexpr double vdc = 100.0;
    static constexpr double frequency = 5e3;
    static constexpr double r = 10.0;
    static constexpr double l = 1e-3;
    Circuit circuit;

    HBridge() {
        const int in = circuit.add_node("in");
        const int a = circuit.add_node("a");
        const int b = circuit.add_node("b");
        const int m = circuit.add_node("m");
        circuit.add_voltage_source("Vdc", in, -1, vdc);
        const auto driven_switch = [&](const std::string& name, int n1, int n2, double phase) {
            const int gate = circuit.add_node("g_" + name);
            circuit.add_pwm_voltage_source("P_" + name, gate, -1, PWMParams{10.0, 0.0, frequency, 0.5, phase});
            circuit.add_switch(name, n1, n2);
            circuit.bind_switch_driver("P_" + name, name);
        };
        driven_switch("S1", in, a, 0.0);
        driven_switch("S4", b, -1, 0.0);
        driven_switch("S2", a, -1, std::numbers::pi);
        driven_switch("S3", in, b, std::numbers::pi);
        circuit.add_resistor("R", a, m, r);
        circuit.add_inductor("L", m, b, l);
        circuit.add_virtual_component("voltage_probe", "Vab", {a, b});
    }

    // Steady-state load current at time s into the period (+vdc across the load first).
    static double steady_current(double s) {
        const double tau = l / r;
        const double half = 0.5 / frequency;
        const double peak = vdc / r * std::tanh(half / (2.0 * tau));
        s = std::fmod(s, 2.0 * half);
        const double sign = s < half ? 1.0 : -1.0;
        const double into = s < half ? s : s - half;
        return sign * (vdc / r - (vdc / r + peak) * std::exp(-into / tau));
    }
};

// Flyback at 100 kHz, duty 0.4: 24 V across a 1:1 coupled pair of 100 µH (k = 0.999)
// switched by a PWM-driven switch; the secondary feeds 10 µF and 10 Ω through a diode.
Circuit flyback() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int d = circuit.add_node("d");
    const int s = circuit.add_node("s");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 24.0);
    circuit.add_pwm_voltage_source("Vgate", gate, -1, PWMParams{10.0, 0.0, 1e5, 0.4});
    circuit.add_inductor("Lp", in, d, 100e-6);
    circuit.add_inductor("Ls", -1, s, 100e-6);
    circuit.add_virtual_component("coupled_inductor", "X", {in, d, -1, s},
                                  {{"l1", 100e-6}, {"l2", 100e-6}, {"coupling", 0.999}},
                                  {{"target_component_1", "Lp"}, {"target_component_2", "Ls"}});
    circuit.add_switch("S1", d, -1, false, 1e3, 1e-9);
    circuit.bind_switch_driver("Vgate", "S1");
    circuit.add_diode("D1", s, out);
    circuit.add_capacitor("C1", out, -1, 10e-6);
    circuit.add_resistor("Rload", out, -1, 10.0);
    circuit.add_virtual_component("voltage_probe", "Vout", {out, -1});
    return circuit;
}

// Inverting buck-boost whose switch is a voltage-controlled switch (threshold 5 V) on a
// 0/10 V, 100 kHz gate at duty 0.7: 24 V, 100 µH, 100 µF, 10 Ω. Its inductor current passes
// 60 A during start-up; every turn-off commutates it into the diode.
Circuit vcswitch_buck_boost() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 24.0);
    circuit.add_pwm_voltage_source("Vgate", gate, -1, PWMParams{10.0, 0.0, 1e5, 0.7});
    circuit.add_vcswitch("S1", gate, in, sw, 5.0);
    circuit.add_inductor("L1", sw, -1, 100e-6);
    circuit.add_diode("D1", out, sw);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 10.0);
    return circuit;
}

// Boost whose switch is a voltage-controlled switch (threshold 5 V) on a 0/10 V, 100 kHz
// gate at duty 0.37: 48 V, 100 µH, 100 µF, 20 Ω. At its DC point the switch is on and the
// inductor shorts the source through it: 48 kA, which the first turn-off commutates into
// the diode and the output capacitor.
Circuit vcswitch_boost() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_pwm_voltage_source("Vgate", gate, -1, PWMParams{10.0, 0.0, 1e5, 0.37});
    circuit.add_inductor("L1", in, sw, 100e-6);
    circuit.add_vcswitch("S1", gate, sw, -1, 5.0);
    circuit.add_diode("D1", sw, out);
    circuit.add_capacitor("C1", out, -1, 100e-6);
    circuit.add_resistor("Rload", out, -1, 20.0);
    return circuit;
}

bool any_hold(const SimulationResult& result) {
    // Every hold leaves a warning event.
    return std::any_of(result.events.begin(), result.events.end(),
                       [](const SimulationEvent& event) { return event.description == "hold_advance"; });
}

}  // namespace

// The factor by which a step multiplies a decaying mode, as the run's restart rules judge
// what a step leaves of one, against the steps an RC discharge actually takes, from a mode
// slower than the step to one a hundred times faster.
TEST(SwitchedTransient, AmplificationOfAStepIsTheIntegratorsOwn) {
    for (const double z : {-0.5, -3.0, -100.0}) {
        for (const Integrator integrator : {Integrator::Trapezoidal, Integrator::TRBDF2}) {
            Circuit circuit;
            const int out = circuit.add_node("out");
            circuit.add_resistor("R1", out, -1, 1e3);
            circuit.add_capacitor("C1", out, -1, 1e-9);
            const double dt = -z * 1e-6;
            Eigen::VectorXd x0 = Eigen::VectorXd::Zero(circuit.system_size());
            x0[out] = 1.0;
            Simulator simulator(circuit, fixed_run(6.0 * dt, dt, integrator));
            const SimulationResult result = simulator.run_transient(x0);
            ASSERT_TRUE(result.success) << result.message;
            const double want = integrator == Integrator::TRBDF2 ? trbdf2_amplification(z) : trapezoidal_amplification(z);
            // Past the first steps, which a start may take otherwise.
            const std::size_t last = result.time.size() - 1;
            EXPECT_NEAR(result.states[last][out] / result.states[last - 1][out], want, 1e-9 * std::abs(want) + 1e-12)
                << "z = " << z << ", integrator " << static_cast<int>(integrator);
        }
    }
}

// 1 V pulses of 10 µs every 20 µs through 10 Ω into 1 nF (10 ns), taken in 1 µs steps: an
// L-stable method shrinks the distance to the source level some twentyfold a step after
// each edge; a method that re-injects the trapezoidal rule's derivative keeps ringing.
TEST(SwitchedTransient, TrBdf2DampsAModeMuchFasterThanItsStep) {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    circuit.add_pulse_voltage_source("V1", in, -1, PulseParams{0.0, 1.0, 0.0, 0.0, 0.0, 10e-6, 20e-6});
    circuit.add_resistor("R1", in, out, 10.0);
    circuit.add_capacitor("C1", out, -1, 1e-9);
    const SimulationResult result = run_from_rest(circuit, fixed_run(100e-6, 1e-6, Integrator::TRBDF2));
    ASSERT_TRUE(result.success) << result.message;
    // The grid, and the state just after each of the nine edges inside the run.
    ASSERT_EQ(result.time.size(), 101u + 9u);
    for (std::size_t k = 0; k < result.time.size(); ++k) {
        const double into_period = std::fmod(result.time[k] + 1e-12, 20e-6);
        const double into_level = std::fmod(into_period, 10e-6);
        if (into_level < 2.5e-6) {
            continue;  // the first steps after an edge
        }
        const double level = into_period < 10e-6 ? 1.0 : 0.0;
        EXPECT_NEAR(result.states[k][out], level, 5e-5) << "t = " << result.time[k];
    }
}

// The same buck at 1 µs TR-BDF2 steps and at 10 ns backward-Euler steps.
TEST(SwitchedTransient, SnubbedBuckAtCoarseTrBdf2StepsMatchesAFineRun) {
    const double period = 1e-5;
    const CoarseAndFine runs(snubbed_buck, 1e-3, 1e-6, 1e-8);
    ASSERT_TRUE(runs.both_succeeded()) << runs.coarse.message << " / " << runs.fine.message;

    const LastPeriod coarse_out(runs.coarse, period, runs.index("V(out)"));
    const LastPeriod fine_out(runs.fine, period, runs.index("V(out)"));
    EXPECT_NEAR(coarse_out.average(), fine_out.average(), 5e-3 * std::abs(fine_out.average()));
    const LastPeriod coarse_il(runs.coarse, period, runs.index("I(L1)"));
    const LastPeriod fine_il(runs.fine, period, runs.index("I(L1)"));
    EXPECT_NEAR(coarse_il.highest(), fine_il.highest(), 5e-3 * fine_il.highest());
    EXPECT_NEAR(coarse_il.lowest(), fine_il.lowest(), 5e-3 * fine_il.highest());
}

// After ten time constants the load current of the bridge is periodic; each sample of the
// last period matches the exact piecewise-exponential current, and the current's
// fundamental lags the square wave by atan(ωL/R). The trapezoidal rule keeps its order across
// the edges only when it restarts there.
TEST(SwitchedTransient, HBridgeLoadCurrentFollowsItsClosedForm) {
    struct Case {
        const char* name;
        Integrator integrator;
        bool switching_profile;
    };
    for (const Case& c : {Case{"TR-BDF2 of the switching profile", Integrator::TRBDF2, true},
                          {"plain trapezoidal", Integrator::Trapezoidal, false}}) {
        HBridge bridge;
        SimulationOptions options = fixed_run(2e-3, 1e-6, c.integrator);
        options.linear_solver.allow_fallback = c.switching_profile;
        const SimulationResult result = run_from_rest(bridge.circuit, options);
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;

        const LastPeriod last(result, 1.0 / HBridge::frequency, signal_index(bridge.circuit, "I(L)"));
        const double peak = HBridge::steady_current(0.5 / HBridge::frequency);
        std::complex<double> fundamental = 0.0;
        const double omega = 2.0 * std::numbers::pi * HBridge::frequency;
        for (std::size_t k = 0; k < last.t.size(); ++k) {
            EXPECT_NEAR(last.y[k], HBridge::steady_current(last.t[k]), 1e-3 * peak) << c.name << " t = " << last.t[k];
            if (k > 0) {
                const double dt = last.t[k] - last.t[k - 1];
                fundamental += 0.5 * dt *
                               (last.y[k] * std::polar(1.0, -omega * last.t[k]) +
                                last.y[k - 1] * std::polar(1.0, -omega * last.t[k - 1]));
            }
        }
        // The square wave's fundamental is a sine; the current lags it by atan(ωL/R).
        const double lag = std::atan(omega * HBridge::l / HBridge::r);
        const double expected = -0.5 * std::numbers::pi - lag;
        EXPECT_NEAR(std::remainder(std::arg(fundamental) - expected, 2.0 * std::numbers::pi), 0.0, 5e-4) << c.name;
    }
}

// Magnetising current (primary plus the coupled share of the secondary) of the flyback at 1
// µs TR-BDF2 steps against 50 ns backward-Euler steps.
TEST(SwitchedTransient, FlybackMagnetisingCurrentAtCoarseStepsMatchesAFineRun) {
    const double period = 1e-5;
    const CoarseAndFine runs(flyback, 1e-3, 1e-6, 5e-8);
    ASSERT_TRUE(runs.both_succeeded()) << runs.coarse.message << " / " << runs.fine.message;

    const auto magnetising = [lp = runs.index("I(Lp)"), ls = runs.index("I(Ls)")](const Eigen::VectorXd& x) {
        return x[lp] + 0.999 * x[ls];
    };
    const LastPeriod coarse_im(runs.coarse, period, magnetising);
    const LastPeriod fine_im(runs.fine, period, magnetising);
    EXPECT_NEAR(coarse_im.average(), fine_im.average(), 1e-2 * fine_im.average());
    EXPECT_NEAR(coarse_im.highest(), fine_im.highest(), 1e-2 * fine_im.average());
    EXPECT_NEAR(coarse_im.lowest(), fine_im.lowest(), 1e-2 * fine_im.average());
}

// 1 V into 1 kΩ and 100 nF (0.1 ms) from rest, run to 0.1005 ms in 5 µs steps with a
// floor of 4 µs: the last step, 0.5 µs, is shorter than the floor. Whatever path takes it,
// it moves the output from the sample before it as the exact exponential over 0.5 µs does.
TEST(SwitchedTransient, AStepShorterThanTheFloorIntegratesItsOwnLength) {
    struct Case {
        const char* name;
        Integrator integrator;
        FormulationMode formulation;
    };
    for (const Case& c : {Case{"TR-BDF2", Integrator::TRBDF2, FormulationMode::ProjectedWrapper},
                          {"SDIRK2", Integrator::SDIRK2, FormulationMode::ProjectedWrapper},
                          {"segment path", Integrator::Trapezoidal, FormulationMode::ProjectedWrapper},
                          {"direct Newton", Integrator::Trapezoidal, FormulationMode::Direct}}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 1.0);
        circuit.add_resistor("R1", in, out, 1e3);
        circuit.add_capacitor("C1", out, -1, 100e-9);
        const double tau = 1e-4;
        const double tstop = 100.5e-6;
        SimulationOptions options = fixed_run(tstop, 5e-6, c.integrator);
        options.dt_min = 4e-6;
        options.dt_max = 5e-6;
        options.formulation_mode = c.formulation;
        const SimulationResult result = run_from_rest(circuit, options);
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        ASSERT_EQ(result.time.size(), 22u) << c.name;
        EXPECT_NEAR(result.time.back(), tstop, 1e-15) << c.name;
        const double before = result.states[20][out];
        const double exact = 1.0 - (1.0 - before) * std::exp(-(tstop - result.time[20]) / tau);
        EXPECT_NEAR(result.states[21][out], exact, 1e-5) << c.name;
        EXPECT_NEAR(result.states[21][out], 1.0 - std::exp(-tstop / tau), 5e-3) << c.name;
        if (c.formulation == FormulationMode::ProjectedWrapper && c.integrator == Integrator::Trapezoidal) {
            EXPECT_EQ(result.backend_telemetry.state_space_primary_steps, 21) << c.name;
        }
    }
}

// Each turn-off of the voltage-controlled switch commutates the inductor current into the
// diode. The run solves every one of them (no step held) and follows a fine run.
TEST(SwitchedTransient, VoltageControlledBuckBoostSolvesEveryCommutation) {
    const double period = 1e-5;
    const CoarseAndFine runs(vcswitch_buck_boost, 1e-3, 1e-6, 2e-8);
    ASSERT_TRUE(runs.both_succeeded()) << runs.coarse.message << " / " << runs.fine.message;
    EXPECT_FALSE(any_hold(runs.coarse));
    EXPECT_FALSE(any_hold(runs.fine));

    const int il = runs.index("I(L1)");
    double peak_current = 0.0;
    for (const Eigen::VectorXd& state : runs.fine.states) {
        peak_current = std::max(peak_current, state[il]);
    }
    EXPECT_GT(peak_current, 45.0);
    const LastPeriod coarse_out(runs.coarse, period, runs.index("V(out)"));
    const LastPeriod fine_out(runs.fine, period, runs.index("V(out)"));
    EXPECT_NEAR(coarse_out.average(), fine_out.average(), 5e-3 * std::abs(fine_out.average()));
}

// Voltage-controlled converters from rest and from their DC point, where the inductor
// carries tens of kiloamperes (the switch shorts the source through it): each turn-off must
// commutate that current, with the default options and at fixed steps alike. No step is
// held, each gate edge switches the switch once, and the output follows a fine
// backward-Euler run from the same start.
TEST(SwitchedTransient, VoltageControlledConvertersSolveEveryCommutationFromAnyStart) {
    struct Case {
        const char* name;
        Circuit (*build)();
        bool from_dc_point;
        bool fixed;
    };
    const double period = 1e-5;
    const double tstop = 2e-4;
    for (const Case& c : {Case{"buck-boost from rest, default options", vcswitch_buck_boost, false, false},
                          {"buck-boost from its DC point, default options", vcswitch_buck_boost, true, false},
                          {"buck-boost from its DC point, fixed 1 us", vcswitch_buck_boost, true, true},
                          {"boost from its DC point, default options", vcswitch_boost, true, false},
                          {"boost from its DC point, fixed 1 us", vcswitch_boost, true, true}}) {
        SimulationOptions options;
        options.tstop = tstop;
        options.dt = 1e-6;
        if (c.fixed) {
            options.set_step_mode(TransientStepMode::Fixed);
        }
        const SimulationOptions fine_options = fixed_run(tstop, 1e-8, Integrator::BDF1);
        Circuit circuit = c.build();
        Circuit fine_circuit = c.build();
        const auto run = [&](Circuit& on, const SimulationOptions& with) {
            Simulator simulator(on, with);
            return c.from_dc_point ? simulator.run_transient()
                                   : simulator.run_transient(Eigen::VectorXd::Zero(on.system_size()));
        };
        const SimulationResult result = run(circuit, options);
        const SimulationResult fine = run(fine_circuit, fine_options);
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        ASSERT_TRUE(fine.success) << c.name << ": " << fine.message;
        EXPECT_FALSE(any_hold(result)) << c.name;

        // The gate is high from the start (a zero state reads it low, so the switch turns on
        // at once): the switch turns off at each of the 20 falling edges and on at each
        // rising edge before tstop, alternately, and nothing else is an event.
        std::vector<SimulationEventType> switchings;
        for (const SimulationEvent& event : result.events) {
            const bool at_start = !c.from_dc_point && event.time < 1e-3 * period &&
                                  event.type == SimulationEventType::SwitchOn;
            if (!at_start && event.time < tstop - 1e-9) {
                switchings.push_back(event.type);
            }
        }
        ASSERT_EQ(switchings.size(), 39u) << c.name;
        for (std::size_t k = 0; k < switchings.size(); ++k) {
            EXPECT_EQ(switchings[k], k % 2 == 0 ? SimulationEventType::SwitchOff : SimulationEventType::SwitchOn)
                << c.name << " event " << k;
        }

        const int out = signal_index(circuit, "V(out)");
        const LastPeriod coarse_out(result, period, out);
        const LastPeriod fine_out(fine, period, out);
        EXPECT_NEAR(coarse_out.average(), fine_out.average(), 5e-3 * std::abs(fine_out.average())) << c.name;
        if (c.from_dc_point) {
            // Far beyond what the source alone could give: the DC point's current is in it.
            EXPECT_GT(std::abs(fine_out.average()), 1e3) << c.name;
        }
    }
}

namespace {

// Changes the circuit once, at the first poll that finds the circuit's time at or past
// `from`, as a caller may between two steps.
class ChangeOnceFrom : public tarvex::SimulationControl {
public:
    ChangeOnceFrom(const Circuit& circuit, double from, std::function<void()> change)
        : circuit(circuit), from(from), change(std::move(change)) {}
    bool should_stop() override {
        if (!changed && circuit.current_time() >= from) {
            changed = true;
            change();
        }
        return false;
    }
    bool is_paused() override { return false; }
    void wait_while_paused() override {}

private:
    const Circuit& circuit;
    double from;
    bool changed = false;
    std::function<void()> change;
};

// 1 V through a PWM-driven switch (1 S closed) into 1 ohm: 0.5 V across the load while the
// switch is closed.
Circuit pwm_switched_load() {
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int out = circuit.add_node("out");
    const int gate = circuit.add_node("gate");
    circuit.add_voltage_source("V1", in, -1, 1.0);
    circuit.add_switch("S1", in, out, false, 1.0, 1e-12);
    circuit.add_resistor("R1", out, -1, 1.0);
    circuit.add_pwm_voltage_source("P1", gate, -1, 1.0, 0.0, 1e3, 0.5);
    circuit.bind_switch_driver("P1", "S1");
    return circuit;
}

}  // namespace

// Whatever acts on the switches within a sample's mixed-domain step (here a fuse that
// blows on the supply and opens its switch across the load), the run takes the same steps
// whether or not a caller watches it through a callback.
TEST(SwitchedTransient, StepsAreAlikeWithAndWithoutAWatchingCallback) {
    struct Case {
        const char* name;
        void (*add)(Circuit&);
    };
    const Case cases[] = {
        {"drivers only", [](Circuit&) {}},
        {"a probe", [](Circuit& c) { c.add_virtual_component("voltage_probe", "VP", {c.get_node("out"), -1}); }},
        {"a fuse opening a switch",
         [](Circuit& c) {
             c.add_switch("SF", c.get_node("out"), -1, true, 1.0, 1e-12);
             c.add_virtual_component("fuse", "F", {c.get_node("in"), -1}, {{"blow_i2t", 1e-9}, {"g_on", 1.0}},
                                     {{"target_component", "SF"}});
         }},
    };
    for (const Case& k : cases) {
        std::vector<SimulationResult> results;
        for (const bool watched : {false, true}) {
            Circuit circuit = pwm_switched_load();
            k.add(circuit);
            Simulator simulator(circuit, fixed_run(2e-3, 1e-5, Integrator::BDF1));
            Simulator::DataCallback watch;
            if (watched) {
                watch = [](double, const Eigen::VectorXd&) {};
            }
            results.push_back(simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()), watch));
            ASSERT_TRUE(results.back().success) << k.name << ": " << results.back().message;
        }
        EXPECT_EQ(results[0].time, results[1].time) << k.name;
        EXPECT_EQ(results[0].states, results[1].states) << k.name;
        EXPECT_EQ(results[0].newton_iterations_total, results[1].newton_iterations_total) << k.name;
        // Unwatched, the samples' steps after the first check nothing of the circuit again:
        // each still reads its own sample.
        EXPECT_EQ(results[0].virtual_channels, results[1].virtual_channels) << k.name;
        if (const auto probe = results[0].virtual_channels.find("VP"); probe != results[0].virtual_channels.end()) {
            const int out = pwm_switched_load().get_node("out");
            ASSERT_EQ(probe->second.size(), results[0].states.size());
            for (std::size_t s = 0; s < probe->second.size(); ++s) {
                EXPECT_EQ(probe->second[s], results[0].states[s][out]) << "sample " << s;
            }
        }
    }
}

// Halfway through the PWM's on time a caller, between two steps, either opens the switch
// itself or cuts the duty so that the PWM is already off; the drivers follow their sources
// at the start of every step, so the next step is solved closed in the first case and open
// in the second.
TEST(SwitchedTransient, ACallersChangeBetweenStepsIsFollowedFromTheNextStep) {
    struct Case {
        const char* name;
        bool by_control;
        void (*change)(Circuit&);
        double load_voltage_after;
    };
    const Case cases[] = {
        {"switch opened in the data callback", false, [](Circuit& c) { c.set_switch_state("S1", false); }, 0.5},
        {"duty cut in the data callback", false, [](Circuit& c) { c.set_pwm_duty("P1", 0.1); }, 0.0},
        {"switch opened in the control's poll", true, [](Circuit& c) { c.set_switch_state("S1", false); }, 0.5},
        {"duty cut in the control's poll", true, [](Circuit& c) { c.set_pwm_duty("P1", 0.1); }, 0.0},
    };
    constexpr double dt = 1e-5;
    constexpr int change_at = 20;  // 0.2 ms, within the on time (0 to 0.5 ms)
    for (const Case& k : cases) {
        Circuit circuit = pwm_switched_load();
        const int out = circuit.get_node("out");
        Simulator simulator(circuit, fixed_run(4e-4, dt, Integrator::BDF1));
        Simulator::DataCallback data;
        int samples = 0;
        if (!k.by_control) {
            data = [&](double, const Eigen::VectorXd&) {
                if (samples++ == change_at) {
                    k.change(circuit);
                }
            };
        }
        // The control is polled before each step: the first poll at or past the time of
        // sample change_at comes after the step that ends on it.
        ChangeOnceFrom control(circuit, (change_at - 0.5) * dt, [&] { k.change(circuit); });
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()), data,
                                                                {}, k.by_control ? &control : nullptr);
        ASSERT_TRUE(result.success) << k.name << ": " << result.message;
        ASSERT_GT(result.states.size(), static_cast<std::size_t>(change_at + 2)) << k.name;
        for (int s = 1; s < static_cast<int>(result.states.size()); ++s) {
            const double expected = s <= change_at ? 0.5 : k.load_voltage_after;
            EXPECT_NEAR(result.states[s][out], expected, 1e-9) << k.name << ", sample " << s;
        }
    }
}

// A run's samples may skip the driver pass the run has just made at their time; a lone
// mixed-domain step after the run follows the drivers again.
TEST(SwitchedTransient, ALoneMixedDomainStepAfterARunFollowsTheDrivers) {
    Circuit circuit = snubbed_buck();
    const SimulationResult result = run_from_rest(circuit, fixed_run(2.2e-5, 1e-7, Integrator::Trapezoidal));
    ASSERT_TRUE(result.success);
    EXPECT_FALSE(circuit.switch_drivers_current);
    EXPECT_FALSE(circuit.mixed_domain_inputs_current);
    const auto closed = [&] {
        return std::get<IdealSwitch>(circuit.devices[circuit.device_index_by_name.at("S1")]).is_closed();
    };
    // at 2.2e-5 s the gate is in the first half of its period: on
    ASSERT_TRUE(closed());
    circuit.set_switch_state("S1", false);
    circuit.execute_mixed_domain_step(result.states.back(), result.time.back());
    EXPECT_TRUE(closed());
}
