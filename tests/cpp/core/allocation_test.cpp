/*
 * Checks that a Circuit stops touching the heap once it has been warmed up. Repeated assemblies,
 * history updates and stage captures allocate nothing, a mixed-domain step allocates only the
 * result it returns, and a step written into a kept result allocates nothing. heap_counting::count
 * runs a callable and reports the allocations and releases made inside it, and every test skips
 * when heap_counting::available is false. Each counted region comes after uncounted calls of the
 * same kind, so buffers and sparsity patterns built on first use already exist when counting
 * starts.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/assembly_support.hpp"
#include "heap_counting.hpp"

namespace {

using namespace tarvex::v1;
using namespace assembly_support;
using heap_counting::Counts;
using heap_counting::count;

}  // namespace

TEST(Allocations, AssemblyHistoryAndStagesAllocateNothingAfterWarmUp) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    Circuit circuit;
    build_every_device(circuit);
    const int n = circuit.system_size();
    // LinSpaced gives every unknown a different value, and the same state serves every call and
    // every mode.
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, -2.0, 6.0);
    // Node and branch vectors for the harmonic-balance residual, sized from the circuit's node and
    // branch counts.
    const std::vector<double> dv(static_cast<std::size_t>(circuit.num_nodes()), 10.0);
    const std::vector<double> di(static_cast<std::size_t>(circuit.num_branches()), -3.0);
    Circuit::SparseMatrix J;
    Eigen::VectorXd f;
    // Each mode is selected and then assembled once without counting, so whatever that mode's
    // assembly allocates on first use is in place before the counted loop.
    for (Mode mode : all_modes) {
        select_mode(circuit, mode, 1e-6);
        circuit.assemble_jacobian(J, f, x);  // warm-up: buffers and pattern
        const Counts counts = count([&] {
            for (int iteration = 0; iteration < 3; ++iteration) {
                // Moving the time between iterations gives the sine and PWM sources new values, so
                // the loop does not repeat one identical call.
                circuit.set_current_time(iteration * 3.3e-5);
                circuit.assemble_jacobian(J, f, x);
                circuit.assemble_residual(f, x);
                circuit.assemble_residual_hb(f, x, iteration * 1e-4, dv, di);
                circuit.capture_trbdf2_stage1(x);
                circuit.capture_sdirk_stage1(x, 1e-6, 0.29);
                // The second argument is true only on the first pass, so both forms of the history
                // update are counted.
                circuit.update_history(x, iteration == 0);
            }
        });
        EXPECT_EQ(counts.allocations, 0u) << mode_name(mode);
    }
}

namespace {

// Every kind of virtual component the mixed-domain step writes channels for.
Circuit mixed_domain_circuit() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int b = circuit.add_node("b");
    circuit.add_resistor("R_load_resistance", a, b, 10.0);
    circuit.add_inductor("L_primary_winding", a, -1, 1e-3);
    circuit.add_inductor("L_secondary_winding", b, -1, 4e-3);
    circuit.add_switch("S_main_contactor", a, -1);
    circuit.add_switch("S_auxiliary_contact", b, -1);
    circuit.add_mosfet("M_high_side_switch", a, b, -1);
    PWMParams pwm;
    pwm.frequency = 1e3;
    circuit.add_pwm_voltage_source("P_gate_driver_source", b, -1, pwm);
    circuit.bind_switch_driver("P_gate_driver_source", "S_auxiliary_contact");
    // Names and keys longer than a short-string buffer, so a key built per step would show.
    circuit.add_virtual_component("pi_controller", "output_voltage_controller", {a, b},
                                  {{"kp", 0.5}, {"ki", 20.0}, {"output_max", 1.0}});
    circuit.add_virtual_component("pwm_generator", "high_side_modulator", {a},
                                  {{"duty_from_input", 1.0}, {"duty_gain", 0.1}},
                                  {{"target_component", "M_high_side_switch"}});
    circuit.add_virtual_component("relay", "main_contactor_relay", {a, b}, {{"pickup_voltage", 0.5}},
                                  {{"target_component_no", "S_main_contactor"}});
    circuit.add_virtual_component("state_machine", "fault_latch_machine", {a, b}, {{"threshold", 0.1}},
                                  {{"mode", "set-reset"}});
    circuit.add_virtual_component("lookup_table", "efficiency_lookup_table", {a, b}, {},
                                  {{"x", "[0, 1, 2]"}, {"y", "[0, 0.9, 0.95]"}, {"mode", "nearest"}});
    circuit.add_virtual_component("voltage_probe", "winding_voltage_probe", {a, b});
    circuit.add_virtual_component("current_probe", "winding_current_probe", {}, {},
                                  {{"target_component", "L_primary_winding"}});
    circuit.add_virtual_component("electrical_scope", "winding_voltage_scope", {a, b});
    circuit.add_virtual_component("coupled_inductor", "winding_coupling", {}, {{"k", 0.9}},
                                  {{"target_component_1", "L_primary_winding"},
                                   {"target_component_2", "L_secondary_winding"}});
    circuit.add_virtual_component("saturable_inductor", "primary_saturation", {}, {{"saturation_current", 2.0}},
                                  {{"target_component", "L_primary_winding"}});
    return circuit;
}

}  // namespace

// After warm-up a step allocates only what its result holds: everything allocated during
// the step is released again when the result is destroyed.
TEST(Allocations, MixedDomainStepAllocatesOnlyItsResult) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    Circuit circuit = mixed_domain_circuit();
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(circuit.system_size(), 0.2, 1.4);
    // Three uncounted steps warm up the circuit and whatever it keeps from one step to the next.
    for (int k = 0; k < 3; ++k) {
        circuit.execute_mixed_domain_step(x, k * 1e-5);
    }
    for (int k = 3; k < 8; ++k) {
        std::size_t channels = 0;
        Counts during_step;
        // total covers the lambda up to and including the destruction of result, while during_step
        // reads the running counters while result is still alive.
        const Counts total = count([&] {
            const MixedDomainStepResult result = circuit.execute_mixed_domain_step(x, k * 1e-5);
            channels = result.channel_values.size();
            during_step = {heap_counting::allocations, heap_counting::releases};
        });
        // Sixteen channels come from the virtual components of mixed_domain_circuit.
        EXPECT_EQ(channels, 16u);
        // No release happens inside the step itself, so nothing is allocated and freed again as
        // scratch.
        EXPECT_EQ(during_step.releases, 0u) << "step " << k;
        // Every release after the snapshot comes from destroying result, and their count must
        // equal the step's allocations, so all of them belonged to the result.
        EXPECT_EQ(total.releases - during_step.releases, during_step.allocations) << "step " << k;
    }
}

// Stepped into one kept result, a warmed-up step allocates nothing and writes the same
// channels as a step into a fresh result.
TEST(Allocations, MixedDomainStepIntoAKeptResultAllocatesNothing) {
    if (!heap_counting::available) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    Circuit circuit = mixed_domain_circuit();
    // An identical circuit stepped into fresh results gives the reference values for each
    // kept-result step.
    Circuit twin = mixed_domain_circuit();
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(circuit.system_size(), 0.2, 1.4);
    MixedDomainStepResult kept;
    // Both circuits take the same three warm-up steps, so their states stay equal for the
    // comparison below.
    for (int k = 0; k < 3; ++k) {
        circuit.execute_mixed_domain_step_into(kept, x, k * 1e-5);
        twin.execute_mixed_domain_step(x, k * 1e-5);
    }
    for (int k = 3; k < 8; ++k) {
        // Only the step into kept is counted; the twin's step runs outside count.
        const Counts step = count([&] { circuit.execute_mixed_domain_step_into(kept, x, k * 1e-5); });
        EXPECT_EQ(step.allocations, 0u) << "step " << k;
        EXPECT_EQ(step.releases, 0u) << "step " << k;
        const MixedDomainStepResult fresh = twin.execute_mixed_domain_step(x, k * 1e-5);
        // The reused storage must hold exactly the values a fresh result gets, with no leftovers
        // from earlier steps.
        EXPECT_EQ(kept.channel_values, fresh.channel_values) << "step " << k;
        EXPECT_EQ(kept.phase_order, fresh.phase_order);
    }
}
