#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "simulation/simulator/transient_support.hpp"
#include "tarvex/simulation/machine_memory.hpp"
#include "tarvex/simulation/records/stored_text.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;

namespace {

struct WindowCase {
    const char* name;
    std::function<void(SimulationOptions&)> window;
    SimulationDiagnosticCode code;
    std::string message;
    std::vector<double> times;  // the samples the failed run keeps
};

// The circuit runs as a new one: same samples as the same run on a fresh RC.
void expect_runs_as_new(RcStep& used) {
    const SimulationOptions options = fixed_step_options(2e-4, 1e-5);
    const SimulationResult after = Simulator(used.circuit, options).run_transient(used.zero_state());
    RcStep fresh;
    const SimulationResult expected = Simulator(fresh.circuit, options).run_transient(fresh.zero_state());
    ASSERT_TRUE(after.success) << after.message;
    EXPECT_EQ(after.time, expected.time);
    EXPECT_EQ(after.states.back(), expected.states.back());
}

}  // namespace

TEST(TransientLimits, AWindowTooLongForItsStepsFailsBeforeItFillsMemory) {
    // The default limit is half the machine's memory.
    const std::string limit = ", more than " + std::to_string(default_output_byte_limit()) + " bytes";
    const std::vector<WindowCase> cases{
        {"fixed steps, 1e15 of them",
         [](SimulationOptions& o) { o = fixed_step_options(1e9, 1e-6); },
         SimulationDiagnosticCode::InvalidTimeWindow,
         "Transient output cannot fit in memory: tstop - tstart = 1e+09 s at steps of at most 1e-06 s stores at "
         "least 1e+15 samples of 3 unknowns and 15 channels" + limit,
         {}},
        {"variable steps capped at dt_max",
         [](SimulationOptions& o) {
             o.tstop = 1e12;
             o.dt = 1e-3;
         },
         SimulationDiagnosticCode::InvalidTimeWindow,
         "Transient output cannot fit in memory: tstop - tstart = 1e+12 s at steps of at most 0.001 s stores at "
         "least 1e+15 samples of 3 unknowns and 15 channels" + limit,
         {}},
        // At 1e20 s one unit in the last place is 16384 s (32768 s from 2^67 on): shorter
        // steps would leave t where it is, so they are refused before the first sample.
        {"variable steps that cannot move time",
         [](SimulationOptions& o) {
             o.tstart = 1e20;
             o.tstop = 2e20;
             o.dt = 1.0;
             o.dt_max = 1e20;
         },
         SimulationDiagnosticCode::InvalidTimestep,
         "Timestep dt=1 s is too short for the run from tstart=1e+20 s to tstop=2e+20 s: times that large are "
         "held only to 32768 s, so a step must be at least 3.2768e+06 s",
         {}},
        {"fixed steps that cannot move time",
         [](SimulationOptions& o) {
             o = fixed_step_options(1e20 + 1e6, 1e3);
             o.tstart = 1e20;
         },
         SimulationDiagnosticCode::InvalidTimestep,
         "Timestep dt=1000 s is too short for the run from tstart=1e+20 s to tstop=1e+20 s: times that large are "
         "held only to 16384 s, so a step must be at least 1.6384e+06 s",
         {}},
    };
    RcStep rc;
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimulationOptions options;
        c.window(options);
        const SimulationResult result = Simulator(rc.circuit, options).run_transient(rc.zero_state());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.diagnostic, c.code);
        EXPECT_EQ(result.backend_telemetry.failure_reason, failure_reason_name(c.code));
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.time, c.times);
    }
    expect_runs_as_new(rc);
}

