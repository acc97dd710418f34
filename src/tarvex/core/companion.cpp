/*
 * Builds the StampContext that tells the device stamps how reactive elements enter one assembly.
 * For transients it picks a single-step companion (backward Euler or trapezoidal) from the
 * circuit's order, replaced by the SDIRK or variable-step BDF2 second stage while a multistage
 * step is active; DC, operating point and harmonic balance get contexts without history. It also
 * computes the variable-step BDF2 coefficients and the mutual-inductance companion of two coupled
 * inductors, which uses the same three companion forms as the inductor companion in the header.
 */
#include "tarvex/core/companion.hpp"

#include <algorithm>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/edge_search.hpp"

namespace tarvex::v1 {

namespace {

// Floor of every step length a companion divides by.
constexpr double min_step = 1e-15;

}  // namespace

// With a = h1, b = h2, s = h1 + h2 the returned coefficients are c_prev = b/(a·s), c_stage =
// −s/(a·b), c_new = (2b + a)/(b·s); they sum to zero, so a constant has no derivative. Equal steps
// h give 1/(2h), −2/h and 3/(2h), the fixed-step BDF2 formula.
Bdf2Coefficients bdf2_variable_step_coefficients(double h1, double h2) {
    const double a = std::max(h1, min_step);
    const double b = std::max(h2, min_step);
    // Each length is floored separately so that a zero sub-step never divides by zero.
    const double s = std::max(h1 + h2, min_step);
    return {b / (a * s), -s / (a * b), (2.0 * b + a) / (b * s)};
}

StampContext transient_stamp_context(const Circuit& circuit) {
    StampContext context;
    // Order 1 selects backward Euler; any other order selects trapezoidal.
    context.single_step_mode =
        circuit.companion_order == 1 ? CompanionMode::BackwardEuler : CompanionMode::Trapezoidal;
    // mode may be replaced by a multistage mode below; single_step_mode keeps the single-step
    // choice for mutual_companion's fallback.
    context.mode = context.single_step_mode;
    context.time = circuit.time;
    context.dt = circuit.dt;
    context.sources_before_edge = circuit.sources_before_edge;
    // edge_reach stays zero unless a positive floor is set.
    if (circuit.source_edge_floor > 0.0) {
        context.edge_reach = edge_search_tolerance(circuit.source_edge_floor, circuit.time);
    }
    context.num_nodes = circuit.num_nodes();
    // Kind 2 selects SDIRK and kind 1 TR-BDF2; any other kind, or an inactive multistage step,
    // keeps the single-step mode.
    if (circuit.multistage_active && circuit.multistage_kind == 2) {
        context.mode = CompanionMode::Sdirk;
        // Floored because the companions divide by sdirk_t·sdirk_gamma.
        context.sdirk_t = std::max(circuit.sdirk_h, min_step);
        context.sdirk_gamma = std::max(circuit.sdirk_gamma, min_step);
        context.sdirk_a21 = circuit.sdirk_a21;
        context.capacitor_stage = circuit.sdirk_capacitor_stage;
        context.inductor_stage = circuit.sdirk_inductor_stage;
    } else if (circuit.multistage_active && circuit.multistage_kind == 1) {
        context.mode = CompanionMode::VariableBdf2;
        context.bdf2 = bdf2_variable_step_coefficients(circuit.bdf2_h1, circuit.bdf2_h2);
        context.capacitor_stage = circuit.trbdf2_capacitor_stage;
        context.inductor_stage = circuit.trbdf2_inductor_stage;
    }
    return context;
}

namespace {

// A mode without companions or derivatives, at the circuit's time.
StampContext plain_stamp_context(const Circuit& circuit, CompanionMode mode) {
    // Stage spans, SDIRK fields and BDF2 coefficients stay at their defaults, so these modes carry
    // no history.
    StampContext context;
    context.mode = mode;
    context.time = circuit.time;
    context.dt = circuit.dt;
    context.num_nodes = circuit.num_nodes();
    return context;
}

}  // namespace

StampContext dc_stamp_context(const Circuit& circuit) { return plain_stamp_context(circuit, CompanionMode::Dc); }

StampContext operating_point_stamp_context(const Circuit& circuit, double t) {
    StampContext context = plain_stamp_context(circuit, CompanionMode::OperatingPoint);
    context.time = t;
    return context;
}

// The context only views dv and di, so both buffers must outlive every stamp that reads this
// context.
StampContext harmonic_balance_stamp_context(const Circuit& circuit, double t, std::span<const double> dv,
                                            std::span<const double> di) {
    StampContext context;
    context.mode = CompanionMode::HarmonicBalance;
    context.time = t;
    context.dt = circuit.dt;
    context.num_nodes = circuit.num_nodes();
    context.node_derivatives = dv;
    context.branch_derivatives = di;
    return context;
}

MutualCompanion mutual_companion(const StampContext& context, std::size_t device1, std::size_t device2, double mutual,
                                 double previous_current1, double previous_current2) {
    const double m = mutual;
    const std::span<const double> stage = context.inductor_stage;
    // Both inductors must have entries in the stage vector; if either lacks one, even an SDIRK or
    // BDF2 context takes the single-step form below.
    const bool staged = device1 < stage.size() && device2 < stage.size();
    if (context.mode == CompanionMode::Sdirk && staged) {
        // SDIRK: r = M/(h·γ) and each q carries the partner's previous current advanced by h·a21
        // times its stage slope.
        const double r = m / (context.sdirk_t * context.sdirk_gamma);
        const double step = context.sdirk_t * context.sdirk_a21;
        return {r, r * (previous_current1 + step * stage[device1]), r * (previous_current2 + step * stage[device2])};
    }
    if (context.mode == CompanionMode::VariableBdf2 && staged) {
        const Bdf2Coefficients& k = context.bdf2;
        // BDF2: r = M·c_new and each q = −M·(c_stage·stage current + c_prev·previous current) of
        // that inductor.
        return {m * k.c_new, -m * (k.c_stage * stage[device1] + k.c_prev * previous_current1),
                -m * (k.c_stage * stage[device2] + k.c_prev * previous_current2)};
    }
    // Chosen by single_step_mode rather than mode: M = 1e-6 H at dt = 1e-6 s gives r = 1 for
    // backward Euler and 2 for trapezoidal.
    const double r = context.single_step_mode == CompanionMode::BackwardEuler ? m / context.dt : 2.0 * m / context.dt;
    return {r, r * previous_current1, r * previous_current2};
}

}  // namespace tarvex::v1
