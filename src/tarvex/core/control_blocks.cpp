/*
 * Binds and evaluates the circuit's control blocks. bind_control_block reads each block's
 * parameters and metadata into a ControlBlockBinding. run_control_phase walks the component list
 * in order: for sampled blocks (PI, PID, sample-and-hold) it decides whether the clock has reached
 * a new instant, and otherwise it builds a BlockEvaluation and dispatches by kind through
 * block_output. Memory a block keeps between calls lives in the circuit's name-keyed maps, reached
 * through slots cached in VirtualState so that later calls skip the lookup. PWM generators also
 * drive their target and keep a followed duty line, which follow_generator_inputs,
 * follow_generator_input_jumps and correct_generator_lines update between evaluations.
 */
#include "tarvex/core/control_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/mixed_domain_internal.hpp"
#include "tarvex/core/pwm_edge_times.hpp"
#include "tarvex/core/pwm_timing.hpp"

namespace tarvex::v1 {

using mixed_domain::first_param;
using mixed_domain::StateKey;
using mixed_domain::VirtualKind;

namespace {

// One evaluation of one control block: the quantities every type reads, and the
// circuit whose state maps hold what the block remembers, reached through the block's
// bound entries.
struct BlockEvaluation {
    Circuit& circuit;
    const VirtualComponent& component;
    const ControlBlockBinding& p;
    const DeviceTarget& target;
    VirtualState& s;
    ChannelPlan& channels;
    std::size_t index;  // the block's position in the component list
    const Circuit::Vector& x;
    int system_size;
    double t;
    // a and b are the block's first and second node values in x.
    double a;
    double b;
    // d is a − b, the input that most kinds read.
    double d;
    // Time since the block's last update; for a sampled block, the whole periods between its last
    // sample and the current one.
    double dt;
    double instant;  // the time the evaluation stands for: t, or a sampled block's instant
    StateKey& key;
    // A pwm_generator's duty between its evaluations.
    GeneratorDuty& held_duty;

    const std::string& name() const { return component.name; }
    double node(std::size_t position) const { return mixed_domain::node_at(component, x, system_size, position); }
    // Holds the block's output from its last evaluation until run_control_phase overwrites it with
    // the new result.
    double& value() { return mixed_domain::bound_entry(s.output, circuit.control_values, name()); }
    // A suffixed entry ("name.integral"); its key is built only to find it the first time.
    double& value(double*& slot, std::string_view suffix) {
        if (slot == nullptr) {
            // The slot is filled on first use, so the suffixed key string is built once per block.
            slot = &circuit.control_values[key(name(), suffix)];
        }
        return *slot;
    }
    double& previous_input() {
        return mixed_domain::bound_entry(s.previous_input, circuit.control_previous_inputs, name());
    }
    bool& state() { return mixed_domain::bound_entry(s.discrete, circuit.discrete_states, name()); }
    double on_off_output(bool on) const { return on ? p.high : p.low; }
    double limited(double output) const { return p.limits.apply(output); }
};

double math_block(const BlockEvaluation& e) {
    switch (e.p.operation) {
        case MathOperation::Sub:
            // Subtraction reuses d, which already holds a − b.
            return e.d;
        case MathOperation::Mul:
            return e.a * e.b;
        case MathOperation::Div:
            // A denominator within 1e-12 of zero yields 0 instead of an infinite or NaN output.
            return std::abs(e.b) > 1e-12 ? e.a / e.b : 0.0;
        case MathOperation::Add:
            // Add, and any operation value not listed, falls through to a + b.
            break;
    }
    return e.a + e.b;
}

double differentiator(BlockEvaluation& e) {
    // Filtered difference quotient: (1 − α)·rate + α·previous output. Example: α 0.5, previous
    // input 1, d 2, dt 1e-3, previous output 0 gives 500. A zero dt gives rate 0, so the output
    // decays by α.
    const double alpha = e.p.alpha;
    const double p = e.previous_input();
    const double rate = e.dt > 0.0 ? (e.d - p) / e.dt : 0.0;
    return e.limited((1.0 - alpha) * rate + alpha * e.value());
}

double comparator(BlockEvaluation& e) {
    const double threshold = e.p.threshold;
    const double half_band = e.p.half_band;
    // The state persists between calls, so inside the band the output keeps its last level. With
    // threshold 0 and half band 0.1, an off block turns on only above 0.1 and an on block turns
    // off only below −0.1.
    bool& on = e.state();
    if (!on && e.d > threshold + half_band) {
        on = true;
    } else if (on && e.d < threshold - half_band) {
        on = false;
    }
    return e.on_off_output(on);
}

double rate_limiter(BlockEvaluation& e) {
    const double rising = e.p.rising;
    const double falling = e.p.falling;
    // The output moves from its previous value by at most dt·rising up or dt·falling down; rising
    // 1e6 at dt 1e-6 allows one unit per call. A zero dt passes the target straight through.
    const double target = e.p.gain * e.d;
    double output = target;
    if (e.dt > 0.0) {
        const double prev = e.value();
        const double delta = target - prev;
        if (delta > e.dt * rising) {
            output = prev + e.dt * rising;
        } else if (delta < -e.dt * falling) {
            output = prev - e.dt * falling;
        }
    }
    return e.limited(output);
}

// Parameter caches are kept by name and dropped when a component is added again under
// that name; they are rebuilt from the newest descriptor of the name, so that the new
// parameters take effect even though the older descriptor is still evaluated first.
const VirtualComponent& newest_descriptor(const Circuit& circuit, const VirtualComponent& component) {
    // Searched from the back, so the last descriptor added under the name wins; a name found
    // nowhere falls back to the given component.
    const auto& list = circuit.virtual_component_list;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->name == component.name) {
            return *it;
        }
    }
    return component;
}