TEST(TransientLimits, SourceEdgesTooManyToStoreFailBeforeTheRun) {
    // A variable run ends a step on every period of a PWM or repeating pulse source, so a
    // period far below the window fills memory whatever the step ceiling (for sources whose
    // edges the steps can still follow; faster ones are refused for that, below).
    struct SourceCase {
        const char* name;
        std::function<void(Circuit&, int)> add_source;
        bool refused;
    };
    const std::vector<SourceCase> cases{
        {"PWM at 1e11 Hz",
         [](Circuit& c, int in) {
             PWMParams p;
             p.v_high = 5.0;
             p.frequency = 1e11;
             c.add_pwm_voltage_source("V1", in, -1, p);
         },
         true},
        {"pulse repeating every 1e-11 s",
         [](Circuit& c, int in) {
             PulseParams p;
             p.t_rise = p.t_fall = 0.0;
             p.t_width = 5e-12;
             p.period = 1e-11;
             c.add_pulse_voltage_source("V1", in, -1, p);
         },
         true},
        {"PWM at 100 kHz",
         [](Circuit& c, int in) {
             PWMParams p;
             p.v_high = 5.0;
             p.frequency = 1e5;
             c.add_pwm_voltage_source("V1", in, -1, p);
         },
         false},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        c.add_source(circuit, in);
        circuit.add_resistor("R1", in, out, 1e3);
        circuit.add_capacitor("C1", out, -1, 1e-6);
        SimulationOptions options;
        options.tstop = 1e-3;
        options.dt = 1e-6;
        Simulator simulator(circuit, options);
        // A limit that the edges of the fast sources pass on any machine.
        simulator.output_byte_limit = std::size_t{1} << 30;
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        if (!c.refused) {
            // 100 periods, two edges each.
            EXPECT_TRUE(result.success) << result.message;
            EXPECT_GE(result.time.size(), 200u);
            continue;
        }
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::InvalidTimeWindow);
        EXPECT_TRUE(result.time.empty());
        EXPECT_EQ(result.message.rfind("Transient output cannot fit in memory: the steps ending on the periodic "
                                       "source edges within tstop - tstart = 0.001 s store at least ",
                                       0),
                  0u)
            << result.message;
    }
}

// A source whose edges lie closer together than the shortest step a run can take is
// refused before the run, naming it: variable steps stop no closer than dt_min, fixed steps
// split no finer than their minimum piece (a thousandth of the macro step here). The edges
// of these sources split each period in half; a duty from a callback may put them anywhere,
// so only its period counts.
TEST(TransientLimits, SourcesWithEdgesCloserThanTheShortestStepAreRefused) {
    struct Case {
        const char* name;
        bool fixed;
        double period;
        bool duty_callback;
        const char* refusal;  // empty: the run goes ahead
    };
    const char* variable_floor = " s apart, too close for the shortest step this run can take (1e-12 s)";
    const char* fixed_piece = " s apart, too close for the shortest step this run can take (1e-09 s)";
    for (const Case c : {Case{"variable, halves above the floor", false, 4e-12, false, ""},
                         Case{"variable, halves on the floor", false, 2e-12, false, variable_floor},
                         Case{"variable, duty callback, halves above the floor", false, 3e-12, true, ""},
                         Case{"variable, far below the floor", false, 1e-18, false, variable_floor},
                         Case{"fixed, halves above the minimum piece", true, 4e-9, false, ""},
                         Case{"fixed, halves on the minimum piece", true, 2e-9, false, fixed_piece},
                         Case{"fixed, duty callback, period below the minimum piece", true, 5e-10, true, fixed_piece},
                         Case{"fixed, far below the minimum piece", true, 1e-12, false, fixed_piece}}) {
        SCOPED_TRACE(c.name);
        for (const bool pulse : {false, true}) {
            if (pulse && c.duty_callback) {
                continue;
            }
            Circuit circuit;
            const int in = circuit.add_node("in");
            circuit.add_resistor("R1", in, -1, 1e3);
            if (pulse) {
                PulseParams p;
                p.t_rise = p.t_fall = 0.0;
                p.t_width = 0.5 * c.period;
                p.period = c.period;
                circuit.add_pulse_voltage_source("V1", in, -1, p);
            } else {
                PWMParams p;
                p.frequency = 1.0 / c.period;
                circuit.add_pwm_voltage_source("V1", in, -1, p);
                if (c.duty_callback) {
                    circuit.set_pwm_duty_callback("V1", [](double) { return 0.5; });
                }
            }
            SimulationOptions options;
            options.tstop = c.fixed ? 1e-5 : 1e-10;
            options.dt = 1e-6;
            if (c.fixed) {
                options.step_mode = TransientStepMode::Fixed;
                options.step_mode_explicit = true;
            }
            const SimulationResult result =
                Simulator(circuit, options).run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
            if (std::string(c.refusal).empty()) {
                EXPECT_TRUE(result.success) << result.message;
                continue;
            }
            std::ostringstream spacing;
            spacing << (c.duty_callback ? c.period : 0.5 * c.period);
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::InvalidTimestep);
            EXPECT_TRUE(result.time.empty());
            EXPECT_EQ(result.message, "Source 'V1' has edges " + spacing.str() + c.refusal +
                                          ": they cannot be followed");
        }
    }
}

