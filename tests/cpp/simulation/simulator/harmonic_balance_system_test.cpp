/*
 * Checks the spectral differentiation matrix and the harmonic balance system built on it. The
 * matrix is tested entry by entry for four samples, for antisymmetry, and for exact slopes of
 * sinusoids below half the sample count. The system is tested for its sample grid, a zero residual
 * at the RC's closed-form steady state, a Jacobian that matches the linear circuit, no heap
 * allocation once warmed up, and agreement between its transformed Jacobian, its preconditioner
 * and the explicit Jacobian. States are sample-major: unknown u at sample j sits at j *
 * size-per-sample + u.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "simulation/heap_counter.hpp"
#include "simulation/simulator/periodic_circuits.hpp"
#include "tarvex/simulation/simulator/harmonic_balance_system.hpp"

using namespace tarvex::v1;
using namespace tarvex::testing;

namespace {

// A period of 2π makes the angular frequency 1, so matrix entries over it need no scaling by
// omega.
constexpr double full_turn = 2.0 * std::numbers::pi;

// The RC's closed-form steady state, sample-major: in, out, source current.
Eigen::VectorXd rc_steady_samples(const std::vector<double>& times) {
    // Three unknowns per sample, so N sample times give 3N entries, with sample j's block starting
    // at 3j.
    Eigen::VectorXd X(3 * static_cast<Eigen::Index>(times.size()));
    for (std::size_t j = 0; j < times.size(); ++j) {
        const double t = times[j];
        const double source = std::sin(drive_omega * t);
        const double capacitor = rc_capacitor_voltage(t);
        const auto base = static_cast<Eigen::Index>(3 * j);
        X[base] = source;
        X[base + 1] = capacitor;
        // The branch row carries the current into the source's positive terminal.
        X[base + 2] = -(source - capacitor) / rc_resistance;
    }
    return X;
}

}  // namespace

TEST(SpectralDifferentiation, FourSamplesOverTwoPi) {
    // Four samples over 2π: offsets of ±1 and ±3 give ±0.5, and the offset of 2 gives zero.
    const Eigen::MatrixXd D = spectral_differentiation_matrix(full_turn, 4);
    EXPECT_DOUBLE_EQ(D(1, 0), -0.5);
    EXPECT_DOUBLE_EQ(D(0, 1), 0.5);
    EXPECT_DOUBLE_EQ(D(3, 0), 0.5);
    // The even-offset entry only has to be below 1e-15 in size, not exactly zero.
    EXPECT_LT(std::abs(D(2, 0)), 1e-15);
    // Negative odd differences j - k = -1 and -3 keep the odd sign.
    EXPECT_DOUBLE_EQ(D(0, 3), -0.5);
    EXPECT_DOUBLE_EQ(D(1, 2), 0.5);
    for (int j = 0; j < 4; ++j) {
        // The diagonal is required to be exactly zero, with no round-off allowed.
        EXPECT_EQ(D(j, j), 0.0);
    }
}

TEST(SpectralDifferentiation, AntisymmetricForOddAndEvenCounts) {
    for (int samples : {3, 4, 5, 8, 9}) {
        const Eigen::MatrixXd D = spectral_differentiation_matrix(1e-3, samples);
        // The tolerance is relative to the largest entry because entries grow as the period
        // shrinks; a period of 1e-3 makes them about a thousand times those over one second.
        EXPECT_LT((D + D.transpose()).cwiseAbs().maxCoeff(), 1e-9 * D.cwiseAbs().maxCoeff()) << samples;
    }
}

TEST(SpectralDifferentiation, ExactForHarmonicsBelowHalfTheSamples) {
    struct Case {
        int samples;
        double period;
    };
    // Odd and even counts are mixed with periods from 1e-5 to 2π, so each bound is scaled by that
    // case's omega.
    for (const Case c : {Case{3, full_turn}, {4, 1.0}, {7, 1e-3}, {8, full_turn}, {32, 1e-5}, {33, 2.0}}) {
        const Eigen::MatrixXd D = spectral_differentiation_matrix(c.period, c.samples);
        const double omega = full_turn / c.period;
        // A constant has no derivative.
        EXPECT_LT((D * Eigen::VectorXd::Ones(c.samples)).cwiseAbs().maxCoeff(), 1e-9 * omega) << c.samples;
        // Only harmonics with 2h < N are exact: N = 8 checks h = 1 to 3, and N = 3 checks only h =
        // 1.
        for (int h = 1; 2 * h < c.samples; ++h) {
            Eigen::VectorXd values(c.samples);
            Eigen::VectorXd slopes(c.samples);
            for (int j = 0; j < c.samples; ++j) {
                // Sample j lies at time j T / N; the 0.3 phase offset makes each test wave mix
                // sine and cosine.
                const double phase = h * omega * j * c.period / c.samples + 0.3;
                values[j] = std::sin(phase);
                slopes[j] = h * omega * std::cos(phase);
            }
            const double error = (D * values - slopes).cwiseAbs().maxCoeff();
            // The error bound grows with h ω, which is the size of the slope being matched.
            EXPECT_LT(error, 1e-9 * h * omega) << "N=" << c.samples << " h=" << h;
        }
    }
}

TEST(SpectralDifferentiation, NeedsASample) {
    // A count of zero samples is refused with invalid_argument.
    EXPECT_THROW(spectral_differentiation_matrix(1.0, 0), std::invalid_argument);
}

TEST(HarmonicBalanceSystem, SampleTimesSpreadOverOnePeriod) {
    Circuit circuit = sine_driven_rc();
    // Five samples over 1e-3 s are 2e-4 s apart, and the RC's three unknowns per sample give a
    // size of 15.
    HarmonicBalanceSystem system(circuit, 1e-3, 5, 1e-7);
    ASSERT_EQ(system.sample_times().size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_DOUBLE_EQ(system.sample_times()[k], static_cast<double>(k) * 2e-4);
    }
    EXPECT_EQ(system.size(), 15);
}

TEST(HarmonicBalanceSystem, ClosedFormSteadyStateHasNoResidual) {
    Circuit circuit = sine_driven_rc();
    HarmonicBalanceSystem system(circuit, drive_period, 16, 1e-7);
    const Eigen::VectorXd X = rc_steady_samples(system.sample_times());
    Eigen::VectorXd F;
    // The exact steady state must satisfy every row, node and branch alike, to 1e-12.
    system.evaluate_hb_residual(X, F);
    ASSERT_EQ(F.size(), X.size());
    // Node rows are currents of about 1 mA, the branch row a voltage of about 1 V.
    EXPECT_LT(F.cwiseAbs().maxCoeff(), 1e-12);

    // A state held at its start is a constant: the capacitor carries no current, and the
    // node rows show only the resistor's current.
    const Eigen::VectorXd held = X.head(3).replicate(16, 1);
    // Repeating sample 0's three values 16 times gives a state that is constant over the period.
    system.evaluate_hb_residual(held, F);
    // In and out are equal at every sample, so the resistor current worked out from sample 0 holds
    // at sample 5 as well.
    const double resistor_current = (X[0] - X[1]) / rc_resistance;
    EXPECT_NEAR(F[16], -resistor_current, 1e-15);  // out at sample 5
}

TEST(HarmonicBalanceSystem, FiniteDifferenceJacobianMatchesTheLinearCircuit) {
    Circuit circuit = sine_driven_rc();
    const int samples = 6;
    HarmonicBalanceSystem system(circuit, drive_period, samples, 1e-7);
    const Eigen::VectorXd X = rc_steady_samples(system.sample_times());
    Eigen::VectorXd F;
    SparseMatrix J;
    // This call fills both the residual and the sparse Jacobian at the steady state.
    system.hb_system_callback(X, F, J);
    ASSERT_EQ(J.rows(), 3 * samples);
    ASSERT_EQ(J.cols(), 3 * samples);
    // Row out at sample j: (v_out - v_in) / R + C * sum_k D(j, k) v_out(k).
    const Eigen::MatrixXd D = spectral_differentiation_matrix(drive_period, samples);
    const Eigen::MatrixXd dense = Eigen::MatrixXd(J);
    for (int j = 0; j < samples; ++j) {
        // Row 3j + 1 is the out node at sample j, and column 3j is the in node at that same
        // sample.
        const int row = 3 * j + 1;
        // The in node enters out's row only at the same sample, through -1/R.
        EXPECT_NEAR(dense(row, 3 * j), -1.0 / rc_resistance, 1e-9);
        for (int k = 0; k < samples; ++k) {
            // The capacitor couples out's row to out at every sample through D(j, k), and the
            // resistor adds 1/R on the diagonal.
            const double expected = rc_capacitance * D(j, k) + (j == k ? 1.0 / rc_resistance : 0.0);
            EXPECT_NEAR(dense(row, 3 * k + 1), expected, 1e-8) << j << "," << k;
        }
    }
}

TEST(HarmonicBalanceSystem, ResidualAllocatesNothingAfterWarmUp) {
    // The test is skipped when heap allocations cannot be counted.
    if (!heap_allocations_counted()) {
        GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
    }
    Circuit circuit = sine_driven_rl();
    HarmonicBalanceSystem system(circuit, drive_period, 64, 1e-7);
    // An arbitrary ramp is used as the state; it need not be a solution for an allocation check.
    const Eigen::VectorXd X = Eigen::VectorXd::LinSpaced(system.size(), -1.0, 1.0);
    Eigen::VectorXd F;
    // This first call is the warm-up and is not counted; it may size F and any internal buffers.
    system.evaluate_hb_residual(X, F);
    const std::size_t allocations = count_heap_allocations([&] {
        for (int k = 0; k < 5; ++k) {
            system.evaluate_hb_residual(X, F);
        }
    });
    EXPECT_EQ(allocations, 0u);
}

TEST(HarmonicBalanceSystem, StateOfAnotherLengthIsRefused) {
    Circuit circuit = sine_driven_rc();
    HarmonicBalanceSystem system(circuit, drive_period, 4, 1e-7);
    Eigen::VectorXd F;
    // The RC with four samples has 12 unknowns, so a state of 11 entries must throw.
    EXPECT_THROW(system.evaluate_hb_residual(Eigen::VectorXd::Zero(11), F), std::invalid_argument);
}

// The Newton form of the Jacobian: its products through the transforms equal the explicit
// Jacobian's, for even and odd sample counts, and for a time-invariant circuit the
// block-circulant average is the Jacobian itself, so the preconditioner inverts it.
TEST(HarmonicBalanceSystem, TransformedJacobianAndPreconditionerMatchTheExplicitJacobian) {
    // Counts 4, 7 and 16 cover both even and odd sample counts.
    for (const int samples : {4, 7, 16}) {
        Circuit circuit = sine_driven_rlc();
        HarmonicBalanceSystem system(circuit, drive_period, samples, 1e-7);
        const Eigen::VectorXd X = Eigen::VectorXd::LinSpaced(system.size(), -2.0, 3.0);
        Eigen::VectorXd F;
        SparseMatrix J;
        system.hb_system_callback(X, F, J);
        SparseMatrix diagonal;
        Eigen::VectorXd G;
        system.linearize(X, G, diagonal);
        // linearize must return the very same residual as the explicit callback.
        EXPECT_EQ(G, F) << samples;

        const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(system.size(), 1.0, -1.0).array().sin();
        Eigen::VectorXd product;
        system.apply_jacobian(v, product);
        const Eigen::VectorXd explicit_product = J * v;
        EXPECT_LT((product - explicit_product).cwiseAbs().maxCoeff(), 1e-9 * explicit_product.cwiseAbs().maxCoeff())
            << samples;

        ASSERT_TRUE(system.factor_preconditioner()) << samples;
        Eigen::VectorXd recovered;
        system.apply_preconditioner(explicit_product, recovered);
        // Preconditioning J v has to give back v, which is only possible if the preconditioner
        // inverts J.
        EXPECT_LT((recovered - v).cwiseAbs().maxCoeff(), 1e-6) << samples;
    }
}
