// One accepted transient step of a switching converter cell: Simulator::solve_step followed
// by the history update the transient loop makes on acceptance. Prints the time per step and
// the heap allocations per step after warm-up, on the segment path (cache hit) and on the
// direct Newton path of an ideal-switch buck cell, and on the Newton path of a MOSFET and
// diode buck cell, where the segment path is disabled.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

long allocations = 0;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_SANITIZED 1
#endif
#endif

#if defined(TARVEX_SANITIZED)
// The sanitizers own the allocator; nothing is counted.
constexpr const char* counted = "nothing (sanitized build)";
#else
#if defined(__GLIBC__)
// Eigen allocates with malloc rather than operator new, so on glibc the malloc family is
// interposed and counts every heap allocation, operator new's included.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

void* malloc(std::size_t size) {
    ++allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    ++allocations;
    return __libc_realloc(p, size);
}
}
constexpr bool counts_malloc = true;
constexpr const char* counted = "malloc, calloc, realloc and operator new";
#else
constexpr bool counts_malloc = false;
constexpr const char* counted = "operator new only";
#endif

void* operator new(std::size_t size) {
    if (!counts_malloc) {
        ++allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace tarvex::v1;
using Clock = std::chrono::steady_clock;

constexpr double step = 1e-7;
constexpr int warm_up_steps = 20;
constexpr int measured_steps = 20000;

// Synchronous buck: 48 V input, 1 mΩ / 1 nS switches with the high side closed and the low
// side open for the whole measurement (one topology, so the segment path reuses its
// factorisation), LC filter and load.
void build_ideal_switch_buck(Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_switch("S_high", in, sw, true, 1e3, 1e-9);
    circuit.add_switch("S_low", sw, -1, false, 1e3, 1e-9);
    circuit.add_inductor("L1", sw, out, 22e-6);
    circuit.add_capacitor("C1", out, -1, 47e-6);
    circuit.add_resistor("Rload", out, -1, 2.4);
}

// Buck with a PWM-driven MOSFET and a freewheeling diode: nonlinear, so Newton takes every step.
void build_mosfet_buck(Circuit& circuit) {
    const int in = circuit.add_node("in");
    const int gate = circuit.add_node("gate");
    const int sw = circuit.add_node("sw");
    const int out = circuit.add_node("out");
    circuit.add_voltage_source("Vin", in, -1, 48.0);
    circuit.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1e5, 0.4);
    circuit.add_mosfet("M1", gate, in, sw);
    circuit.add_diode("D1", -1, sw);
    circuit.add_inductor("L1", sw, out, 22e-6);
    circuit.add_capacitor("C1", out, -1, 47e-6);
    circuit.add_resistor("Rload", out, -1, 2.4);
}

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
    const auto accept_step = [&] {
        const NewtonResult r = simulator.solve_step(t + step, step, x);
        failures += r.success() ? 0 : 1;
        x = r.solution;
        circuit.update_history(x, false);
        t += step;
    };
    for (int k = 0; k < warm_up_steps; ++k) {
        accept_step();
    }
    const long before = allocations;
    const auto start = Clock::now();
    for (int k = 0; k < measured_steps; ++k) {
        accept_step();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long allocated = allocations - before;
    std::printf("%-34s %-44s %10.2f %12.2f %9d\n", row.name, simulator.last_step_path.label.c_str(),
                1e6 * seconds / measured_steps, static_cast<double>(allocated) / measured_steps, failures);
}

}  // namespace

int main() {
    std::printf("counting %s; %d steps of %.0e s after %d warm-up steps\n", counted, measured_steps, step,
                warm_up_steps);
    std::printf("%-34s %-44s %10s %12s %9s\n", "cell, path", "last step path", "us/step", "allocs/step", "failures");
    const Row rows[] = {
        {"ideal-switch buck, segment", build_ideal_switch_buck, FormulationMode::ProjectedWrapper},
        {"ideal-switch buck, direct Newton", build_ideal_switch_buck, FormulationMode::Direct},
        {"MOSFET and diode buck, Newton", build_mosfet_buck, FormulationMode::ProjectedWrapper},
    };
    for (const Row& row : rows) {
        run(row);
    }
    return 0;
}
