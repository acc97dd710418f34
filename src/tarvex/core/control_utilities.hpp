#pragma once

// The standalone control utilities that Python control loops step themselves; the
// circuit's own control blocks are separate code.
#include "tarvex/core/comparator.hpp"
#include "tarvex/core/hysteresis_controller.hpp"
#include "tarvex/core/lookup_table_1d.hpp"
#include "tarvex/core/moving_average_filter.hpp"
#include "tarvex/core/pi_controllers.hpp"
#include "tarvex/core/ramp_generator.hpp"
#include "tarvex/core/rate_limiter.hpp"
#include "tarvex/core/sample_hold.hpp"
