// Jacobian and residual assembly: time per call and heap allocations per call after
// the first, for RC ladders of growing size and for a switching converter cell.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "allocation_counting.hpp"
#include "converter_cells.hpp"
#include "tarvex/core/circuit.hpp"

namespace {

using tarvex::v1::Circuit;
using Clock = std::chrono::steady_clock;

std::string numbered(char prefix, int index) {
    std::string name(1, prefix);
    name += std::to_string(index);
    return name;
}

// Per section a series resistor and a shunt capacitor, driven by a source. The source
// comes last: nodes added after a branch owner renumber every branch.
void build_rc_ladder(Circuit& circuit, int sections) {
    const int first = circuit.add_node("n0");
    int previous = first;
    for (int s = 1; s <= sections; ++s) {
        const int node = circuit.add_node(numbered('n', s));
        circuit.add_resistor(numbered('R', s), previous, node, 100.0);
        circuit.add_capacitor(numbered('C', s), node, -1, 1e-9);
        previous = node;
    }
    circuit.add_voltage_source("V1", first, -1, 1.0);
}

struct Figures {
    double seconds_per_call = 0.0;
    double allocations_per_call = 0.0;
};

// The circuit time advances every call so that time-varying sources switch.
template <typename Assemble>
Figures measure(Circuit& circuit, int calls, Assemble&& assemble) {
    assemble();  // warm-up: the first call may size buffers and build the pattern
    const std::size_t allocations_before = heap_counting::allocations;
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) {
        circuit.set_current_time(call * 1e-6);
        assemble();
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return {elapsed.count() / calls, static_cast<double>(heap_counting::allocations - allocations_before) / calls};
}

void report(const char* name, Circuit& circuit, int calls) {
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(circuit.system_size(), 0.0, 1.0);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    const Figures jacobian = measure(circuit, calls, [&] { circuit.assemble_jacobian(J, f, x); });
    const Figures residual = measure(circuit, calls, [&] { circuit.assemble_residual(f, x); });
    // A fresh matrix every call forces the rebuild from triplets: the path before pattern reuse.
    const Figures rebuilt = measure(circuit, calls, [&] {
        Circuit::SparseMatrix fresh;
        circuit.assemble_jacobian(fresh, f, x);
    });
    const double devices = static_cast<double>(circuit.num_devices());
    std::printf("%-22s %9zu %9d %10lld %12.2f %10.1f %12.1f %12.2f %14.2f %12.2f\n", name, circuit.num_devices(),
                circuit.system_size(), static_cast<long long>(J.nonZeros()), jacobian.seconds_per_call * 1e6,
                jacobian.seconds_per_call * 1e9 / devices, jacobian.allocations_per_call,
                residual.seconds_per_call * 1e6, residual.allocations_per_call, rebuilt.seconds_per_call * 1e6);
}

int calls_for(int devices) { return std::max(20, 4'000'000 / std::max(devices, 1)); }

}  // namespace

int main() {
    std::printf("%-22s %9s %9s %10s %12s %10s %12s %12s %14s %12s\n", "circuit", "devices", "unknowns", "nonzeros",
                "J+f us/call", "ns/device", "J+f allocs", "f us/call", "f allocs", "rebuild us");
    for (int sections : {1'000, 10'000, 100'000}) {
        Circuit circuit;
        build_rc_ladder(circuit, sections);
        std::string name = "rc ladder ";
        name += std::to_string(sections);
        report(name.c_str(), circuit, calls_for(static_cast<int>(circuit.num_devices())));
    }
    Circuit buck;
    tarvex_benchmarks::build_buck_cell(buck);
    report("buck cell", buck, 200'000);
    return 0;
}
