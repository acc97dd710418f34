#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "simulation/runtime/hand_driven_run.hpp"
#include "tarvex/simulation/losses/loss_service.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::HandDrivenRun;
using tarvex::testing::resistor_across_source;
using tarvex::testing::resistor_state;

namespace {

using tarvex::testing::nan_value;
const char* const loss_prefixes[] = {"Pcond(", "Psw_on(", "Psw_off(", "Prr(", "Ploss("};

void expect_series_near(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(actual[k], expected[k], 1e-9) << what << "[" << k << "]";
    }
}

// R1 at 10 W for four steps of 1 us; with thermal on, R1 sits at 25 + 2 K/W * 10 W.
void run_resistor(HandDrivenRun& run, bool thermal) {
    run.options.thermal.enable = thermal;
    run.use_fake_loss();
    run.use_fake_thermal(2.0);
    run.start(resistor_state(), 0.0, 8);
    for (int k = 0; k < 4; ++k) {
        run.step(1e-6, resistor_state());
    }
    run.finish();
}

using ExpectedSeries = std::vector<std::pair<std::string, std::vector<double>>>;

// R1 across V1 (10 W) under the default loss account, driven by `drive` from its first
// sample, in each way a run may write its loss series: with room reserved for 40 samples or
// none, and at every sample or a block of samples at a time. Every way passes the run's
// check, writes the expected series and the same channels as every other.
template <class Drive>
void expect_every_way_writes(const ExpectedSeries& expected, Drive&& drive) {
    std::vector<std::unordered_map<std::string, std::vector<double>>> channels;
    for (const auto& [reserve, deferred] : {std::pair{std::size_t{0}, false}, std::pair{std::size_t{40}, false},
                                            std::pair{std::size_t{0}, true}, std::pair{std::size_t{40}, true}}) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        run.registry.loss = make_default_loss_service(circuit, run.options);
        run.start(resistor_state(), 0.0, reserve).telemetry_module.defer_sample_writes = deferred;
        drive(run);
        run.finish();
        const SimulationResult& r = run.result;
        const std::string how = " reserve " + std::to_string(reserve) + (deferred ? " deferred" : "");
        EXPECT_TRUE(r.success) << how << ": " << r.message;
        for (const auto& [name, values] : expected) {
            expect_series_near(r.virtual_channels.at(name), values, (name + how).c_str());
        }
        channels.push_back(r.virtual_channels);
    }
    for (std::size_t k = 1; k < channels.size(); ++k) {
        EXPECT_EQ(channels[0], channels[k]) << k;
    }
}

}  // namespace

TEST(ElectrothermalTelemetry, ResistorLossChannelsCarryTheIntervalAveragePower) {
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run_resistor(run, false);
    const SimulationResult& r = run.result;
    ASSERT_TRUE(r.success) << r.message;

    // V^2 / R = 100 / 10 W; the first sample has no interval behind it.
    expect_series_near(r.virtual_channels.at("Pcond(R1)"), {0, 10, 10, 10, 10}, "Pcond(R1)");
    expect_series_near(r.virtual_channels.at("Ploss(R1)"), {0, 10, 10, 10, 10}, "Ploss(R1)");
    for (const char* prefix : loss_prefixes) {
        expect_series_near(r.virtual_channels.at(std::string(prefix) + "V1)"), {0, 0, 0, 0, 0}, prefix);
    }
    const char* const types[] = {"loss_trace_conduction", "loss_trace_turn_on", "loss_trace_turn_off",
                                 "loss_trace_reverse_recovery", "loss_trace_total"};
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string name = std::string(loss_prefixes[k]) + "R1)";
        const VirtualChannelMetadata& m = r.virtual_channel_metadata.at(name);
        EXPECT_EQ(m.component_type, types[k]);
        EXPECT_EQ(m.component_name, name);
        EXPECT_EQ(m.source_component, "R1");
        EXPECT_EQ(m.domain, "loss");
        EXPECT_EQ(m.unit, "W");
        EXPECT_TRUE(m.nodes.empty());
    }
    EXPECT_EQ(r.virtual_channels.size(), 10u) << "no temperature channel with thermal off";
    EXPECT_EQ(r.backend_telemetry.virtual_channel_reallocations, 0) << "series reserved for 8 samples";

    ASSERT_EQ(r.component_electrothermal.size(), 2u);
    const ComponentElectrothermalTelemetry& r1 = r.component_electrothermal[0];
    EXPECT_EQ(r1.component_name, "R1");
    EXPECT_NEAR(r1.conduction, 10.0, 1e-9);
    EXPECT_NEAR(r1.total_loss, 10.0, 1e-9);
    EXPECT_NEAR(r1.average_power, 10.0, 1e-9);
    EXPECT_NEAR(r1.total_energy, 4e-5, 1e-15);
    EXPECT_FALSE(r1.thermal_enabled);
    EXPECT_EQ(r1.final_temperature, 25.0);
    const ComponentElectrothermalTelemetry& v1 = r.component_electrothermal[1];
    EXPECT_EQ(v1.component_name, "V1");
    EXPECT_EQ(v1.total_loss, 0.0);
    EXPECT_EQ(run.orchestrator->telemetry_module.validate_electrothermal_consistency(),
              ElectrothermalConsistency::Consistent);
}

