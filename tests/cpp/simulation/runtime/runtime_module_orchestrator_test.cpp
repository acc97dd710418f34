/*
 * Drives RuntimeModuleOrchestrator through HandDrivenRun with fake loss and thermal services. A 10
 * V source across 10 ohm makes every expected channel value a closed form. The tests check which
 * samples write virtual channels and where they hold NaN, the metadata given to channels, the
 * growth counts against the reservation, and the order of event, loss and thermal calls within a
 * step. They also check the duration passed at finalize and that warm steps allocate nothing.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulation/heap_counter.hpp"
#include "simulation/runtime/hand_driven_run.hpp"

using namespace tarvex::v1;
using tarvex::testing::HandDrivenRun;
using tarvex::testing::resistor_across_source;
using tarvex::testing::resistor_state;

namespace {

// Each channel must hold one entry per recorded sample, whether or not its writer had a value.
void expect_every_channel_as_long_as_time(const SimulationResult& result) {
    for (const auto& [name, series] : result.virtual_channels) {
        EXPECT_EQ(series.size(), result.time.size()) << name;
    }
}

// Turns a series into NaN flags, because NaN never compares equal and EXPECT_EQ on the raw values
// would fail.
std::vector<bool> nan_pattern(const std::vector<double>& series) {
    std::vector<bool> pattern;
    for (double v : series) {
        pattern.push_back(std::isnan(v));
    }
    return pattern;
}

}  // namespace

TEST(RuntimeModuleOrchestrator, SampleWithoutVirtualComponentsOrLossesTouchesNothing) {
    Circuit circuit = resistor_across_source();
    const int gate = circuit.add_node("gate");
    circuit.add_vcswitch("S1", gate, 0, -1);
    HandDrivenRun run(circuit);
    run.options.enable_losses = false;
    run.options.thermal.enable = true;
    run.use_fake_loss();
    run.use_fake_thermal(2.0);
    Eigen::VectorXd x(4);
    x << 10.0, 0.0, -1.0, 0.0;
    // The override at index 2 changes between start and the first step, which would be a forced
    // edge if samples were processed at all.
    circuit.switch_overrides.at(2) = {true, true};
    RuntimeModuleOrchestrator& orchestrator = run.start(x, 0.0, 0, {{"S1", 2, 0, -1, std::nullopt}});
    EXPECT_FALSE(orchestrator.loss_module.enabled);
    EXPECT_FALSE(orchestrator.thermal_module.enabled);
    circuit.switch_overrides.at(2) = {false, true};
    run.step(1e-6, x);
    run.step(1e-6, x);

    EXPECT_TRUE(run.result.virtual_channels.empty());
    EXPECT_TRUE(run.result.virtual_channel_metadata.empty());
    EXPECT_TRUE(run.result.mixed_domain_phase_order.empty());
    EXPECT_EQ(run.result.backend_telemetry.virtual_channel_reallocations, 0);
    for (const std::string& entry : run.log) {
        EXPECT_NE(entry, "forced S1") << "forced edges are not looked at without an active sample";
    }
}

TEST(RuntimeModuleOrchestrator, ChannelsHoldNaNWhereTheirWriterHadNoValue) {
    Circuit circuit = resistor_across_source();
    circuit.add_virtual_component("voltage_probe", "VP", {0, -1});
    HandDrivenRun run(circuit);
    run.use_fake_loss();
    // The control step runs only for samples flagged as having virtual components; the
    // loss channels keep every sample active.
    run.has_virtual_components = false;
    run.start(resistor_state(), 0.0);
    // The start sample and samples 1 to 3 are unflagged, samples 4 and 5 are flagged and sample 6
    // is not, so only indices 4 and 5 carry the probe's 10 V.
    for (bool flagged : {false, false, false, true, true, false}) {
        run.has_virtual_components = flagged;
        run.step(1e-6, resistor_state());
    }
    ASSERT_EQ(run.result.time.size(), 7u);
    const std::vector<double>& probe = run.result.virtual_channels.at("VP");
    EXPECT_EQ(nan_pattern(probe), (std::vector<bool>{true, true, true, true, false, false, true}));
    EXPECT_EQ(probe[4], 10.0);
    EXPECT_EQ(probe[5], 10.0);
    expect_every_channel_as_long_as_time(run.result);
    // The loss channels write every sample, so Pcond(R1) has all seven values while the probe is
    // mostly NaN.
    EXPECT_EQ(run.result.virtual_channels.at("Pcond(R1)").size(), 7u);
}

TEST(RuntimeModuleOrchestrator, ControlChannelsTakeCircuitMetadataOrAControlDefault) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    circuit.add_virtual_component("voltage_probe", "VP", {a, -1});
    // F1 yields a channel F1.i2t that has no circuit metadata of its own, so it gets the control
    // default checked below.
    circuit.add_virtual_component("fuse", "F1", {a, -1}, {{"rating", 10.0}});
    HandDrivenRun run(circuit);
    Eigen::VectorXd x(2);
    x << 1.0, 0.0;
    run.start(x, 0.0);
    run.step(1e-6, x);

    const auto& metadata = run.result.virtual_channel_metadata;
    EXPECT_EQ(metadata.at("VP").component_type, "voltage_probe");
    ASSERT_TRUE(run.result.virtual_channels.contains("F1.i2t"));
    const VirtualChannelMetadata& fallback = metadata.at("F1.i2t");
    EXPECT_EQ(fallback.component_type, "virtual");
    EXPECT_EQ(fallback.component_name, "F1.i2t");
    EXPECT_EQ(fallback.source_component, "F1.i2t");
    EXPECT_EQ(fallback.domain, "control");
    EXPECT_EQ(fallback.unit, "");
    EXPECT_TRUE(fallback.nodes.empty());
    EXPECT_EQ(run.result.mixed_domain_phase_order, Circuit::mixed_domain_phase_order());
    expect_every_channel_as_long_as_time(run.result);
}

TEST(RuntimeModuleOrchestrator, SeriesGrowthIsCountedAgainstTheReservation) {
    struct Case {
        std::size_t reserve_count;
        int reallocations;  // one channel, six samples, capacity doubling from the reservation
    };
    // Worked counts for six samples: with reserve 0 the capacity grows 0, 1, 2, 4, 8, which is
    // four growths; reserve 1 grows 1, 2, 4, 8, three; reserve 4 grows 4, 8, one; reserve 6 needs
    // none.
    for (const Case c : {Case{0, 4}, Case{1, 3}, Case{4, 1}, Case{6, 0}}) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        circuit.add_voltage_source("V1", a, -1, 1.0);
        circuit.add_virtual_component("voltage_probe", "VP", {a, -1});
        HandDrivenRun run(circuit);
        Eigen::VectorXd x(2);
        x << 1.0, 0.0;
        run.start(x, 0.0, c.reserve_count);
        for (int k = 0; k < 5; ++k) {
            run.step(1e-6, x);
        }
        EXPECT_EQ(run.result.virtual_channels.at("VP").size(), 6u);
        EXPECT_EQ(run.result.backend_telemetry.virtual_channel_reallocations, c.reallocations)
            << "reserve " << c.reserve_count;
    }
}

TEST(RuntimeModuleOrchestrator, LossAndTemperatureSeriesGrowOnlyPastTheReservation) {
    struct Case {
        std::size_t reserve_count;
        int growths;  // of each series over six samples, capacity doubling from the reservation
    };
    for (const Case c : {Case{0, 4}, Case{1, 3}, Case{4, 1}, Case{6, 0}}) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        run.options.thermal.enable = true;
        run.use_fake_loss();
        run.use_fake_thermal(2.0);
        run.start(resistor_state(), 0.0, c.reserve_count);
        for (int k = 0; k < 5; ++k) {
            run.step(1e-6, resistor_state());
        }
        // Five loss channels for each of the two devices and the resistor's temperature.
        ASSERT_EQ(run.result.virtual_channels.size(), 11u);
        ASSERT_TRUE(run.result.virtual_channels.contains("T(R1)"));
        expect_every_channel_as_long_as_time(run.result);
        // All eleven series grow in step, so each reservation case multiplies its per-series count
        // by 11.
        EXPECT_EQ(run.result.backend_telemetry.virtual_channel_reallocations, 11 * c.growths)
            << "reserve " << c.reserve_count;
    }
}

TEST(RuntimeModuleOrchestrator, StepHooksRunEventsThenLossesThenTemperatures) {
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run.options.thermal.enable = true;
    auto& loss = run.use_fake_loss();
    auto& thermal = run.use_fake_thermal(2.0, 0.01);
    // The step from 0 V to 10 V on the monitored state makes the threshold recorder log before any
    // service call.
    run.start(resistor_state(0.0), 0.0, 0, {}, {{"S", 0, -1, -1, 5.0, false}});
    // The initial state's powers are read at the initial scales.
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"loss.initialize", "thermal.initialize", "thermal.thermal_scale_vector"}));

    run.log.clear();
    run.step(1e-6, resistor_state(10.0));
    EXPECT_EQ(run.log, (std::vector<std::string>{"record S", "thermal.thermal_scale_vector",
                                                 "loss.accumulate_step", "thermal.advance"}));
    // The loss service saw the scales from before this step; the thermal service got its
    // powers: 10 V across 10 ohm, scaled by 1.
    EXPECT_EQ(loss.scale_seen, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(thermal.power_seen, (std::vector<double>{10.0, 0.0}));

    // R1 is at 25 + 2 * 10 = 45 degC now: scale 1.2, so 12 W on the next step.
    run.log.clear();
    // A hold step still reads scales, accounts losses and advances temperature, but runs no
    // threshold hook.
    run.hold(1e-6);
    EXPECT_EQ(run.log, (std::vector<std::string>{"thermal.thermal_scale_vector", "loss.accumulate_step",
                                                 "thermal.advance"}));
    EXPECT_DOUBLE_EQ(loss.scale_seen[0], 1.2);
    EXPECT_DOUBLE_EQ(thermal.power_seen[0], 12.0);
}

TEST(RuntimeModuleOrchestrator, EventsOffStillAccountLosses) {
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run.options.enable_events = false;
    run.use_fake_loss();
    RuntimeModuleOrchestrator& orchestrator =
        run.start(resistor_state(0.0), 0.0, 0, {}, {{"S", 0, -1, -1, 5.0, false}});
    // With events off, even a state on the monitor's value is not reported as near a threshold.
    EXPECT_FALSE(orchestrator.near_threshold(resistor_state(5.0)));
    run.log.clear();
    run.step(1e-6, resistor_state(10.0));
    // No thermal service is registered and events are off, so only the loss call is logged, yet
    // Pcond(R1) still gets its 10 W.
    EXPECT_EQ(run.log, (std::vector<std::string>{"loss.accumulate_step"}));
    EXPECT_EQ(run.result.virtual_channels.at("Pcond(R1)").back(), 10.0);
}

TEST(RuntimeModuleOrchestrator, FinalizeGivesTheLossServiceTheRunDuration) {
    struct Case {
        const char* name;
        std::vector<double> steps;
        double duration;
    };
    // Starting at t0 = 1e-3, the duration is the time since start: 1e-6 + 2e-6 = 3e-6, and zero
    // with no steps.
    const Case cases[] = {{"single sample", {}, 0.0}, {"three samples", {1e-6, 2e-6}, 3e-6}};
    for (const Case& c : cases) {
        Circuit circuit = resistor_across_source();
        HandDrivenRun run(circuit);
        auto& loss = run.use_fake_loss();
        run.start(resistor_state(), 1e-3);
        for (double dt : c.steps) {
            run.step(dt, resistor_state());
        }
        run.finish();
        // The tight tolerance allows for rounding when 1e-3 is added and then subtracted again.
        EXPECT_NEAR(loss.finalize_duration, c.duration, 1e-18) << c.name;
        EXPECT_TRUE(run.result.success) << c.name << ": " << run.result.message;
    }
}

TEST(RuntimeModuleOrchestrator, StepsAndSamplesAllocateNothingAfterWarmUp) {
    if (!tarvex::testing::heap_allocations_counted()) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    Circuit circuit = resistor_across_source();
    HandDrivenRun run(circuit);
    run.options.thermal.enable = true;
    // Nulling the logs stops the fakes' note from pushing strings, which would allocate.
    run.use_fake_loss().log = nullptr;
    run.use_fake_thermal(2.0, 0.01).log = nullptr;
    int events = 0;
    run.locate = [](const SwitchThresholdEventMonitor&, double t0, double t1, const Eigen::VectorXd&,
                    double& crossing_time, Eigen::VectorXd& crossing_state) {
        crossing_time = 0.5 * (t0 + t1);
        crossing_state.setConstant(5.0);
        return true;
    };
    run.record = [&events](const SwitchThresholdEventMonitor&, double, const Eigen::VectorXd&, const Eigen::VectorXd&,
                            bool) { ++events; };
    // 32 covers the 23 samples taken here (the start, two warm-up steps and 20 loop steps), so no
    // series needs to grow inside the counted loop.
    constexpr std::size_t samples = 32;
    run.result.time.reserve(samples);
    run.result.states.reserve(samples);
    RuntimeModuleOrchestrator& orchestrator =
        run.start(resistor_state(0.0), 0.0, samples, {}, {{"S", 0, -1, -1, 5.0, false}});
    const Eigen::VectorXd on = resistor_state(10.0);
    const Eigen::VectorXd off = resistor_state(0.0);
    run.step(1e-6, on);
    run.step(1e-6, off);

    double t = run.t;
    const std::size_t allocations = tarvex::testing::count_heap_allocations([&] {
        // The loop calls the hooks directly instead of run.step, which would copy each state into
        // result.states, and copying a dynamic Eigen vector allocates.
        for (int k = 0; k < 20; ++k) {
            const Eigen::VectorXd& x_prev = k % 2 == 0 ? off : on;
            const Eigen::VectorXd& x = k % 2 == 0 ? on : off;
            orchestrator.near_threshold(x);
            orchestrator.earliest_threshold_crossing_time(t, 1e-6, x_prev, x, run.locate);
            orchestrator.on_step_accepted(t, 1e-6, x_prev, x, run.locate, run.record);
            t += 1e-6;
            run.result.time.push_back(t);
            orchestrator.on_sample_emit(x, t, run.result.time.size(), false, false, run.forced_event);
        }
    });
    EXPECT_EQ(allocations, 0u);
    // The locator always reports a crossing, so each step records one event: two warm-up steps
    // plus 20 loop steps make 22.
    EXPECT_EQ(events, 22);
    expect_every_channel_as_long_as_time(run.result);
}
