/*
 * Moves the fields the companion models read between a Circuit and an IntegrationState snapshot,
 * in two layers: the solve fields (time, step, method, companion order, edge flag and multistage
 * block) and the stage vectors that a two-stage step's first stage captures. The solve-only forms
 * leave the stage vectors alone, so a capture already written into the circuit survives a change
 * of method or step.
 */
#include "tarvex/simulation/integration/integration_state.hpp"

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/integration/integrator_coefficients.hpp"

namespace tarvex::v1 {

// Only the BDF2 step sizes are set; the SDIRK fields stay zero.
MultistageBlock MultistageBlock::trbdf2(double h1, double h2) {
    return {.active = true, .kind = 1, .integrator = Integrator::TRBDF2, .stage = 2, .bdf2_h1 = h1, .bdf2_h2 = h2};
}

MultistageBlock MultistageBlock::sdirk2(Integrator integrator, double h) {
    // The SDIRK coefficients are the fixed constants, so c1 equals gamma (about 0.2929) and a21 is
    // 1 - gamma; the BDF2 sizes stay zero.
    return {.active = true,
            .kind = 2,
            .integrator = integrator,
            .stage = 2,
            .sdirk_h = h,
            .sdirk_c1 = sdirk2_gamma,
            .sdirk_a21 = sdirk2_a21,
            .sdirk_gamma = sdirk2_gamma};
}

void IntegrationState::read_from(const Circuit& circuit) {
    read_solve_from(circuit);
    read_stages_from(circuit);
}

void IntegrationState::read_stages_from(const Circuit& circuit) {
    trbdf2_capacitor_stage = circuit.trbdf2_capacitor_stage;
    trbdf2_inductor_stage = circuit.trbdf2_inductor_stage;
    sdirk_capacitor_stage = circuit.sdirk_capacitor_stage;
    sdirk_inductor_stage = circuit.sdirk_inductor_stage;
}

// Only the solve fields are copied; the stage vectors keep whatever this snapshot already held.
void IntegrationState::copy_solve_fields(const IntegrationState& other) {
    time = other.time;
    dt = other.dt;
    integrator = other.integrator;
    companion_order = other.companion_order;
    sources_before_edge = other.sources_before_edge;
    multistage = other.multistage;
}

void IntegrationState::read_solve_from(const Circuit& circuit) {
    time = circuit.time;
    dt = circuit.dt;
    integrator = circuit.integrator;
    companion_order = circuit.companion_order;
    sources_before_edge = circuit.sources_before_edge;
    // Positional: the circuit's flat fields must follow MultistageBlock's member order, active
    // through sdirk_gamma, or the doubles land in the wrong member unnoticed.
    multistage = {circuit.multistage_active, circuit.multistage_kind, circuit.multistage_integrator,
                  circuit.multistage_stage,  circuit.sdirk_h,         circuit.bdf2_h1,
                  circuit.bdf2_h2,           circuit.sdirk_c1,        circuit.sdirk_a21,
                  circuit.sdirk_gamma};
}

void IntegrationState::apply_solve_to(Circuit& circuit) const {
    circuit.set_current_time(time);
    circuit.set_timestep(dt);
    circuit.integrator = integrator;
    circuit.companion_order = companion_order;
    circuit.sources_before_edge = sources_before_edge;
    circuit.multistage_active = multistage.active;
    circuit.multistage_kind = multistage.kind;
    circuit.multistage_integrator = multistage.integrator;
    circuit.multistage_stage = multistage.stage;
    circuit.sdirk_h = multistage.sdirk_h;
    circuit.bdf2_h1 = multistage.bdf2_h1;
    circuit.bdf2_h2 = multistage.bdf2_h2;
    circuit.sdirk_c1 = multistage.sdirk_c1;
    circuit.sdirk_a21 = multistage.sdirk_a21;
    circuit.sdirk_gamma = multistage.sdirk_gamma;
}

void IntegrationState::apply_to(Circuit& circuit) const {
    // Solve fields first, then the stage vectors, which copy_solve_fields and apply_solve_to never
    // touch.
    apply_solve_to(circuit);
    circuit.trbdf2_capacitor_stage = trbdf2_capacitor_stage;
    circuit.trbdf2_inductor_stage = trbdf2_inductor_stage;
    circuit.sdirk_capacitor_stage = sdirk_capacitor_stage;
    circuit.sdirk_inductor_stage = sdirk_inductor_stage;
}

}  // namespace tarvex::v1