TEST(TransientLimits, StepsFarBelowTheirCeilingEndTheRunAtTheOutputLimit) {
    // Variable steps of a few microseconds where dt_max allows a millisecond: the window
    // passes the check before the run, the steps fill the output.
    SimulationOptions options;
    options.tstop = 2e-3;
    options.dt = 1e-6;
    options.fallback_policy.trace_retries = false;
    // No loss channels: the samples are all the output holds.
    options.enable_losses = false;
    RcStep unlimited_rc;
    const SimulationResult unlimited =
        Simulator(unlimited_rc.circuit, options).run_transient(unlimited_rc.zero_state());
    ASSERT_TRUE(unlimited.success);
    ASSERT_GT(unlimited.time.size(), 60u);
    ASSERT_TRUE(unlimited.events.empty());

    RcStep rc;
    Simulator simulator(rc.circuit, options);
    const double per_sample = sample_bytes(rc.circuit.system_size(), unlimited.virtual_channels.size());
    simulator.output_byte_limit = static_cast<std::size_t>(50 * per_sample);
    const SimulationResult limited = simulator.run_transient(rc.zero_state());
    EXPECT_FALSE(limited.success);
    EXPECT_EQ(limited.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
    ASSERT_EQ(limited.time.size(), 50u);
    std::ostringstream expected;
    expected << "Transient stopped at t=" << limited.time.back()
             << ": its output (50 samples of 3 unknowns, 0 trace entries, 0 events) reached the limit of "
             << simulator.output_byte_limit << " bytes";
    EXPECT_EQ(limited.message, expected.str());
    // What was stored is the start of the full run.
    for (std::size_t k = 0; k < limited.time.size(); ++k) {
        EXPECT_EQ(limited.time[k], unlimited.time[k]) << k;
    }
    expect_runs_as_new(rc);
}

TEST(TransientLimits, ALimitLoweredDuringTheRunStopsItWhereTheNewLimitIsReached) {
    // Far below the limit a run does not sum its output at every sample; a limit that a
    // data callback lowers is still met at the sample it allows.
    SimulationOptions options = fixed_step_options(2e-3, 1e-5);
    options.enable_losses = false;
    RcStep unlimited_rc;
    const SimulationResult unlimited =
        Simulator(unlimited_rc.circuit, options).run_transient(unlimited_rc.zero_state());
    ASSERT_TRUE(unlimited.success) << unlimited.message;
    ASSERT_GT(unlimited.time.size(), 120u);
    RcStep rc;
    Simulator simulator(rc.circuit, options);
    const double per_sample = sample_bytes(rc.circuit.system_size(), unlimited.virtual_channels.size());
    std::size_t calls = 0;
    const SimulationResult limited = simulator.run_transient(rc.zero_state(), [&](double, const Eigen::VectorXd&) {
        if (++calls == 100) {
            simulator.output_byte_limit = static_cast<std::size_t>(120 * per_sample);
        }
    });
    EXPECT_FALSE(limited.success);
    EXPECT_EQ(limited.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
    ASSERT_EQ(limited.time.size(), 120u);
    EXPECT_NE(limited.message.find("its output (120 samples of 3 unknowns"), std::string::npos) << limited.message;
    EXPECT_NEAR(limited.states.back()[rc.out], RcStep::response(limited.time.back()), 1e-2);
}

namespace {

// A 1 kHz PWM gate at node g switching a voltage-controlled switch of that name between a
// 10 V source and 10 Ohm: an event at each of its edges, two per period.
Circuit gated_load(const std::string& switch_name) {
    Circuit circuit;
    const int g = circuit.add_node("g");
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_pwm_voltage_source("P1", g, -1, 10.0, 0.0, 1e3, 0.5);
    circuit.add_voltage_source("V1", a, -1, 10.0);
    circuit.add_vcswitch(switch_name, g, a, b, 2.5);
    circuit.add_resistor("R1", b, -1, 10.0);
    return circuit;
}

}  // namespace

TEST(TransientLimits, TheTextsOfTheEventsCountInTheOutput) {
    // Each event holds the switch's name twice, as its device and in its description, and
    // so do its five loss channels' names and metadata: a name of a mebibyte fills a 32 MiB
    // budget within a few events, a short one never.
    constexpr std::size_t limit = std::size_t{32} << 20;
    struct TextCase {
        const char* name;
        std::size_t name_length;
        bool stopped;
    };
    for (const TextCase& c : {TextCase{"a name of a mebibyte", std::size_t{1} << 20, true}, {"a short name", 2, false}}) {
        SCOPED_TRACE(c.name);
        Circuit circuit = gated_load(std::string(c.name_length, 'S'));
        Simulator simulator(circuit, fixed_step_options(20e-3, 1e-5));
        simulator.output_byte_limit = limit;
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        double texts = 0.0;
        for (const SimulationEvent& event : result.events) {
            texts += static_cast<double>(event.component.capacity() + event.description.capacity());
        }
        for (const auto& [name, metadata] : result.virtual_channel_metadata) {
            texts += static_cast<double>(2 * name.capacity() + metadata.component_name.capacity() +
                                         metadata.source_component.capacity());
        }
        if (!c.stopped) {
            EXPECT_TRUE(result.success) << result.message;
            EXPECT_EQ(result.events.size(), 40u);
            continue;
        }
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure);
        EXPECT_NE(result.message.find("reached the limit of " + std::to_string(limit) + " bytes"), std::string::npos)
            << result.message;
        EXPECT_GT(result.events.size(), 0u);
        EXPECT_LT(result.events.size(), 40u);
        // The run stops at the first step that finds the budget full: what it holds passes
        // the limit by one step's event at most.
        EXPECT_GT(texts, static_cast<double>(limit) - 2.0 * (2 * c.name_length));
        EXPECT_LE(texts, static_cast<double>(limit) + 2.0 * (2 * c.name_length));
        // The simulator then runs a window that fits as a new one does.
        simulator.output_byte_limit = default_output_byte_limit();
        const SimulationResult after = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        EXPECT_TRUE(after.success) << after.message;
        EXPECT_EQ(after.events.size(), 40u);
    }
}

namespace {

// What a finished result holds, its texts counted by walking all of them.
double bytes_held(const SimulationResult& result, int unknowns) {
    StoredOutput stored;
    stored.unknowns = unknowns;
    stored.channels = result.virtual_channels.size();
    stored.samples = result.time.size();
    stored.trace_entries = result.fallback_trace.size();
    stored.events = result.events.size();
    for (const FallbackTraceEntry& entry : result.fallback_trace) {
        stored.text_bytes += text_heap_bytes(entry.action);
    }
    for (const SimulationEvent& event : result.events) {
        stored.text_bytes += text_heap_bytes(event.component) + text_heap_bytes(event.description);
    }
    for (const auto& [name, series] : result.virtual_channels) {
        stored.text_bytes += text_heap_bytes(name);
    }
    for (const auto& [name, metadata] : result.virtual_channel_metadata) {
        stored.text_bytes += metadata_text_bytes(name, metadata);
    }
    return stored_bytes(stored);
}

}  // namespace

TEST(TransientLimits, EveryChannelTextCountsOnce) {
    // A resistor named by 256 KiB gives its five loss channels megabytes of names and
    // metadata, beside a PWM generator's channels. A limit just above what the finished
    // result holds lets the run finish, one that leaves out half the resistor's channel
    // texts stops it.
    const std::string long_name(std::size_t{1} << 18, 'R');
    const auto build = [&] {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 1.0);
        circuit.add_resistor(long_name, in, out, 1e3);
        circuit.add_capacitor("C1", out, -1, 1e-6);
        circuit.add_virtual_component("pwm_generator", "P1", {in}, {{"duty", 0.5}, {"frequency", 1e3}});
        return circuit;
    };
    const SimulationOptions options = fixed_step_options(2e-4, 1e-5);
    Circuit reference_circuit = build();
    const SimulationResult reference =
        Simulator(reference_circuit, options).run_transient(Eigen::VectorXd::Zero(reference_circuit.system_size()));
    ASSERT_TRUE(reference.success) << reference.message;
    ASSERT_TRUE(reference.virtual_channels.contains("Pcond(" + long_name + ")"));
    ASSERT_TRUE(reference.virtual_channels.contains("P1.duty"));
    const double held = bytes_held(reference, reference_circuit.system_size());
    const double long_channel_texts = 5.0 * 4.0 * static_cast<double>(long_name.size());
    struct LimitCase {
        const char* name;
        double limit;
        bool finishes;
    };
    for (const LimitCase& c : {LimitCase{"just above", held + 1024.0, true},
                               LimitCase{"half the long texts short", held - 0.5 * long_channel_texts, false}}) {
        SCOPED_TRACE(c.name);
        Circuit circuit = build();
        Simulator simulator(circuit, options);
        simulator.output_byte_limit = static_cast<std::size_t>(c.limit);
        const SimulationResult result = simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
        EXPECT_EQ(result.success, c.finishes) << result.message;
        if (c.finishes) {
            EXPECT_EQ(result.time, reference.time);
        } else {
            EXPECT_NE(result.message.find("reached the limit of"), std::string::npos) << result.message;
        }
    }
}

