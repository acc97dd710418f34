#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/mixed_domain_fixture.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::testing;

namespace {

// One "run": samples at t = 0, h, 2h, ... with the same input on node 0.
Channels run_series(MixedCircuit& m, double input, int samples, double h) {
    Channels last;
    for (int k = 0; k < samples; ++k) {
        last = m.step({input}, k * h);
    }
    return last;
}

}  // namespace

TEST(MixedDomainPersistence, StateCarriesOverToASecondCallSeries) {
    MixedCircuit m(1);
    m.add("pi_controller", "PI", {0}, {{"kp", 0.0}, {"ki", 1.0}});
    m.add("fuse", "F", {0, -1}, {{"g_on", 1.0}, {"blow_i2t", 3.0}});
    m.add("circuit_breaker", "CB", {0, -1}, {{"g_on", 1.0}, {"trip_current", 1.0}, {"trip_time", 10.0}});
    const double h = 0.25;

    Channels first = run_series(m, 1.0, 5, h);
    EXPECT_DOUBLE_EQ(first.at("PI"), 1.0);  // the integral of 1 over 1 s
    EXPECT_DOUBLE_EQ(first.at("F.i2t"), 1.0);
    EXPECT_DOUBLE_EQ(first.at("CB.trip_timer"), 1.0);

    // The second series restarts at t = 0: its first sample sees dt = 0 (time went
    // back), then everything continues from where the first series stopped.
    Channels second = run_series(m, 1.0, 5, h);
    EXPECT_DOUBLE_EQ(second.at("PI"), 2.0);
    EXPECT_DOUBLE_EQ(second.at("F.i2t"), 2.0);
    EXPECT_DOUBLE_EQ(second.at("CB.trip_timer"), 2.0);
    EXPECT_EQ(second.at("F.state"), 1.0);

    Channels third = run_series(m, 1.0, 5, h);
    EXPECT_EQ(third.at("F.state"), 0.0);
    // An opened fuse stays open in every later series, even with no voltage across it.
    Channels fourth = run_series(m, 0.0, 2, h);
    EXPECT_EQ(fourth.at("F.state"), 0.0);
    EXPECT_DOUBLE_EQ(fourth.at("F.i2t"), 3.0);
}

TEST(MixedDomainPersistence, ReAddingClearsOnlyThatComponentsDerivedState) {
    MixedCircuit m(1);
    m.add("transfer_function", "TF1", {0}, {}, {{"num", "[1]"}, {"den", "[1, -0.5]"}});
    m.add("transfer_function", "TF2", {0}, {}, {{"num", "[1]"}, {"den", "[1, -0.5]"}});
    m.add("delay_block", "D", {0}, {{"delay", 1.0}});
    m.add("pi_controller", "PI", {0}, {{"kp", 0.0}, {"ki", 1.0}});
    m.add("lookup_table", "LUT", {0}, {}, {{"x", "[0, 10]"}, {"y", "[0, 10]"}});
    m.add("fuse", "F", {0, -1}, {{"g_on", 1.0}, {"blow_i2t", 0.5}});
    run_series(m, 1.0, 3, 0.5);
    ASSERT_EQ(m.step({1.0}, 1.5).at("F.state"), 0.0);
    const double integral = m.circuit.control_values.at("PI.integral");
    EXPECT_DOUBLE_EQ(integral, 1.5);

    // A transfer function re-added under its name starts a fresh difference equation.
    m.add("transfer_function", "TF1", {0}, {}, {{"num", "[2]"}, {"den", "[1]"}});
    EXPECT_EQ(m.circuit.transfer_input_history.count("TF1"), 0u);
    EXPECT_EQ(m.circuit.array_parameter_cache.count("TF1:num"), 0u);
    EXPECT_EQ(m.circuit.transfer_output_history.at("TF2").size(), 1u);
    EXPECT_EQ(m.circuit.delay_buffers.at("D").size(), 4u);

    // Re-adding the lookup table rebuilds its points from the new metadata, re-adding
    // the controller keeps its integral and re-adding the fuse leaves it blown.
    m.add("lookup_table", "LUT", {0}, {}, {{"x", "[0, 10]"}, {"y", "[0, 100]"}});
    m.add("pi_controller", "PI", {0}, {{"kp", 0.0}, {"ki", 1.0}});
    m.add("fuse", "F", {0, -1}, {{"g_on", 1.0}, {"blow_i2t", 0.5}});
    EXPECT_EQ(m.circuit.lookup_points_cache.count("LUT"), 0u);
    const Channels channels = m.step({1.0}, 2.0);
    EXPECT_DOUBLE_EQ(channels.at("LUT"), 10.0);
    EXPECT_DOUBLE_EQ(channels.at("TF1"), 2.0);
    EXPECT_DOUBLE_EQ(channels.at("TF2"), 1.0 + 0.5 * (1.0 + 0.5 * (1.0 + 0.5 * (1.0 + 0.5))));
    // Both PI descriptors share the name: the first integrates 0.5 s, the second sees dt = 0.
    EXPECT_DOUBLE_EQ(channels.at("PI"), integral + 0.5);
    EXPECT_EQ(channels.at("F.state"), 0.0);
    EXPECT_EQ(m.circuit.num_virtual_components(), 10u);
}
