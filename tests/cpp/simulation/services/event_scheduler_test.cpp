/*
 * Tests the event scheduler, which shortens a proposed step end so that it lands on the next
 * breakpoint of the circuit's PWM, pulse, sine or pwm_generator sources, or on the earliest finite
 * target or extra bound. The file also tests the free function pwm_edge_times, which finds the
 * next periodic edge. Each case builds a fresh ServiceBench, adds sources through small helpers
 * and calls clip_step_end or scheduled_step_end with a context made by context_at. Later tests
 * check that answers follow circuit edits made after build and respect a time tolerance tied to
 * dt_min. They also check that a scheduler reused step after step returns exactly what a fresh one
 * returns.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "simulation/services/service_fixture.hpp"
#include "tarvex/core/pwm_edge_times.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using services_testing::ServiceBench;

namespace {

// NaN marks an unused extra bound; the bound test expects such bounds to be ignored, like infinite
// ones.
constexpr double absent = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A target time of 1e3 s lies far beyond every case, so only source edges clip unless a test
// lowers it; dt_min feeds the scheduler's time tolerance, which the tolerance test takes as 1e-9 s
// for dt_min 1e-6.
StepAttemptContext context_at(double t, double dt_min = 1e-12) {
    StepAttemptContext context;
    context.time = t;
    context.target_time = 1e3;
    context.dt = 1e-6;
    context.dt_min = dt_min;
    return context;
}

// One period of 1 ms at duty 0.5: the cases see its falling edge at 0.5 ms and the next period
// start at 1 ms.
void pwm_1khz(Circuit& circuit) {
    PWMParams params;
    params.frequency = 1e3;
    params.duty = 0.5;
    circuit.add_pwm_voltage_source("P1", circuit.add_node("a"), -1, params);
}

// Rising ramp to 0.05 ms, falling at 0.4 ms (0.1 ms dead time), fall ramp to 0.42 ms.
void pwm_with_ramps(Circuit& circuit) {
    PWMParams params;
    params.frequency = 1e3;
    params.duty = 0.5;
    params.dead_time = 0.1e-3;
    params.rise_time = 0.05e-3;
    params.fall_time = 0.02e-3;
    circuit.add_pwm_voltage_source("P1", circuit.add_node("a"), -1, params);
}

// With period 0 the pulse runs once: its edges fall at 1 ms, 1.001 ms, 1.011 ms and 1.012 ms, and
// nothing clips after the last of them.
void single_pulse(Circuit& circuit) {
    PulseParams params;
    params.t_delay = 1e-3;
    params.t_rise = 1e-6;
    params.t_width = 10e-6;
    params.t_fall = 1e-6;
    params.period = 0.0;
    circuit.add_pulse_voltage_source("U1", circuit.add_node("a"), -1, params);
}

// Delay 1 ms, rise 0.1 ms, width 0.3 ms, fall 0.1 ms, period 1 ms.
void periodic_pulse(Circuit& circuit) {
    // Periods start at whole milliseconds from 1 ms on: in the one starting at 3 ms the rise ends
    // at 3.1 ms, the width at 3.4 ms and the fall at 3.5 ms.
    PulseParams params;
    params.t_delay = 1e-3;
    params.t_rise = 0.1e-3;
    params.t_width = 0.3e-3;
    params.t_fall = 0.1e-3;
    params.period = 1e-3;
    circuit.add_pulse_voltage_source("U1", circuit.add_node("a"), -1, params);
}

// Returns a setup that adds a pwm_generator virtual component with no connections; the map is
// captured by value, so each case owns its parameters.
std::function<void(Circuit&)> generator(std::unordered_map<std::string, double> params) {
    return [params](Circuit& circuit) { circuit.add_virtual_component("pwm_generator", "G1", {}, params); };
}

// One clipping case: from time t the proposed step end is clipped and must equal expected within a
// relative 1e-12.
struct ClipCase {
    const char* name;
    std::function<void(Circuit&)> setup;
    double t;
    double proposed;
    double expected;
};

}  // namespace

TEST(EventScheduler, StepEndsAtTheNextSourceBreakpoint) {
    // The phase cases shift the generator by a quarter turn, which puts the next edge after 0.1 at
    // 0.5; adding 64 whole turns of 2 pi must give the same edge.
    const double pi = std::numbers::pi;
    // Generator cases at 1 Hz with the default duty 0.5 turn off at 0.25 and on at 0.75. Limits of
    // 0.7 and 0.2 act as the range [0.2, 0.7], so a duty of 0.9 turns off at 0.35 and a duty of
    // 0.1 at 0.1. An input duty with offset 0.3 turns off at 0.15. A dead time of 0.2 moves the
    // turn-on to 0.95. A duty of 0.3 with dead time 0.3 never turns on, so the proposed 10 stands.
    // The type name must match in case: PWM_Generator is not scheduled.
    const ClipCase cases[] = {
        {"pwm falling edge", pwm_1khz, 0.2e-3, 1e-3, 0.5e-3},
        {"pwm period end", pwm_1khz, 0.5e-3, 2e-3, 1e-3},
        {"pwm edge on the proposed end", pwm_1khz, 0.5e-3, 1e-3, 1e-3},
        {"pwm rise ramp end", pwm_with_ramps, 0.0, 1e-3, 0.05e-3},
        {"pwm dead time", pwm_with_ramps, 0.05e-3, 1e-3, 0.4e-3},
        {"pwm fall ramp end", pwm_with_ramps, 0.4e-3, 1e-3, 0.42e-3},
        {"pwm next period", pwm_with_ramps, 0.42e-3, 2e-3, 1e-3},
        {"pulse delay", single_pulse, 0.0, 5e-3, 1e-3},
        {"pulse rise", single_pulse, 1e-3, 5e-3, 1.001e-3},
        {"pulse width", single_pulse, 1.001e-3, 5e-3, 1.011e-3},
        {"pulse fall", single_pulse, 1.011e-3, 5e-3, 1.012e-3},
        {"after the single pulse", single_pulse, 1.012e-3, 5e-3, 5e-3},
        {"periodic pulse third period width", periodic_pulse, 3.15e-3, 5e-3, 3.4e-3},
        {"periodic pulse third period end", periodic_pulse, 3.55e-3, 5e-3, 4e-3},
        // A generator's output is on while its triangle carrier (0 at the period's start, 1 at
        // its middle) lies below the duty: it turns off at duty T / 2 and on at (1 - duty / 2) T,
        // the turn-on delayed by the dead time.
        {"generator below 1 Hz runs at 1 Hz", generator({{"frequency", 0.5}}), 0.1, 10.0, 0.25},
        {"generator turns on", generator({{"frequency", 1.0}}), 0.3, 10.0, 0.75},
        {"generator duty above swapped limits", generator({{"frequency", 1.0}, {"duty", 0.9}, {"duty_min", 0.7},
                                                           {"duty_max", 0.2}}), 0.1, 10.0, 0.35},
        {"generator duty below swapped limits", generator({{"frequency", 1.0}, {"duty", 0.1}, {"duty_min", 0.7},
                                                           {"duty_max", 0.2}}), 0.05, 10.0, 0.1},
        {"generator duty from input", generator({{"frequency", 1.0}, {"duty_from_input", 1.0},
                                                 {"duty_offset", 0.3}}), 0.1, 10.0, 0.15},
        {"generator dead time", generator({{"frequency", 1.0}, {"dead_time", 0.2}}), 0.3, 10.0, 0.95},
        {"generator phase", generator({{"frequency", 1.0}, {"phase", pi / 2}}), 0.1, 10.0, 0.5},
        {"generator phase of whole turns more", generator({{"frequency", 1.0}, {"phase", pi / 2 - 128 * pi}}), 0.1,
         10.0, 0.5},
        {"generator that never turns on", generator({{"frequency", 1.0}, {"duty", 0.3}, {"dead_time", 0.3}}), 0.1,
         10.0, 10.0},
        {"other virtual components are not scheduled",
         [](Circuit& c) { c.add_virtual_component("PWM_Generator", "G1", {}, {{"frequency", 1.0}}); }, 0.1, 10.0, 10.0},
    };
    for (const ClipCase& c : cases) {
        ServiceBench bench;
        c.setup(bench.circuit);
        EventSchedulerService& scheduler = *bench.build().event_scheduler;
        EXPECT_NEAR(scheduler.clip_step_end(context_at(c.t), c.proposed), c.expected, 1e-12 * c.expected) << c.name;
    }
}

// A sine's peaks and dips end variable steps and nothing else: its level jumps nowhere, so the
// scheduler tells them from edges. v = A sin(2 pi f t + p) turns where 2 pi f t + p = pi / 2
// + k pi; a negative frequency runs the same wave backwards, and a phase counts modulo 2 pi.
TEST(EventScheduler, SineTurningPointsEndVariableStepsOnly) {
    const double pi = std::numbers::pi;
    struct TurningCase {
        const char* name;
        double frequency;
        double phase;
        bool with_pwm;
        int variable_step;
        double t;
        double expected;
        StepEndKind kind;
    };
    // 1e17 rad less its whole turns of 2 pi, in 120-digit arithmetic.
    const double reduced = 3.624696570084906;
    // With reduced near 3.62 rad, (pi/2 - reduced) / (2 pi f) is about -0.327 ms; adding half a
    // period, 0.5 ms, gives the first turn after 0.1 ms at about 0.173 ms.
    const double turn_after_reduced = (pi / 2 - reduced) / (2e3 * pi) + 0.5e-3;
    // At 1 kHz the sine turns every 0.5 ms from 0.25 ms on, and a phase of pi/4 moves the turns to
    // 0.125 ms and 0.625 ms. A negative frequency turns where -2 pi f t + pi/4 = pi/2 + k pi,
    // first at 0.375 ms. With the PWM added, its 0.5 ms edge comes before the 0.625 ms turn, and
    // from 0.55 ms the turn at 0.625 ms comes before the 1 ms period end.
    const TurningCase cases[] = {
        {"peak", 1e3, 0.0, false, 1, 0.1e-3, 0.25e-3, StepEndKind::turning_point},
        {"dip", 1e3, 0.0, false, 1, 0.3e-3, 0.75e-3, StepEndKind::turning_point},
        {"phase an eighth turn", 1e3, pi / 4, false, 1, 0.2e-3, 0.625e-3, StepEndKind::turning_point},
        {"negative frequency, the same phase", -1e3, pi / 4, false, 1, 0.2e-3, 0.375e-3,
         StepEndKind::turning_point},
        {"phase of 1e17 rad", 1e3, 1e17, false, 1, 0.1e-3, turn_after_reduced, StepEndKind::turning_point},
        {"fixed steps pass over it", 1e3, 0.0, false, 0, 0.1e-3, 2e-3, StepEndKind::proposed},
        {"an edge before it comes first", 1e3, pi / 4, true, 1, 0.4e-3, 0.5e-3, StepEndKind::edge},
        {"before an edge", 1e3, pi / 4, true, 1, 0.55e-3, 0.625e-3, StepEndKind::turning_point},
    };
    for (const TurningCase& c : cases) {
        ServiceBench bench;
        SineParams sine;
        sine.amplitude = 10.0;
        sine.frequency = c.frequency;
        sine.phase = c.phase;
        bench.circuit.add_sine_voltage_source("V1", bench.circuit.add_node("s"), -1, sine);
        if (c.with_pwm) {
            pwm_1khz(bench.circuit);
        }
        EventSchedulerService& scheduler = *bench.build().event_scheduler;
        StepAttemptContext context = context_at(c.t);
        context.variable_step = c.variable_step;
        // The context's step reaches exactly the proposed 2 ms end, so a case with nothing earlier
        // returns kind proposed at 2 ms.
        context.dt = 2e-3 - c.t;
        const ScheduledStepEnd end = scheduler.scheduled_step_end(context, 2e-3);
        EXPECT_NEAR(end.time, c.expected, 1e-15) << c.name;
        EXPECT_EQ(end.kind, c.kind) << c.name;
    }
}

TEST(EventScheduler, BoundsApplyInOrderAndOnlyWhenFinite) {
    ServiceBench bench;
    // With events off, the PWM edges play no part, so only the target time and the extra bounds
    // can clip.
    bench.options.enable_events = false;
    pwm_1khz(bench.circuit);
    EventSchedulerService& scheduler = *bench.build().event_scheduler;

    struct BoundCase {
        const char* name;
        double target;
        std::array<double, 3> extra;
        double expected;
    };
    // Only bounds that are finite and lie beyond t by more than the tolerance count, and the
    // earliest of them wins: 0.6e-3 beats 0.7e-3 and 0.9e-3. A target 1e-16 after t = 0.2e-3, or
    // one at 0.1e-3, leaves the proposed 1e-3.
    const BoundCase cases[] = {
        {"no bound below the proposed end", 1e3, {absent, absent, absent}, 1e-3},
        {"target time", 0.7e-3, {absent, absent, absent}, 0.7e-3},
        {"earliest of target and extra bounds", 0.7e-3, {0.9e-3, absent, 0.6e-3}, 0.6e-3},
        {"infinite and NaN bounds never apply", inf, {-inf, absent, inf}, 1e-3},
        {"bound within tolerance after t", 0.2e-3 + 1e-16, {absent, absent, absent}, 1e-3},
        {"bound at or before t", 0.1e-3, {0.2e-3, absent, absent}, 1e-3},
    };
    for (const BoundCase& c : cases) {
        StepAttemptContext context = context_at(0.2e-3);
        context.target_time = c.target;
        context.extra_bounds = c.extra;
        EXPECT_DOUBLE_EQ(scheduler.clip_step_end(context, 1e-3), c.expected) << c.name;
    }
}

// Whether events are scheduled is fixed when the scheduler is built; which sources it
// follows is the circuit's as it is at each search.
TEST(EventScheduler, SourcesFollowTheCircuitWhileEventsStayAsBuilt) {
    ServiceBench off_at_build;
    off_at_build.options.enable_events = false;
    pwm_1khz(off_at_build.circuit);
    EventSchedulerService& unscheduled = *off_at_build.build().event_scheduler;
    // Setting the flag after build does not start clipping: the scheduler answers as it was built,
    // with events off.
    off_at_build.options.enable_events = true;
    EXPECT_DOUBLE_EQ(unscheduled.clip_step_end(context_at(0.2e-3), 1e-3), 1e-3);

    ServiceBench on_at_build;
    EventSchedulerService& scheduler = *on_at_build.build().event_scheduler;
    EXPECT_DOUBLE_EQ(scheduler.clip_step_end(context_at(0.0), 5e-3), 5e-3);
    single_pulse(on_at_build.circuit);  // added after the scheduler: its delay ends the step
    EXPECT_DOUBLE_EQ(scheduler.clip_step_end(context_at(0.0), 5e-3), 1e-3);

    ServiceBench switched_off;
    pwm_1khz(switched_off.circuit);
    EventSchedulerService& was_scheduled = *switched_off.build().event_scheduler;
    EXPECT_DOUBLE_EQ(was_scheduled.clip_step_end(context_at(0.2e-3), 1e-3), 0.5e-3);
    // Clearing the flag after build does stop the clipping here, and the proposed end comes back
    // unchanged.
    switched_off.options.enable_events = false;
    EXPECT_DOUBLE_EQ(was_scheduled.clip_step_end(context_at(0.2e-3), 1e-3), 1e-3);
}

TEST(EventScheduler, BreakpointsWithinTheToleranceDoNotClip) {
    ServiceBench bench;
    pwm_1khz(bench.circuit);
    EventSchedulerService& scheduler = *bench.build().event_scheduler;
    const double dt_min = 1e-6;  // time tolerance 1e-9 s
    // An end 0.5 ns past the 0.5 ms edge is inside the 1e-9 tolerance, so the proposed end stands;
    // an end 2 ns past it is not, and the step ends on the edge.
    EXPECT_DOUBLE_EQ(scheduler.clip_step_end(context_at(0.2e-3, dt_min), 0.5e-3 + 0.5e-9), 0.5e-3 + 0.5e-9);
    EXPECT_DOUBLE_EQ(scheduler.clip_step_end(context_at(0.2e-3, dt_min), 0.5e-3 + 2e-9), 0.5e-3);
    // An edge just behind t counts as passed: the next one is the period end.
    EXPECT_NEAR(scheduler.clip_step_end(context_at(0.5e-3 - 0.5e-9, dt_min), 2e-3), 1e-3, 1e-15);
}

TEST(EventScheduler, DutyCallbackSetsTheFallingEdge) {
    ServiceBench bench;
    pwm_1khz(bench.circuit);
    // The callback's duty replaces the stored 0.5, so the falling edge moves from 0.5 ms to 0.25
    // ms.
    bench.circuit.set_pwm_duty_callback("P1", [](double) { return 0.25; });
    EventSchedulerService& scheduler = *bench.build().event_scheduler;
    EXPECT_NEAR(scheduler.clip_step_end(context_at(0.1e-3), 1e-3), 0.25e-3, 1e-15);

    // An exception thrown by the callback leaves clip_step_end with its message intact.
    bench.circuit.set_pwm_duty_callback("P1", [](double) -> double { throw std::runtime_error("duty failed"); });
    EXPECT_EQ(tarvex::testing::thrown_message([&] { scheduler.clip_step_end(context_at(0.1e-3), 1e-3); }),
              "duty failed");
}

TEST(EventScheduler, GeneratorEdgesAreTheSameBoundByARunAndReadAlone) {
    // Within an analysis the scheduler reads the numbers the run bound at its start; a lone
    // call reads the stored parameters. Both give the edge of the rules at 1 Hz from t = 0.1.
    const double pi = std::numbers::pi;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct GeneratorCase {
        const char* name;
        std::unordered_map<std::string, double> params;
        double expected;
    };
    // At 1 Hz from t = 0.1, a duty of 0.6 turns off at 0.3 whether duty_from_input is set without
    // an offset or an offset is given without duty_from_input. A NaN upper limit pins the duty to
    // 0.4, which turns off at 0.2. A negative dead time acts as none, so the turn-off is at 0.25.
    // A dead time of 0.7 exceeds the on time and a NaN frequency yields no edge, so in both the
    // proposed 10 stands.
    const GeneratorCase cases[] = {
        {"duty from input without an offset keeps the duty", {{"duty_from_input", 1.0}, {"duty", 0.6}}, 0.3},
        {"an offset counts only with duty from input", {{"duty_offset", 0.3}, {"duty", 0.6}}, 0.3},
        {"a NaN upper limit pins the duty to the lower", {{"duty", 0.6}, {"duty_min", 0.4}, {"duty_max", nan}}, 0.2},
        {"negative dead time counts as none", {{"duty", 0.5}, {"dead_time", -0.2}}, 0.25},
        {"dead time longer than the on time", {{"duty", 0.5}, {"dead_time", 0.7}}, 10.0},
        {"phase and dead time", {{"duty", 0.5}, {"dead_time", 0.2}, {"phase", pi / 2}}, 0.7},
        {"NaN frequency schedules nothing", {{"frequency", nan}}, 10.0},
    };
    for (const GeneratorCase& c : cases) {
        ServiceBench bench;
        std::unordered_map<std::string, double> params = c.params;
        // try_emplace adds frequency 1 only where the case sets none, so the NaN frequency case
        // keeps its NaN.
        params.try_emplace("frequency", 1.0);
        bench.circuit.add_virtual_component("pwm_generator", "G1", {}, params);
        EventSchedulerService& scheduler = *bench.build().event_scheduler;
        const double alone = scheduler.clip_step_end(context_at(0.1), 10.0);
        EXPECT_NEAR(alone, c.expected, 1e-12 * c.expected) << c.name;
        // The claim is taken on the circuit's analysis flag before binding, as a run would do; the
        // bound answer must then equal the lone one bit for bit.
        const AnalysisClaim run(bench.circuit.analysis_flag());
        bench.circuit.bind_virtual_components();
        EXPECT_EQ(scheduler.clip_step_end(context_at(0.1), 10.0), alone) << c.name;
    }
}

TEST(PwmEdgeTimes, NextOffsetAfterT) {
    const std::array<double, 2> half{0.0, 0.5};
    const std::array<double, 1> past_period{inf};
    struct EdgeCase {
        const char* name;
        double t;
        double end;
        double period;
        double shift;
        std::span<const double> offsets;
        std::optional<double> expected;
    };
    // pwm_edge_times(t, end, tolerance, period, shift, offsets) gives the first edge after t and
    // before end. With period 1 and offsets 0 and 0.5 the edge is 0.5 from 0.2 and 1.0 from 0.6,
    // and a shift of 0.25 moves 0.5 to 0.25. From -0.7 the edge is -0.5. A zero or infinite period
    // gives none, as does an end of 0.4 that lies before the 0.5 edge. Empty offsets or an
    // infinite offset fall back to the period start.
    const EdgeCase cases[] = {
        {"no period", 0.2, 10.0, 0.0, 0.0, half, std::nullopt},
        {"infinite period", 0.2, 10.0, inf, 0.0, half, std::nullopt},
        {"offset in this period", 0.2, 10.0, 1.0, 0.0, half, 0.5},
        {"period end", 0.6, 10.0, 1.0, 0.0, half, 1.0},
        {"empty offsets mean the period start", 0.6, 10.0, 1.0, 0.0, {}, 1.0},
        {"infinite offset means the period start", 0.6, 10.0, 1.0, 0.0, past_period, 1.0},
        {"shift moves the edges earlier", 0.2, 10.0, 1.0, 0.25, half, 0.25},
        {"negative time", -0.7, 10.0, 1.0, 0.0, half, -0.5},
        {"nothing before end", 0.2, 0.4, 1.0, 0.0, half, std::nullopt},
    };
    for (const EdgeCase& c : cases) {
        const std::optional<double> found = pwm_edge_times(c.t, c.end, 1e-9, c.period, c.shift, c.offsets);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
        if (found) {
            EXPECT_NEAR(*found, *c.expected, 1e-12) << c.name;
        }
    }
}

namespace {

// Two PWM sources that share no edges: ramps and dead time on one, a phase of many whole
// turns on the other.
void two_unrelated_pwms(Circuit& circuit) {
    PWMParams ramps;
    ramps.frequency = 100e3;
    ramps.duty = 0.37;
    ramps.dead_time = 0.2e-6;
    ramps.rise_time = 0.05e-6;
    ramps.fall_time = 0.03e-6;
    circuit.add_pwm_voltage_source("P1", circuit.add_node("a"), -1, ramps);
    PWMParams shifted;
    shifted.frequency = 70e3;
    shifted.duty = 0.5;
    shifted.phase = 1000.3;
    circuit.add_pwm_voltage_source("P2", circuit.add_node("b"), -1, shifted);
}

}  // namespace

TEST(EventScheduler, RepeatedSearchesFindWhatAFreshSchedulerFinds) {
    // A scheduler asked step after step skips searches between edges; every answer must be
    // the one a scheduler asked only once gives, bit for bit, whatever the step and however
    // the sources change between steps.
    struct SweepCase {
        const char* name;
        std::function<void(Circuit&)> setup;
        double step;
        double dt_min;
        std::function<void(Circuit&, int)> edit;  // before the search of step k
    };
    const auto nothing = [](Circuit&, int) {};
    const SweepCase cases[] = {
        {"one source, 100 steps a period", pwm_1khz, 1e-5, 1e-12, nothing},
        {"steps that do not divide the period", pwm_1khz, 0.3e-5 / 0.7, 1e-15, nothing},
        {"large smallest step", pwm_1khz, 1e-5, 1e-6, nothing},
        {"ramps, dead time and a shifted second source", two_unrelated_pwms, 1e-7, 1e-12, nothing},
        {"beside a pulse source and a generator",
         [](Circuit& c) {
             pwm_with_ramps(c);
             periodic_pulse(c);
             generator({{"frequency", 1.3e3}, {"duty", 0.3}})(c);
         },
         1e-5, 1e-12, nothing},
        {"duty set between steps", pwm_1khz, 1e-5, 1e-12,
         [](Circuit& c, int k) { c.set_pwm_duty("P1", k < 130 ? 0.2 : 0.8); }},
        {"parameters edited in place", pwm_1khz, 1e-5, 1e-12,
         [](Circuit& c, int k) {
             // Writes the frequency through the first device directly, with no setter, so the
             // scheduler can only see the change by reading the parameters again.
             std::get<PWMVoltageSource>(c.devices[0]).params().frequency = k < 130 ? 1e3 : 1.7e3;
         }},
        {"duty callback set and cleared", pwm_1khz, 1e-5, 1e-12,
         [](Circuit& c, int k) {
             // The callback is set at step 130 and cleared at step 230, so answers from before,
             // during and after it are all compared.
             if (k == 130) {
                 c.set_pwm_duty_callback("P1", [](double t) { return 0.3 + 100.0 * t; });
             } else if (k == 230) {
                 std::get<PWMVoltageSource>(c.devices[0]).clear_duty_callback();
             }
         }},
    };
    for (const SweepCase& c : cases) {
        ServiceBench bench;
        c.setup(bench.circuit);
        EventSchedulerService& scheduler = *bench.build().event_scheduler;
        // Times reached as sums of steps, so that some fall a rounding off the edges.
        double t = 0.0;
        for (int k = 0; k < 300; ++k, t += c.step) {
            c.edit(bench.circuit, k);
            StepAttemptContext context = context_at(t, c.dt_min);
            // The proposed end, which is also the target, is 0.1% longer than the step, so the
            // next step's start lies just before it.
            const double proposed = t + c.step * (1.0 + 1e-3);
            context.target_time = proposed;
            const double found = scheduler.clip_step_end(context, proposed);
            // A new scheduler built from the same circuit and options answers without any earlier
            // searches; ASSERT_EQ demands exact equality and stops the test at the first mismatch.
            const auto fresh = make_default_event_scheduler_service(bench.circuit, bench.options);
            ASSERT_EQ(found, fresh->clip_step_end(context, proposed)) << c.name << " at step " << k;
        }
    }
}
