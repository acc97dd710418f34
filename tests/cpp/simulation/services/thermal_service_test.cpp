/*
 * Exercises the thermal service on small circuits of 10 Ω resistors to ground. Each test builds a
 * circuit, fills `SimulationOptions` with global thermal settings and per-device
 * `ThermalDeviceConfig` entries keyed by device name, then creates and initializes the service. It
 * then drives `advance` with one power value per circuit device and a time step, and reads back
 * temperatures, scale factors and the `finalize` summary. The service writes its scales into the
 * circuit's `thermal_scale` vector, and a resistor's conductance reflects that scale, so several
 * tests check that the circuit and the service agree. `initialize` always comes first and
 * `finalize` last, and `hold_power` precedes `scale_after`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/thermal/thermal_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"

using namespace tarvex::v1;

namespace {

// Non-finite inputs fed to the fallback test as a device's own thermal resistance or as its power.
constexpr double infinite = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Resistors R1 (and R2) from node "a" to ground: each a thermally modelled device.
Circuit resistors(int count) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    for (const char* name : {"R1", "R2"}) {
        // The post-decrement compares before counting down. A count of 1 adds R1 (1 > 0) and then
        // skips R2 (0 > 0), and any count above 2 still gives only two resistors.
        if (count-- > 0) {
            circuit.add_resistor(name, a, -1, 10.0);
        }
    }
    return circuit;
}

// Only the enable flag is set. The tests rely on the other defaults, an ambient of 25 °C and the
// default single RC network, as the expected values show.
SimulationOptions thermal_on() {
    SimulationOptions options;
    options.thermal.enable = true;
    return options;
}

// The circuit is taken by reference because the service writes its scale factors into
// `circuit.thermal_scale`, which tests read after each call.
std::shared_ptr<ThermalService> initialized(Circuit& circuit, const SimulationOptions& options) {
    auto service = make_default_thermal_service(circuit, options);
    service->initialize();
    return service;
}

ThermalDeviceConfig network(ThermalNetworkKind kind, std::vector<double> stage_rth, std::vector<double> stage_cth) {
    ThermalDeviceConfig config;
    config.network_kind = kind;
    config.stage_rth = std::move(stage_rth);
    config.stage_cth = std::move(stage_cth);
    return config;
}

void run(ThermalService& service, const std::vector<double>& power, double dt, double duration) {
    // `lround` turns duration/dt into a whole step count even when the division lands just off an
    // integer. For example, 1.0 / 0.25 gives 4 steps and 20.0 / 0.01 gives 2000.
    const int steps = static_cast<int>(std::lround(duration / dt));
    for (int k = 0; k < steps; ++k) {
        service.advance(power, dt);
    }
}

}  // namespace

TEST(ThermalService, DefaultSingleRcFollowsItsStepResponseWhateverTheStep) {
    // A 10 W step through 1 K/W gives a 10 K rise, and 1 s is ten time constants. Passing at dt =
    // 1 s, one step spanning all ten, shows this network's update does not lag the exponential the
    // way the Cauer stepping below does.
    const double expected = 25.0 + 10.0 * (1.0 - std::exp(-10.0));  // tau = 1 K/W * 0.1 J/K
    for (double dt : {1e-3, 0.01, 0.1, 0.25, 1.0}) {
        Circuit circuit = resistors(1);
        const SimulationOptions options = thermal_on();
        auto service = initialized(circuit, options);
        // Before any step, the device sits at the ambient temperature.
        EXPECT_EQ(service->device_temperature(0), 25.0);
        run(*service, {10.0}, dt, 1.0);
        EXPECT_NEAR(service->device_temperature(0), expected, 1e-4) << "dt " << dt;
        // temp_ref is the ambient, so the scale reads the rise through alpha 0.004.
        EXPECT_NEAR(service->scale_factor(0), 1.0 + 0.004 * (expected - 25.0), 1e-6) << "dt " << dt;
        // Exact equality shows the circuit holds the very value the service reports.
        EXPECT_EQ(circuit.thermal_scale[0], service->scale_factor(0)) << "dt " << dt;
    }
}

TEST(ThermalService, StagedNetworksSettleAtTheirTotalResistance) {
    struct Case {
        const char* name;
        ThermalNetworkKind kind;
        std::vector<double> stage_rth;
        std::vector<double> stage_cth;
        double expected;
    };
    // Settling is ambient plus total power times the summed stage resistances. For example, 25 +
    // 10 W × (0.5 + 1.5) K/W = 45 and 25 + 10 × 1.0 = 35. The 20 s run is far beyond the slowest
    // stage's time constant, which is why 1e-9 holds.
    const Case cases[] = {
        {"cauer 0.5 + 1.5", ThermalNetworkKind::Cauer, {0.5, 1.5}, {0.01, 0.05}, 45.0},
        {"cauer three stages", ThermalNetworkKind::Cauer, {0.2, 0.3, 0.5}, {0.01, 0.02, 0.1}, 35.0},
        {"foster 0.5 + 1.5", ThermalNetworkKind::Foster, {0.5, 1.5}, {0.01, 0.05}, 45.0},
    };
    for (const Case& c : cases) {
        Circuit circuit = resistors(1);
        SimulationOptions options = thermal_on();
        options.thermal_devices["R1"] = network(c.kind, c.stage_rth, c.stage_cth);
        auto service = initialized(circuit, options);
        run(*service, {10.0}, 0.01, 20.0);
        EXPECT_NEAR(service->device_temperature(0), c.expected, 1e-9) << c.name;
    }
}

TEST(ThermalService, SingleStageCauerConvergesToTheRcResponse) {
    Circuit circuit = resistors(1);
    SimulationOptions options = thermal_on();
    ThermalDeviceConfig config;
    config.network_kind = ThermalNetworkKind::Cauer;
    // One stage with the default 1 K/W and 0.1 J/K should track the default single RC curve, apart
    // from the stepping lag the tolerance allows.
    config.stage_rth = {1.0};
    config.stage_cth = {0.1};
    options.thermal_devices["R1"] = config;
    auto service = initialized(circuit, options);
    // 10,000 steps of 10 µs end at t = 0.1 s, one time constant.
    run(*service, {10.0}, 1e-5, 0.1);
    // Backward Euler lags the exponential by about 10 K * exp(-1) * dt / (2 tau) = 1.8e-4 K at t = tau.
    EXPECT_NEAR(service->device_temperature(0), 25.0 + 10.0 * (1.0 - std::exp(-1.0)), 5e-4);
}

TEST(ThermalService, SharedSinkAddsItsRiseToEveryDeviceOnIt) {
    Circuit circuit = resistors(2);
    SimulationOptions options = thermal_on();
    ThermalDeviceConfig first;
    first.shared_sink_id = "hs";
    first.shared_sink_rth = 2.0;
    first.shared_sink_cth = 0.5;
    ThermalDeviceConfig second = first;
    // If the second device's values won, the sink alone would rise 100 × 20 = 2000 K, far from the
    // 75 expected.
    second.shared_sink_rth = 100.0;  // the first device naming the sink sets it
    second.shared_sink_cth = 7.0;
    options.thermal_devices["R1"] = first;
    options.thermal_devices["R2"] = second;
    auto service = initialized(circuit, options);
    run(*service, {10.0, 10.0}, 0.01, 30.0);
    // 25 + 2 K/W * 20 W on the sink + 1 K/W * 10 W of the device's own network.
    EXPECT_NEAR(service->device_temperature(0), 75.0, 1e-6);
    // Both devices draw equal power through equal own networks, so they read the same temperature.
    // The sink's 1 s time constant has long settled by 30 s.
    EXPECT_NEAR(service->device_temperature(1), 75.0, 1e-6);
}

TEST(ThermalService, ScaleIsClampedToItsRange) {
    struct Case {
        double temperature;
        double expected;
    };
    // The scale is 1 + alpha × (T − temp_ref). 325 gives 1 + 0.004 × 300 = 2.2, inside the range.
    // 1025 gives 5.0, clamped to 4.0. −300 gives −0.3, clamped to 0.05.
    for (auto c : {Case{325.0, 2.2}, {1025.0, 4.0}, {-300.0, 0.05}, {25.0, 1.0}}) {
        Circuit circuit = resistors(1);
        SimulationOptions options = thermal_on();
        ThermalDeviceConfig config;
        config.temp_init = c.temperature;
        config.temp_ref = 25.0;
        config.alpha = 0.004;
        options.thermal_devices["R1"] = config;
        auto service = initialized(circuit, options);
        // Initialization takes temp_init as is, even an unphysical −300, and only the scale is
        // clamped.
        EXPECT_EQ(service->device_temperature(0), c.temperature);
        EXPECT_NEAR(service->scale_factor(0), c.expected, 1e-12) << c.temperature;
        // The scale vector, the per-device accessor and the circuit must all hold the same clamped
        // value.
        EXPECT_NEAR(service->thermal_scale_vector()[0], c.expected, 1e-12) << c.temperature;
        EXPECT_NEAR(circuit.thermal_scale[0], c.expected, 1e-12) << c.temperature;
    }
}

TEST(ThermalService, LossOnlyPolicyKeepsScalesAtOne) {
    Circuit circuit = resistors(1);
    SimulationOptions options = thermal_on();
    options.thermal.policy = ThermalCouplingPolicy::LossOnly;
    auto service = initialized(circuit, options);
    run(*service, {10.0}, 0.1, 1.0);
    // The temperature still rises under LossOnly, yet neither the service nor the circuit sees a
    // scale other than exactly 1.
    EXPECT_GT(service->device_temperature(0), 30.0);
    EXPECT_EQ(service->scale_factor(0), 1.0);
    EXPECT_EQ(circuit.thermal_scale[0], 1.0);
}

TEST(ThermalService, FosterWithMismatchedListsRunsAsSingleRc) {
    Circuit circuit = resistors(1);
    SimulationOptions options = thermal_on();
    ThermalDeviceConfig config;
    config.network_kind = ThermalNetworkKind::Foster;
    config.stage_rth = {1.0, 2.0, 3.0};
    // The three resistances and two capacitances do not pair up, so the stage lists are dropped.
    // The plain rth 2 K/W and cth 0.5 J/K then give tau = 1 s and a final rise of 20 K.
    config.stage_cth = {0.1, 0.2};
    config.rth = 2.0;
    config.cth = 0.5;
    options.thermal_devices["R1"] = config;
    auto service = initialized(circuit, options);
    service->advance(std::vector<double>{10.0}, 0.3);
    // A 1e-12 tolerance after a single 0.3 s step requires the exact exponential, not an
    // approximation of it.
    EXPECT_NEAR(service->device_temperature(0), 25.0 + 20.0 * (1.0 - std::exp(-0.3)), 1e-12);
}

TEST(ThermalService, FosterInitialRiseSplitsOverStageResistances) {
    Circuit circuit = resistors(1);
    SimulationOptions options = thermal_on();
    ThermalDeviceConfig config;
    config.network_kind = ThermalNetworkKind::Foster;
    config.stage_rth = {1.0, 3.0};
    config.stage_cth = {0.1, 2.0};
    // The 25 K initial rise is split in proportion to stage resistance: 1/4 of it, 6.25 K, on the
    // 1 K/W stage and 3/4, 18.75 K, on the 3 K/W stage.
    config.temp_init = 50.0;
    options.thermal_devices["R1"] = config;
    auto service = initialized(circuit, options);
    EXPECT_EQ(service->device_temperature(0), 50.0);
    // Without power each stage decays on its own time constant: 0.1 s and 6 s.
    service->advance(std::vector<double>{0.0}, 0.1);
    EXPECT_NEAR(service->device_temperature(0), 25.0 + 6.25 * std::exp(-1.0) + 18.75 * std::exp(-0.1 / 6.0), 1e-12);
}

TEST(ThermalService, NonFiniteRiseFallsBackToAmbientPlusSink) {
    struct Case {
        const char* name;
        double own_rth;
        double power;
        double expected;
    };
    // R2 puts 10 W on the 2 K/W sink, whose rise of 20 K every device on it reads.
    const Case cases[] = {
        {"infinite rise", infinite, 10.0, 25.0 + 2.0 * 20.0},
        {"NaN rise", infinite, 0.0, 25.0 + 2.0 * 10.0},
        {"NaN power heats nothing", 1.0, not_a_number, 25.0 + 2.0 * 10.0},
        {"infinite power", 1.0, infinite, 25.0},
    };
    for (const Case& c : cases) {
        Circuit circuit = resistors(2);
        SimulationOptions options = thermal_on();
        ThermalDeviceConfig config;
        // With no thermal capacitance, one step reaches the steady rise. Power times Rth is
        // therefore the whole story, and any inf or NaN in it surfaces at once.
        config.cth = 0.0;
        config.shared_sink_id = "hs";
        config.shared_sink_rth = 2.0;
        ThermalDeviceConfig own = config;
        own.rth = c.own_rth;
        options.thermal_devices["R1"] = own;
        options.thermal_devices["R2"] = config;
        auto service = initialized(circuit, options);
        service->advance(std::vector<double>{c.power, 10.0}, 0.1);
        // The cases trace as follows. Infinite Rth with 10 W makes the own rise infinite, leaving
        // 25 + 2 × (10 + 10). Infinite × 0 W is NaN, leaving only R2's 10 W on the sink. Infinite
        // power drives the sink rise itself non-finite, so only the ambient remains.
        EXPECT_EQ(service->device_temperature(0), c.expected) << c.name;
        // Whatever the fallback, the summary statistics and scales must stay finite.
        const ThermalSummary summary = service->finalize();
        EXPECT_TRUE(std::isfinite(summary.max_temperature)) << c.name;
        for (const DeviceThermalTelemetry& row : summary.device_temperatures) {
            EXPECT_TRUE(std::isfinite(row.final_temperature)) << c.name;
            EXPECT_TRUE(std::isfinite(row.peak_temperature)) << c.name;
            EXPECT_TRUE(std::isfinite(row.average_temperature)) << c.name;
        }
        EXPECT_TRUE(std::isfinite(service->scale_factor(0))) << c.name;
    }
}

TEST(ThermalService, SummaryCountsTheInitialTemperature) {
    Circuit circuit = resistors(1);
    SimulationOptions options = thermal_on();
    ThermalDeviceConfig config;
    // Zero capacitance makes the single 0.1 s step reach 25 + 10 W × 1 K/W = 35 at once.
    config.cth = 0.0;
    options.thermal_devices["R1"] = config;
    auto service = initialized(circuit, options);
    service->advance(std::vector<double>{10.0}, 0.1);
    const ThermalSummary summary = service->finalize();
    EXPECT_TRUE(summary.enabled);
    ASSERT_EQ(summary.device_temperatures.size(), 1u);
    const DeviceThermalTelemetry& row = summary.device_temperatures[0];
    EXPECT_EQ(row.device_name, "R1");
    EXPECT_DOUBLE_EQ(row.final_temperature, 35.0);
    EXPECT_DOUBLE_EQ(row.peak_temperature, 35.0);
    // An average of 30 is the mean of the initial 25 and the stepped 35, so the initial state
    // counts as a sample.
    EXPECT_DOUBLE_EQ(row.average_temperature, 30.0);
    EXPECT_DOUBLE_EQ(summary.max_temperature, 35.0);
}

TEST(ThermalService, DisabledModellingLeavesEverythingAtAmbientAndScaleOne) {
    Circuit circuit = resistors(2);
    // The preset vector has the wrong length and a non-unit value. The service resizes it to one
    // entry per device and sets every entry to 1.
    circuit.thermal_scale = {3.0};
    SimulationOptions options;
    options.thermal.ambient = 40.0;
    auto service = initialized(circuit, options);
    service->advance(std::vector<double>{10.0, 10.0}, 0.1);
    EXPECT_EQ(circuit.thermal_scale, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(service->scale_factor(1), 1.0);
    EXPECT_FALSE(service->is_device_enabled(0));
    // With modelling off, temperatures read the configured ambient, 40, rather than the 25
    // default.
    EXPECT_EQ(service->device_temperature(0), 40.0);
    const ThermalSummary summary = service->finalize();
    EXPECT_FALSE(summary.enabled);
    EXPECT_TRUE(summary.device_temperatures.empty());
    // With no device rows, the summary's maximum reports the ambient.
    EXPECT_EQ(summary.max_temperature, 40.0);
}

TEST(ThermalService, DevicesWithoutALiveNetwork) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_resistor("R1", a, -1, 10.0);
    // Device indices follow insertion order, so R1 is 0, C1 is 1 and R2 is 2, and the power vector
    // carries one value for each.
    circuit.add_capacitor("C1", a, -1, 1e-6);
    circuit.add_resistor("R2", a, -1, 10.0);
    SimulationOptions options = thermal_on();
    ThermalDeviceConfig off;
    off.enabled = false;
    // An explicitly disabled device ignores temp_init and reads ambient.
    off.temp_init = 300.0;
    options.thermal_devices["R1"] = off;
    options.thermal_devices["C1"] = ThermalDeviceConfig{};  // not a thermal device kind
    auto service = initialized(circuit, options);
    service->advance(std::vector<double>{10.0, 10.0, 10.0}, 1.0);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_FALSE(service->is_device_enabled(i)) << i;
        EXPECT_EQ(service->device_temperature(i), 25.0) << i;
        EXPECT_EQ(service->scale_factor(i), 1.0) << i;
    }
    EXPECT_TRUE(service->is_device_enabled(2));
    EXPECT_GT(service->device_temperature(2), 25.0);
    // Past the end: scale 1, not enabled, ambient.
    EXPECT_EQ(service->scale_factor(7), 1.0);
    EXPECT_FALSE(service->is_device_enabled(7));
    EXPECT_EQ(service->device_temperature(7), 25.0);
    const ThermalSummary summary = service->finalize();
    // Only devices with a live network appear in the summary.
    ASSERT_EQ(summary.device_temperatures.size(), 1u);
    EXPECT_EQ(summary.device_temperatures[0].device_name, "R2");
}

TEST(ThermalService, StepsThatCannotCountChangeNothing) {
    Circuit circuit = resistors(2);
    const SimulationOptions options = thermal_on();
    auto service = initialized(circuit, options);
    // Two resistors need two powers, so this call, like the zero and negative steps below, must
    // leave the state untouched.
    service->advance(std::vector<double>{10.0}, 0.1);  // one power short
    service->advance(std::vector<double>{10.0, 10.0}, 0.0);
    service->advance(std::vector<double>{10.0, 10.0}, -0.1);
    EXPECT_EQ(service->device_temperature(0), 25.0);
    // An average of exactly 25 shows that none of the three calls added a heated sample.
    EXPECT_EQ(service->finalize().device_temperatures[0].average_temperature, 25.0);
}

// A step is solved at the scales its end will have: with the power held (the initial
// state's, then each step's), the prediction is exactly where the next advance at that power
// lands, on every kind of network and through a shared sink, and it moves no temperature. It
// reaches the stamps, a resistor's conductance included.
TEST(ThermalService, ScaleAfterIsWhereTheNextStepAtTheHeldPowerLands) {
    struct Case {
        const char* name;
        ThermalNetworkKind kind;
        std::vector<double> stage_rth;
        std::vector<double> stage_cth;
        const char* sink;
    };
    const Case cases[] = {
        {"single rc", ThermalNetworkKind::SingleRC, {}, {}, ""},
        {"foster", ThermalNetworkKind::Foster, {0.5, 1.5}, {0.01, 0.05}, ""},
        {"cauer", ThermalNetworkKind::Cauer, {0.2, 0.3, 0.5}, {0.01, 0.02, 0.1}, ""},
        {"shared sink", ThermalNetworkKind::SingleRC, {}, {}, "hs"},
    };
    // R1 draws 10 W and R2 draws 5 W. The same vector is both held for prediction and passed to
    // each advance.
    const std::vector<double> power{10.0, 5.0};
    for (const Case& c : cases) {
        Circuit circuit = resistors(2);
        SimulationOptions options = thermal_on();
        ThermalDeviceConfig config = network(c.kind, c.stage_rth, c.stage_cth);
        config.shared_sink_id = c.sink;
        config.shared_sink_rth = 2.0;
        config.shared_sink_cth = 0.2;
        options.thermal_devices["R1"] = config;
        options.thermal_devices["R2"] = config;
        auto service = initialized(circuit, options);
        // Before any advance, the held power is what `scale_after` predicts with.
        service->hold_power(power);
        for (int step = 0; step < 3; ++step) {
            // The prediction is pushed into the circuit's scales and stamps, yet must leave every
            // temperature where it was, as the following advance confirms.
            const std::span<const double> predicted = service->scale_after(0.01);
            const std::vector<double> scales(predicted.begin(), predicted.end());
            ASSERT_EQ(scales.size(), 2u) << c.name;
            // R1 is heating, so the scale predicted at the end of the step exceeds the present
            // one.
            EXPECT_GT(scales[0], service->scale_factor(0)) << c.name << " " << step;
            EXPECT_EQ(circuit.thermal_scale, scales) << c.name << " " << step;
            // The 10 Ω resistor stamps 1 / (10 × scale). For example, a scale of 1.02 gives 1/10.2
            // S.
            EXPECT_DOUBLE_EQ(circuit.conductances[0].g, 1.0 / (10.0 * scales[0])) << c.name << " " << step;
            service->advance(power, 0.01);
            for (std::size_t i : {0u, 1u}) {
                // A 1e-14 tolerance means the prediction and the real step must follow the same
                // arithmetic.
                EXPECT_NEAR(service->scale_factor(i), scales[i], 1e-14) << c.name << " " << step << " " << i;
            }
            EXPECT_EQ(circuit.thermal_scale[0], service->scale_factor(0)) << c.name << " " << step;
        }
    }
}

TEST(ThermalService, ScaleAfterWithoutTemperatureScalingIsOne) {
    for (const bool enable : {false, true}) {
        Circuit circuit = resistors(1);
        SimulationOptions options = thermal_on();
        options.thermal.enable = enable;
        // Under LossOnly, with modelling both off and on, prediction yields all ones and the
        // resistor keeps its unscaled 1/10 = 0.1 S exactly.
        options.thermal.policy = ThermalCouplingPolicy::LossOnly;
        auto service = initialized(circuit, options);
        service->advance(std::vector<double>{10.0}, 0.1);
        const std::span<const double> scales = service->scale_after(0.1);
        EXPECT_TRUE(std::all_of(scales.begin(), scales.end(), [](double s) { return s == 1.0; })) << enable;
        EXPECT_EQ(circuit.thermal_scale, std::vector<double>{1.0}) << enable;
        EXPECT_EQ(circuit.conductances[0].g, 0.1) << enable;
    }
}