TEST(ElectrothermalTelemetry, TemperatureChannelFollowsTheThermalService) {
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run_resistor(run, true);
    const SimulationResult& r = run.result;
    ASSERT_TRUE(r.success) << r.message;

    const std::vector<double>& t_r1 = r.virtual_channels.at("T(R1)");
    expect_series_near(t_r1, {25, 45, 45, 45, 45}, "T(R1)");
    EXPECT_FALSE(r.virtual_channels.contains("T(V1)")) << "no thermal network";
    const VirtualChannelMetadata& m = r.virtual_channel_metadata.at("T(R1)");
    EXPECT_EQ(m.component_type, "thermal_trace");
    EXPECT_EQ(m.component_name, "T(R1)");
    EXPECT_EQ(m.source_component, "R1");
    EXPECT_EQ(m.domain, "thermal");
    EXPECT_EQ(m.unit, "degC");
    ASSERT_EQ(r.thermal_summary.device_temperatures.size(), 1u);
    EXPECT_NEAR(t_r1.back(), r.thermal_summary.device_temperatures[0].final_temperature, 1e-9);

    const ComponentElectrothermalTelemetry& r1 = r.component_electrothermal[0];
    EXPECT_TRUE(r1.thermal_enabled);
    EXPECT_EQ(r1.final_temperature, 45.0);
    EXPECT_EQ(r1.peak_temperature, 45.0);
    // Over time: 25 to 45 degrees over the first microsecond, 45 over the next three.
    EXPECT_DOUBLE_EQ(r1.average_temperature, (0.5 * (25.0 + 45.0) + 3 * 45.0) / 4);
    const ComponentElectrothermalTelemetry& v1 = r.component_electrothermal[1];
    EXPECT_FALSE(v1.thermal_enabled);
    EXPECT_EQ(v1.final_temperature, r.thermal_summary.ambient);
    EXPECT_EQ(v1.average_temperature, r.thermal_summary.ambient);
}

TEST(ElectrothermalTelemetry, SwitchingEnergiesSpreadOverTheirOutputInterval) {
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    auto& loss = run.use_fake_loss();
    run.start(resistor_state(), 0.0);
    loss.add_switching_energy("R1", true, 3e-6);
    run.step(1e-6, resistor_state());
    // Two steps make one output interval of 2 us; the turn-off energy falls in its first.
    loss.add_switching_energy("R1", false, 2e-6);
    run.orchestrator->on_step_accepted(run.t, 1e-6, run.x, run.x, run.locate, run.record);
    run.t += 1e-6;
    run.step(1e-6, resistor_state());
    loss.add_reverse_recovery_energy("R1", 5e-7);
    run.step(1e-6, resistor_state());
    run.finish();

    const auto& channels = run.result.virtual_channels;
    expect_series_near(channels.at("Pcond(R1)"), {0, 10, 10, 10}, "Pcond(R1)");
    expect_series_near(channels.at("Psw_on(R1)"), {0, 3, 0, 0}, "Psw_on(R1)");
    expect_series_near(channels.at("Psw_off(R1)"), {0, 0, 1, 0}, "Psw_off(R1)");
    expect_series_near(channels.at("Prr(R1)"), {0, 0, 0, 0.5}, "Prr(R1)");
    expect_series_near(channels.at("Ploss(R1)"), {0, 13, 11, 10.5}, "Ploss(R1)");
    ASSERT_TRUE(run.result.success) << run.result.message;
    // Over the 4 us run: 40 uJ conduction, 3 + 2 + 0.5 uJ switching.
    const ComponentElectrothermalTelemetry& r1 = run.result.component_electrothermal[0];
    EXPECT_NEAR(r1.turn_on, 0.75, 1e-9);
    EXPECT_NEAR(r1.turn_off, 0.5, 1e-9);
    EXPECT_NEAR(r1.reverse_recovery, 0.125, 1e-9);
    EXPECT_NEAR(r1.total_energy, 45.5e-6, 1e-15);
}

