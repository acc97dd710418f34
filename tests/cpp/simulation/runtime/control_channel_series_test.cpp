#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulation/runtime/hand_driven_run.hpp"

using namespace tarvex::v1;
using tarvex::testing::HandDrivenRun;

// Samples after the first go to the series found for the step's channels then. Generators
// with three channels each give a step more channels than the result reserves room for, and
// each duty series must still hold only its own generator's duty.
TEST(ControlChannelSeries, EverySampleLandsInItsOwnChannel) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_voltage_source("V1", a, -1, 1.0);
    constexpr int generators = 12;
    for (int k = 0; k < generators; ++k) {
        circuit.add_virtual_component("pwm_generator", "P" + std::to_string(k), {a},
                                      {{"duty", (k + 0.5) / generators}, {"frequency", 1e3}});
    }
    HandDrivenRun run(circuit);
    run.options.enable_losses = false;
    Eigen::VectorXd x(2);
    x << 1.0, 0.0;
    run.start(x, 0.0);
    for (int s = 0; s < 40; ++s) {
        run.step(3.7e-5, x);
    }
    const std::size_t samples = run.result.time.size();
    for (int k = 0; k < generators; ++k) {
        const std::string name = "P" + std::to_string(k);
        const std::vector<double>& duty = run.result.virtual_channels.at(name + ".duty");
        ASSERT_EQ(duty.size(), samples) << name;
        for (std::size_t i = 0; i < samples; ++i) {
            ASSERT_DOUBLE_EQ(duty[i], (k + 0.5) / generators) << name << " sample " << i;
        }
        // The carrier is a triangle at 1 kHz: 2 t f folded into [0, 1].
        const std::vector<double>& carrier = run.result.virtual_channels.at(name + ".carrier");
        for (std::size_t i = 0; i < samples; ++i) {
            const double phase = std::fmod(run.result.time[i] * 1e3, 1.0);
            ASSERT_NEAR(carrier[i], phase <= 0.5 ? 2.0 * phase : 2.0 * (1.0 - phase), 1e-12) << name << " " << i;
        }
    }
}
