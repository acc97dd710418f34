#pragma once

#include <utility>
#include <vector>

namespace tarvex::v1 {

// Damping class of a series RLC loop.
enum class RLCDamping : int {
    Underdamped = 0,
    Critical = 1,
    Overdamped = 2,
};

// Sampled (time, value) pairs of a reference waveform.
using AnalyticalWaveform = std::vector<std::pair<double, double>>;

// Whether count (time, value) samples fit in the machine's memory once they reach Python
// as a list of 2-tuples.
bool sample_pairs_fit_in_memory(double count);

// Capacitor voltage of an RC charged from a constant source, from V_initial towards V_final.
class RCAnalytical {
public:
    RCAnalytical(double R, double C, double V_initial, double V_final)
        : R_(R), C_(C), V_initial_(V_initial), V_final_(V_final) {}

    double tau() const { return R_ * C_; }
    double voltage(double t) const;
    // Positive while the capacitor charges towards V_final.
    double current(double t) const { return (V_final_ - voltage(t)) / R_; }
    // Samples voltage from t_start by repeated addition of dt while t <= t_end.
    // Throws std::invalid_argument for a dt or a range the sampling could not finish, and
    // for more samples than the machine's memory could hold on their way to Python.
    AnalyticalWaveform waveform(double t_start, double t_end, double dt) const;

private:
    double R_;
    double C_;
    double V_initial_;
    double V_final_;
};

// Inductor current of a series RL switched onto a constant source.
class RLAnalytical {
public:
    RLAnalytical(double R, double L, double V_source, double I_initial)
        : R_(R), L_(L), V_source_(V_source), I_initial_(I_initial) {}

    double tau() const { return L_ / R_; }
    double I_final() const { return V_source_ / R_; }
    double current(double t) const;
    double voltage_R(double t) const { return R_ * current(t); }
    double voltage_L(double t) const { return V_source_ - R_ * current(t); }
    // Samples current; the sampling rule and its errors are those of RCAnalytical::waveform.
    AnalyticalWaveform waveform(double t_start, double t_end, double dt) const;

private:
    double R_;
    double L_;
    double V_source_;
    double I_initial_;
};

// Capacitor voltage of a series RLC loop switched onto a constant source.
class RLCAnalytical {
public:
    RLCAnalytical(double R, double L, double C, double V_source, double V_initial, double I_initial)
        : R_(R), L_(L), C_(C), V_source_(V_source), V_initial_(V_initial), I_initial_(I_initial) {}

    double omega_0() const;
    double zeta() const;
    double alpha() const { return R_ / (2.0 * L_); }
    // Critical inside a band of 1e-3 around zeta = 1, while voltage() switches formula at
    // exactly 1.
    RLCDamping damping_type() const;
    double voltage(double t) const;
    // Forward difference of the voltage, not the analytical derivative.
    double current(double t) const;
    // Samples voltage; the sampling rule and its errors are those of RCAnalytical::waveform.
    AnalyticalWaveform waveform(double t_start, double t_end, double dt) const;

private:
    double R_;
    double L_;
    double C_;
    double V_source_;
    double V_initial_;
    double I_initial_;
};

}  // namespace tarvex::v1