TEST(ElectrothermalTelemetry, SampleWithoutElapsedTimeWritesZeroAndKeepsTheEnergy) {
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run.use_fake_loss();
    run.start(resistor_state(), 0.0);
    run.orchestrator->on_step_accepted(0.0, 1e-6, run.x, run.x, run.locate, run.record);
    run.emit();  // still at t = 0
    run.step(2e-6, resistor_state());
    // 10 uJ kept from the first step plus 20 uJ, over the 2 us since the last sample.
    expect_series_near(run.result.virtual_channels.at("Pcond(R1)"), {0, 0, 15}, "Pcond(R1)");
}

TEST(ElectrothermalTelemetry, NonFiniteOrNegativeStepPowersCountAsNone) {
    for (const auto& [power, expected] : std::vector<std::pair<double, double>>{
             {5.0, 5.0}, {0.0, 0.0}, {-1.0, 0.0}, {nan_value, 0.0}, {std::numeric_limits<double>::infinity(), 0.0}}) {
        EXPECT_EQ(ElectrothermalTelemetryModule::sanitize_power(power), expected) << power;
    }
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run.use_fake_loss();
    run.start(resistor_state(), 0.0);
    run.step(1e-6, resistor_state(nan_value));
    EXPECT_EQ(run.result.virtual_channels.at("Pcond(R1)")[1], 0.0);
}

TEST(ElectrothermalTelemetry, LossesOffWriteNoChannelsButEveryDeviceGetsARow) {
    struct Case {
        const char* name;
        bool thermal;
        ElectrothermalConsistency check;
    };
    // With thermal on, the thermal summary has R1 but no channel was written for it: the
    // check ends there and has validated nothing.
    const Case cases[] = {{"thermal off", false, ElectrothermalConsistency::Consistent},
                          {"thermal on", true, ElectrothermalConsistency::NotChecked}};
    for (const Case& c : cases) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        run.options.enable_losses = false;
        run_resistor(run, c.thermal);
        const SimulationResult& r = run.result;
        EXPECT_TRUE(r.virtual_channels.empty()) << c.name;
        ASSERT_EQ(r.component_electrothermal.size(), 2u) << c.name;
        for (const ComponentElectrothermalTelemetry& row : r.component_electrothermal) {
            EXPECT_EQ(row.total_loss, 0.0) << c.name << " " << row.component_name;
            EXPECT_EQ(row.total_energy, 0.0) << c.name << " " << row.component_name;
        }
        EXPECT_TRUE(r.success) << c.name;
        EXPECT_EQ(run.orchestrator->telemetry_module.validate_electrothermal_consistency(), c.check) << c.name;
    }
}

namespace {

struct Tamper {
    const char* name;
    std::function<void(SimulationResult&)> apply;
    const char* detail;  // empty: the tampered result still checks out
};

ComponentElectrothermalTelemetry& component(SimulationResult& r, const std::string& name) {
    for (ComponentElectrothermalTelemetry& row : r.component_electrothermal) {
        if (row.component_name == name) {
            return row;
        }
    }
    throw std::out_of_range(name);
}

LossResult& loss_row(SimulationResult& r, const std::string& name) {
    for (LossResult& row : r.loss_summary.device_losses) {
        if (row.device_name == name) {
            return row;
        }
    }
    throw std::out_of_range(name);
}

void erase_loss_row(SimulationResult& r, const std::string& name) {
    std::erase_if(r.loss_summary.device_losses, [&](const LossResult& row) { return row.device_name == name; });
}

}  // namespace

