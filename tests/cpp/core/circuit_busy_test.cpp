/*
 * Checks when a Circuit refuses changes: while busy scopes are open, while an analysis claim or
 * reservation holds it, and from other threads while anything holds it. Every test builds a fresh
 * PWM-driven divider and snapshots its shape. It then attempts changes and compares the shape
 * again, so a refused change must leave nothing partly applied. Refusals on the holding thread
 * carry the busy text. Other threads get circuit_in_use_message(), and a second claim or
 * reservation on the same thread gets circuit_analysed_message().
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/LU>

#include "tarvex/core/circuit.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;

namespace {

using tarvex::testing::thrown_message;

// Compared by exact string equality, so any change to the wording thrown by Circuit must be copied
// here.
const std::string busy = "Circuit is busy: it cannot be changed while it is being assembled or solved";

// A 10 V PWM source, on at t = 0, across 1 kOhm and 4 kOhm in series; its level drives
// S1, which conducts 1e-12 S either way, in parallel with the 4 kOhm.
constexpr double g_switch = 1e-12;
// R2 in parallel with the switch conductance: 1 / (1/4000 + 1e-12) is just under 4000 Ohm.
const double lower_leg = 1.0 / (1.0 / 4e3 + g_switch);
// Divider output: 10 * 4000 / (1000 + 4000) = 8 V, lowered slightly by the switch leakage; solves
// below are checked against it to 1e-12.
const double middle_voltage = 10.0 * lower_leg / (1e3 + lower_leg);

// Ground is node -1 throughout. S1 starts open but still conducts g_switch, and after binding it
// follows P1, whose duty is 0.5 unless changed.
Circuit pwm_divider() {
    Circuit circuit;
    const int a = circuit.add_node("a");
    const int m = circuit.add_node("m");
    circuit.add_pwm_voltage_source("P1", a, -1, 10.0, 0.0, 1e3, 0.5);
    circuit.add_resistor("R1", a, m, 1e3);
    circuit.add_resistor("R2", m, -1, 4e3);
    circuit.add_switch("S1", m, -1, false, g_switch, g_switch);
    circuit.bind_switch_driver("P1", "S1");
    return circuit;
}

// The tests expect every mutation in the list to alter at least one of these four parts once it
// succeeds, so equal shapes mean a change was refused and unequal shapes mean it took effect.
auto shape(const Circuit& c) {
    return std::make_tuple(c.signal_names(), c.num_devices(), c.num_virtual_components(),
                           c.switch_driver_bindings);
}

struct Mutation {
    const char* name;
    std::function<void(Circuit&)> apply;
};

// A function-local static, built once and shared by every test. Each entry must both throw while
// the circuit is held and succeed on the idle divider.
const std::vector<Mutation>& mutations() {
    static const std::vector<Mutation> list{
        {"add_node", [](Circuit& c) { c.add_node("late"); }},
        {"add_resistor", [](Circuit& c) { c.add_resistor("R9", 0, -1, 1.0); }},
        {"add_snubber_rc", [](Circuit& c) { c.add_snubber_rc("SN", 0, -1, 1.0, 1e-9); }},
        {"add_inductor", [](Circuit& c) { c.add_inductor("L9", 0, -1, 1e-3); }},
        {"add_transformer", [](Circuit& c) { c.add_transformer("T9", 0, -1, 1, -1, 2.0); }},
        {"add_virtual_component", [](Circuit& c) { c.add_virtual_component("gain", "G9", {0, 1}); }},
        {"bind_switch_driver", [](Circuit& c) { c.bind_switch_driver("P1", "S9"); }},
    };
    return list;
}

// Busy scopes nest: ending the inner scope must not release the circuit while the outer one is
// still open.
TEST(CircuitBusy, StructuralChangesWaitForTheLastScope) {
    for (const Mutation& mutation : mutations()) {
        Circuit circuit = pwm_divider();
        const auto before = shape(circuit);
        {
            const BusyScope outer = circuit.busy_scope();
            {
                const BusyScope inner = circuit.busy_scope();
                EXPECT_EQ(thrown_message([&] { mutation.apply(circuit); }), busy) << mutation.name;
            }
            // Still busy here, because only the outer scope remains.
            EXPECT_TRUE(circuit.is_busy()) << mutation.name;
            EXPECT_EQ(thrown_message([&] { mutation.apply(circuit); }), busy) << mutation.name;
            // An unchanged shape after two refusals shows each throw happened before any part of
            // the mutation was applied.
            EXPECT_EQ(shape(circuit), before) << mutation.name;
        }
        EXPECT_FALSE(circuit.is_busy()) << mutation.name;
        // Once both scopes have ended, the same mutation must go through.
        EXPECT_NO_THROW(mutation.apply(circuit)) << mutation.name;
        EXPECT_NE(shape(circuit), before) << mutation.name;
    }
}

// A claim alone is not reported by is_busy(), yet it still makes refuse_change() and every
// mutation throw the busy text.
TEST(CircuitBusy, AnAnalysisHoldsItsCircuitFromStartToEnd) {
    // Between its walks too: a claim alone refuses every change.
    for (const Mutation& mutation : mutations()) {
        Circuit circuit = pwm_divider();
        const auto before = shape(circuit);
        {
            const AnalysisClaim claim(circuit.analysis_flag());
            EXPECT_FALSE(circuit.is_busy()) << mutation.name;
            EXPECT_EQ(thrown_message([&] { mutation.apply(circuit); }), busy) << mutation.name;
            EXPECT_EQ(thrown_message([&] { circuit.refuse_change(); }), busy) << mutation.name;
            EXPECT_EQ(shape(circuit), before) << mutation.name;
        }
        // Destroying the claim clears the flag, so refuse_change() stops throwing.
        EXPECT_NO_THROW(circuit.refuse_change()) << mutation.name;
        EXPECT_NO_THROW(mutation.apply(circuit)) << mutation.name;
        EXPECT_NE(shape(circuit), before) << mutation.name;
    }
}

// A claim attempted from a duty callback during assemble_dc is refused with the busy text. The
// refusal must neither abort the assembly nor leave the analysis flag set.
TEST(CircuitBusy, NoAnalysisStartsInsideAWalk) {
    Circuit circuit = pwm_divider();
    std::vector<std::string> refusals;
    circuit.set_pwm_duty_callback("P1", [&](double) {
        // Each refusal message is collected instead of escaping the callback, so the assembly runs
        // to completion.
        refusals.push_back(thrown_message([&] { const AnalysisClaim claim(circuit.analysis_flag()); }));
        return 0.5;
    });
    Circuit::SparseMatrix G;
    Circuit::Vector b;
    circuit.assemble_dc(G, b);
    EXPECT_EQ(refusals, std::vector<std::string>{busy});
    // The refused claim left the flag free and the system whole.
    EXPECT_FALSE(circuit.is_being_analysed());
    // The system is tiny, so a dense full-pivot LU gives a direct check of the stamped matrix and
    // right-hand side.
    const Eigen::MatrixXd dense(G);
    const Circuit::Vector x = dense.fullPivLu().solve(b);
    EXPECT_NEAR(x[circuit.get_node("m")], middle_voltage, 1e-12);
}

// Busy state is not copied: the copy starts idle and is freely changeable, while the original
// stays busy.
TEST(CircuitBusy, ACopyOfABusyCircuitIsIdle) {
    const Circuit circuit = pwm_divider();
    const BusyScope busy_scope = circuit.busy_scope();
    Circuit copy = circuit;
    EXPECT_FALSE(copy.is_busy());
    EXPECT_NO_THROW(copy.add_node("late"));
    EXPECT_TRUE(circuit.is_busy());
}

struct EntryPoint {
    const char* name;
    std::function<void(Circuit&)> run;
};

// Each entry point must call the duty callback exactly once. The callback's refused mutation
// propagates out of the entry point as the busy error, with the shape unchanged and the busy state
// released on the way out.
TEST(CircuitBusy, ADutyCallbackCannotChangeItsOwnCircuit) {
    const std::vector<EntryPoint> entry_points{
        {"assemble_dc",
         [](Circuit& c) {
             Circuit::SparseMatrix G;
             Circuit::Vector b;
             c.assemble_dc(G, b);
         }},
        {"assemble_jacobian",
         [](Circuit& c) {
             Circuit::SparseMatrix J;
             Circuit::Vector f;
             c.assemble_jacobian(J, f, Circuit::Vector::Zero(c.system_size()));
         }},
        {"assemble_residual",
         [](Circuit& c) {
             Circuit::Vector f;
             c.assemble_residual(f, Circuit::Vector::Zero(c.system_size()));
         }},
        {"initial_state", [](Circuit& c) { c.initial_state(); }},
        {"execute_mixed_domain_step",
         [](Circuit& c) { c.execute_mixed_domain_step(Circuit::Vector::Zero(c.system_size()), 0.0); }},
        {"get_pwm_state", [](Circuit& c) { c.get_pwm_state("P1"); }},
    };
    // Every entry point is paired with every mutation, each on a fresh divider.
    for (const EntryPoint& entry : entry_points) {
        for (const Mutation& mutation : mutations()) {
            Circuit circuit = pwm_divider();
            const auto before = shape(circuit);
            int calls = 0;
            circuit.set_pwm_duty_callback("P1", [&](double) {
                ++calls;
                mutation.apply(circuit);
                return 0.5;
            });
            EXPECT_EQ(thrown_message([&] { entry.run(circuit); }), busy)
                << entry.name << " / " << mutation.name;
            // Exactly one call shows the refusal was not swallowed and retried.
            EXPECT_EQ(calls, 1) << entry.name << " / " << mutation.name;
            EXPECT_EQ(shape(circuit), before) << entry.name << " / " << mutation.name;
            EXPECT_FALSE(circuit.is_busy()) << entry.name << " / " << mutation.name;

            // Usable afterwards: the DC system still solves to the divider's voltage.
            circuit.clear_pwm_duty_callback("P1");
            // After the callback is cleared, a fresh DC solve must still give the divider voltage,
            // so the failed walk left nothing corrupted.
            Circuit::SparseMatrix G;
            Circuit::Vector b;
            circuit.assemble_dc(G, b);
            const Eigen::MatrixXd dense(G);
            const Circuit::Vector x = dense.fullPivLu().solve(b);
            EXPECT_NEAR(x[circuit.get_node("m")], middle_voltage, 1e-12) << entry.name << " / " << mutation.name;
        }
    }
}

// One rule for other threads, whatever holds the circuit (a walk, an analysis's claim or a
// driver's reservation): every change is refused, the parameter changes a control loop may
// make from its own callbacks included, and so is every analysis.
TEST(CircuitBusy, AnotherThreadIsRefusedWhateverHoldsTheCircuit) {
    // Besides structural changes, parameter changes, a new claim, a new reservation and a full
    // walk via initial_state() are all refused from another thread.
    const std::vector<Mutation> parameter_changes{
        {"set_pwm_duty", [](Circuit& c) { c.set_pwm_duty("P1", 0.25); }},
        {"set_pwm_duty_callback", [](Circuit& c) { c.set_pwm_duty_callback("P1", [](double) { return 0.25; }); }},
        {"clear_pwm_duty_callback", [](Circuit& c) { c.clear_pwm_duty_callback("P1"); }},
        {"set_switch_state", [](Circuit& c) { c.set_switch_state("S1", true); }},
        {"claim", [](Circuit& c) { const AnalysisClaim claim(c.analysis_flag()); }},
        {"reservation", [](Circuit& c) { const AnalysisReservation reservation(c.analysis_flag()); }},
        {"walk", [](Circuit& c) { c.initial_state(); }},
    };
    // A copy, so the shared static list stays unchanged.
    std::vector<Mutation> attempts = mutations();
    attempts.insert(attempts.end(), parameter_changes.begin(), parameter_changes.end());

    using Hold = std::function<void(Circuit&, const std::function<void()>&)>;
    // Each holder keeps its hold open only while meanwhile() runs, so every attempt below happens
    // under that hold.
    const std::vector<std::pair<const char*, Hold>> holders{
        {"a walk",
         [](Circuit& c, const std::function<void()>& meanwhile) {
             const BusyScope walk = c.busy_scope();
             meanwhile();
         }},
        {"a claim",
         [](Circuit& c, const std::function<void()>& meanwhile) {
             const AnalysisClaim claim(c.analysis_flag());
             meanwhile();
         }},
        {"a reservation",
         [](Circuit& c, const std::function<void()>& meanwhile) {
             const AnalysisReservation reservation(c.analysis_flag());
             meanwhile();
         }},
    };
    for (const auto& [holder, hold] : holders) {
        Circuit circuit = pwm_divider();
        const auto before = shape(circuit);
        std::vector<std::string> messages;
        hold(circuit, [&] {
            // The thread is joined inside meanwhile, so all attempts finish before the hold ends,
            // and messages is read only after the join.
            std::thread other([&] {
                for (const Mutation& attempt : attempts) {
                    messages.push_back(thrown_message([&] { attempt.apply(circuit); }));
                }
            });
            other.join();
        });
        // Other threads always get circuit_in_use_message(), not the busy text, whatever the
        // holder is.
        EXPECT_EQ(messages, std::vector<std::string>(attempts.size(), circuit_in_use_message())) << holder;
        EXPECT_EQ(shape(circuit), before) << holder;
        // devices[0] is P1, the first device added. A duty still at 0.5 shows set_pwm_duty and the
        // callback changes were refused.
        EXPECT_DOUBLE_EQ(std::get<PWMVoltageSource>(circuit.devices[0]).duty_at(0.0), 0.5) << holder;

        // Let go, the circuit takes every one of them from any thread.
        std::thread later([&] {
            // With no hold left, every attempt succeeds, even from a thread other than the one
            // that built the circuit.
            for (const Mutation& attempt : attempts) {
                EXPECT_NO_THROW(attempt.apply(circuit)) << holder << " / " << attempt.name;
            }
        });
        later.join();
        EXPECT_NE(shape(circuit), before) << holder;
    }
}

// Promises pause the assembler inside its duty callback, so the main thread's attempts are sure to
// overlap an assembly in progress.
TEST(CircuitBusy, AnotherThreadCannotChangeACircuitBeingAssembled) {
    Circuit circuit = pwm_divider();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    circuit.set_pwm_duty_callback("P1", [&](double) {
        entered.set_value();
        released.wait();
        return 0.5;
    });
    const std::size_t devices = circuit.num_devices();
    std::thread assembler([&] {
        Circuit::SparseMatrix J;
        Circuit::Vector f;
        circuit.assemble_jacobian(J, f, Circuit::Vector::Zero(circuit.system_size()));
    });
    // Returns only once the assembler is inside the callback, and so inside the walk.
    entered.get_future().wait();
    std::vector<std::string> messages;
    for (int k = 0; k < 10; ++k) {
        messages.push_back(
            thrown_message([&] { circuit.add_resistor("X" + std::to_string(k), 0, -1, 1.0); }));
    }
    messages.push_back(thrown_message([&] { circuit.set_pwm_duty_callback("P1", [](double) { return 0.1; }); }));
    // Must come after the attempts: otherwise they could race with the end of the walk, and
    // without it join would block forever.
    release.set_value();
    assembler.join();
    EXPECT_EQ(messages, std::vector<std::string>(11, circuit_in_use_message()));
    // No resistor was added, since all ten attempts were refused.
    EXPECT_EQ(circuit.num_devices(), devices);
    EXPECT_FALSE(circuit.is_busy());
}

// A driver reserves the circuit before it lets other threads run; the analysis it starts on
// the same thread then claims it, and nothing else may.
TEST(CircuitBusy, AReservationHandsTheCircuitToTheAnalysisOfItsThread) {
    // A reservation alone refuses changes with the busy text. A claim on the same thread then
    // succeeds, while a nested claim or a second reservation is refused with
    // circuit_analysed_message().
    Circuit circuit = pwm_divider();
    {
        const AnalysisReservation reservation(circuit.analysis_flag());
        EXPECT_EQ(thrown_message([&] { circuit.add_node("late"); }), busy);
        {
            const AnalysisClaim claim(circuit.analysis_flag());
            EXPECT_TRUE(circuit.is_being_analysed());
            EXPECT_EQ(thrown_message([&] { const AnalysisClaim nested(circuit.analysis_flag()); }),
                      circuit_analysed_message());
        }
        EXPECT_EQ(thrown_message([&] { const AnalysisReservation again(circuit.analysis_flag()); }),
                  circuit_analysed_message());
        std::thread other([&] {
            // Another thread is refused with circuit_in_use_message() while only the reservation
            // remains.
            EXPECT_EQ(thrown_message([&] { circuit.set_pwm_duty("P1", 0.1); }), circuit_in_use_message());
        });
        other.join();
    }
    // With the reservation gone the circuit is idle and accepts changes again.
    EXPECT_FALSE(circuit.is_being_analysed());
    EXPECT_NO_THROW(circuit.add_node("late"));
}

}  // namespace
