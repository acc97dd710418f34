#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace tarvex::v1 {

class Circuit;

// Whether each device that commutes between two linear pieces (an ideal diode, an IGBT)
// conducts, read at accepted states by the test its transient stamp uses. A reading that
// differs from the one before says that the topology changed in between though no switch
// was set: the devices' histories then hold the derivatives of the old topology.
//
// A device counts as having changed only once its new state carries a current beyond the
// current tolerance (a diode or collector voltage past current_tolerance over its on
// conductance): one that rests at its edge with no current (a diode after the capacitor it
// charged is full) flips its stamp's state on the solves' round-off at every step, which
// changes nothing in the circuit.
class CommutationStates {
public:
    // Finds the commuting devices and takes the reading at x, without reporting it. The
    // storage is sized here, so that the readings after it allocate nothing.
    void start(const Circuit& circuit, const Eigen::VectorXd& x, double current_tolerance);
    // Takes the reading at x; true when any device's state differs from the last reading.
    bool changed(const Circuit& circuit, const Eigen::VectorXd& x);
    // The device index of the first device whose state the last reading that saw a change
    // found changed.
    std::size_t last_changed_device() const { return last_changed; }
    // True when any device's state at x differs from the last reading, which stays.
    bool differs(const Circuit& circuit, const Eigen::VectorXd& x) const;
    // The first device (its place among the commuting devices) whose state at x differs from
    // the last reading; the count of commuting devices when none does.
    std::size_t first_differing(const Circuit& circuit, const Eigen::VectorXd& x) const;
    // How far the device at that place stands at x from changing its state: positive while
    // it conducts, negative while it blocks, zero at the change (a diode's voltage; an
    // IGBT's smaller of its gate's excess over the threshold and its collector voltage).
    double margin(const Circuit& circuit, std::size_t place, const Eigen::VectorXd& x) const;

private:
    // Whether device at place i conducts at x, given its last reading.
    bool conducts_at(const Circuit& circuit, std::size_t i, const Eigen::VectorXd& x) const;

    std::vector<std::size_t> devices;
    std::vector<std::uint8_t> conducting;
    // Per device, how far past its edge its voltage must be for the state to count.
    std::vector<double> band;
    std::size_t last_changed = 0;
};

}  // namespace tarvex::v1
