/*
 * Checks the device loss models: the default parameters of the MOSFET, IGBT and diode structs, the
 * closed-form conduction and switching loss formulas, and the efficiency conversions. Each formula
 * test is a table of named cases checked in one loop, so a failure reports the case name. The
 * efficiency helpers are also checked for returning exactly zero on degenerate input, and for
 * keeping input equal to output plus losses. A zero reference current shows that the switching
 * formulas give the plain IEEE quotient instead of a guarded value.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "simulation/record_fields.hpp"
#include "tarvex/simulation/losses/loss_models.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;

namespace {
using tarvex::testing::nan_value;
}

// Pins every default field by name through the shared expect_fields helper, so a changed default
// fails with the field named.
TEST(LossParams, Defaults) {
    const MOSFETLossParams m;
    const IGBTLossParams g;
    const DiodeLossParams d;
    expect_fields("loss params", {
        {"MOSFET.Rds_on", m.Rds_on, 0.05},
        {"MOSFET.Rds_on_tc", m.Rds_on_tc, 0.005},
        {"MOSFET.Qg", m.Qg, 5e-8},
        {"MOSFET.Eon_25C", m.Eon_25C, 5e-4},
        {"MOSFET.Eoff_25C", m.Eoff_25C, 3e-4},
        {"MOSFET.I_ref", m.I_ref, 10.0},
        {"MOSFET.V_ref", m.V_ref, 400.0},
        {"MOSFET.T_ref", m.T_ref, 25.0},
        {"MOSFET.Esw_tc", m.Esw_tc, 0.003},
        {"IGBT.Vce_sat", g.Vce_sat, 1.5},
        {"IGBT.Rce", g.Rce, 0.02},
        {"IGBT.Vce_tc", g.Vce_tc, 0.002},
        {"IGBT.Eon_25C", g.Eon_25C, 0.002},
        {"IGBT.Eoff_25C", g.Eoff_25C, 0.0015},
        {"IGBT.I_ref", g.I_ref, 50.0},
        {"IGBT.V_ref", g.V_ref, 600.0},
        {"IGBT.T_ref", g.T_ref, 25.0},
        {"IGBT.Esw_tc", g.Esw_tc, 0.003},
        {"Diode.Vf", d.Vf, 0.7},
        {"Diode.Rd", d.Rd, 0.01},
        {"Diode.Vf_tc", d.Vf_tc, -0.002},
        {"Diode.Qrr", d.Qrr, 5e-8},
        {"Diode.trr", d.trr, 5e-8},
        {"Diode.Irr_factor", d.Irr_factor, 0.25},
        {"Diode.Err_factor", d.Err_factor, 0.5},
        {"Diode.T_ref", d.T_ref, 25.0},
    });
}

// Expected values worked out by hand from the device equations with default parameters.
TEST(LossFormulas, ClosedForms) {
    const MOSFETLossParams m;
    const IGBTLossParams g;
    const DiodeLossParams d;
    struct Case {
        const char* name;
        double actual;
        double expected;
    };
    // The temperature results fit a linear shift from T_ref, e.g. Rds_on 0.05·(1 + 0.005·100) =
    // 0.075 and Vf 0.7 − 0.002·100 = 0.5. Switching energy scales as (I/I_ref)(V/V_ref)(1 +
    // Esw_tc·ΔT): 20 A, 200 V and 125 °C give factors 2, 0.5 and 1.3, while −75 °C gives 0.7. For
    // the IGBT at −10 A, 1.5·(−10) + 0.02·100 = −13: only the Vce term keeps the sign. Powers are
    // energy times frequency, e.g. 0.0035·1.3·1e4 = 45.5.
    const Case cases[] = {
        {"Rds_on at T_ref", m.Rds_on_at_T(25.0), 0.05},
        {"Rds_on 100 K above T_ref", m.Rds_on_at_T(125.0), 0.075},
        {"Vce_sat 50 K above T_ref", g.Vce_sat_at_T(75.0), 1.6},
        {"Vf 100 K above T_ref", d.Vf_at_T(125.0), 0.5},
        {"resistor I^2 R", ConductionLoss::resistor(2.0, 3.0), 12.0},
        {"resistor with negative current", ConductionLoss::resistor(-2.0, 3.0), 12.0},
        {"mosfet I^2 Rds_on", ConductionLoss::mosfet(10.0, m, 25.0), 5.0},
        {"mosfet hot", ConductionLoss::mosfet(10.0, m, 125.0), 7.5},
        {"igbt Vce I + Rce I^2", ConductionLoss::igbt(20.0, g, 75.0), 1.6 * 20.0 + 0.02 * 400.0},
        {"igbt keeps the sign of I", ConductionLoss::igbt(-10.0, g, 25.0), -13.0},
        {"diode Vf I + Rd I^2", ConductionLoss::diode(10.0, d, 125.0), 0.5 * 10.0 + 0.01 * 100.0},
        {"mosfet Eon at the reference point", SwitchingLoss::mosfet_Eon(10.0, 400.0, 25.0, m), 5e-4},
        {"mosfet Eon scaled by I, V and T", SwitchingLoss::mosfet_Eon(20.0, 200.0, 125.0, m), 5e-4 * 2.0 * 0.5 * 1.3},
        {"mosfet Eoff scaled", SwitchingLoss::mosfet_Eoff(5.0, 800.0, -75.0, m), 3e-4 * 0.5 * 2.0 * 0.7},
        {"mosfet total", SwitchingLoss::mosfet_total(10.0, 400.0, 25.0, m), 8e-4},
        {"mosfet power at 100 kHz", SwitchingLoss::mosfet_power(10.0, 400.0, 25.0, 1e5, m), 80.0},
        {"igbt Eon at the reference point", SwitchingLoss::igbt_Eon(50.0, 600.0, 25.0, g), 0.002},
        {"igbt Eoff scaled", SwitchingLoss::igbt_Eoff(100.0, 300.0, 25.0, g), 0.0015},
        {"igbt total hot", SwitchingLoss::igbt_total(50.0, 600.0, 125.0, g), 0.0035 * 1.3},
        {"igbt power at 10 kHz", SwitchingLoss::igbt_power(50.0, 600.0, 125.0, 1e4, g), 45.5},
        {"diode Err = Err_factor Qrr Vr", SwitchingLoss::diode_Err(50.0, 100.0, 25.0, d), 2.5e-6},
        {"diode Err ignores If and T", d.Err(1.0, 100.0, 125.0), 2.5e-6},
        {"diode recovery power at 20 kHz", SwitchingLoss::diode_power(50.0, 100.0, 25.0, 2e4, d), 0.05},
        {"efficiency from power", EfficiencyCalculator::from_power(100.0, 95.0), 0.95},
        {"efficiency from losses", EfficiencyCalculator::from_losses(95.0, 5.0), 0.95},
        {"losses from efficiency", EfficiencyCalculator::losses_from_efficiency(0.8, 100.0), 25.0},
        {"input power from efficiency", EfficiencyCalculator::input_power(0.8, 100.0), 125.0},
    };
    for (const Case& c : cases) {
        // The tolerance is relative to the expected value, and no case expects zero, so the bound
        // is never zero.
        EXPECT_NEAR(c.actual, c.expected, 1e-12 * std::abs(c.expected)) << c.name;
    }
}

// Degenerate inputs (no or negative input power, η at or outside 0 and 1, NaN) must give exactly
// 0.0 rather than infinity or NaN.
TEST(LossFormulas, EfficiencyGuardsGiveZero) {
    struct Case {
        const char* name;
        double actual;
    };
    const Case cases[] = {
        {"from_power without input", EfficiencyCalculator::from_power(0.0, 95.0)},
        {"from_power negative input", EfficiencyCalculator::from_power(-1.0, 95.0)},
        {"from_power NaN input", EfficiencyCalculator::from_power(nan_value, 95.0)},
        {"from_losses zero sum", EfficiencyCalculator::from_losses(0.0, 0.0)},
        {"from_losses NaN loss", EfficiencyCalculator::from_losses(95.0, nan_value)},
        {"losses at eta 1", EfficiencyCalculator::losses_from_efficiency(1.0, 100.0)},
        {"losses at eta 0", EfficiencyCalculator::losses_from_efficiency(0.0, 100.0)},
        {"losses at eta above 1", EfficiencyCalculator::losses_from_efficiency(1.2, 100.0)},
        {"losses at NaN eta", EfficiencyCalculator::losses_from_efficiency(nan_value, 100.0)},
        {"input power at eta 0", EfficiencyCalculator::input_power(0.0, 100.0)},
        {"input power at NaN eta", EfficiencyCalculator::input_power(nan_value, 100.0)},
    };
    for (const Case& c : cases) {
        // Uses exact equality, so a guard that returns a tiny or NaN value fails.
        EXPECT_EQ(c.actual, 0.0) << c.name;
    }
}

// Power balance: input = output + losses, whichever way the efficiency is reached.
TEST(LossFormulas, EfficiencyRoundTrips) {
    // With η = 0.9 and 250 W out, input is about 277.78 W and losses about 27.78 W. Each direction
    // of the conversion must recover η.
    for (double eta : {0.5, 0.9, 0.985}) {
        const double p_out = 250.0;
        const double p_in = EfficiencyCalculator::input_power(eta, p_out);
        const double p_loss = EfficiencyCalculator::losses_from_efficiency(eta, p_out);
        // The absolute 1e-9 leaves room for rounding in the two divisions by η.
        EXPECT_NEAR(p_in, p_out + p_loss, 1e-9) << eta;
        EXPECT_NEAR(EfficiencyCalculator::from_power(p_in, p_out), eta, 1e-12) << eta;
        EXPECT_NEAR(EfficiencyCalculator::from_losses(p_out, p_loss), eta, 1e-12) << eta;
    }
}

// Only I_ref is zeroed, and the result is still expected to be IEEE inf or NaN rather than a zero
// guard.
TEST(LossFormulas, ZeroReferenceGivesIEEEQuotient) {
    MOSFETLossParams m;
    m.I_ref = 0.0;
    // 10 A over a zero reference current divides a positive value by zero, giving infinity.
    EXPECT_TRUE(std::isinf(SwitchingLoss::mosfet_Eon(10.0, 400.0, 25.0, m)));
    // At zero current the scaling is 0/0, which is NaN.
    EXPECT_TRUE(std::isnan(SwitchingLoss::mosfet_Eon(0.0, 400.0, 25.0, m)));
}
