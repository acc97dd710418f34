#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace tarvex::v1 {

class Circuit;

// Which of a circuit's switching devices conduct at a state, as one key: switches by their
// closed flag or control voltage, diodes and IGBTs as the stamps read them, MOSFETs by their
// channel. Two states with the same key stand in the same linear piece of the circuit (up
// to a MOSFET's own square law), so what the circuit does to a disturbance is alike in both.
class SwitchingTopology {
public:
    // Finds the switching devices; the readings after it allocate nothing.
    void start(const Circuit& circuit);
    std::uint64_t key(const Circuit& circuit, const Eigen::VectorXd& x) const;

private:
    std::vector<std::size_t> devices;
};

}  // namespace tarvex::v1