// The cache key is "name:key"; when it is absent, array_parameter is read from the newest
// descriptor. Either way the address is kept in slot, so later calls skip both the key and the
// search.
const std::vector<double>& cached_array(BlockEvaluation& e, const std::vector<double>*& slot, std::string_view key) {
    if (slot == nullptr) {
        const std::string& cache_key = e.key(e.name(), ":", key);
        auto it = e.circuit.array_parameter_cache.find(cache_key);
        slot = it != e.circuit.array_parameter_cache.end()
                   ? &it->second
                   : &e.circuit.array_parameter(newest_descriptor(e.circuit, e.component), std::string(key));
    }
    return *slot;
}

double lookup_table(BlockEvaluation& e) {
    // Points are built once per name and shared through the cache; an empty table passes the input
    // through before the limits.
    if (e.s.lookup_points == nullptr) {
        auto& cache = e.circuit.lookup_points_cache;
        auto it = cache.find(e.name());
        if (it == cache.end()) {
            it = cache.emplace(e.name(), Circuit::lookup_table_points(newest_descriptor(e.circuit, e.component)))
                     .first;
        }
        e.s.lookup_points = &it->second;
    }
    const LookupPoints& points = *e.s.lookup_points;
    return e.limited(points.empty() ? e.d : evaluate_lookup_table(points, e.d, e.p.lookup_mode));
}

double transfer_function(BlockEvaluation& e) {
    const std::vector<double>& num = cached_array(e, e.s.numerator, "num");
    const std::vector<double>& den = cached_array(e, e.s.denominator, "den");
    // Without a usable polynomial pair the block is a first-order lag: α 0.2, previous output 0
    // and d 1 give 0.2. The negated comparison also catches a NaN leading coefficient.
    if (num.empty() || den.empty() || !(std::abs(den[0]) > transfer_function_min_leading_coefficient)) {
        const double alpha = e.p.alpha;
        const double prev = e.value();
        return prev + alpha * (e.d - prev);
    }
    // Histories are newest first; each call of the step is one sample.
    auto& input = mixed_domain::bound_entry(e.s.transfer_input, e.circuit.transfer_input_history, e.name());
    input.push_front(e.d);
    // Padding with zeros makes the first calls treat earlier inputs as zero; trimming keeps
    // exactly num.size() inputs.
    input.resize(num.size(), 0.0);
    double acc = 0.0;
    for (std::size_t k = 0; k < num.size(); ++k) {
        // Direct form: y = (Σ num[k]·x[n−k] − Σ den[k]·y[n−k] for k ≥ 1) / den[0], with missing
        // past outputs read as zero.
        acc += num[k] * input[k];
    }
    auto& output = mixed_domain::bound_entry(e.s.transfer_output, e.circuit.transfer_output_history, e.name());
    for (std::size_t k = 1; k < den.size(); ++k) {
        acc -= den[k] * (k - 1 < output.size() ? output[k - 1] : 0.0);
    }
    // The limited output is what enters the history, so the recursion continues from the clamped
    // value.
    const double y = e.limited(acc / den[0]);
    output.push_front(y);
    // den is not empty here, so den.size() − 1 cannot wrap; the history keeps the den.size() − 1
    // outputs the recursion reads.
    while (output.size() > den.size() - 1) {
        output.pop_back();
    }
    return y;
}

