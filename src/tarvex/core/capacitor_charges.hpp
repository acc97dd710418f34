#pragma once

#include <vector>

#include <Eigen/Core>

namespace tarvex::v1 {

class Circuit;

// Makes the node voltages x agree with the capacitors' initial voltages where those can all
// hold, and conserve the capacitors' charges where they cannot. Initial voltages that
// disagree around a loop of capacitors (or across a capacitor between two nodes already set
// otherwise) describe no state: the moment such a start is let go, currents far faster than
// any step share the charge among the capacitors until the voltages agree. That leaves every
// node's charge, the sum over the capacitor plates on it of C times the plate's initial
// voltage, as it was: each group of nodes that capacitors join takes the voltages that keep
// those charges, with the nodes in `fixed` (set by grounded sources) and ground holding
// theirs. A group that nothing fixes keeps the voltage x gives its lowest node; its common
// mode is no state of the circuit. x is unchanged where every capacitor agrees already.
void conserve_capacitor_charges(const Circuit& circuit, Eigen::VectorXd& x, const std::vector<bool>& fixed);

}  // namespace tarvex::v1