TEST(ElectrothermalTelemetry, FirstInconsistencyFailsTheRunWithItsMessage) {
    const Tamper tampers[] = {
        {"loss summary row scaled by 2",
         [](SimulationResult& r) {
             LossResult& row = loss_row(r, "R1");
             row.breakdown = {2 * row.breakdown.conduction, 2 * row.breakdown.turn_on, 2 * row.breakdown.turn_off,
                              2 * row.breakdown.reverse_recovery};
             row.total_energy *= 2;
             row.average_power *= 2;
             row.peak_power *= 2;
         },
         "loss_summary mismatch for component 'R1'"},
        {"channel one sample short", [](SimulationResult& r) { r.virtual_channels.at("Pcond(R1)").pop_back(); },
         "channel 'Pcond(R1)' length mismatch"},
        {"NaN in T(R1)", [](SimulationResult& r) { r.virtual_channels.at("T(R1)")[2] = nan_value; },
         "non-finite sample in thermal channel 'T(R1)'"},
        {"thermal summary final temperature", [](SimulationResult& r) {
             r.thermal_summary.device_temperatures[0].final_temperature += 1.0;
         },
         "thermal summary mismatch for component 'R1'"},
        {"component row peak temperature", [](SimulationResult& r) { component(r, "R1").peak_temperature += 1.0; },
         "component_electrothermal thermal mismatch for component 'R1'"},
        {"component row missing",
         [](SimulationResult& r) { r.component_electrothermal.erase(r.component_electrothermal.begin()); },
         "component_electrothermal missing thermal-enabled component 'R1'"},
        {"Ploss channel doubled",
         [](SimulationResult& r) {
             for (double& p : r.virtual_channels.at("Ploss(R1)")) {
                 p *= 2;
             }
         },
         "Ploss channel mismatch against breakdown for component 'R1'"},
        {"negative power sample", [](SimulationResult& r) { r.virtual_channels.at("Psw_on(R1)")[1] = -1.0; },
         "non-finite or negative power sample in 'Psw_on(R1)'"},
        // The temperature's average is over time too, and its channel is checked first.
        {"time base reversed", [](SimulationResult& r) { std::swap(r.time[1], r.time[2]); },
         "non-monotonic or non-finite time base while integrating 'T(R1)'"},
        {"component row conduction doubled", [](SimulationResult& r) { component(r, "R1").conduction *= 2; },
         "component_electrothermal loss mismatch for component 'R1'"},
        {"loss row of a dissipating device missing", [](SimulationResult& r) { erase_loss_row(r, "R1"); },
         "loss_summary missing non-zero component 'R1'"},
        {"summary total loss doubled", [](SimulationResult& r) { r.loss_summary.total_loss *= 2; },
         "aggregate loss_summary total_loss mismatch against channel energy"},
        {"component row energy doubled", [](SimulationResult& r) { component(r, "R1").total_energy *= 2; },
         "component_electrothermal loss mismatch for component 'R1'"},
        {"loss row of a lossless device missing", [](SimulationResult& r) { erase_loss_row(r, "V1"); }, ""},
    };
    for (const Tamper& tamper : tampers) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        run_resistor(run, true);
        SimulationResult& r = run.result;
        ASSERT_TRUE(r.success) << tamper.name << ": " << r.message;
        tamper.apply(r);
        const std::size_t samples = r.time.size();
        const double total_loss = r.loss_summary.total_loss;

        const ElectrothermalConsistency check =
            run.orchestrator->telemetry_module.validate_electrothermal_consistency();
        if (*tamper.detail == '\0') {
            EXPECT_EQ(check, ElectrothermalConsistency::Consistent) << tamper.name << ": " << r.message;
            EXPECT_TRUE(r.success) << tamper.name;
            continue;
        }
        EXPECT_EQ(check, ElectrothermalConsistency::Inconsistent) << tamper.name;
        EXPECT_FALSE(r.success) << tamper.name;
        EXPECT_EQ(r.message, std::string("Electrothermal consistency failure: ") + tamper.detail) << tamper.name;
        EXPECT_EQ(r.final_status, SolverStatus::NumericalError) << tamper.name;
        EXPECT_EQ(r.diagnostic, SimulationDiagnosticCode::TransientStepFailure) << tamper.name;
        EXPECT_EQ(r.backend_telemetry.failure_reason, "electrothermal_consistency_failure") << tamper.name;
        EXPECT_EQ(r.time.size(), samples) << tamper.name;
        EXPECT_EQ(r.loss_summary.total_loss, total_loss) << tamper.name;
    }
}