double delay_block(BlockEvaluation& e) {
    auto& buffer = mixed_domain::bound_entry(e.s.delay_buffer, e.circuit.delay_buffers, e.name());
    // An evaluation earlier than the newest sample replaces that sample instead of appending, so
    // the newest entry stays the latest time.
    if (!buffer.empty() && e.t < buffer.back().first) {
        buffer.back() = {e.t, e.d};
    } else {
        buffer.emplace_back(e.t, e.d);
    }
    const double delay = e.p.delay;
    // Zero, negative and NaN delays all pass the input straight through.
    if (!(std::max(delay, 0.0) > 0.0)) {
        // Without a delay only the newest sample is ever read; keeping the rest would
        // grow the buffer by one sample per step for the whole run.
        while (buffer.size() > 1) {
            buffer.pop_front();
        }
        return e.d;
    }
    // Before the first sample the oldest value is held, past the newest the newest value is used,
    // and in between the two neighbours are interpolated linearly. Samples (0, 0) and (1e-3, 2)
    // with a target of 5e-4 give 1.
    const double target = e.t - delay;
    double output = buffer.back().second;
    if (target <= buffer.front().first) {
        output = buffer.front().second;
    } else if (target < buffer.back().first && buffer.size() >= 2) {
        for (std::size_t i = 1; i < buffer.size(); ++i) {
            const auto& [t1, v1] = buffer[i];
            if (target <= t1) {
                const auto& [t0, v0] = buffer[i - 1];
                // The floor on the interval and the clamp keep two samples at the same time from
                // dividing by zero.
                const double fraction = std::clamp((target - t0) / std::max(t1 - t0, 1e-15), 0.0, 1.0);
                output = v0 + fraction * (v1 - v0);
                break;
            }
        }
    }
    const double margin = std::max(delay, e.circuit.dt);
    // The front is dropped only while the second sample is older than the target minus the margin,
    // and at least three samples remain, so interpolation keeps a point on each side of the
    // target.
    while (buffer.size() >= 3 && buffer[1].first < target - margin) {
        buffer.pop_front();
    }
    return output;
}

// Evaluated only when its clock takes a sample (with a period; at every call without one).
double sample_hold(BlockEvaluation& e) {
    // Value and instant go to the ".held_value" and ".held_time" entries beside the output.
    e.value(e.s.held_value, ".held_value") = e.d;
    e.value(e.s.held_time, ".held_time") = e.instant;
    return e.d;
}

double state_machine(BlockEvaluation& e) {
    const double threshold = e.p.threshold;
    bool& on = e.state();
    // Set-reset gives reset (b) priority over set (a); Level follows d directly; any other mode
    // toggles on a rising crossing. With threshold 0.5, a previous input of 0.5 and d 0.6 toggles,
    // because the previous value needs only to be at or below the threshold.
    if (e.p.mode == StateMachineMode::SetReset) {
        if (e.b > threshold) {
            on = false;
        } else if (e.a > threshold) {
            on = true;
        }
    } else if (e.p.mode == StateMachineMode::Level) {
        on = e.d > threshold;
    } else if (e.d > threshold && e.previous_input() <= threshold) {
        on = !on;
    }
    return e.on_off_output(on);
}

double signal_mux(const BlockEvaluation& e) {
    // Compared as a double first so that a huge or NaN selection never reaches an
    // integer conversion.
    const double selection = e.p.selection;
    // Only selections from 1 to one below the node count pick a node; zero, negative, NaN and
    // out-of-range values give the first node's value a.
    if (!(selection >= 1.0) || selection >= static_cast<double>(e.component.nodes.size())) {
        return e.a;
    }
    return e.node(static_cast<std::size_t>(selection));
}

double pi_controller(BlockEvaluation& e) {
    const double kp = e.p.gain;
    const double ki = e.p.ki;
    double& integral = e.value(e.s.integral, ".integral");
    // Forward integration of the error. With kp 1, ki 100, d 2, integral 0, dt 1e-3 and upper
    // limit 1: next is 2e-3, u is 2.2, y is 1, and back-calculation sets the integral to (1 −
    // 2)/100 = −0.01.
    double next = integral + e.d * e.dt;
    const double u = kp * e.d + ki * next;
    const double y = e.limited(u);
    // Back-calculation: the integral is set to what reproduces the limited output.
    if (e.p.anti_windup && ki != 0.0 && e.dt > 0.0 && y != u) {
        next = (y - kp * e.d) / ki;
    }
    integral = next;
    return y;
}

double pid_controller(BlockEvaluation& e) {
    const double kp = e.p.gain;
    const double ki = e.p.ki;
    const double kd = e.p.kd;
    // The previous error is kept under "name.prev_error" in the previous-input map, separate from
    // the block's own previous input.
    if (e.s.previous_error == nullptr) {
        e.s.previous_error = &e.circuit.control_previous_inputs[e.key(e.name(), ".prev_error")];
    }
    double& previous_error = *e.s.previous_error;
    // The difference quotient uses the sampled dt, so a held PID sees the whole gap since its last
    // sample.
    const double derivative = e.dt > 0.0 ? (e.d - previous_error) / e.dt : 0.0;
    double& integral = e.value(e.s.integral, ".integral");
    double next = integral + e.d * e.dt;
    const double u = ki * next + kp * e.d + kd * derivative;
    const double y = e.limited(u);
    if (e.p.anti_windup && ki != 0.0 && e.dt > 0.0 && y != u) {
        next = (y - kp * e.d - kd * derivative) / ki;
    }
    integral = next;
    previous_error = e.d;
    return y;
}

