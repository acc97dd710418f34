#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::v1 {

// Average loss of one device by kind (W).
struct LossBreakdown {
    double conduction = 0.0;
    double turn_on = 0.0;
    double turn_off = 0.0;
    double reverse_recovery = 0.0;

    double total() const { return conduction + turn_on + turn_off + reverse_recovery; }
    double switching() const { return turn_on + turn_off + reverse_recovery; }
};

// Energy integrator of one device. Only construction and reset write the start time, so
// the duration is the sum of the sample steps since then; switching events add energy
// without time.
class LossAccumulator {
public:
    void reset() { *this = LossAccumulator{}; }
    // Inline: every accepted step adds one per dissipating device.
    void add_sample(double P_cond, double dt) {
        conduction = std::fma(P_cond, dt, conduction);
        total = std::fma(P_cond, dt, total);
        ++sample_count;
        end_time += dt;
    }
    void add_switching_event(double E_sw) {
        switching += E_sw;
        total += E_sw;
    }

    double total_energy() const { return total; }
    double conduction_energy() const { return conduction; }
    double switching_energy() const { return switching; }
    double duration() const { return end_time - start_time; }
    double average_power() const { return per_duration(total); }
    double average_conduction_power() const { return per_duration(conduction); }
    double average_switching_power() const { return per_duration(switching); }
    std::size_t num_samples() const { return static_cast<std::size_t>(sample_count); }

private:
    // 0 for a zero, negative or NaN duration.
    double per_duration(double energy) const {
        const double d = duration();
        return d > 0.0 ? energy / d : 0.0;
    }

    double total = 0.0;       // J
    double conduction = 0.0;  // J
    double switching = 0.0;   // J
    std::uint64_t sample_count = 0;
    double start_time = 0.0;  // s
    double end_time = 0.0;    // s
};

// Loss result of one device.
struct LossResult {
    std::string device_name;
    LossBreakdown breakdown;
    double total_energy = 0.0;             // J
    double average_power = 0.0;            // W
    double peak_power = 0.0;               // W
    double rms_current = 0.0;              // A
    double avg_current = 0.0;              // A
    double efficiency_contribution = 0.0;  // percent of the system loss
    std::vector<double> power_waveform;    // W
    std::vector<double> times;             // s

    // Peak (first of equal maxima) and average of power_waveform: over time when times holds
    // one time per sample over a positive span, else the mean; nothing when it is empty.
    void compute_stats();
};

// Losses of every device with totals and efficiency.
struct SystemLossSummary {
    std::vector<LossResult> device_losses;
    double total_loss = 0.0;        // W
    double total_conduction = 0.0;  // W
    double total_switching = 0.0;   // W
    double input_power = 0.0;       // W
    double output_power = 0.0;      // W
    double efficiency = 0.0;        // ratio

    // Totals from the rows' breakdowns; output power and efficiency only with a positive
    // input power, the rows' shares only with a positive total loss.
    void compute_totals();
};

}  // namespace tarvex::v1
