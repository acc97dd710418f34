#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tarvex/simulation/losses/loss_records.hpp"

namespace tarvex::v1 {

class Circuit;
struct SimulationOptions;

// Where an accounted step started.
struct StepStart {
    // The step starts at a discontinuity: the run's start, a source edge, a switching.
    bool after_discontinuity = false;
    // The state just after that discontinuity, when the run solved it; null otherwise. The run
    // reaches it by backward-Euler micro steps, `offset` long in all, from the step's start,
    // and the step covers them.
    const Eigen::VectorXd* state = nullptr;
    double offset = 0.0;
    // A backward-Euler solve of probe_step from `state`, or, where that is null, from the
    // step's start, from which the step itself is then backward Euler too; null: none.
    const Eigen::VectorXd* probe = nullptr;
    double probe_step = 0.0;
    // The step was backward Euler: the charge it moved through a device is its end current
    // times the step.
    bool backward_euler = false;
};

// The power-loss account of one transient run, device by device.
class LossService {
public:
    virtual ~LossService() = default;
    virtual void initialize() = 0;
    virtual void add_switching_energy(std::string_view device_name, bool turn_on, double energy) = 0;
    virtual void add_reverse_recovery_energy(std::string_view device_name, double energy) = 0;
    // An empty thermal_scale means scale 1 for every device.
    virtual void accumulate_step(const Eigen::VectorXd& x, double dt, std::span<const double> thermal_scale) = 0;
    // The same for a step whose start the caller knows; an account that cannot use it
    // accounts the step as above.
    virtual void accumulate_step_from(const StepStart& start, const Eigen::VectorXd& x, double dt,
                                      std::span<const double> thermal_scale) {
        static_cast<void>(start);
        accumulate_step(x, dt, thermal_scale);
    }
    // The conduction power of each device in state x at the given scales, into `power` (one
    // entry per device), accounting nothing; an account that cannot tell leaves it as it is.
    virtual void conduction_power_at(const Eigen::VectorXd& x, std::span<const double> thermal_scale,
                                     std::span<double> power) {
        static_cast<void>(x);
        static_cast<void>(thermal_scale);
        static_cast<void>(power);
    }
    // Per-device powers of the last accepted step; valid until the next initialize or
    // accumulate_step.
    virtual std::span<const double> last_device_conduction_power() const = 0;
    virtual std::span<const double> last_device_turn_on_power() const = 0;
    virtual std::span<const double> last_device_turn_off_power() const = 0;
    virtual std::span<const double> last_device_reverse_recovery_power() const = 0;
    virtual std::span<const double> last_device_power() const = 0;
    // The devices whose powers may be non-zero, valid until the next initialize; the
    // others' powers stay 0. Null: any device's may.
    virtual const std::vector<std::size_t>* powered_devices() const { return nullptr; }
    // The devices whose turn-on, turn-off or reverse-recovery power of the last step may be
    // non-zero, valid until the next initialize or accumulate_step; every other device's
    // total power is its conduction power. Null: any device's may.
    virtual const std::vector<std::size_t>* switching_devices() const { return nullptr; }
    virtual SystemLossSummary finalize(double duration) = 0;
};

// The default loss service over a circuit and a simulator's options copy (both must
// outlive it). It is returned uninitialised: the registry builder initialises it.
std::shared_ptr<LossService> make_default_loss_service(const Circuit& circuit, const SimulationOptions& options);

}  // namespace tarvex::v1