// The control value a PWM generator takes its duty from, nullptr while no block has written
// it. Entries are only ever added during a run, so a search that failed stays failed until
// the map grows.
const double* duty_source(BlockEvaluation& e) {
    VirtualState& s = e.s;
    auto& values = e.circuit.control_values;
    // The search is retried only when the map's size differs from the size recorded at the last
    // failure, so repeated calls with an unchanged map skip it.
    if (s.duty_source == nullptr && s.duty_source_missing_at != values.size()) {
        auto it = values.find(e.p.duty_channel);
        if (it != values.end()) {
            s.duty_source = &it->second;
        } else {
            s.duty_source_missing_at = values.size();
        }
    }
    return s.duty_source;
}

double unit_interval(double value) { return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value); }

double pwm_generator(BlockEvaluation& e) {
    const ControlBlockBinding& p = e.p;
    // A channel's duty, once found, wins over the input; while the channel is still unwritten the
    // fixed duty applies.
    double duty = p.duty;
    if (p.has_duty_channel) {
        if (const double* source = duty_source(e)) {
            duty = p.duty_gain * *source + p.duty_offset;
        }
    } else if (p.duty_from_input) {
        duty = p.duty_gain * e.a + p.duty_offset;
    }
    // Between evaluations the run switches the target where the carrier crosses the duty
    // (Circuit::follow_switch_drivers) and ends its steps there: a duty from a channel or a
    // fixed one holds until the next evaluation, a duty from the input follows its line.
    if (follows_input(p)) {
        e.held_duty.follow(e.t, duty);
    } else {
        e.held_duty = GeneratorDuty{std::clamp(duty, p.duty_low, p.duty_high), e.t, 0.0};
    }
    // The duty published on the channel is always within the binding's limits, even when the
    // followed line keeps the unclamped value.
    duty = std::clamp(duty, p.duty_low, p.duty_high);
    // On or off comes from the generator rule at t; the target is driven, duty and carrier are
    // published, and the block's own output is 1 or 0.
    const GeneratorOutput output = e.circuit.generator_rule(e.index);
    const bool on = output.on_at(e.t);
    drive_target(e.circuit, e.target, on);
    e.channels.write(e.index, ChannelSuffix::Duty, duty);
    e.channels.write(e.index, ChannelSuffix::Carrier, output.window.carrier_at(e.t));
    return on ? 1.0 : 0.0;
}

double block_output(VirtualKind kind, BlockEvaluation& e) {
    const ControlBlockBinding& p = e.p;
    switch (kind) {
        case VirtualKind::Gain:
        case VirtualKind::Subtraction:
        case VirtualKind::OpAmp:  // bound with its rails and open-loop gain
            // For OpAmp the gain is the open-loop gain and the limits are its rails.
            return e.limited(p.gain * e.d + p.offset);
        case VirtualKind::Sum:
            return e.limited(p.gain * (e.a + e.b) + p.offset);
        case VirtualKind::Limiter:
            return e.limited(p.gain * e.d);
        case VirtualKind::MathBlock:
            return math_block(e);
        case VirtualKind::Integrator:
            // Forward Euler on the previous output; because the limited value is stored as the
            // output, the limit also bounds the integrator's state.
            return e.limited(e.value() + e.d * e.dt);
        case VirtualKind::Differentiator:
            return differentiator(e);
        case VirtualKind::Comparator:
        case VirtualKind::Hysteresis:
            return comparator(e);
        case VirtualKind::RateLimiter:
            return rate_limiter(e);
        case VirtualKind::LookupTable:
            return lookup_table(e);
        case VirtualKind::TransferFunction:
            return transfer_function(e);
        case VirtualKind::DelayBlock:
            return delay_block(e);
        case VirtualKind::SampleHold:
            return sample_hold(e);
        case VirtualKind::StateMachine:
            return state_machine(e);
        case VirtualKind::SignalMux:
            return signal_mux(e);
        case VirtualKind::SignalDemux:
            // Demux returns the first node's value.
            return e.a;
        case VirtualKind::PiController:
            return pi_controller(e);
        case VirtualKind::PidController:
            return pid_controller(e);
        case VirtualKind::PwmGenerator:
            return pwm_generator(e);
        default:
            // Any other control kind passes d through unchanged.
            return e.d;
    }
}

}  // namespace

