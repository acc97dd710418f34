#include "tarvex/simulation/losses/loss_records.hpp"

#include <cmath>

#include "tarvex/simulation/time_average.hpp"

namespace tarvex::v1 {

void LossResult::compute_stats() {
    if (power_waveform.empty()) {
        return;
    }
    double peak = power_waveform.front();
    double sum = 0.0;
    for (double p : power_waveform) {
        if (p > peak) {
            peak = p;
        }
        sum += p;
    }
    peak_power = peak;
    // With a time for every sample the samples may be spaced as the steps were: the average
    // is then over time. Without, they stand for equal spans.
    const bool timed = times.size() == power_waveform.size() && times.back() > times.front();
    average_power = timed ? time_average(times, power_waveform)
                        : sum / static_cast<double>(power_waveform.size());
}

void SystemLossSummary::compute_totals() {
    total_loss = 0.0;
    total_conduction = 0.0;
    total_switching = 0.0;
    for (const LossResult& row : device_losses) {
        total_loss += row.breakdown.total();
        total_conduction += row.breakdown.conduction;
        total_switching += row.breakdown.switching();
    }
    if (input_power > 0.0) {
        output_power = input_power - total_loss;
        efficiency = output_power / input_power;
    }
    if (total_loss > 0.0) {
        for (LossResult& row : device_losses) {
            row.efficiency_contribution = row.breakdown.total() * 100.0 / total_loss;
        }
    }
}

}  // namespace tarvex::v1
