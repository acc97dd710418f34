/*
 * Gives a loss service that reports no loss at all. initialize sizes one vector of zeros to the
 * circuit's device count, and all five power accessors return views of that same vector.
 * Switching, recovery and step inputs are discarded. Before initialize runs, the views are empty.
 */
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/services/loss_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

// Placeholder until the loss account lands: zero powers, an empty summary.
class DefaultLossService final : public LossService {
public:
    DefaultLossService(const Circuit& circuit, const SimulationOptions& options) : circuit(&circuit), options(&options) {}

    // The vector is resized on each call, so the views follow the device count as of the last
    // initialize.
    void initialize() override { zero_power.assign(circuit->num_devices(), 0.0); }
    void add_switching_energy(std::string_view, bool, double) override {}
    void add_reverse_recovery_energy(std::string_view, double) override {}
    void accumulate_step(const Eigen::VectorXd&, double, std::span<const double>) override {}
    std::span<const double> last_device_conduction_power() const override { return zero_power; }
    std::span<const double> last_device_turn_on_power() const override { return zero_power; }
    std::span<const double> last_device_turn_off_power() const override { return zero_power; }
    std::span<const double> last_device_reverse_recovery_power() const override { return zero_power; }
    std::span<const double> last_device_power() const override { return zero_power; }
    // Every field of the summary is value-initialized, whatever end time is passed.
    SystemLossSummary finalize(double) override { return {}; }

private:
    const Circuit* circuit;
    const SimulationOptions* options;
    std::vector<double> zero_power;
};

}  // namespace

std::shared_ptr<LossService> make_default_loss_service(const Circuit& circuit, const SimulationOptions& options) {
    return std::make_shared<DefaultLossService>(circuit, options);
}

}  // namespace tarvex::v1
