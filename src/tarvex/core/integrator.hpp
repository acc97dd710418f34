#pragma once

namespace tarvex::v1 {

// Integration method of transient steps. It lives in the circuit layer because the
// companion models read it; the simulation layer shares this one definition.
enum class Integrator : int {
    Trapezoidal = 0,
    BDF1 = 1,
    BDF2 = 2,
    BDF3 = 3,
    BDF4 = 4,
    BDF5 = 5,
    Gear = 6,
    TRBDF2 = 7,
    RosenbrockW = 8,
    SDIRK2 = 9,
};

// The companion order a circuit carries with an integrator: 1 selects backward-Euler
// companions, 2 trapezoidal ones (a multistage second stage overrides either).
constexpr int companion_order_of(Integrator integrator) {
    return integrator == Integrator::BDF1 || integrator == Integrator::RosenbrockW || integrator == Integrator::SDIRK2
               ? 1
               : 2;
}

}  // namespace tarvex::v1
