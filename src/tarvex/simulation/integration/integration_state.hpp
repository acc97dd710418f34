#pragma once

#include <vector>

#include "tarvex/core/integrator.hpp"

namespace tarvex::v1 {

class Circuit;

// The second stage of a two-stage step, as its companions read it: which scheme and the
// coefficients of its formula. Inactive (all zero) outside the second stage.
struct MultistageBlock {
    bool active = false;
    int kind = 0;  // 1: TR-BDF2's variable-step BDF2 stage, 2: SDIRK2's second stage
    Integrator integrator = Integrator::Trapezoidal;
    int stage = 0;
    double sdirk_h = 0.0;
    double bdf2_h1 = 0.0;
    double bdf2_h2 = 0.0;
    double sdirk_c1 = 0.0;
    double sdirk_a21 = 0.0;
    double sdirk_gamma = 0.0;

    // TR-BDF2's BDF2 stage through the stage value after h1 to the end after h2 more.
    static MultistageBlock trbdf2(double h1, double h2);
    // SDIRK2's second stage over a step of h, carried under the given integrator.
    static MultistageBlock sdirk2(Integrator integrator, double h);
};

// Everything the companion models read of a circuit besides the devices' histories: the
// time and step being solved, the method with its companion order, the side of an edge at
// that time the sources take their level from, the multistage block and the first stage's
// values by device. One value: it is read from a circuit and applied to one, which is how
// the engine sets those fields, and a snapshot is a copy. The vectors keep their storage
// from one read to the next, so a snapshot taken every step allocates nothing.
struct IntegrationState {
    double time = 0.0;
    double dt = 1e-6;
    Integrator integrator = Integrator::Trapezoidal;
    int companion_order = 2;  // 1: backward-Euler companions, 2: trapezoidal
    // The step being solved ends on a source edge: the sources hold their level before it.
    bool sources_before_edge = false;
    MultistageBlock multistage;
    std::vector<double> trbdf2_capacitor_stage;
    std::vector<double> trbdf2_inductor_stage;
    std::vector<double> sdirk_capacitor_stage;
    std::vector<double> sdirk_inductor_stage;

    // The circuit's fields, every one.
    void read_from(const Circuit& circuit);
    // Every field but the stage vectors, which keep what they hold.
    void read_solve_from(const Circuit& circuit);
    // The stage vectors alone.
    void read_stages_from(const Circuit& circuit);
    // Every field but the stage vectors, from another state.
    void copy_solve_fields(const IntegrationState& other);
    // Every field onto the circuit (the step through Circuit::set_timestep, which refuses
    // one that is not finite and positive).
    void apply_to(Circuit& circuit) const;
    // What one solve sets: every field but the stage vectors, which a first stage's capture
    // writes (Circuit::capture_trbdf2_stage1, Circuit::capture_sdirk_stage1).
    void apply_solve_to(Circuit& circuit) const;
    // The method: the integrator with its companion order.
    void use(Integrator method) {
        integrator = method;
        companion_order = companion_order_of(method);
    }
};

}  // namespace tarvex::v1