TEST(TransientLimits, TheDefaultLimitIsHalfTheMemoryTheProcessMayUse) {
    RcStep rc;
    // Of samples of 3 unknowns, 64 bytes each, a gibibyte holds 16.8 million: a fixed run of
    // 40 million is refused only where half the memory holds less than that.
    Simulator simulator(rc.circuit, fixed_step_options(40.0, 1e-6));
    EXPECT_EQ(simulator.output_byte_limit, static_cast<std::size_t>(0.5 * usable_memory_bytes()));
    const double least = 40e6 * sample_bytes(rc.circuit.system_size(), 0);
    ASSERT_GT(least, static_cast<double>(std::size_t{1} << 30));
    tarvex::testing::StopAtOnce stop;
    const SimulationResult result =
        simulator.run_transient(rc.zero_state(), Simulator::DataCallback{}, Simulator::EventCallback{}, &stop);
    if (least > static_cast<double>(simulator.output_byte_limit)) {
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::InvalidTimeWindow);
        GTEST_SKIP() << "half of this machine's memory holds fewer samples than the window";
    }
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::UserStopRequested);
    EXPECT_EQ(result.time, std::vector<double>{0.0});
}

// The check before the run counts the channel series every sample stores beside the state:
// what the channels a run writes at each sample add up to, probes, loss and temperature
// channels alike.
TEST(TransientLimits, TheStoredChannelsCountBeforeTheRun) {
    struct ChannelCase {
        const char* name;
        std::function<void(RcStep&, SimulationOptions&)> set_up;
        std::size_t channels;
    };
    const auto probe = [](RcStep& rc, const char* name) {
        rc.circuit.add_virtual_component("voltage_probe", name, {rc.out, -1});
    };
    const std::vector<ChannelCase> cases{
        {"nothing but the states", [](RcStep&, SimulationOptions& o) { o.enable_losses = false; }, 0},
        {"five loss channels a device", [](RcStep&, SimulationOptions&) {}, 15},
        {"a temperature channel for the resistor",
         [](RcStep&, SimulationOptions& o) { o.thermal.enable = true; }, 16},
        {"probes, one name twice",
         [&](RcStep& rc, SimulationOptions& o) {
             o.enable_losses = false;
             probe(rc, "P1");
             probe(rc, "P2");
             probe(rc, "P1");
         },
         2},
        {"a gain block and a probe on one node",
         [&](RcStep& rc, SimulationOptions& o) {
             o.enable_losses = false;
             rc.circuit.add_virtual_component("gain", "G1", {rc.out, -1}, {{"gain", 2.0}});
             rc.circuit.add_virtual_component("voltage_probe", "P1", {rc.out});
         },
         1},
    };
    for (const ChannelCase& c : cases) {
        RcStep rc;
        SimulationOptions options = fixed_step_options(1e-4, 1e-5);
        c.set_up(rc, options);
        EXPECT_EQ(least_channel_count(rc.circuit, options), c.channels) << c.name;
        const SimulationResult result = Simulator(rc.circuit, options).run_transient(rc.zero_state());
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        EXPECT_EQ(result.virtual_channels.size(), c.channels) << c.name;
    }
}

