/*
 * Checks that periodic shooting and harmonic balance refuse bad inputs before any cycle or solve
 * runs, and that harmonic balance raises small sample counts to three and enforces its byte
 * budget. The helpers `shoot`, `balance_with` and `balance` each run one analysis on the
 * sine-driven RC from `periodic_circuits.hpp` and fold the result into a `Refusal`.
 * `expect_refusal` then requires failure, the expected diagnostic and message, zero iterations and
 * nothing stored. The table-driven tests pair each bad period, initial state or sample count with
 * the exact message the simulator must produce.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "simulation/simulator/periodic_circuits.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

using namespace tarvex::v1;
using namespace tarvex::testing;

namespace {

// What both analyses report for inputs they refuse.
struct Refusal {
    bool success;
    int iterations;
    SimulationDiagnosticCode diagnostic;
    std::string message;
    // The steady-state or solution length plus the number of stored cycle states or sample times,
    // so zero means the analysis stored nothing at all.
    Eigen::Index values;  // stored states
};

// Without x0 the analyses start from the DC operating point.
Refusal shoot(const SimulationOptions& options, const Eigen::VectorXd* x0, double period) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, options);
    PeriodicSteadyStateOptions periodic;
    periodic.period = period;
    // A null x0 selects the overload that seeds from the DC operating point; otherwise the given
    // state is used as it stands.
    const PeriodicSteadyStateResult r =
        x0 ? simulator.run_periodic_shooting(*x0, periodic) : simulator.run_periodic_shooting(periodic);
    return {r.success, r.iterations, r.diagnostic, r.message,
            r.steady_state.size() + static_cast<Eigen::Index>(r.last_cycle.states.size())};
}

// The sample count is passed through unchanged, so counts below three or far too large reach the
// analysis itself.
Refusal balance_with(const SimulationOptions& options, const Eigen::VectorXd* x0, double period, int samples) {
    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, options);
    HarmonicBalanceOptions hb;
    hb.period = period;
    hb.num_samples = samples;
    const HarmonicBalanceResult r = x0 ? simulator.run_harmonic_balance(*x0, hb) : simulator.run_harmonic_balance(hb);
    return {r.success, r.iterations, r.diagnostic, r.message,
            r.solution.size() + static_cast<Eigen::Index>(r.sample_times.size())};
}

Refusal balance(const SimulationOptions& options, const Eigen::VectorXd* x0, double period) {
    // Uses the options' default sample count, which the expected messages below show as 32.
    return balance_with(options, x0, period, HarmonicBalanceOptions{}.num_samples);
}

// Zero iterations together with zero stored values shows the refusal came before any work; `row`
// labels which case failed.
void expect_refusal(const Refusal& r, SimulationDiagnosticCode code, const std::string& message,
                    const std::string& row) {
    EXPECT_FALSE(r.success) << row;
    EXPECT_EQ(r.diagnostic, code) << row;
    EXPECT_EQ(r.message, message) << row;
    EXPECT_EQ(r.iterations, 0) << row;
    EXPECT_EQ(r.values, 0) << row;
}

}  // namespace

TEST(PeriodicAnalyses, RefuseBadPeriodsAndInitialStatesBeforeSolving) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using Code = SimulationDiagnosticCode;
    const char* shooting_period = "Periodic shooting requires a positive finite period";
    const char* balance_period = "Harmonic balance requires a positive finite period";
    const char* size = "Initial state size mismatch";
    const char* non_finite = "Initial state contains non-finite values";
    struct Case {
        Refusal (*analysis)(const SimulationOptions&, const Eigen::VectorXd*, double);
        double period;
        Eigen::VectorXd x0;
        Code code;
        const char* message;
    };
    // The RC has three unknowns, so `Zero(3)` is a valid state and sizes 2, 4 or 0 mismatch. The
    // rows pairing a bad period with a `Zero(2)` state expect the period diagnostic, so the period
    // is checked before the state.
    const Case cases[] = {
        {shoot, 0.0, Eigen::VectorXd::Zero(3), Code::PeriodicInvalidPeriod, shooting_period},
        {shoot, -1.0, Eigen::VectorXd::Zero(3), Code::PeriodicInvalidPeriod, shooting_period},
        {shoot, nan, Eigen::VectorXd::Zero(3), Code::PeriodicInvalidPeriod, shooting_period},
        {shoot, inf, Eigen::VectorXd::Zero(3), Code::PeriodicInvalidPeriod, shooting_period},
        {shoot, -inf, Eigen::VectorXd::Zero(2), Code::PeriodicInvalidPeriod, shooting_period},
        {shoot, 1e-3, Eigen::VectorXd::Zero(2), Code::PeriodicInvalidInitialState, size},
        {shoot, 1e-3, Eigen::VectorXd(), Code::PeriodicInvalidInitialState, size},
        {shoot, 1e-3, Eigen::Vector3d(nan, 0.0, 0.0), Code::PeriodicInvalidInitialState, non_finite},
        {balance, 0.0, Eigen::VectorXd::Zero(3), Code::HarmonicInvalidPeriod, balance_period},
        {balance, -1.0, Eigen::VectorXd::Zero(3), Code::HarmonicInvalidPeriod, balance_period},
        {balance, nan, Eigen::VectorXd::Zero(3), Code::HarmonicInvalidPeriod, balance_period},
        {balance, inf, Eigen::VectorXd::Zero(3), Code::HarmonicInvalidPeriod, balance_period},
        {balance, nan, Eigen::VectorXd::Zero(2), Code::HarmonicInvalidPeriod, balance_period},
        {balance, 1e-3, Eigen::VectorXd::Zero(2), Code::HarmonicInvalidInitialState, size},
        {balance, 1e-3, Eigen::VectorXd::Zero(4), Code::HarmonicInvalidInitialState, size},
        {balance, 1e-3, Eigen::Vector3d(0.0, nan, 0.0), Code::HarmonicInvalidInitialState, non_finite},
        {balance, 1e-3, Eigen::Vector3d(0.0, 0.0, -inf), Code::HarmonicInvalidInitialState, non_finite},
    };
    for (const Case& c : cases) {
        const std::string row = std::string(c.message) + " at period " + std::to_string(c.period);
        // Every row passes `&c.x0`, so even the empty vector goes through the explicit-state
        // overload and is reported as a size mismatch.
        expect_refusal(c.analysis(SimulationOptions{}, &c.x0, c.period), c.code, c.message, row);
    }
}

TEST(PeriodicAnalyses, DcSeededFormsReportTheDcFailure) {
    SimulationOptions options;
    // Source stepping fails here for the reason in the expected message, and both DC-seeded forms
    // must pass that failure on under `DcOperatingPointFailure`.
    options.dc_config.strategy = DCStrategy::SourceStepping;
    const std::string message = "DC operating point failed: Source stepping requires scaled system function";
    expect_refusal(shoot(options, nullptr, drive_period), SimulationDiagnosticCode::DcOperatingPointFailure, message,
                   "shooting");
    expect_refusal(balance(options, nullptr, drive_period), SimulationDiagnosticCode::DcOperatingPointFailure,
                   message, "harmonic balance");
}

// A period the steps cannot resolve (shorter than the smallest step, or so long that a
// cycle would hold more than ten million samples) and fewer than three samples leave
// nothing sound to solve; each refusal names the field at fault.
TEST(PeriodicAnalyses, RefusePeriodsAndSampleCountsTheyCannotResolve) {
    using Code = SimulationDiagnosticCode;
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(3);
    // With a fixed 1 µs step, a 100 s period needs 1e8 steps, above the 1e7 cap. The default
    // options instead show a 0.001 s step and a 1e-12 s dt_min in the expected messages.
    SimulationOptions fixed;
    fixed.set_step_mode(TransientStepMode::Fixed);
    fixed.dt = 1e-6;
    struct Case {
        const char* row;
        Refusal refusal;
        Code code;
        const char* message;
    };
    // For balance, the per-sample spacing is what is compared with dt_min: 1e-300 s over 32
    // samples is far below 1e-12 s.
    const Case cases[] = {
        {"shooting 1e-300", shoot(SimulationOptions{}, &x0, 1e-300), Code::PeriodicInvalidPeriod,
         "Periodic shooting period (1e-300 s) is shorter than dt_min (1e-12 s)"},
        {"shooting 1e300", shoot(SimulationOptions{}, &x0, 1e300), Code::PeriodicInvalidPeriod,
         "Periodic shooting period (1e+300 s) needs more than 1e+07 steps of 0.001 s per cycle"},
        {"shooting 100 s fixed", shoot(fixed, &x0, 100.0), Code::PeriodicInvalidPeriod,
         "Periodic shooting period (100 s) needs more than 1e+07 steps of 1e-06 s per cycle"},
        {"balance 1e-300", balance(SimulationOptions{}, &x0, 1e-300), Code::HarmonicInvalidPeriod,
         "Harmonic balance period (1e-300 s) over num_samples (32) spaces the samples closer than dt_min (1e-12 s)"},
        {"balance 1e300", balance(SimulationOptions{}, &x0, 1e300), Code::HarmonicInvalidPeriod,
         "Harmonic balance period (1e+300 s) spans more than 1e+07 steps of 0.001 s"},
    };
    for (const Case& c : cases) {
        expect_refusal(c.refusal, c.code, c.message, c.row);
    }
}

// Fewer than three samples stand for three, the fewest that hold a sine: the sine-driven
// RC, whose steady state is one, comes out on its closed form at 0, T/3 and 2T/3.
TEST(PeriodicAnalyses, HarmonicBalanceTakesAtLeastThreeSamples) {
    // Counts of 2, 1, 0 and -1 must all behave as exactly three samples.
    for (const int samples : {2, 1, 0, -1}) {
        SCOPED_TRACE(samples);
        Circuit circuit = sine_driven_rc();
        Simulator simulator(circuit, SimulationOptions{});
        HarmonicBalanceOptions hb;
        hb.period = drive_period;
        hb.num_samples = samples;
        const HarmonicBalanceResult r = simulator.run_harmonic_balance(Eigen::VectorXd::Zero(3), hb);
        ASSERT_TRUE(r.success) << r.message;
        ASSERT_EQ(r.sample_times.size(), 3u);
        // The solution stacks 3 samples of 3 unknowns, with unknown k of sample j at index 3j + k.
        ASSERT_EQ(r.solution.size(), 9);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(r.sample_times[static_cast<std::size_t>(j)], j * drive_period / 3.0, 1e-15 * drive_period);
            // Index 3j + 1 is the capacitor node of sample j, compared with the closed-form phasor
            // value at jT/3.
            EXPECT_NEAR(r.solution[3 * j + 1], rc_capacitor_voltage(j * drive_period / 3.0), 1e-6);
        }
    }
}

// Samples whose stacked solve (every sample of every unknown, through the Krylov basis)
// would pass the byte budget are refused before anything is allocated; the simulator then
// solves a sound request as before.
TEST(PeriodicAnalyses, HarmonicBalanceRefusesMoreSamplesThanMemoryHolds) {
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(3);
    struct Case {
        int samples;
        double period;
        std::string message;
    };
    // The default limit is half the machine's memory.
    const std::string limit = ", more than the limit of " + std::to_string(default_output_byte_limit()) + " bytes";
    // The estimate is samples × 3 × 3 × 41 × 8 bytes, which is 2952 bytes per sample for these 3
    // unknowns. 1e9 samples give 2.952e12 bytes and 2147483647 give about 6.339e12.
    for (const Case& c :
         {Case{1000000000, 1.0, "Harmonic balance num_samples (1000000000) of 3 unknowns needs about 2.952e+12 bytes"},
          {std::numeric_limits<int>::max(), 10.0,
           "Harmonic balance num_samples (2147483647) of 3 unknowns needs about 6.33937e+12 bytes"}}) {
        // These periods space the samples about 1e-9 s and 4.7e-9 s apart, above dt_min, so only
        // the byte estimate can refuse. The diagnostic is still `HarmonicInvalidPeriod`.
        expect_refusal(balance_with(SimulationOptions{}, &x0, c.period, c.samples),
                       SimulationDiagnosticCode::HarmonicInvalidPeriod, c.message + limit, c.message);
    }

    Circuit circuit = sine_driven_rc();
    Simulator simulator(circuit, SimulationOptions{});
    HarmonicBalanceOptions hb;
    hb.period = drive_period;
    hb.num_samples = 32;
    hb.tolerance = 1e-9;
    // 32 samples need 32 × 2952 = 94464 bytes, so a limit one byte short must refuse.
    simulator.output_byte_limit = 32 * 3 * 3 * 41 * sizeof(double) - 1;
    const HarmonicBalanceResult refused = simulator.run_harmonic_balance(x0, hb);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.diagnostic, SimulationDiagnosticCode::HarmonicInvalidPeriod);
    EXPECT_EQ(refused.solution.size(), 0);
    // At exactly 94464 bytes the request passes, so the limit is inclusive. The same simulator
    // then solves normally after a refusal.
    simulator.output_byte_limit += 1;
    const HarmonicBalanceResult solved = simulator.run_harmonic_balance(x0, hb);
    ASSERT_TRUE(solved.success) << solved.message;
    for (int j = 0; j < 32; ++j) {
        // With 32 samples the stacked solution's capacitor values track the closed form to within
        // 1e-4 V.
        EXPECT_NEAR(solved.solution[j * 3 + 1], rc_capacitor_voltage(j * drive_period / 32), 1e-4) << j;
    }
}