TEST(ElectrothermalTelemetry, CheckThatCannotRunValidatesNothing) {
    struct Case {
        const char* name;
        std::function<void(SimulationResult&)> apply;
        const char* message;  // the result's message afterwards: the check adds none
    };
    const Case cases[] = {
        {"temperature channel missing",
         [](SimulationResult& r) {
             r.virtual_channels.erase("T(R1)");
             r.loss_summary.total_loss *= 2;  // never reached
         },
         ""},
        {"loss channel missing",
         [](SimulationResult& r) {
             r.virtual_channels.erase("Prr(R1)");
             r.loss_summary.total_loss *= 2;
         },
         ""},
        {"run already failed",
         [](SimulationResult& r) {
             r.success = false;
             r.message = "earlier failure";
             r.loss_summary.total_loss *= 2;
         },
         "earlier failure"},
        {"no samples", [](SimulationResult& r) { r.time.clear(); }, ""},
    };
    for (const Case& c : cases) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        run_resistor(run, true);
        SimulationResult& r = run.result;
        ASSERT_TRUE(r.success) << c.name << ": " << r.message;
        c.apply(r);
        const bool failed_before = !r.success;
        EXPECT_EQ(run.orchestrator->telemetry_module.validate_electrothermal_consistency(),
                  ElectrothermalConsistency::NotChecked)
            << c.name;
        EXPECT_EQ(r.success, !failed_before) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_TRUE(r.backend_telemetry.failure_reason.empty()) << c.name;
    }
}

// The check at the end of the run takes what the module kept while writing the loss
// channels; it must still see what went wrong in the run itself.
TEST(ElectrothermalTelemetry, CheckAtTheEndOfTheRunSeesFaultsOfTheRun) {
    struct Case {
        const char* name;
        // Runs after the second step, then after the last.
        std::function<void(HandDrivenRun&)> mid_run;
        std::function<void(HandDrivenRun&)> after_last_step;
        const char* detail;
    };
    const auto nothing = [](HandDrivenRun&) {};
    const Case cases[] = {
        {"clean run", nothing, nothing, ""},
        // A sample the module never wrote, filled with NaN by the orchestrator.
        {"sample missed by the channels",
         [](HandDrivenRun& run) {
             run.result.time.push_back(run.t);
             run.result.states.push_back(run.x);
             run.orchestrator->fill_missing_sample(run.result.time.size(), nan_value);
         },
         nothing, "non-finite or negative power sample in 'Pcond(R1)'"},
        // Samples that go back in time hold their energies, which the tallies do not show.
        {"time base running backwards", [](HandDrivenRun& run) { run.t -= 3e-6; }, nothing,
         "non-monotonic or non-finite time base while integrating 'Pcond(R1)'"},
        // In the summary, but never shown in a channel.
        {"energy booked after the last step", nothing,
         [](HandDrivenRun& run) { run.registry.loss->add_switching_energy("R1", true, 2e-6); },
         "component_electrothermal loss mismatch for component 'R1'"},
    };
    for (const Case& c : cases) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        run.registry.loss = make_default_loss_service(circuit, run.options);
        run.start(resistor_state(), 0.0, 8);
        for (int k = 0; k < 4; ++k) {
            run.step(1e-6, resistor_state());
            if (k == 1) {
                c.mid_run(run);
            }
        }
        c.after_last_step(run);
        run.finish();
        const SimulationResult& r = run.result;
        if (*c.detail == '\0') {
            EXPECT_TRUE(r.success) << c.name << ": " << r.message;
            ASSERT_EQ(r.component_electrothermal.size(), 2u) << c.name;
            EXPECT_NEAR(r.component_electrothermal[0].total_energy, 4e-5, 1e-15) << c.name;
            continue;
        }
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.message, std::string("Electrothermal consistency failure: ") + c.detail) << c.name;
    }
}

