#pragma once

#include "tarvex/core/source_params.hpp"

namespace tarvex::v1 {

// Sawtooth or triangle carrier between v_min and v_max, evaluated at any time.
class RampGenerator {
public:
    explicit RampGenerator(const RampParams& params = {}) : params_(params) {}

    RampParams& params() { return params_; }
    const RampParams& params() const { return params_; }
    double frequency() const { return params_.frequency; }
    double period() const { return 1.0 / params_.frequency; }
    double value_at(double t) const;

private:
    RampParams params_;
};

}  // namespace tarvex::v1
