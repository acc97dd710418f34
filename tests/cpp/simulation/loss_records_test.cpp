#include <gtest/gtest.h>

#include "tarvex/simulation/losses/loss_records.hpp"

using namespace tarvex::v1;

namespace {

void expect_empty(const LossAccumulator& acc) {
    EXPECT_EQ(acc.total_energy(), 0.0);
    EXPECT_EQ(acc.conduction_energy(), 0.0);
    EXPECT_EQ(acc.switching_energy(), 0.0);
    EXPECT_EQ(acc.duration(), 0.0);
    EXPECT_EQ(acc.average_power(), 0.0);
    EXPECT_EQ(acc.average_conduction_power(), 0.0);
    EXPECT_EQ(acc.average_switching_power(), 0.0);
    EXPECT_EQ(acc.num_samples(), 0u);
}

LossResult row(const char* name, LossBreakdown breakdown) {
    LossResult r;
    r.device_name = name;
    r.breakdown = breakdown;
    return r;
}

}  // namespace

TEST(LossBreakdown, TotalAndSwitching) {
    const LossBreakdown b{1.0, 2.0, 4.0, 8.0};
    EXPECT_EQ(b.total(), 15.0);
    EXPECT_EQ(b.switching(), 14.0);
    EXPECT_EQ(LossBreakdown{}.total(), 0.0);
}

TEST(LossAccumulator, EnergiesDurationAndAverages) {
    LossAccumulator acc;
    expect_empty(acc);

    acc.add_sample(10.0, 0.5);
    acc.add_sample(10.0, 0.5);
    acc.add_switching_event(1.0);
    EXPECT_DOUBLE_EQ(acc.total_energy(), 11.0);
    EXPECT_DOUBLE_EQ(acc.conduction_energy(), 10.0);
    EXPECT_DOUBLE_EQ(acc.switching_energy(), 1.0);
    EXPECT_DOUBLE_EQ(acc.duration(), 1.0);
    EXPECT_DOUBLE_EQ(acc.average_power(), 11.0);
    EXPECT_DOUBLE_EQ(acc.average_conduction_power(), 10.0);
    EXPECT_DOUBLE_EQ(acc.average_switching_power(), 1.0);
    EXPECT_EQ(acc.num_samples(), 2u);

    acc.reset();
    expect_empty(acc);
}

// Constant power over uneven steps: the energy is P times the elapsed time and the mean
// power is P again.
TEST(LossAccumulator, ConstantPowerEnergyBalance) {
    LossAccumulator acc;
    const double power = 37.5;
    double elapsed = 0.0;
    for (double dt : {1e-6, 2.5e-6, 0.3e-6, 7e-6, 1e-6}) {
        acc.add_sample(power, dt);
        elapsed += dt;
    }
    EXPECT_NEAR(acc.total_energy(), power * elapsed, 1e-15);
    EXPECT_NEAR(acc.duration(), elapsed, 1e-18);
    EXPECT_NEAR(acc.average_power(), power, 1e-9);
    EXPECT_EQ(acc.num_samples(), 5u);
}

