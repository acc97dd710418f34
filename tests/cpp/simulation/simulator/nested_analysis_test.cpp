/*
 * Checks that a circuit under analysis refuses to start any other analysis on it, or to change
 * what the running one reads. Each entry in `entries()` is tried from inside a running transient,
 * through either the PWM duty callback or the data callback. The test expects every attempt to
 * throw `circuit_analysed_message()`, the run's samples to match a run with no attempts, and the
 * same call to succeed once the run ends. Further tests cover a second thread (a different
 * refusal), a run ended by an exception, analyses that run nested simulators themselves, and an
 * `AnalysisClaim` that must match the circuit it serves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulation/simulator/transient_support.hpp"
#include "tarvex/core/messages.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;
using tarvex::testing::RcStep;
using tarvex::testing::thrown_message;

namespace {

// A 10 V, 1 kHz PWM source into 1 kΩ: its duty callback runs inside every assembly.
struct PwmLoad {
    Circuit circuit;
    PwmLoad() {
        const int a = circuit.add_node("a");
        circuit.add_pwm_voltage_source("P1", a, -1, 10.0, 0.0, 1e3, 0.5);
        circuit.add_resistor("R1", a, -1, 1e3);
    }
    // Sized by `system_size()` so the start state fits whatever unknowns the source and resistor
    // add.
    Eigen::VectorXd zero_state() const { return Eigen::VectorXd::Zero(circuit.system_size()); }
};

// Everything that starts an analysis of a circuit, or writes what a running one reads, made
// on a simulator built before the run.
struct Entry {
    const char* name;
    std::function<void(Simulator& other, Simulator& running)> call;
};

// Shooting and harmonic balance get one iteration each, so the calls that succeed after the run
// stay short. The entry that builds a new `Simulator` counts as starting an analysis, so even
// construction is expected to be refused during a run.
std::vector<Entry> entries() {
    PeriodicSteadyStateOptions shooting;
    shooting.period = 1e-3;
    shooting.max_iterations = 1;
    HarmonicBalanceOptions hb;
    hb.period = 1e-3;
    hb.num_samples = 4;
    hb.max_iterations = 1;
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(2);
    return {
        {"dc_operating_point", [](Simulator& s, Simulator&) { s.dc_operating_point(); }},
        {"run_transient from the DC point", [](Simulator& s, Simulator&) { s.run_transient(); }},
        {"run_transient from x0", [x0](Simulator& s, Simulator&) { s.run_transient(x0); }},
        {"run_transient of the running simulator", [x0](Simulator&, Simulator& r) { r.run_transient(x0); }},
        {"run_periodic_shooting", [shooting, x0](Simulator& s, Simulator&) { s.run_periodic_shooting(x0, shooting); }},
        {"run_harmonic_balance", [hb, x0](Simulator& s, Simulator&) { s.run_harmonic_balance(x0, hb); }},
        {"set_options", [](Simulator& s, Simulator&) { s.set_options(s.options); }},
        {"set_switching_energy", [](Simulator& s, Simulator&) { s.set_switching_energy("R1", SwitchingEnergy{}); }},
        {"a new simulator", [](Simulator& s, Simulator&) { Simulator fresh(s.circuit, s.options); }},
    };
}

}  // namespace

TEST(NestedAnalysis, CallbacksOfARunCannotStartAnotherAnalysisOfItsCircuit) {
    const SimulationOptions options = fixed_step_options(2e-3, 1e-4);
    // The same runs without the attempts, with and without a duty callback.
    std::vector<SimulationResult> references;
    // `references[0]` is a run with no duty callback and `references[1]` a run whose callback
    // returns the same 0.5 duty, matching the two ways the attempts are made below.
    for (const bool with_callback : {false, true}) {
        PwmLoad load;
        if (with_callback) {
            load.circuit.set_pwm_duty_callback("P1", [](double) { return 0.5; });
        }
        references.push_back(Simulator(load.circuit, options).run_transient(load.zero_state()));
        ASSERT_TRUE(references.back().success);
    }

    for (const Entry& entry : entries()) {
        for (const bool from_duty_callback : {true, false}) {
            SCOPED_TRACE(std::string(entry.name) +
                         (from_duty_callback ? " from the duty callback" : " from the data callback"));
            const SimulationResult& reference = references[from_duty_callback ? 1 : 0];
            PwmLoad load;
            Simulator other(load.circuit, options);
            Simulator running(load.circuit, options);
            std::vector<std::string> refusals;
            const auto attempt = [&] { refusals.push_back(thrown_message([&] { entry.call(other, running); })); };
            if (from_duty_callback) {
                load.circuit.set_pwm_duty_callback("P1", [&](double) {
                    // The duty callback runs in every assembly, so it makes at most three
                    // attempts. The data callback attempts once per sample with no cap.
                    if (refusals.size() < 3) {
                        attempt();
                    }
                    return 0.5;
                });
            }
            Simulator::DataCallback data;
            if (!from_duty_callback) {
                data = [&](double, const Eigen::VectorXd&) { attempt(); };
            }
            // `other` and `running` were both built on `load.circuit` before this call, so the
            // attempts hit the refusal, not a construction failure.
            const SimulationResult result = running.run_transient(load.zero_state(), data);

            // Without at least one refusal, the equality checks below would pass without testing
            // anything.
            ASSERT_FALSE(refusals.empty());
            for (const std::string& refusal : refusals) {
                EXPECT_EQ(refusal, circuit_analysed_message());
            }
            // The refused attempts left the run as it would have been without them.
            ASSERT_TRUE(result.success) << result.message;
            // Exact equality: a refused attempt must not disturb even the last bit of any time
            // point or state.
            ASSERT_EQ(result.time, reference.time);
            for (std::size_t k = 0; k < result.states.size(); ++k) {
                EXPECT_EQ(result.states[k], reference.states[k]) << "sample " << k;
            }
            // Once the run has ended, the same call works.
            load.circuit.clear_pwm_duty_callback("P1");
            EXPECT_EQ(thrown_message([&] { entry.call(other, running); }), "<nothing thrown>");
        }
    }
}

TEST(NestedAnalysis, AnotherThreadIsRefusedWhileTheRunWaitsInItsCallback) {
    RcStep rc;
    const SimulationOptions options = fixed_step_options(1e-4, 1e-5);
    Simulator other(rc.circuit, options);
    Simulator running(rc.circuit, options);
    std::string refusal;
    const auto data = [&](double t, const Eigen::VectorXd&) {
        // Only the sample at t = 0 starts the thread, so the other thread makes exactly one
        // attempt.
        if (t == 0.0) {
            // The thread ends before the callback returns: the run is surely still on.
            std::thread([&] { refusal = thrown_message([&] { other.dc_operating_point(); }); }).join();
        }
    };
    EXPECT_TRUE(running.run_transient(rc.zero_state(), data).success);
    // A refusal from another thread carries `circuit_in_use_message()`, not the message used for a
    // same-thread attempt.
    EXPECT_EQ(refusal, circuit_in_use_message());
    // After the run, `other` solves the DC point normally; the RC output settles to 1 V.
    const DCAnalysisResult dc = other.dc_operating_point();
    ASSERT_TRUE(dc.success);
    EXPECT_NEAR(dc.newton_result.solution[rc.out], 1.0, 1e-9);
}

TEST(NestedAnalysis, ARunLeftByAnExceptionFreesItsCircuit) {
    RcStep rc;
    const SimulationOptions options = fixed_step_options(1e-4, 1e-5);
    Simulator simulator(rc.circuit, options);
    int samples = 0;
    const auto failing = [&](double, const Eigen::VectorXd&) {
        // The third sample throws, so the run is left midway with its circuit still claimed,
        // unless the claim is released during unwinding.
        if (++samples == 3) {
            throw std::runtime_error("callback failed");
        }
    };
    EXPECT_EQ(thrown_message([&] { simulator.run_transient(rc.zero_state(), failing); }), "callback failed");
    EXPECT_FALSE(rc.circuit.is_being_analysed());
    const SimulationResult again = simulator.run_transient(rc.zero_state());
    RcStep fresh;
    // A fresh `RcStep` gives the result that an untouched circuit produces; the rerun must equal
    // it exactly.
    const SimulationResult expected = Simulator(fresh.circuit, options).run_transient(fresh.zero_state());
    ASSERT_TRUE(again.success);
    EXPECT_EQ(again.time, expected.time);
    EXPECT_EQ(again.states.back(), expected.states.back());
}

TEST(NestedAnalysis, AnalysesThatRunOthersInsideThemselvesStillWork) {
    // The start-up fallback and the shooting cycles run simulators of their own on the
    // circuit the outer analysis holds.
    RcStep rc;
    SimulationOptions options = fixed_step_options(1e-3, 1e-5);
    options.dc_config.strategy = DCStrategy::SourceStepping;  // fails: no scaled system
    const SimulationResult fallback = Simulator(rc.circuit, options).run_transient();
    ASSERT_TRUE(fallback.success) << fallback.message;
    // The message shows that the DC failure forced the start-up path, which runs a simulator of
    // its own.
    EXPECT_EQ(fallback.message, "Transient completed (startup fallback after DC operating point failure)");

    PeriodicSteadyStateOptions shooting;
    shooting.period = 1e-3;
    // A tolerance of 10 lets shooting end quickly; the check is that the nested cycles are not
    // refused.
    shooting.tolerance = 10.0;
    const PeriodicSteadyStateResult periodic =
        Simulator(rc.circuit, options).run_periodic_shooting(rc.zero_state(), shooting);
    EXPECT_TRUE(periodic.success) << periodic.message;
    EXPECT_FALSE(rc.circuit.is_being_analysed());
}

TEST(NestedAnalysis, ASimulatorServingAnAnalysisMustHoldThatCircuitsClaim) {
    RcStep rc;
    RcStep other;
    // Holding `other`'s analysis flag marks `other.circuit` as being analysed for as long as
    // `claim` lives.
    const AnalysisClaim claim(other.circuit.analysis_flag());
    EXPECT_EQ(thrown_message([&] { Simulator s(rc.circuit, SimulationOptions{}, claim); }),
              "The analysis claim belongs to another circuit");
    // A simulator built without the claim is refused, like any analysis started during a run.
    EXPECT_EQ(thrown_message([&] { Simulator s(other.circuit, SimulationOptions{}); }), circuit_analysed_message());
    // Passing the matching claim is the only way shown to build a simulator on a claimed circuit.
    Simulator serving(other.circuit, fixed_step_options(1e-4, 1e-5), claim);
    EXPECT_TRUE(serving.run_transient(other.zero_state()).success);
}
