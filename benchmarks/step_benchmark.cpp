// One accepted transient step of a switching converter cell, as the transient loop takes it:
// Simulator::solve_step_into a result kept between steps, then the history update made on
// acceptance. Prints the time per step and
// the heap allocations per step after warm-up, on the segment path (cache hit) and on the
// direct Newton path of an ideal-switch buck cell (one topology throughout, so the segment
// path reuses its factorisation), and on the Newton path of a MOSFET and diode buck cell,
// where the segment path is disabled.

#include <chrono>
#include <cstdio>

#include "allocation_counting.hpp"
#include "converter_cells.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;

constexpr double step = 1e-7;
constexpr int warm_up_steps = 20;
constexpr int measured_steps = 20000;

struct Row {
    const char* name;
    void (*build)(Circuit&);
    FormulationMode formulation;
};

void run(const Row& row) {
    Circuit circuit;
    row.build(circuit);
    SimulationOptions options;
    options.formulation_mode = row.formulation;
    options.direct_formulation_fallback = false;
    Simulator simulator(circuit, options);
    // Trapezoidal companions throughout, as a variable-step run at BDF order 2.
    simulator.options.enable_bdf_order_control = true;
    simulator.bdf_controller.order = 2;

    Eigen::VectorXd x = Eigen::VectorXd::Zero(circuit.system_size());
    circuit.update_history(x, true);
    double t = 0.0;
    int failures = 0;
    NewtonResult r;
    const auto accept_step = [&] {
        simulator.solve_step_into(r, t + step, step, x);
        failures += r.success() ? 0 : 1;
        x.swap(r.solution);
        circuit.update_history(x, false);
        t += step;
    };
    for (int k = 0; k < warm_up_steps; ++k) {
        accept_step();
    }
    const long before = tarvex_benchmarks::default_allocation_counter;
    const auto start = Clock::now();
    for (int k = 0; k < measured_steps; ++k) {
        accept_step();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long allocated = tarvex_benchmarks::default_allocation_counter - before;
    std::printf("%-34s %-44s %10.2f %12.2f %9d\n", row.name, simulator.last_step_path.label.c_str(),
                1e6 * seconds / measured_steps, static_cast<double>(allocated) / measured_steps, failures);
}

}  // namespace

int main() {
    std::printf("counting %s; %d steps of %.0e s after %d warm-up steps\n", counted_allocations, measured_steps, step,
                warm_up_steps);
    std::printf("%-34s %-44s %10s %12s %9s\n", "cell, path", "last step path", "us/step", "allocs/step", "failures");
    const Row rows[] = {
        {"ideal-switch buck, segment", tarvex_benchmarks::build_ideal_switch_buck, FormulationMode::ProjectedWrapper},
        {"ideal-switch buck, direct Newton", tarvex_benchmarks::build_ideal_switch_buck, FormulationMode::Direct},
        {"MOSFET and diode buck, Newton", tarvex_benchmarks::build_buck_cell, FormulationMode::ProjectedWrapper},
    };
    for (const Row& row : rows) {
        run(row);
    }
    return 0;
}