TEST(LossAccumulator, NoDurationMeansNoAverage) {
    LossAccumulator only_events;
    only_events.add_switching_event(1.0);
    EXPECT_EQ(only_events.total_energy(), 1.0);
    EXPECT_EQ(only_events.num_samples(), 0u);
    EXPECT_EQ(only_events.average_power(), 0.0);
    EXPECT_EQ(only_events.average_switching_power(), 0.0);

    LossAccumulator negative;
    negative.add_sample(5.0, -1.0);
    EXPECT_EQ(negative.average_power(), 0.0);

    LossAccumulator nan_step;
    nan_step.add_sample(5.0, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(nan_step.average_power(), 0.0);
}

TEST(LossResult, ComputeStats) {
    LossResult r;
    r.compute_stats();
    EXPECT_EQ(r.peak_power, 0.0);
    EXPECT_EQ(r.average_power, 0.0);

    r.total_energy = 7.0;
    r.power_waveform = {1.0, 3.0, 2.0};
    r.compute_stats();
    EXPECT_EQ(r.peak_power, 3.0);
    EXPECT_EQ(r.average_power, 2.0);
    EXPECT_EQ(r.total_energy, 7.0);

    r.power_waveform = {-4.0, -1.0, -2.0};
    r.compute_stats();
    EXPECT_EQ(r.peak_power, -1.0);
    EXPECT_EQ(r.average_power, -7.0 / 3.0);
}

// Samples bunched where the steps were short stand for the time they cover: a power of 10 W
// for the first millisecond, sampled ten times over it, then 0 W for nine milliseconds,
// sampled twice, averages about 1 W (the linear ramps between samples are half-weighted),
// where the mean of the samples is 9 W.
TEST(LossResult, ComputeStatsAveragesOverTheGivenTimes) {
    LossResult r;
    for (int k = 0; k <= 10; ++k) {
        r.times.push_back(1e-4 * k);
        r.power_waveform.push_back(10.0);
    }
    r.times.insert(r.times.end(), {1.1e-3, 10e-3});
    r.power_waveform.insert(r.power_waveform.end(), {0.0, 0.0});
    r.compute_stats();
    EXPECT_EQ(r.peak_power, 10.0);
    // 10 W over 1 ms, the ramp to 0 over 0.1 ms: 10.5 mJ over 10 ms.
    EXPECT_DOUBLE_EQ(r.average_power, (10.0 * 1e-3 + 0.5 * 10.0 * 1e-4) / 10e-3);

    // Times that do not match the samples one for one, or span no time, give the mean.
    r.times.pop_back();
    r.compute_stats();
    EXPECT_DOUBLE_EQ(r.average_power, 110.0 / 13.0);
    r.times.assign(r.power_waveform.size(), 0.0);
    r.compute_stats();
    EXPECT_DOUBLE_EQ(r.average_power, 110.0 / 13.0);
}

TEST(SystemLossSummary, TotalsEfficiencyAndShares) {
    SystemLossSummary s;
    s.device_losses = {row("Q1", {1.0, 0.0, 0.0, 0.0}), row("D1", {0.0, 1.0, 1.0, 1.0})};
    s.input_power = 10.0;
    s.compute_totals();
    EXPECT_DOUBLE_EQ(s.total_loss, 4.0);
    EXPECT_DOUBLE_EQ(s.total_conduction, 1.0);
    EXPECT_DOUBLE_EQ(s.total_switching, 3.0);
    EXPECT_DOUBLE_EQ(s.output_power, 6.0);
    EXPECT_DOUBLE_EQ(s.efficiency, 0.6);
    EXPECT_DOUBLE_EQ(s.device_losses[0].efficiency_contribution, 25.0);
    EXPECT_DOUBLE_EQ(s.device_losses[1].efficiency_contribution, 75.0);
    // Energy balance of the converter.
    EXPECT_DOUBLE_EQ(s.output_power + s.total_loss, s.input_power);
}

TEST(SystemLossSummary, GuardsKeepPreviousValues) {
    SystemLossSummary s;
    s.device_losses = {row("Q1", {1.0, 0.5, 0.5, 0.0})};
    s.output_power = 7.0;
    s.efficiency = 0.7;
    s.compute_totals();
    EXPECT_DOUBLE_EQ(s.total_loss, 2.0);
    EXPECT_EQ(s.output_power, 7.0);
    EXPECT_EQ(s.efficiency, 0.7);

    SystemLossSummary lossless;
    lossless.device_losses = {row("R1", {})};
    lossless.device_losses[0].efficiency_contribution = 12.0;
    lossless.input_power = 5.0;
    lossless.compute_totals();
    EXPECT_EQ(lossless.total_loss, 0.0);
    EXPECT_EQ(lossless.device_losses[0].efficiency_contribution, 12.0);
    EXPECT_EQ(lossless.output_power, 5.0);
    EXPECT_EQ(lossless.efficiency, 1.0);

    // Totals are recomputed, not accumulated across calls.
    s.compute_totals();
    EXPECT_DOUBLE_EQ(s.total_loss, 2.0);
}
