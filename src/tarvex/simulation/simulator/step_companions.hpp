#pragma once

#include <vector>

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

// The circuit's multistage fields as one value. A two-stage step clears them before it
// returns; the record of a step that solved is kept, so that the history update after the
// step's acceptance can put it back and read the companions that solved the step.
struct MultistageRecord {
    bool active = false;
    int kind = 0;
    Integrator integrator = Integrator::Trapezoidal;
    int stage = 0;
    double sdirk_h = 0.0;
    double bdf2_h1 = 0.0;
    double bdf2_h2 = 0.0;
    double sdirk_c1 = 0.0;
    double sdirk_a21 = 0.0;
    double sdirk_gamma = 0.0;

    static MultistageRecord of(const Circuit& circuit) {
        return {circuit.multistage_active, circuit.multistage_kind, circuit.multistage_integrator,
                circuit.multistage_stage,  circuit.sdirk_h,         circuit.bdf2_h1,
                circuit.bdf2_h2,           circuit.sdirk_c1,        circuit.sdirk_a21,
                circuit.sdirk_gamma};
    }

    void apply_to(Circuit& circuit) const {
        circuit.multistage_active = active;
        circuit.multistage_kind = kind;
        circuit.multistage_integrator = integrator;
        circuit.multistage_stage = stage;
        circuit.sdirk_h = sdirk_h;
        circuit.bdf2_h1 = bdf2_h1;
        circuit.bdf2_h2 = bdf2_h2;
        circuit.sdirk_c1 = sdirk_c1;
        circuit.sdirk_a21 = sdirk_a21;
        circuit.sdirk_gamma = sdirk_gamma;
    }
};

// The companions a solved step was taken with: the circuit's companion order at the end of
// the solve and its multistage record before the step cleared it.
struct StepCompanions {
    int companion_order = 2;
    MultistageRecord multistage;
};

// Holds a companion order for one solve or history update (1 is a backward-Euler step); the
// circuit gets its own back however the scope ends.
class CompanionOrderScope {
public:
    CompanionOrderScope(Circuit& circuit, int order) : circuit(circuit), own(circuit.companion_order) {
        circuit.companion_order = order;
    }
    CompanionOrderScope(const CompanionOrderScope&) = delete;
    CompanionOrderScope& operator=(const CompanionOrderScope&) = delete;
    ~CompanionOrderScope() { circuit.companion_order = own; }

private:
    Circuit& circuit;
    int own;
};

// What re-solving parts of a step moves in the circuit besides the device histories (which
// only accepted steps move): time, step, integrator, the stage vectors and the record of the
// last solved step. Saved once before the probes and put back after them; the storage is
// kept from one save to the next.
class SolvedStepState {
public:
    void save(const Circuit& circuit, const StepCompanions& solved) {
        time = circuit.current_time();
        dt = circuit.timestep();
        integrator = circuit.integrator;
        companion_order = circuit.companion_order;
        solved_record = solved;
        trbdf2_capacitor_stage = circuit.trbdf2_capacitor_stage;
        trbdf2_inductor_stage = circuit.trbdf2_inductor_stage;
        sdirk_capacitor_stage = circuit.sdirk_capacitor_stage;
        sdirk_inductor_stage = circuit.sdirk_inductor_stage;
    }

    void restore(Circuit& circuit, StepCompanions& solved) const {
        circuit.set_current_time(time);
        if (dt > 0.0) {
            circuit.set_timestep(dt);
        }
        circuit.integrator = integrator;
        circuit.companion_order = companion_order;
        solved = solved_record;
        circuit.trbdf2_capacitor_stage = trbdf2_capacitor_stage;
        circuit.trbdf2_inductor_stage = trbdf2_inductor_stage;
        circuit.sdirk_capacitor_stage = sdirk_capacitor_stage;
        circuit.sdirk_inductor_stage = sdirk_inductor_stage;
    }

private:
    double time = 0.0;
    double dt = 0.0;
    Integrator integrator = Integrator::Trapezoidal;
    int companion_order = 2;
    StepCompanions solved_record;
    std::vector<double> trbdf2_capacitor_stage;
    std::vector<double> trbdf2_inductor_stage;
    std::vector<double> sdirk_capacitor_stage;
    std::vector<double> sdirk_inductor_stage;
};

// Puts the saved circuit state back however the probes end, an exception included.
class ProbeRestore {
public:
    ProbeRestore(const SolvedStepState& saved, Circuit& circuit, StepCompanions& solved)
        : saved(saved), circuit(circuit), solved(solved) {}
    ProbeRestore(const ProbeRestore&) = delete;
    ProbeRestore& operator=(const ProbeRestore&) = delete;
    ~ProbeRestore() { saved.restore(circuit, solved); }

private:
    const SolvedStepState& saved;
    Circuit& circuit;
    StepCompanions& solved;
};

}  // namespace tarvex::v1
