/*
 * Exercises the module that watches switch control nodes during a transient run, built directly
 * from options, a circuit and lists of threshold and forced-switch monitors. Threshold monitors
 * keep a last_above side, set from the initial state and then moved only by on_step_accepted,
 * which finds side changes, asks a locator callback for each crossing time and hands each edge to
 * a recorder callback. earliest_threshold_crossing_time uses the same locator but changes no side.
 * Forced monitors follow circuit.switch_overrides and report their edges at on_sample_emit, after
 * on_run_initialize has taken the starting overrides. Turning events off in the options silences
 * all of these calls.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/runtime/event_topology_module.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;

namespace {

using tarvex::testing::nan_value;

// The threshold monitor under test: a name, the state index of its control node (-1 for ground)
// and a threshold; the two -1 entries and the false flag are left at those values in every test.
SwitchThresholdEventMonitor monitor(const std::string& name, int control_node, double threshold) {
    return {name, control_node, -1, -1, threshold, false};
}

// Builds a state vector whose entry i is the voltage of node i, which is what the monitors'
// control_node indexes.
Eigen::VectorXd state(std::initializer_list<double> values) {
    Eigen::VectorXd x(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double v : values) {
        x[i++] = v;
    }
    return x;
}

// What the recorder saw for one edge: the monitor, the time it was given, the control node's
// voltage in the crossing state and the new side.
struct ThresholdRecord {
    std::string name;
    double time;
    double control_voltage;
    bool above;
};

}  // namespace

// Only a control voltage strictly above the threshold counts as above: 3.0 against 3.0 stays
// below. A NaN threshold, ground (-1) and a node past the end of the two-entry state also read as
// below.
TEST(EventTopologyModule, InitialSidesSkipGroundAndOutOfRangeMonitors) {
    Circuit circuit;
    SimulationOptions options;
    EventTopologyModule events(options, circuit, {},
                               {monitor("above", 0, 2.5), monitor("below", 1, 2.5), monitor("ground", -1, -1.0),
                                monitor("outside", 2, -1.0), monitor("equal", 0, 3.0), monitor("nan", 1, nan_value)});
    // Every side starts true, so the false results prove initialization writes the skipped
    // monitors too rather than leaving them alone.
    for (auto& m : events.threshold_monitors) {
        m.last_above = true;
    }
    events.initialize_threshold_states(state({3.0, 1.0}));
    const std::vector<bool> expected{true, false, false, false, false, false};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events.threshold_monitors[i].last_above, expected[i]) << events.threshold_monitors[i].name;
    }
}

TEST(EventTopologyModule, NearThresholdWithinFivePercentOfTheLargerOfOneAndThreshold) {
    struct Case {
        const char* name;
        int control_node;
        double threshold;
        double voltage;
        bool events;
        bool near;
    };
    // The band is 0.05 times the larger of 1 and the threshold. For 2.5 it is 0.125, so 2.6 (0.1
    // off) is near and 2.7 is not. For 0.5 it is 0.05, so 0.549 is near and 0.56 is not. For 100
    // it is 5, so 104 is near and 106 is not.
    const Case cases[] = {
        {"inside 0.05 * 2.5", 0, 2.5, 2.6, true, true},
        {"outside 0.05 * 2.5", 0, 2.5, 2.7, true, false},
        {"small threshold uses 1", 0, 0.5, 0.549, true, true},
        {"small threshold outside", 0, 0.5, 0.56, true, false},
        {"large threshold inside", 0, 100.0, 104.0, true, true},
        {"large threshold outside", 0, 100.0, 106.0, true, false},
        {"NaN is not near", 0, 2.5, nan_value, true, false},
        {"ground monitor", -1, 0.0, 0.0, true, false},
        {"outside the state", 3, 2.5, 2.5, true, false},
        {"events off", 0, 2.5, 2.5, false, false},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        SimulationOptions options;
        options.enable_events = c.events;
        EventTopologyModule events(options, circuit, {}, {monitor("S", c.control_node, c.threshold)});
        EXPECT_EQ(events.near_threshold(state({c.voltage, 0.0})), c.near) << c.name;
    }
}

TEST(EventTopologyModule, EarliestCrossingAmongMonitorsThatChangedSide) {
    Circuit circuit;
    SimulationOptions options;
    // Located times per monitor; a negative time means the locator does not find it.
    struct Located {
        int control_node;
        double time;
    };
    // Indexed by control node, so monitor Sk is looked up as located[k]; each time is an offset
    // from the step start.
    const std::vector<Located> located{{0, 7e-6}, {1, 4e-6}, {2, -1.0}, {3, 4e-6}, {4, 1e-6}};
    std::vector<SwitchThresholdEventMonitor> monitors;
    for (const Located& l : located) {
        std::string name = "S";
        name += std::to_string(l.control_node);
        monitors.push_back(monitor(name, l.control_node, 2.5));
    }
    EventTopologyModule events(options, circuit, {}, monitors);
    const Eigen::VectorXd x_prev = state({0, 0, 0, 0, 0});
    events.initialize_threshold_states(x_prev);
    // Monitor 4 stays below its threshold, so its early located time must not count.
    const Eigen::VectorXd x = state({5, 5, 5, 5, 0});

    std::vector<std::string> asked;
    // The locator is called with the step's start and end times, the start state, and
    // out-parameters preset to the step end. It reports a crossing by writing the time and state
    // and returning true.
    const ThresholdLocator locate = [&](const SwitchThresholdEventMonitor& m, double t0, double t1,
                                        const Eigen::VectorXd& x0, double& crossing_time,
                                        Eigen::VectorXd& crossing_state) {
        asked.push_back(m.name);
        EXPECT_EQ(t0, 1e-5);
        EXPECT_EQ(t1, 2e-5);
        EXPECT_EQ(crossing_time, t1) << "out time preset to the step end";
        EXPECT_TRUE(crossing_state == x) << "out state preset to the step-end state";
        EXPECT_TRUE(x0 == x_prev);
        const double found = located[static_cast<std::size_t>(m.control_node)].time;
        if (found < 0.0) {
            return false;
        }
        crossing_time = 1e-5 + found;
        crossing_state.setConstant(2.5);
        return true;
    };
    // The step runs from 1e-5 to 2e-5. S0 lands at 1.7e-5 and S1 and S3 at 1.4e-5; S2 is not found
    // and S4 is never asked. Its 1e-6 offset would have given 1.1e-5, so the earliest is 1.4e-5.
    const ThresholdCrossing crossing = events.earliest_threshold_crossing_time(1e-5, 1e-5, x_prev, x, locate);
    EXPECT_TRUE(crossing.found);
    EXPECT_DOUBLE_EQ(crossing.time, 1.4e-5);
    EXPECT_EQ(asked, (std::vector<std::string>{"S0", "S1", "S2", "S3"}));
    for (const auto& m : events.threshold_monitors) {
        EXPECT_FALSE(m.last_above) << m.name << ": sides change only when a step is accepted";
    }

    const ThresholdLocator never = [](const SwitchThresholdEventMonitor&, double, double, const Eigen::VectorXd&,
                                      double&, Eigen::VectorXd&) { return false; };
    const ThresholdCrossing none = events.earliest_threshold_crossing_time(1e-5, 1e-5, x_prev, x, never);
    EXPECT_FALSE(none.found);
    // With no crossing located, the time is 0 rather than the step end.
    EXPECT_EQ(none.time, 0.0);
}

TEST(EventTopologyModule, AcceptedStepRecordsLocatedCrossingOrStepEnd) {
    Circuit circuit;
    SimulationOptions options;
    EventTopologyModule events(options, circuit, {},
                               {monitor("located", 0, 2.5), monitor("not_located", 1, 2.5),
                                monitor("unchanged", 2, 2.5), monitor("falling", 3, 2.5)});
    events.initialize_threshold_states(state({0, 0, 5, 5}));
    const Eigen::VectorXd x_prev = state({0, 0, 5, 5});
    const Eigen::VectorXd x = state({5, 5, 5, 0});

    // not_located writes garbage into its outputs and fails. The record below must then use the
    // step end, 3e-6, and the step-end voltage, 5.
    const ThresholdLocator locate = [](const SwitchThresholdEventMonitor& m, double, double, const Eigen::VectorXd&,
                                       double& crossing_time, Eigen::VectorXd& crossing_state) {
        if (m.name == "not_located") {
            crossing_time = -1.0;  // a failed locator's outputs are not used
            crossing_state.setConstant(-1.0);
            return false;
        }
        crossing_time = 2.5e-6;
        crossing_state.setConstant(2.5);
        return true;
    };
    std::vector<ThresholdRecord> records;
    // Runs once per edge, in monitor order, while the monitor still holds its old side.
    // "unchanged" stays above at 5 V, so it gives no record.
    const ThresholdRecorder record = [&](const SwitchThresholdEventMonitor& m, double time,
                                         const Eigen::VectorXd& before, const Eigen::VectorXd& xe, bool above) {
        EXPECT_NE(m.last_above, above) << m.name << ": recorded before its side is updated";
        EXPECT_EQ(before, x_prev) << m.name << ": the edge's state before is the step's start";
        records.push_back({m.name, time, xe[m.control_node], above});
    };
    // The step runs from 2e-6 to 3e-6.
    events.on_step_accepted(2e-6, 1e-6, x_prev, x, locate, record);

    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "located");
    EXPECT_EQ(records[0].time, 2.5e-6);
    EXPECT_EQ(records[0].control_voltage, 2.5);
    EXPECT_TRUE(records[0].above);
    EXPECT_EQ(records[1].name, "not_located");
    EXPECT_EQ(records[1].time, 3e-6);
    EXPECT_EQ(records[1].control_voltage, 5.0);
    EXPECT_EQ(records[2].name, "falling");
    EXPECT_FALSE(records[2].above);
    const std::vector<bool> sides{true, true, true, false};
    for (std::size_t i = 0; i < sides.size(); ++i) {
        EXPECT_EQ(events.threshold_monitors[i].last_above, sides[i]) << events.threshold_monitors[i].name;
    }

    records.clear();
    // Starting and ending at the same state with the sides already updated, no monitor changes
    // side.
    events.on_step_accepted(3e-6, 1e-6, x, x, locate, record);
    EXPECT_TRUE(records.empty()) << "no side changed";
}

TEST(EventTopologyModule, EventsOffReportNothingAndKeepSides) {
    Circuit circuit;
    SimulationOptions options;
    options.enable_events = false;
    EventTopologyModule events(options, circuit, {}, {monitor("S", 0, 2.5)});
    events.initialize_threshold_states(state({0.0}));
    int calls = 0;
    // Both callbacks bump the counter, so calls == 0 proves neither was invoked.
    const ThresholdLocator locate = [&](const SwitchThresholdEventMonitor&, double, double, const Eigen::VectorXd&,
                                        double&, Eigen::VectorXd&) { return ++calls > 0; };
    const ThresholdRecorder record = [&](const SwitchThresholdEventMonitor&, double, const Eigen::VectorXd&,
                                         const Eigen::VectorXd&, bool) { ++calls; };
    const Eigen::VectorXd x = state({2.5});
    EXPECT_FALSE(events.near_threshold(x));
    const ThresholdCrossing crossing = events.earliest_threshold_crossing_time(0.0, 1e-6, state({0.0}), state({5.0}),
                                                                               locate);
    EXPECT_FALSE(crossing.found);
    EXPECT_EQ(crossing.time, 0.0);
    // Node 0 goes to 5, above 2.5, yet the side stays below while events are off.
    events.on_step_accepted(0.0, 1e-6, state({0.0}), state({5.0}), locate, record);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(events.threshold_monitors[0].last_above);
}

// Forced switchings need no threshold location.
const ThresholdLocator no_locator = [](const SwitchThresholdEventMonitor&, double, double, const Eigen::VectorXd&,
                                       double&, Eigen::VectorXd&) { return false; };
// Forced monitors use only the sample-emit recorder, so the threshold recorder ignores its input.
const ThresholdRecorder no_recorder = [](const SwitchThresholdEventMonitor&, double, const Eigen::VectorXd&,
                                         const Eigen::VectorXd&, bool) {};

TEST(EventTopologyModule, ForcedEdgeOnlyWhileTheOverrideStaysActive) {
    struct Sample {
        SwitchOverride entry;
        std::optional<bool> event;  // the forced state reported at this sample, if any
    };
    struct Case {
        const char* name;
        SwitchOverride initial;
        std::vector<Sample> samples;
    };
    // An override's second field marks it active; "on" forces true and "off" forces false.
    const SwitchOverride inactive{false, false};
    const SwitchOverride on{true, true};
    const SwitchOverride off{false, true};
    // An edge is reported only between two consecutive active samples with different forced
    // states. Becoming active reports nothing, and after an inactive sample the next active one is
    // a fresh start: in the third case, off after inactive gives no edge.
    const Case cases[] = {
        {"active on to active off", on, {{on, {}}, {off, false}, {on, true}}},
        {"inactive to active", inactive, {{on, {}}, {off, false}}},
        {"active to inactive and back", on, {{inactive, {}}, {off, {}}, {off, {}}}},
        {"inactive throughout", inactive, {{inactive, {}}, {inactive, {}}}},
    };
    for (const Case& c : cases) {
        Circuit circuit;
        const int a = circuit.add_node("a");
        const int g = circuit.add_node("g");
        circuit.add_vcswitch("S1", g, a, -1);
        SimulationOptions options;
        EventTopologyModule events(options, circuit, {{"S1", 0, a, -1, std::nullopt}}, {});
        circuit.switch_overrides.at(0) = c.initial;
        events.on_run_initialize();
        events.initialize_threshold_states(state({0, 0}));
        std::vector<std::optional<bool>> reported;
        // Samples emitted here are numbered from 2, because sample 1 never checks an edge.
        std::size_t sample_count = 1;
        for (const Sample& s : c.samples) {
            // The override is set before the step that is solved with it; the sample follows.
            circuit.switch_overrides.at(0) = s.entry;
            const double t = 1e-6 * static_cast<double>(sample_count);
            events.on_step_accepted(t, 1e-6, state({0, 0}), state({0, 0}), no_locator, no_recorder);
            std::optional<bool> seen;
            ++sample_count;
            events.on_sample_emit(state({0, 0}), 1e-6 * static_cast<double>(sample_count), sample_count, false,
                                  [&](const ForcedSwitchEventMonitor& m, const Eigen::VectorXd&,
                                      const Eigen::VectorXd&, double, bool value) {
                                      EXPECT_EQ(m.name, "S1");
                                      seen = value;
                                  });
            reported.push_back(seen);
        }
        std::vector<std::optional<bool>> expected;
        for (const Sample& s : c.samples) {
            expected.push_back(s.event);
        }
        EXPECT_EQ(reported, expected) << c.name;
    }
}

TEST(EventTopologyModule, ForcedStateKeptWhenTheEdgeCheckIsSkipped) {
    Circuit circuit;
    const int a = circuit.add_node("a");
    circuit.add_vcswitch("S1", a, a, -1);
    SimulationOptions options;
    // Device 7 does not exist: it reads as never overridden.
    EventTopologyModule events(options, circuit, {{"S1", 0, a, -1, std::nullopt}, {"ghost", 7, -1, -1, true}}, {});
    circuit.switch_overrides.at(0) = {true, true};
    events.on_run_initialize();
    events.initialize_threshold_states(state({0}));
    EXPECT_EQ(events.forced_monitors[0].last_state, std::optional<bool>(true));
    EXPECT_EQ(events.forced_monitors[1].last_state, std::nullopt);

    int reported = 0;
    const ForcedEventRecorder count = [&](const ForcedSwitchEventMonitor&, const Eigen::VectorXd&,
                                          const Eigen::VectorXd&, double, bool) { ++reported; };
    circuit.switch_overrides.at(0) = {false, true};
    events.on_step_accepted(0.0, 1e-6, state({0}), state({0}), no_locator, no_recorder);
    // The override changed to off, but neither the first sample nor one flagged as skipped
    // compares states. last_state therefore keeps true until sample 3 reports the edge to false.
    events.on_sample_emit(state({0}), 0.0, 1, false, count);  // the first sample checks no edge
    events.on_sample_emit(state({0}), 1e-6, 2, true, count);  // nor a skipped one
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(events.forced_monitors[0].last_state, std::optional<bool>(true));
    events.on_sample_emit(state({0}), 2e-6, 3, false, count);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(events.forced_monitors[0].last_state, std::optional<bool>(false));

    // The module sees this change made after construction: the switch back to on is neither
    // reported nor stored.
    options.enable_events = false;
    circuit.switch_overrides.at(0) = {true, true};
    events.on_step_accepted(2e-6, 1e-6, state({0}), state({0}), no_locator, no_recorder);
    events.on_sample_emit(state({0}), 3e-6, 4, false, count);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(events.forced_monitors[0].last_state, std::optional<bool>(false));
}