// Rails default to ±15. Otherwise limits apply only when some limit key is present; each side
// takes the first alias found, and a missing side is ±1e12. Only output_max 5 gives [−1e12, 5].
// Reversed limits are swapped.
OutputLimits OutputLimits::of(const VirtualComponent& component, bool rails) {
    OutputLimits limits;
    if (rails) {
        limits.lower = numeric_param_or(component, "rail_low", -15.0);
        limits.upper = numeric_param_or(component, "rail_high", 15.0);
    } else {
        constexpr std::string_view limit_keys[] = {"output_min", "output_max", "min", "max", "rail_low", "rail_high"};
        const bool any_limit = std::any_of(std::begin(limit_keys), std::end(limit_keys), [&](std::string_view key) {
            return find_numeric_param(component, key) != nullptr;
        });
        if (!any_limit) {
            return limits;
        }
        limits.lower = first_param(component, {"output_min", "min", "rail_low"}, -1e12);
        limits.upper = first_param(component, {"output_max", "max", "rail_high"}, 1e12);
    }
    if (limits.lower > limits.upper) {
        std::swap(limits.lower, limits.upper);
    }
    limits.any = true;
    return limits;
}

// Without any limit the value, NaN included, passes unchanged.
double OutputLimits::apply(double value) const { return any ? std::clamp(value, lower, upper) : value; }

double clamp_control_output(const VirtualComponent& component, bool rails, double value) {
    return OutputLimits::of(component, rails).apply(value);
}

// NaN in held means no duty has been recorded yet; an input-driven generator with an explicit
// offset then starts at that offset, any other at the fixed duty.
double generator_duty(const ControlBlockBinding& p, double held) {
    if (!std::isnan(held)) {
        return held;
    }
    const double duty = p.duty_from_input && p.has_duty_offset ? p.duty_offset : p.duty;
    // The smaller and the larger limit, as a NaN limit leaves them.
    return std::clamp(duty, std::min(p.duty_low, p.duty_high), std::max(p.duty_low, p.duty_high));
}

// A later t sets the slope through the last point: value 0.2 at time 0 and then 0.3 at 1e-4 gives
// 1000 per second. A non-finite rate, or an earlier t, sets the slope to zero; the same t keeps
// the slope and replaces the value.
void GeneratorDuty::follow(double t, double u) {
    if (t > time) {
        const double rate = (u - value) / (t - time);
        slope = std::isfinite(rate) ? rate : 0.0;
    } else if (!(t == time)) {
        slope = 0.0;
    }
    value = u;
    time = t;
}

// The natural form is used only when the generator follows its input and a duty is known; its line
// takes period and shift from the window, with duty limits ordered by min and max.
GeneratorOutput generator_output(const ControlBlockBinding& p, const GeneratorDuty& duty, double reach) {
    GeneratorOutput output;
    output.natural = follows_input(p) && duty.known();
    output.window = GeneratorWindow::of(p.frequency, p.phase, p.dead_time,
                                        output.natural ? p.duty : generator_duty(p, duty.value));
    if (output.natural) {
        NaturalWindow& line = output.line;
        line.period = output.window.period;
        line.shift = output.window.shift;
        line.dead_time = p.dead_time;
        line.low = std::min(p.duty_low, p.duty_high);
        line.high = std::max(p.duty_low, p.duty_high);
        line.time = duty.time;
        line.value = duty.value;
        line.slope = duty.slope;
        line.reach = reach;
    }
    return output;
}

double GeneratorOutput::next_edge(const EdgeSearch& search) const {
    std::optional<double> edge;
    if (natural) {
        // A natural line is searched a tolerance past the search end; a fixed window is searched
        // with pwm_edge_times only when it switches at all.
        edge = line.next_edge(search.t, search.end + search.tol);
    } else if (window.switches()) {
        edge = pwm_edge_times(search.t, search.end, search.dt_min, window.period, window.shift, window.edge_offsets());
    }
    // A missing edge gives EdgeSearch::none; otherwise search.earlier decides what is returned.
    return edge ? search.earlier(EdgeSearch::none, *edge) : EdgeSearch::none;
}

void bind_pwm_generator(const VirtualComponent& c, ControlBlockBinding& p) {
    p.duty_gain = numeric_param_or(c, "duty_gain", 1.0);
    const double* duty_offset = find_numeric_param(c, "duty_offset");
    p.has_duty_offset = duty_offset != nullptr;
    // has_duty_offset records whether the offset was given, which generator_duty needs to choose
    // the starting duty.
    p.duty_offset = p.has_duty_offset ? *duty_offset : 0.0;
    p.duty = numeric_param_or(c, "duty", 0.5);
    const std::string* channel = find_metadata(c, "duty_from_channel");
    p.has_duty_channel = channel != nullptr && !channel->empty();
    if (p.has_duty_channel) {
        p.duty_channel.assign(*channel);
    }
    p.duty_from_input = numeric_param_or(c, "duty_from_input", 0.0) > 0.5;
    // Both limits are clamped to [0, 1] before the swap, so duty_min 1.5 with duty_max 0.2 gives
    // [0.2, 1].
    p.duty_low = unit_interval(numeric_param_or(c, "duty_min", 0.0));
    p.duty_high = unit_interval(numeric_param_or(c, "duty_max", 1.0));
    if (p.duty_low > p.duty_high) {
        std::swap(p.duty_low, p.duty_high);
    }
    // The frequency is floored at 1 and the dead time at 0.
    p.frequency = std::max(numeric_param_or(c, "frequency", 1e3), 1.0);
    p.dead_time = std::max(numeric_param_or(c, "dead_time", 0.0), 0.0);
    p.phase = numeric_param_or(c, "phase", 0.0);
}

