// Builds a small buck-converter cell and prints its signal names and initial state.

#include <cstdio>

#include "tarvex/core/circuit.hpp"

int main() {
    using namespace tarvex::v1;
    Circuit circuit;
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, Circuit::ground(), 24.0);
    circuit.add_switch("S1", in, sw, true);
    circuit.add_diode("D1", Circuit::ground(), sw);
    circuit.add_inductor("L1", sw, out, 100e-6, 0.5);
    circuit.add_capacitor("C1", out, Circuit::ground(), 47e-6, 12.0);
    circuit.add_resistor("Rload", out, Circuit::ground(), 6.0);

    std::printf("%zu devices, %d nodes, %d branch currents\n", circuit.num_devices(), circuit.num_nodes(),
                circuit.num_branches());
    const auto names = circuit.signal_names();
    const auto x0 = circuit.initial_state();
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::printf("  %-10s %10.4f\n", names[i].c_str(), x0[static_cast<Eigen::Index>(i)]);
    }
    return 0;
}