// 400 probes over a million fixed steps: 3.2 GB of channels, where the states alone take
// 80 MB. Refused before the first step, with the channels in the count.
TEST(TransientLimits, ProbesTooManyToStoreFailBeforeTheRun) {
    RcStep rc;
    for (int k = 0; k < 400; ++k) {
        rc.circuit.add_virtual_component("voltage_probe", "P" + std::to_string(k), {rc.out, -1});
    }
    SimulationOptions options = fixed_step_options(1.0, 1e-6);
    options.enable_losses = false;
    Simulator simulator(rc.circuit, options);
    simulator.output_byte_limit = std::size_t{1} << 30;
    ASSERT_LT(1e6 * sample_bytes(rc.circuit.system_size(), 0), static_cast<double>(simulator.output_byte_limit));
    const SimulationResult result = simulator.run_transient(rc.zero_state());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::InvalidTimeWindow);
    EXPECT_EQ(result.message, "Transient output cannot fit in memory: tstop - tstart = 1 s at steps of at most 1e-06 s "
                              "stores at least 1e+06 samples of 3 unknowns and 400 channels, more than 1073741824 bytes");
    EXPECT_TRUE(result.time.empty());
    EXPECT_EQ(result.total_steps, 0);
}

TEST(TransientLimits, ARunThatStopsAdvancingFailsNamingTheTimeAndTheDevice) {
    // Each circuit holds its steps at the picosecond floor for good, a millisecond from its
    // stop: a billion steps to go. The run ends after its first hundred thousand, naming
    // where it stood and what held it, with what it stored by then and no more.
    struct Case {
        const char* name;
        std::function<void(Circuit&)> build;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"a diode rectifying 100 GHz",
         [](Circuit& circuit) {
             const int p = circuit.add_node("p");
             const int out = circuit.add_node("out");
             circuit.add_sine_voltage_source("Vs", p, -1, 1.0, 1e11);
             circuit.add_diode("D1", p, out);
             circuit.add_capacitor("C1", out, -1, 1e-12);
             circuit.add_resistor("R1", out, -1, 1.0);
         },
         "'D1' kept changing state"},
        {"a tank ringing at 160 GHz",
         [](Circuit& circuit) {
             const int a = circuit.add_node("a");
             circuit.add_inductor("L1", a, -1, 1e-12, 1.0);
             circuit.add_capacitor("C1", a, -1, 1e-12);
         },
         "the error of 'L1' held the steps short"},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        c.build(circuit);
        SimulationOptions options;
        options.tstop = 1e-3;
        const SimulationResult result = Simulator(circuit, options).run_transient(circuit.initial_state());
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_EQ(result.diagnostic, SimulationDiagnosticCode::TransientStepFailure) << c.name;
        std::ostringstream where;
        where << "Transient stopped advancing at t=" << result.time.back() << ": its last 100000 steps covered ";
        EXPECT_EQ(result.message.rfind(where.str(), 0), 0u) << c.name << ": " << result.message;
        EXPECT_NE(result.message.find("too little to reach tstop=0.001"), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.cause), std::string::npos) << c.name << ": " << result.message;
        EXPECT_LT(result.time.back(), 1e-6) << c.name;
        EXPECT_LE(result.time.size(), 100002u) << c.name;
    }
}
