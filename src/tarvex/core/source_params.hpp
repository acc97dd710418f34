#pragma once

namespace tarvex::v1 {

// Phases of the periodic waveforms are in radians.
inline constexpr double two_pi = 6.283185307179586;

struct PWMParams {
    double v_high = 1.0;
    double v_low = 0.0;
    double frequency = 1e4;
    double duty = 0.5;
    double phase = 0.0;  // rad; shifts the waveform earlier by phase / 2pi periods
    double dead_time = 0.0;
    double rise_time = 0.0;
    double fall_time = 0.0;
};

struct SineParams {
    double amplitude = 1.0;
    double offset = 0.0;
    double frequency = 50.0;
    double phase = 0.0;  // rad
};

struct PulseParams {
    double v_initial = 0.0;
    double v_pulse = 1.0;
    double t_delay = 0.0;
    double t_rise = 1e-9;
    double t_fall = 1e-9;
    double t_width = 1e-6;
    double period = 0.0;  // 0 = single pulse
};

// Used by the RampGenerator control utility.
struct RampParams {
    double v_min = 0.0;
    double v_max = 1.0;
    double frequency = 1e4;
    double phase = 0.0;
    bool triangle = false;  // sawtooth when false
};

}  // namespace tarvex::v1
