#pragma once

namespace tarvex::v1 {

// Closed-form semiconductor loss models. Temperatures in degrees Celsius; currents keep
// their sign, so a negative current gives the signed product, not a magnitude.

struct MOSFETLossParams {
    double Rds_on = 0.05;     // ohm at T_ref
    double Rds_on_tc = 0.005; // relative change of Rds_on per kelvin
    double Qg = 5e-8;         // C
    double Eon_25C = 5e-4;    // J at the reference point
    double Eoff_25C = 3e-4;   // J at the reference point
    double I_ref = 10.0;      // A
    double V_ref = 400.0;     // V
    double T_ref = 25.0;
    double Esw_tc = 0.003;    // relative change of the switching energies per kelvin

    double Rds_on_at_T(double T) const { return Rds_on * (1.0 + Rds_on_tc * (T - T_ref)); }
};

struct IGBTLossParams {
    double Vce_sat = 1.5;     // V
    double Rce = 0.02;        // ohm
    double Vce_tc = 0.002;    // V per kelvin
    double Eon_25C = 0.002;   // J at the reference point
    double Eoff_25C = 0.0015; // J at the reference point
    double I_ref = 50.0;      // A
    double V_ref = 600.0;     // V
    double T_ref = 25.0;
    double Esw_tc = 0.003;    // relative change of the switching energies per kelvin

    double Vce_sat_at_T(double T) const { return Vce_sat + Vce_tc * (T - T_ref); }
};

struct DiodeLossParams {
    double Vf = 0.7;          // V at T_ref
    double Rd = 0.01;         // ohm
    double Vf_tc = -0.002;    // V per kelvin
    double Qrr = 5e-8;        // C
    double trr = 5e-8;        // s
    double Irr_factor = 0.25; // peak recovery current as a fraction of the forward current
    double Err_factor = 0.5;
    double T_ref = 25.0;

    double Vf_at_T(double T) const { return Vf + Vf_tc * (T - T_ref); }
    // The recovery energy scales with the blocking voltage only.
    double Err([[maybe_unused]] double If, double Vr, [[maybe_unused]] double T) const {
        return Err_factor * Qrr * Vr;
    }
};

// Conduction powers (W).
class ConductionLoss {
public:
    ConductionLoss() = delete;

    static double resistor(double I, double R) { return I * I * R; }
    static double mosfet(double I, const MOSFETLossParams& params, double T) {
        return I * I * params.Rds_on_at_T(T);
    }
    static double igbt(double I, const IGBTLossParams& params, double T) {
        return params.Vce_sat_at_T(T) * I + params.Rce * I * I;
    }
    static double diode(double I, const DiodeLossParams& params, double T) {
        return params.Vf_at_T(T) * I + params.Rd * I * I;
    }
};

// Switching energies (J) scaled linearly from the reference point, and their powers (W)
// at a switching frequency. A zero I_ref or V_ref gives the IEEE quotient.
class SwitchingLoss {
public:
    SwitchingLoss() = delete;

    static double mosfet_Eon(double I, double V, double T, const MOSFETLossParams& params) {
        return scaled(params.Eon_25C, I, V, T, params);
    }
    static double mosfet_Eoff(double I, double V, double T, const MOSFETLossParams& params) {
        return scaled(params.Eoff_25C, I, V, T, params);
    }
    static double mosfet_total(double I, double V, double T, const MOSFETLossParams& params) {
        return mosfet_Eon(I, V, T, params) + mosfet_Eoff(I, V, T, params);
    }
    static double mosfet_power(double I, double V, double T, double f_sw, const MOSFETLossParams& params) {
        return mosfet_total(I, V, T, params) * f_sw;
    }

    static double igbt_Eon(double I, double V, double T, const IGBTLossParams& params) {
        return scaled(params.Eon_25C, I, V, T, params);
    }
    static double igbt_Eoff(double I, double V, double T, const IGBTLossParams& params) {
        return scaled(params.Eoff_25C, I, V, T, params);
    }
    static double igbt_total(double I, double V, double T, const IGBTLossParams& params) {
        return igbt_Eon(I, V, T, params) + igbt_Eoff(I, V, T, params);
    }
    static double igbt_power(double I, double V, double T, double f_sw, const IGBTLossParams& params) {
        return igbt_total(I, V, T, params) * f_sw;
    }

    static double diode_Err(double If, double Vr, double T, const DiodeLossParams& params) {
        return params.Err(If, Vr, T);
    }
    static double diode_power(double If, double Vr, double T, double f_sw, const DiodeLossParams& params) {
        return diode_Err(If, Vr, T, params) * f_sw;
    }

private:
    template <class Params>
    static double scaled(double energy_ref, double I, double V, double T, const Params& params) {
        return energy_ref * (I / params.I_ref) * (V / params.V_ref) * (1.0 + params.Esw_tc * (T - params.T_ref));
    }
};

// Efficiencies are ratios (1.0 is 100 %). Each guard is written so that a NaN operand
// fails it and yields 0.
class EfficiencyCalculator {
public:
    EfficiencyCalculator() = delete;

    static double from_power(double P_in, double P_out) { return P_in > 0.0 ? P_out / P_in : 0.0; }
    static double from_losses(double P_out, double P_loss) {
        const double P_in = P_out + P_loss;
        return P_in > 0.0 ? P_out / P_in : 0.0;
    }
    static double losses_from_efficiency(double eta, double P_out) {
        return eta > 0.0 && eta < 1.0 ? (1.0 / eta - 1.0) * P_out : 0.0;
    }
    static double input_power(double eta, double P_out) { return eta > 0.0 ? P_out / eta : 0.0; }
};

}  // namespace tarvex::v1