void bind_control_block(VirtualKind kind, const VirtualComponent& c, ControlBlockBinding& p) {
    // The string is moved out before the reset and back after it, so its allocated buffer
    // survives; clearing it leaves only bind_pwm_generator to set a channel.
    std::string duty_channel = std::move(p.duty_channel);
    p = ControlBlockBinding{};
    p.duty_channel = std::move(duty_channel);
    p.duty_channel.clear();
    // Kinds that are not control blocks keep the default binding.
    if (!mixed_domain::is_control_block(kind)) {
        return;
    }
    // Rail limits apply only to the op-amp; every other kind uses the optional output limits.
    p.limits = OutputLimits::of(c, kind == VirtualKind::OpAmp);
    p.gain = numeric_param_or(c, "gain", 1.0);
    p.offset = numeric_param_or(c, "offset", 0.0);
    p.high = numeric_param_or(c, "high", 1.0);
    p.low = numeric_param_or(c, "low", 0.0);
    switch (kind) {
        case VirtualKind::OpAmp:
            p.gain = first_param(c, {"open_loop_gain", "gain"}, 1e5);
            break;
        case VirtualKind::MathBlock:
            // Compared exactly: only the lower-case three-letter names differ from addition.
            if (const std::string* operation = find_metadata(c, "operation")) {
                if (*operation == "sub") {
                    p.operation = MathOperation::Sub;
                } else if (*operation == "mul") {
                    p.operation = MathOperation::Mul;
                } else if (*operation == "div") {
                    p.operation = MathOperation::Div;
                }
            }
            break;
        case VirtualKind::Differentiator:
            p.alpha = std::clamp(numeric_param_or(c, "alpha", 0.0), 0.0, 1.0);
            break;
        case VirtualKind::TransferFunction:
            p.alpha = std::clamp(numeric_param_or(c, "alpha", 0.2), 0.0, 1.0);
            break;
        case VirtualKind::Comparator:
        case VirtualKind::Hysteresis:
            p.threshold = numeric_param_or(c, "threshold", 0.0);
            // A negative hysteresis gives the same band as its magnitude.
            p.half_band = std::abs(numeric_param_or(c, "hysteresis", 0.0)) / 2.0;
            break;
        case VirtualKind::RateLimiter:
            p.rising = std::abs(numeric_param_or(c, "rising_rate", 1e6));
            // Without its own value, the falling rate equals the rising rate.
            p.falling = std::abs(numeric_param_or(c, "falling_rate", p.rising));
            break;
        case VirtualKind::DelayBlock:
            p.delay = numeric_param_or(c, "delay", 0.0);
            break;
        case VirtualKind::SampleHold:
            p.sample_period = std::max(numeric_param_or(c, "sample_period", 0.0), 0.0);
            break;
        case VirtualKind::StateMachine: {
            p.threshold = numeric_param_or(c, "threshold", 0.5);
            const std::string* mode_text = find_metadata(c, "mode");
            // The text is normalized before comparison; any value other than the three listed
            // leaves p.mode at its default, which state_machine evaluates as toggling.
            const std::string mode = mode_text != nullptr ? normalize_token(*mode_text) : std::string("toggle");
            if (mode == "set_reset" || mode == "sr") {
                p.mode = StateMachineMode::SetReset;
            } else if (mode == "level") {
                p.mode = StateMachineMode::Level;
            }
            break;
        }
        case VirtualKind::LookupTable:
            p.lookup_mode = lookup_mode(c);
            break;
        case VirtualKind::SignalMux:
            // Rounded half away from zero.
            p.selection = std::round(numeric_param_or(c, "select_index", 0.0));
            break;
        case VirtualKind::PiController:
        case VirtualKind::PidController:
            p.gain = first_param(c, {"kp", "gain"}, 1.0);
            p.ki = numeric_param_or(c, "ki", 0.0);
            p.kd = numeric_param_or(c, "kd", 0.0);
            // Anti-windup is on unless the parameter is 0.5 or below.
            p.anti_windup = numeric_param_or(c, "anti_windup", 1.0) > 0.5;
            break;
        case VirtualKind::PwmGenerator:
            bind_pwm_generator(c, p);
            break;
        default:
            break;
    }
}

