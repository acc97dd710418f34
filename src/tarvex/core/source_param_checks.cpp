#include "tarvex/core/source_param_checks.hpp"

#include <cmath>
#include <initializer_list>

namespace tarvex::v1 {

namespace {

enum class Bound { any, positive, not_negative };

struct Field {
    const char* name;
    double value;
    Bound bound;
};

std::optional<InvalidSourceParameter> first_invalid(std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        if (!std::isfinite(f.value)) {
            return InvalidSourceParameter{f.name, "must be finite"};
        }
        if (f.bound == Bound::positive && !(f.value > 0.0)) {
            return InvalidSourceParameter{f.name, "must be > 0"};
        }
        if (f.bound == Bound::not_negative && !(f.value >= 0.0)) {
            return InvalidSourceParameter{f.name, "must be >= 0"};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<InvalidSourceParameter> invalid_pwm_parameter(const PWMParams& p) {
    if (auto invalid = first_invalid({{"v_high", p.v_high, Bound::any},
                                      {"v_low", p.v_low, Bound::any},
                                      {"frequency", p.frequency, Bound::positive}})) {
        return invalid;
    }
    if (!std::isfinite(1.0 / p.frequency)) {
        return InvalidSourceParameter{"frequency", "must be large enough for a finite period"};
    }
    return first_invalid({{"duty", p.duty, Bound::any},
                          {"phase", p.phase, Bound::any},
                          {"dead_time", p.dead_time, Bound::not_negative},
                          {"rise_time", p.rise_time, Bound::not_negative},
                          {"fall_time", p.fall_time, Bound::not_negative}});
}

std::optional<InvalidSourceParameter> invalid_pulse_parameter(const PulseParams& p) {
    return first_invalid({{"v_initial", p.v_initial, Bound::any},
                          {"v_pulse", p.v_pulse, Bound::any},
                          {"t_delay", p.t_delay, Bound::not_negative},
                          {"t_rise", p.t_rise, Bound::not_negative},
                          {"t_fall", p.t_fall, Bound::not_negative},
                          {"t_width", p.t_width, Bound::not_negative},
                          {"period", p.period, Bound::not_negative}});
}

}  // namespace tarvex::v1
