#pragma once

#include <cstddef>
#include <span>

namespace tarvex::v1 {

class Circuit;

// Derivative at the end of a two-sub-step interval: c_new·y_new + c_stage·y_stage +
// c_prev·y_prev, with y_prev at the start of the whole step and y_stage after h1.
struct Bdf2Coefficients {
    double c_prev = 0.0;
    double c_stage = 0.0;
    double c_new = 0.0;
};

Bdf2Coefficients bdf2_variable_step_coefficients(double h1, double h2);

// How the reactive devices enter one assembly.
enum class CompanionMode {
    Dc,               // capacitors open (1e-12 S), inductors shorted
    OperatingPoint,   // capacitors open and inductors shorted exactly, other devices at the iterate
    HarmonicBalance,  // derivatives given per sample, no history
    Sdirk,            // second SDIRK stage
    VariableBdf2,     // second TR-BDF2 stage
    BackwardEuler,
    Trapezoidal,
};

// Everything the stamps read besides the state: the companion mode with its
// coefficients, and the time at which the sources are evaluated.
struct StampContext {
    CompanionMode mode = CompanionMode::Trapezoidal;
    // Single-step mode a coupled inductor falls back to when the stage vectors miss it.
    CompanionMode single_step_mode = CompanionMode::Trapezoidal;
    double time = 0.0;
    double dt = 1e-6;
    // The step ends on a source edge: the PWM and pulse sources take the level before it.
    bool sources_before_edge = false;
    // An edge of a PWM or pulse source within this of time is at time (Circuit::source_edge_floor).
    double edge_reach = 0.0;
    double sdirk_t = 0.0;
    double sdirk_gamma = 0.0;
    double sdirk_a21 = 0.0;
    Bdf2Coefficients bdf2;
    std::span<const double> capacitor_stage;  // TR-BDF2 voltages or SDIRK slopes
    std::span<const double> inductor_stage;   // TR-BDF2 currents or SDIRK slopes
    int num_nodes = 0;
    std::span<const double> node_derivatives;    // harmonic balance: dv/dt by node
    std::span<const double> branch_derivatives;  // harmonic balance: di/dt by branch position

    bool dc() const { return mode == CompanionMode::Dc; }
    bool harmonic_balance() const { return mode == CompanionMode::HarmonicBalance; }
    bool operating_point() const { return mode == CompanionMode::OperatingPoint; }
};

StampContext transient_stamp_context(const Circuit& circuit);
StampContext dc_stamp_context(const Circuit& circuit);
StampContext operating_point_stamp_context(const Circuit& circuit, double t);
StampContext harmonic_balance_stamp_context(const Circuit& circuit, double t, std::span<const double> dv,
                                            std::span<const double> di);

// A stage entry the stage vectors do not hold reads 0 rather than past their end.
inline double stage_value(std::span<const double> stage, std::size_t device) {
    return device < stage.size() ? stage[device] : 0.0;
}

// Capacitor companion: conductance g and current i at voltage v.
struct CapacitorCompanion {
    double g = 0.0;
    double i = 0.0;
};

// Inductor companion: branch equation v − r·i − h = 0.
struct InductorCompanion {
    double r = 0.0;
    double h = 0.0;
};

// The companions of the four transient modes (DC, the operating point and harmonic balance
// use none), always inlined: every assembly and history update evaluates one per reactive
// device. previous_voltage and previous_current are the capacitor's history u and i0; for the
// inductor, inductance is the effective inductance at the iterate, previous_current and
// previous_voltage its history i0 and u.
[[gnu::always_inline]] inline CapacitorCompanion capacitor_companion(const StampContext& context, std::size_t device,
                                                                      double capacitance, double previous_voltage,
                                                                      double previous_current, double v) {
    const double c = capacitance;
    const double u = previous_voltage;
    switch (context.mode) {
        case CompanionMode::Sdirk: {
            const double g = c / (context.sdirk_t * context.sdirk_gamma);
            const double slope = stage_value(context.capacitor_stage, device);
            return {g, g * (v - u - context.sdirk_t * context.sdirk_a21 * slope)};
        }
        case CompanionMode::VariableBdf2: {
            const Bdf2Coefficients& k = context.bdf2;
            const double y = stage_value(context.capacitor_stage, device);
            return {c * k.c_new, c * (k.c_new * v + k.c_stage * y + k.c_prev * u)};
        }
        case CompanionMode::BackwardEuler: {
            const double g = c / context.dt;
            return {g, g * (v - u)};
        }
        case CompanionMode::Trapezoidal: {
            const double g = 2.0 * c / context.dt;
            return {g, g * (v - u) - previous_current};
        }
        case CompanionMode::Dc:
        case CompanionMode::OperatingPoint:
        case CompanionMode::HarmonicBalance:
            break;
    }
    return {};
}

[[gnu::always_inline]] inline InductorCompanion inductor_companion(const StampContext& context, std::size_t device,
                                                                    double inductance, double previous_current,
                                                                    double previous_voltage) {
    const double l = inductance;
    const double i0 = previous_current;
    switch (context.mode) {
        case CompanionMode::Sdirk: {
            const double r = l / (context.sdirk_t * context.sdirk_gamma);
            const double slope = stage_value(context.inductor_stage, device);
            return {r, -r * (i0 + context.sdirk_t * context.sdirk_a21 * slope)};
        }
        case CompanionMode::VariableBdf2: {
            const Bdf2Coefficients& k = context.bdf2;
            const double y = stage_value(context.inductor_stage, device);
            return {l * k.c_new, l * (k.c_stage * y + k.c_prev * i0)};
        }
        case CompanionMode::BackwardEuler: {
            const double r = l / context.dt;
            return {r, -r * i0};
        }
        case CompanionMode::Trapezoidal: {
            const double r = 2.0 * l / context.dt;
            return {r, -r * i0 - previous_voltage};
        }
        case CompanionMode::Dc:
        case CompanionMode::OperatingPoint:
        case CompanionMode::HarmonicBalance:
            break;
    }
    return {};
}

// Mutual term of two coupled inductors: each branch equation gains −r·i_other + q_other.
struct MutualCompanion {
    double r = 0.0;
    double q1 = 0.0;
    double q2 = 0.0;
};

// mutual is M; device1/device2 and previous_current1/previous_current2 belong to the
// two inductors.
MutualCompanion mutual_companion(const StampContext& context, std::size_t device1, std::size_t device2, double mutual,
                                 double previous_current1, double previous_current2);

}  // namespace tarvex::v1
