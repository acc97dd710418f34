#pragma once

#include <vector>

#include "tarvex/core/integrator.hpp"

namespace tarvex::v1 {

class Circuit;

// The second stage of a two-stage step as its companions read it; inactive (zero) outside it.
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

    // Through the stage value after h1 to the end after h2 more.
    static MultistageBlock trbdf2(double h1, double h2);
    static MultistageBlock sdirk2(Integrator integrator, double h);
};

// What the companion models read of a circuit besides the histories: a snapshot is a copy,
// whose vectors keep their storage, so one a step allocates nothing.
struct IntegrationState {
    double time = 0.0;
    double dt = 1e-6;
    Integrator integrator = Integrator::Trapezoidal;
    int companion_order = 2;  // 1: backward-Euler companions, 2: trapezoidal
    // The sources hold their level before an edge the step ends on.
    bool sources_before_edge = false;
    MultistageBlock multistage;
    std::vector<double> trbdf2_capacitor_stage;
    std::vector<double> trbdf2_inductor_stage;
    std::vector<double> sdirk_capacitor_stage;
    std::vector<double> sdirk_inductor_stage;

    // The "solve" forms leave out the stage vectors, which a first stage's capture writes.
    void read_from(const Circuit& circuit);
    void read_solve_from(const Circuit& circuit);
    void read_stages_from(const Circuit& circuit);
    void copy_solve_fields(const IntegrationState& other);
    // The step goes through Circuit::set_timestep, which refuses one not finite and positive.
    void apply_to(Circuit& circuit) const;
    void apply_solve_to(Circuit& circuit) const;
    void use(Integrator method) {
        integrator = method;
        companion_order = companion_order_of(method);
    }
};

}  // namespace tarvex::v1