// PI and PID share the circuit-wide period, sample-and-hold uses its own, and a zero period means
// the block is evaluated at every call.
double block_sample_period(VirtualKind kind, const ControlBlockBinding& p, double control_sample_period) {
    switch (kind) {
        case VirtualKind::PiController:
        case VirtualKind::PidController:
            return control_sample_period;
        case VirtualKind::SampleHold:
            return p.sample_period;
        default:
            return 0.0;
    }
}

bool is_sampled_block(const VirtualComponent& component) {
    const VirtualKind kind = mixed_domain::virtual_kind(component.type);
    return kind == VirtualKind::PiController || kind == VirtualKind::PidController || kind == VirtualKind::SampleHold;
}

// A temporary binding is built only to read the period, so this form costs a full bind per call.
double block_sample_period(const VirtualComponent& component, double control_sample_period) {
    if (!is_sampled_block(component)) {
        return 0.0;
    }
    const VirtualKind kind = mixed_domain::virtual_kind(component.type);
    ControlBlockBinding p;
    bind_control_block(kind, component, p);
    return block_sample_period(kind, p, control_sample_period);
}

// Due when any sampled block has never been updated, its clock restarted, or t has passed the
// sample its last update holds; the loop stops at the shorter of the kinds and state lists.
bool Circuit::sampled_block_due(double t) const {
    const VirtualBindings& bound = virtual_bound;
    if (!bound.any_control_block) {
        return false;
    }
    for (std::size_t i = 0; i < bound.kinds.size() && i < bound.state.size(); ++i) {
        const double period = block_sample_period(bound.kinds[i], bound.control[i], control_sample_period);
        if (!(period > 0.0)) {
            continue;
        }
        const VirtualState& s = bound.state[i];
        if (s.last_update == nullptr) {
            return true;
        }
        const SampleClock clock = SampleClock::of(period, control_sample_reach);
        const double origin = clock.origin_after(sample_origin(s), *s.last_update);
        if (clock.restarted(*s.last_update, t) || !clock.holds(origin, clock.index_of(origin, *s.last_update), t)) {
            return true;
        }
    }
    return false;
}

void Circuit::run_control_phase(const Vector& x, double t) {
    const int size = system_size();
    StateKey key(state_key_scratch);
    VirtualBindings& bound = virtual_bound;
    for (std::size_t i = 0; i < virtual_component_list.size(); ++i) {
        const VirtualComponent& component = virtual_component_list[i];
        const VirtualKind kind = bound.kinds[i];
        if (!mixed_domain::is_control_block(kind)) {
            continue;
        }
        const std::string& name = component.name;
        VirtualState& s = bound.state[i];
        const double a = mixed_domain::node_at(component, x, size, 0);
        const double b = mixed_domain::node_at(component, x, size, 1);
        const double* last_update = mixed_domain::existing_entry(s.last_update, control_last_update_times, name);
        // elapsed is empty before the block's first update, which leaves dt at zero for that
        // evaluation.
        const auto elapsed = mixed_domain::time_since(last_update, t);
        double dt_since = elapsed.value_or(0.0);

        // A sampled block holds its output between the instants of its clock; its last
        // update time stays the instant of its last sample, so dt keeps growing until the
        // next one.
        double update_time = t;
        // A clock that starts at this sample, unless it goes on from an earlier one.
        double origin = t;
        const double period = block_sample_period(kind, bound.control[i], control_sample_period);
        const SampleClock clock = SampleClock::of(period, control_sample_reach);
        // The first evaluation and a restarted clock skip the hold test and evaluate at t, with t
        // as the clock's origin.
        if (period > 0.0 && elapsed && !clock.restarted(*last_update, t)) {
            if (s.sample_origin == nullptr) {
                mixed_domain::existing_entry(s.sample_origin, control_last_update_times, key(name, ".sample_origin"));
            }
            origin = clock.origin_after(sample_origin(s), *last_update);
            const double k = clock.index_of(origin, *last_update);
            // While held, the stored output is only republished on the channel; output, previous
            // input and last update time stay untouched.
            if (clock.holds(origin, k, t)) {
                bound.channels.write(i, ChannelSuffix::None,
                                     mixed_domain::bound_entry(s.output, control_values, name));
                continue;
            }
            // dt becomes whole periods and the update time snaps to the sample instant: with
            // period 1e-4, a last sample at index 3 and t inside sample 5, dt is 2e-4.
            const double m = clock.index_at(origin, k, t);
            dt_since = (m - k) * period;
            update_time = clock.instant(origin, m);
        }

        // The block drives only its first bound target.
        BlockEvaluation evaluation{*this, component, bound.control[i], bound.targets[i][0], s, bound.channels, i, x,
                                   size, t, a, b, a - b, dt_since, update_time, key, bound.generator_duties[i]};
        const double output = block_output(kind, evaluation);
        mixed_domain::bound_entry(s.output, control_values, name) = output;
        // The previous input is written after evaluation, so blocks reading it during evaluation
        // see the value from their last call.
        mixed_domain::bound_entry(s.previous_input, control_previous_inputs, name) = evaluation.d;
        mixed_domain::bound_entry(s.last_update, control_last_update_times, name) = update_time;
        if (period > 0.0) {
            if (s.sample_origin == nullptr) {
                s.sample_origin = &control_last_update_times[key(name, ".sample_origin")];
            }
            *s.sample_origin = origin;
        }
        bound.channels.write(i, ChannelSuffix::None, output);
    }
}

