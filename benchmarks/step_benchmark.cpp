// One accepted transient step, as the transient loop takes it: Simulator::solve_step_into a
// result kept between steps, then the history update made on acceptance. One row per path a
// step can take: the segment path on the hardened stack (ideal-switch buck) and on the
// default linear-solver kind (RC ladder, SparseLU); the direct Newton path; the Newton path
// of a MOSFET and diode buck, of an ideal-switch buck whose diode commutates every period
// (its switch set as its driver would, KLU refactoring through pivot changes), and of a
// half-wave rectifier on the default kind. Prints the time, heap allocations and Newton
// iterations per step after warm-up, and the share of the step spent reading the clock
// for telemetry two ways. "clock <=" is the calls telemetry counts per step times the
// cost of one timed call in a loop that does nothing else (a bound: a factorisation of an
// unchanged matrix is counted, not timed, and a Newton solve starts its time with the read
// that ended the factorisation before it). "clock ~" is the same calls at the cost a timed
// call adds to a step: after the measured steps, steps are timed one by one, alternately
// plain and enclosed in a few more timed calls, and the median difference of neighbouring
// steps over the extra calls is that cost, as the step's own work overlaps it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "allocation_counting.hpp"
#include "converter_cells.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/solvers/telemetry_clock.hpp"

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;

constexpr int warm_up_steps = 20;
constexpr int measured_steps = 20000;
constexpr int paired_steps = 10000;  // pairs of a plain and an enclosed step
constexpr int extra_timed_calls = 4;

struct Row {
    const char* name;
    void (*build)(Circuit&);
    FormulationMode formulation;
    double step;
    // Sets what a driver would set before the step starting at t, or nothing.
    void (*drive)(Circuit&, double t);
};

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Seconds one timed call spends reading the telemetry clock.
double timed_call_cost() {
    TelemetryClock clock;
    double sum = 0.0;
    const auto spin_start = Clock::now();
    while (Clock::now() - spin_start < std::chrono::milliseconds(5)) {
        const TelemetryClock::Mark mark = clock.start();
        sum += clock.seconds_since(mark);
    }
    constexpr int calls = 1000000;
    const auto start = Clock::now();
    for (int k = 0; k < calls; ++k) {
        const TelemetryClock::Mark mark = clock.start();
        sum += clock.seconds_since(mark);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return sum >= 0.0 ? seconds / calls : 0.0;
}

// Calls timed for telemetry so far: assemblies of both paths, analyses, factorisations, solves.
long timed_calls(const Simulator& simulator) {
    const LinearSolverTelemetry& solver = simulator.newton_solver.linear_solver().telemetry();
    const AssemblerTelemetry service = simulator.services.equation_assembler->telemetry();
    const AssemblerTelemetry& direct = simulator.direct_assembly_telemetry;
    return static_cast<long>(solver.total_analyze_calls + solver.total_factorize_calls + solver.total_solve_calls +
                             service.system_calls + service.residual_calls + direct.system_calls +
                             direct.residual_calls);
}

void run(const Row& row, double call_cost) {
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
    long iterations = 0;
    NewtonResult r;
    const auto accept_step = [&] {
        if (row.drive != nullptr) {
            row.drive(circuit, t);
        }
        simulator.solve_step_into(r, t + row.step, row.step, x);
        failures += r.success() ? 0 : 1;
        iterations += r.iterations;
        x.swap(r.solution);
        circuit.update_history(x, false);
        t += row.step;
    };
    for (int k = 0; k < warm_up_steps; ++k) {
        accept_step();
    }
    iterations = 0;
    const long calls_before = timed_calls(simulator);
    const long before = tarvex_benchmarks::default_allocation_counter;
    const auto start = Clock::now();
    for (int k = 0; k < measured_steps; ++k) {
        accept_step();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long allocated = tarvex_benchmarks::default_allocation_counter - before;
    const double calls = static_cast<double>(timed_calls(simulator) - calls_before) / measured_steps;
    const double per_step = seconds / measured_steps;
    const double newton = static_cast<double>(iterations) / measured_steps;

    // The extra timed calls each enclose a whole step, as telemetry's enclose the work they
    // time, so that their counter reads overlap with work as those do. Neighbouring steps do
    // nearly the same work, also where a waveform changes over a run.
    TelemetryClock extra_clock;
    double extra_sum = 0.0;
    std::vector<double> added(paired_steps);
    for (double& difference : added) {
        const auto plain_start = Clock::now();
        accept_step();
        const auto plain_end = Clock::now();
        std::array<TelemetryClock::Mark, extra_timed_calls> marks;
        for (TelemetryClock::Mark& mark : marks) {
            mark = extra_clock.start();
        }
        accept_step();
        for (const TelemetryClock::Mark& mark : marks) {
            extra_sum += extra_clock.seconds_since(mark);
        }
        const auto enclosed_end = Clock::now();
        difference = std::chrono::duration<double>((enclosed_end - plain_end) - (plain_end - plain_start)).count();
    }
    const double added_per_call = std::max(median(added), 0.0) / extra_timed_calls;
    std::printf("%-38s %-40s %9.2f %8.2f %7.2f %8.1f%% %8.1f%% %9d\n", row.name,
                simulator.last_step_path.label.c_str(), 1e6 * per_step, static_cast<double>(allocated) / measured_steps,
                newton, 100.0 * calls * call_cost / per_step, 100.0 * calls * added_per_call / per_step,
                failures + (extra_sum >= 0.0 ? 0 : 1));
}

}  // namespace

int main() {
    const double call_cost = timed_call_cost();
    std::printf("counting %s; %d steps after %d warm-up steps; a timed call reads the clock for %.1f ns\n",
                counted_allocations, measured_steps, warm_up_steps, 1e9 * call_cost);
    std::printf("%-38s %-40s %9s %8s %7s %9s %9s %9s\n", "cell, path", "last step path", "us/step", "allocs",
                "newton", "clock <=", "clock ~", "failures");
    using namespace tarvex_benchmarks;
    const auto switch_by_period = [](Circuit& circuit, double t) {
        circuit.set_switch_state("S1", std::fmod(t, 1e-5) < 5e-6);
    };
    const Row rows[] = {
        {"ideal-switch buck, segment", build_ideal_switch_buck, FormulationMode::ProjectedWrapper, 1e-7, nullptr},
        {"RC ladder 100, segment, default kind", build_rc_ladder_100, FormulationMode::ProjectedWrapper, 1e-8,
         nullptr},
        {"ideal-switch buck, direct Newton", build_ideal_switch_buck, FormulationMode::Direct, 1e-7, nullptr},
        {"MOSFET and diode buck, Newton", build_buck_cell, FormulationMode::ProjectedWrapper, 1e-7, nullptr},
        {"switch and diode buck, Newton", [](Circuit& circuit) { build_switch_and_diode_buck(circuit); },
         FormulationMode::ProjectedWrapper, 1e-7,
         switch_by_period},
        {"half-wave rectifier, Newton, default", build_half_wave_rectifier, FormulationMode::ProjectedWrapper, 1e-5,
         nullptr},
    };
    for (const Row& row : rows) {
        run(row, call_cost);
    }
    return 0;
}
