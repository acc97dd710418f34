#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "drivers/shared_run.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::thrown_message;

namespace {

constexpr double source_volts = 5.0;
constexpr double resistance = 1e3;
constexpr double capacitance = 1e-6;
constexpr double step = 1e-5;

// 5 V charging 1 uF through 1 kOhm; the output is node 1.
Circuit rc_charge() {
    Circuit c;
    const int in = c.add_node("in");
    const int out = c.add_node("out");
    c.add_voltage_source("V1", in, -1, source_volts);
    c.add_resistor("R1", in, out, resistance);
    c.add_capacitor("C1", out, -1, capacitance);
    return c;
}

// The exact output at k steps.
double exact_output(int k) { return source_volts * (1.0 - std::exp(-k * step / (resistance * capacitance))); }

// A simulator's fixed run at a hundredth of the time constant: trapezoidal steps after a
// damped start, off by at most about (step / RC)^2 / 2 of the source voltage.
constexpr double charge_error = 1.5e-4;

struct Storage {
    explicit Storage(std::int64_t rows, std::int64_t columns = 3)
        : time(rows, -1.0), states(rows * columns, -1.0), columns(columns) {}

    SharedRunBuffers view() {
        SharedRunBuffers b;
        b.time = time.data();
        b.time_rows = static_cast<std::int64_t>(time.size());
        b.states = states.data();
        b.state_rows = static_cast<std::int64_t>(time.size());
        b.state_columns = columns;
        b.status = status;
        b.status_words = 3;
        return b;
    }

    std::vector<double> time;
    std::vector<double> states;
    std::int64_t columns;
    alignas(8) std::int64_t status[3] = {-7, -7, -7};
};

std::pair<bool, std::string> run(Circuit& c, Storage& s, double t_stop, const SharedRunControl& control = {}) {
    return run_shared_transient(c, 0.0, t_stop, step, Eigen::VectorXd::Zero(c.system_size()), {}, {}, s.view(),
                                control);
}

}  // namespace

TEST(SharedRun, RowsFollowTheExactCharge) {
    Circuit c = rc_charge();
    Storage s(2000);
    EXPECT_EQ(run(c, s, 1e-3), (std::pair<bool, std::string>{true, "Transient completed"}));
    EXPECT_EQ(std::vector<std::int64_t>(s.status, s.status + 3), (std::vector<std::int64_t>{101, 1, 0}));
    for (int k = 0; k <= 100; ++k) {
        EXPECT_EQ(s.time[k], k < 100 ? k * step : 1e-3) << k;
        EXPECT_NEAR(s.states[3 * k + 1], exact_output(k), charge_error) << k;
    }
    // A second-order method: at t = RC within 5e-5 V of the exact 5 (1 - 1/e).
    EXPECT_NEAR(s.states[3 * 100 + 1], source_volts * (1.0 - std::exp(-1.0)), 5e-5);
    EXPECT_EQ(s.time[101], -1.0);
}

// A reader on another thread that loads the row count with acquire ordering sees every row
// below it complete, and the final state only after the final count.
TEST(SharedRun, APollerReadsOnlyCompleteRows) {
    Circuit c = rc_charge();
    Storage s(20001);
    std::atomic<bool> reader_started{false};
    std::vector<std::int64_t> counts;
    bool rows_complete = true;
    std::thread poller([&] {
        reader_started.store(true);
        for (;;) {
            const std::int64_t state = std::atomic_ref<std::int64_t>(s.status[1]).load(std::memory_order_acquire);
            const std::int64_t rows = std::atomic_ref<std::int64_t>(s.status[0]).load(std::memory_order_acquire);
            if (rows > 0) {
                const std::int64_t k = rows - 1;
                rows_complete = rows_complete && s.time[k] >= 0.0 && s.states[3 * k + 2] != -1.0;
                counts.push_back(rows);
            }
            if (state == shared_completed) {
                rows_complete = rows_complete && rows == 20001;
                return;
            }
        }
    });
    while (!reader_started.load()) {
    }
    EXPECT_TRUE(run(c, s, 20000 * step - 0.5 * step).first);
    poller.join();
    EXPECT_TRUE(rows_complete);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 20001);
}