namespace {

// The duty a generator's input gives in x, before its limits, as its evaluation reads it.
double input_duty(const ControlBlockBinding& p, const VirtualComponent& component, const Circuit::Vector& x,
                  int system_size) {
    // Same formula as the input branch in pwm_generator, without the duty limits.
    return p.duty_gain * mixed_domain::node_at(component, x, system_size, 0) + p.duty_offset;
}

}  // namespace

GeneratorOutput Circuit::generator_rule(std::size_t i) const {
    return generator_output(virtual_bound.control[i], virtual_bound.generator_duties[i], generator_edge_reach);
}

void Circuit::follow_generator_inputs(const Vector& x, double t) {
    VirtualBindings& bound = virtual_bound;
    // Nothing is followed without input-driven generators, or while bound.current_for(*this) is
    // false.
    if (bound.input_generators.empty() || !bound.current_for(*this)) {
        return;
    }
    const int size = system_size();
    for (const std::size_t i : bound.input_generators) {
        // Each call advances the generator's line to the input at t, updating its slope through
        // follow.
        bound.generator_duties[i].follow(t, input_duty(bound.control[i], virtual_component_list[i], x, size));
    }
}

bool Circuit::follow_generator_input_jumps(const Vector& before, const Vector& after, double t, double absolute,
                                           double relative) {
    VirtualBindings& bound = virtual_bound;
    if (bound.input_generators.empty() || !bound.current_for(*this)) {
        return false;
    }
    const int size = system_size();
    bool jumped = false;
    for (const std::size_t i : bound.input_generators) {
        GeneratorDuty& followed = bound.generator_duties[i];
        const VirtualComponent& component = virtual_component_list[i];
        const double near = mixed_domain::node_at(component, before, size, 0);
        const double far = mixed_domain::node_at(component, after, size, 0);
        // Over the short probe past the discontinuity an input that moves at any physical
        // rate stays within its tolerance; one that moved further was forced across.
        const double tolerance = absolute + relative * std::max(std::abs(near), std::abs(far));
        if (!followed.known() || !(std::abs(far - near) > tolerance)) {
            continue;
        }
        // The line goes on from the jump's far side at the rate it had: the step's end
        // corrects the rate once the line past the jump shows (correct_generator_lines).
        followed.value = input_duty(bound.control[i], component, after, size);
        followed.time = t;
        jumped = true;
    }
    return jumped;
}

bool Circuit::correct_generator_lines(const Vector& x, double t, double end, double limit, double tolerance) {
    VirtualBindings& bound = virtual_bound;
    if (bound.input_generators.empty() || !bound.current_for(*this)) {
        return false;
    }
    const int size = system_size();
    bool corrected = false;
    for (const std::size_t i : bound.input_generators) {
        GeneratorDuty& followed = bound.generator_duties[i];
        // Generators without a known duty, or whose last reading is not before the step end, are
        // left alone.
        if (!followed.known() || !(end > followed.time)) {
            continue;
        }
        // The reading the step's end will take: its rate is that of the line through the
        // last reading and the input at the end, which the edges are checked against.
        GeneratorDuty reading = followed;
        reading.follow(end, input_duty(bound.control[i], virtual_component_list[i], x, size));
        const NaturalWindow expected = generator_rule(i).line;
        NaturalWindow found = expected;
        found.slope = reading.slope;
        const std::optional<double> expected_edge = expected.next_edge(t, limit);
        const std::optional<double> found_edge = found.next_edge(t, limit);
        // Never finer than the rounding of the times the edges are formed from.
        const double within = std::max(tolerance, 0.5 * pwm_edge_tolerance(expected.period, end, expected.shift));
        const bool agree =
            expected_edge ? found_edge && std::abs(*found_edge - *expected_edge) <= within : !found_edge;
        // On disagreement only the slope is replaced; the line's value and time stay at the last
        // reading.
        if (!agree) {
            followed.slope = reading.slope;
            corrected = true;
        }
    }
    return corrected;
}

}  // namespace tarvex::v1
