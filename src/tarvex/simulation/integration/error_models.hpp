#pragma once

#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

namespace tarvex::v1 {

// The local-error models of the methods a run steps with: order and error constant.
inline constexpr LocalErrorModel backward_euler_model{1, 0.5};
inline constexpr LocalErrorModel trapezoidal_model{2, 1.0 / 12.0};
// TR-BDF2 and the two-stage SDIRK with their L-stable gammas: (3 sqrt(2) - 4) / 6.
inline constexpr LocalErrorModel two_stage_model{2, 0.0404401145198808};

inline bool same_model(const LocalErrorModel& a, const LocalErrorModel& b) {
    return a.order == b.order && a.constant == b.constant;
}

}  // namespace tarvex::v1
