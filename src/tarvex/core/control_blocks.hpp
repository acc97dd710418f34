#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/core/edge_search.hpp"
#include "tarvex/core/pwm_timing.hpp"
#include "tarvex/core/sample_clock.hpp"
#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

namespace mixed_domain {
enum class VirtualKind : unsigned char;
}

using LookupPoints = std::vector<std::pair<double, double>>;

// Output limits of a control block. With rails set only "rail_low" (-15) and
// "rail_high" (15) count; otherwise the value passes unchanged unless one of
// "output_min", "output_max", "min", "max", "rail_low", "rail_high" is given. Swapped
// bounds are put back in order.
double clamp_control_output(const VirtualComponent& component, bool rails, double value);

// Output limits read once from the parameters, with the rules above.
struct OutputLimits {
    bool any = false;
    double lower = 0.0;
    double upper = 0.0;

    static OutputLimits of(const VirtualComponent& component, bool rails);
    double apply(double value) const;
};

// A transfer function divides by its leading denominator coefficient den[0]; one this small
// or smaller in magnitude counts as zero, and the block runs its first-order filter instead.
inline constexpr double transfer_function_min_leading_coefficient = 1e-15;

enum class MathOperation : unsigned char { Add, Sub, Mul, Div };
enum class StateMachineMode : unsigned char { Toggle, SetReset, Level };
enum class LookupMode : unsigned char { Linear, Hold, Nearest };

// The numbers and modes one control block evaluates with, read from its stored
// parameters when the bindings resolve, so that a step does no lookup by key. Each
// field holds the value the block's kind reads, with that kind's default.
struct ControlBlockBinding {
    OutputLimits limits;
    double gain = 1.0;  // "gain"; "open_loop_gain" of an op amp; "kp" of a controller
    double offset = 0.0;
    double high = 1.0;
    double low = 0.0;
    double alpha = 0.0;
    double threshold = 0.0;
    double half_band = 0.0;
    double rising = 0.0;
    double falling = 0.0;
    double delay = 0.0;
    double sample_period = 0.0;
    double selection = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    bool anti_windup = true;
    MathOperation operation = MathOperation::Add;
    StateMachineMode mode = StateMachineMode::Toggle;
    LookupMode lookup_mode = LookupMode::Linear;
    // PWM generator
    double duty = 0.5;
    double duty_gain = 1.0;
    double duty_offset = 0.0;
    double duty_low = 0.0;
    double duty_high = 1.0;
    double frequency = 1e3;
    bool duty_from_input = false;
    bool has_duty_offset = false;
    bool has_duty_channel = false;
    std::string duty_channel;
    double dead_time = 0.0;  // floored at 0; delays the turn-on
    double phase = 0.0;      // rad; shifts the carrier earlier by phase / 2 pi periods
};

// The period a bound control block of this kind samples with: the control sample period for
// a PI or PID controller, its own "sample_period" for a sample_hold; 0 for a block evaluated
// at every step.
double block_sample_period(mixed_domain::VirtualKind kind, const ControlBlockBinding& p,
                           double control_sample_period);
// The same for a stored component, as its bound numbers will read.
double block_sample_period(const VirtualComponent& component, double control_sample_period);
// Whether a block of the component's type may have a sample period.
bool is_sampled_block(const VirtualComponent& component);

// Rebinds in place: the name keeps its storage, so a lone step that rebinds
// allocates nothing once warmed up.
void bind_control_block(mixed_domain::VirtualKind kind, const VirtualComponent& component, ControlBlockBinding& p);
// The pwm_generator fields alone, as bind_control_block reads them for that kind; the
// other fields stay as they are.
void bind_pwm_generator(const VirtualComponent& component, ControlBlockBinding& p);

// The duty a pwm_generator runs at: held, the duty it took at its last evaluation, or
// before its first (held NaN) its stored duty ("duty_offset" instead when its duty comes
// from its input), within its limits.
double generator_duty(const ControlBlockBinding& p, double held);

// The duty a pwm_generator runs at between its evaluations: the one its last evaluation took,
// NaN before the first. For a generator whose duty follows its input, the input's duty at
// its last reading (before the limits), with the time of that reading and the rate the
// input moved at up to it: the line its duty follows until the next reading.
struct GeneratorDuty {
    double value = std::numeric_limits<double>::quiet_NaN();
    double time = std::numeric_limits<double>::quiet_NaN();
    double slope = 0.0;

    bool known() const { return !std::isnan(value); }
    // A reading u of the input's duty at t. The slope is the rate from the last reading, when
    // t lies after it; a second reading at the same instant keeps it; a reading that goes
    // back in time (a new run) starts flat.
    void follow(double t, double u);
};

// Whether the generator's duty follows its input between evaluations (a duty channel, when
// named, takes precedence over the input).
inline bool follows_input(const ControlBlockBinding& p) { return p.duty_from_input && !p.has_duty_channel; }

// The rule a pwm_generator's output follows between its evaluations, and so the edges a run
// ends its steps on and the switch it drives: the window of the duty it took last, or, while
// its duty follows its input, natural sampling of its input's line. Edges up to reach after
// a time count as passed at it (natural sampling only: a window's edges are placed exactly).
struct GeneratorOutput {
    bool natural = false;
    GeneratorWindow window;
    NaturalWindow line;

    bool on_at(double t) const { return natural ? line.on_at(t) : window.on_at(t); }
    // The earliest edge the search admits, EdgeSearch::none without one: where on_at
    // changes, from the same numbers, and for a window also where its carrier's period
    // starts (pwm_edge_times offers every period end).
    double next_edge(const EdgeSearch& search) const;
};
GeneratorOutput generator_output(const ControlBlockBinding& p, const GeneratorDuty& duty, double reach);

// Drops points whose x is NaN, sorts by x (stably) and merges points whose x differ by
// less than 1e-15, the later y winning.
LookupPoints normalize_lookup_points(LookupPoints points);

// A lookup table's metadata "mode", normalised: linear (default), "hold"/"step", or
// "nearest" (a tie goes to the lower point).
LookupMode lookup_mode(const VirtualComponent& component);

// Table value at input over normalised points, by the component's mode.
double evaluate_lookup_table(const VirtualComponent& component, const LookupPoints& points, double input);
double evaluate_lookup_table(const LookupPoints& points, double input, LookupMode mode);

}  // namespace tarvex::v1