// A sample writes only what steps added to; a device or kind that had no power so far
// starts showing it from the step that adds some, whether the series had room reserved
// or grow as they go and whether the zeros and values are written at every sample or held
// back as a run does (over more samples than it holds back at once, a kind turning on
// while values are held back), and every way writes the same values.
TEST(ElectrothermalTelemetry, PowerOfADeviceOrKindQuietSoFarShowsFromItsStep) {
    ExpectedSeries expected{
        {"Pcond(R1)", {0, 10, 10, 10, 0, 10, 10, 10}}, {"Ploss(R1)", {0, 10, 10, 10, 0, 10, 11, 10}},
        {"Prr(R1)", {0, 0, 0, 0, 0, 0, 1, 0}},         {"Psw_on(V1)", {0, 0, 0, 2, 0, 0, 0, 0}},
        {"Ploss(V1)", {0, 0, 0, 2, 0, 0, 0, 0}},       {"Pcond(V1)", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"Psw_off(R1)", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Then step k ends at k volts across R1: the average of (k - 1)^2 / 10 W (10 V before the
    // first) and k^2 / 10 W over the step; at step 13 a turn-off energy of 3 uJ.
    constexpr int later_steps = 20;
    for (int k = 1; k <= later_steps; ++k) {
        const double before = k == 1 ? 10.0 : k - 1.0;
        const double conduction = (before * before + k * k) / 20.0;
        const double turn_off = k == 13 ? 3.0 : 0.0;
        for (auto& [name, values] : expected) {
            values.push_back(name == "Pcond(R1)"     ? conduction
                             : name == "Ploss(R1)"   ? conduction + turn_off
                             : name == "Psw_off(R1)" ? turn_off
                                                     : 0.0);
        }
    }
    expect_every_way_writes(expected, [](HandDrivenRun& run) {
        run.step(1e-6, resistor_state());
        run.step(1e-6, resistor_state());
        run.registry.loss->add_switching_energy("V1", true, 2e-6);
        run.step(1e-6, resistor_state());
        run.emit();  // no time elapsed: writes 0 and keeps nothing back
        run.step(1e-6, resistor_state());
        run.registry.loss->add_reverse_recovery_energy("R1", 1e-6);
        run.step(1e-6, resistor_state());
        run.step(1e-6, resistor_state());
        for (int k = 1; k <= later_steps; ++k) {
            if (k == 13) {
                run.registry.loss->add_switching_energy("R1", false, 3e-6);
            }
            run.step(1e-6, resistor_state(k));
        }
    });
}

// A sample just after an edge shows the conduction power of its own state over its short
// interval, and the next interval gives that energy back: a tenth of a step at 40 W leaves
// (10 - 4) / 0.9 W to the step's sample, half a step at 40 W more than the step brought, so
// that sample shows 0 and the next one takes the rest. Every way of writing the series
// (edges within a block of held-back samples, and over more samples than a block holds)
// writes them so, and the samples' energy is the account's.
TEST(ElectrothermalTelemetry, SampleJustAfterAnEdgeTakesItsEnergyFromTheNextInterval) {
    std::vector<double> conduction{0, 10, 10, 10, 10, 10, 40, 6.0 / 0.9, 10, 10, 10, 10, 40, 0, 0};
    conduction.resize(conduction.size() + 25, 10.0);
    const std::vector<double> zeros(conduction.size(), 0.0);
    ExpectedSeries expected{{"Pcond(R1)", conduction}, {"Ploss(R1)", conduction}, {"Psw_on(R1)", zeros}};
    for (const char* prefix : loss_prefixes) {
        expected.emplace_back(std::string(prefix) + "V1)", zeros);
    }
    expect_every_way_writes(expected, [](HandDrivenRun& run) {
        constexpr double dt = 1e-6;
        const auto steps = [&](int count) {
            for (int k = 0; k < count; ++k) {
                run.step(dt, resistor_state());
            }
        };
        steps(5);
        run.after_edge(0.1 * dt, resistor_state(20.0));
        steps(5);
        run.after_edge(0.5 * dt, resistor_state(20.0));
        steps(27);
    });
}