// 10 Ohm and 1 mH (0.1 ms), shorted for 100 steps from rest, then switched onto 10 V for 100,
// and so on, by a callback between steps. Across each switching the current keeps its exact
// piecewise-exponential course: the step after a switch does not integrate the voltage from
// before it.
TEST(SharedRun, StepsAfterASwitchingFollowTheExactCurrent) {
    constexpr double volts = 10.0;
    constexpr double r = 10.0;
    constexpr double l = 1e-3;
    constexpr double h = 1e-6;
    constexpr int half_period = 100;
    Circuit c;
    const int in = c.add_node("in");
    const int a = c.add_node("a");
    const int m = c.add_node("m");
    c.add_voltage_source("V1", in, -1, volts);
    c.add_switch("S1", in, a, false);
    c.add_switch("S2", a, -1, true);
    c.add_resistor("R1", a, m, r);
    c.add_inductor("L1", m, -1, l);
    const int columns = c.system_size();
    const int il = columns - 1;
    Storage s(1001, columns);
    int calls = 0;
    SharedRunControl control;
    control.cancel_check_interval = 1;
    control.cancel_requested = [&] {
        if (calls > 0 && calls % half_period == 0) {
            const bool on = (calls / half_period) % 2 == 1;
            c.set_switch_state("S1", on);
            c.set_switch_state("S2", !on);
        }
        ++calls;
        return false;
    };
    const auto result = run_shared_transient(c, 0.0, 1000 * h, h, Eigen::VectorXd::Zero(columns), {}, {},
                                             s.view(), control);
    ASSERT_TRUE(result.first) << result.second;
    ASSERT_EQ(s.status[0], 1001);

    double exact = 0.0;
    for (int k = 1; k <= 1000; ++k) {
        const bool on = ((k - 1) / half_period) % 2 == 1;
        const double target = on ? volts / r : 0.0;
        exact = target + (exact - target) * std::exp(-h * r / l);
        EXPECT_NEAR(s.states[k * columns + il], exact, 1e-4 * volts / r) << k;
    }
}

TEST(SharedRun, RefusalsWriteNothing) {
    struct Case { const char* name; SharedRunBuffers (*change)(SharedRunBuffers); int x0_size; const char* message; };
    const Case cases[] = {
        {"status", [](SharedRunBuffers b) { b.status_words = 2; return b; }, 3,
         "status_buffer must hold at least 3 elements"},
        {"time", [](SharedRunBuffers b) { b.time_rows = 0; return b; }, 3, "time_buffer must hold at least one element"},
        {"rows", [](SharedRunBuffers b) { b.state_rows = 0; return b; }, 3, "states_buffer must hold at least one row"},
        {"x0", [](SharedRunBuffers b) { return b; }, 4, "Initial state has 4 entries but the circuit has 3 unknowns"},
    };
    for (const Case& k : cases) {
        Circuit c = rc_charge();
        Storage s(10);
        EXPECT_EQ(thrown_message([&] {
                      run_shared_transient(c, 0.0, 1e-3, step, Eigen::VectorXd::Zero(k.x0_size), {}, {},
                                           k.change(s.view()), {});
                  }),
                  k.message)
            << k.name;
        EXPECT_EQ(std::vector<std::int64_t>(s.status, s.status + 3), (std::vector<std::int64_t>{-7, -7, -7})) << k.name;
        EXPECT_EQ(s.time[0], -1.0) << k.name;
        EXPECT_EQ(c.timestep(), 1e-6) << k.name;
    }
}

// An exception out of the run ends the status as an error, or as a cancellation when the
// control says the exception is one (a KeyboardInterrupt in Python).
TEST(SharedRun, AnExceptionOfTheCancelCheckEndsTheStatusAndPropagates) {
    for (const bool cancels : {false, true}) {
        Circuit c = rc_charge();
        Storage s(100);
        int asked = 0;
        SharedRunControl control;
        control.cancel_check_interval = 10;
        control.cancel_requested = [&asked]() -> bool {
            if (++asked == 3) {
                throw std::runtime_error("check failed");
            }
            return false;
        };
        control.exception_cancels = [cancels] { return cancels; };
        EXPECT_EQ(thrown_message([&] { run(c, s, 1e-3, control); }), "check failed");
        EXPECT_EQ(std::vector<std::int64_t>(s.status, s.status + 3),
                  cancels ? (std::vector<std::int64_t>{21, 3, 0}) : (std::vector<std::int64_t>{21, 2, 2}));
        EXPECT_FALSE(c.is_busy());
    }
}
