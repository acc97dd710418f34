// The round-off aware residual test, and Newton solves of circuits whose rows sum terms far
// larger than the residual tolerance (an ideal switch's 1 MS at converter voltages).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "circuit_fixtures.hpp"
#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/linear/linear_solver_config.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/newton/residual_convergence.hpp"

using namespace tarvex::v1;

namespace {

constexpr double load_resistance = 5.0;  // of the buck cell fixture

SparseMatrix dense_to_sparse(const Eigen::MatrixXd& dense) {
    SparseMatrix matrix = dense.sparseView();
    matrix.makeCompressed();
    return matrix;
}

constexpr double inductance = 100e-6;  // of the buck cell fixture
constexpr double capacitance = 100e-6;  // of the buck cell fixture
// Long enough that the backward-Euler companions are nearly a short and an open circuit.
constexpr double dc_timestep = 1e6;

// The buck cell with the companions of a DC solve.
Circuit buck_cell_at_dc(double volts, double g_on) {
    Circuit circuit = circuit_fixtures::buck_cell(volts, g_on);
    circuit.set_timestep(dc_timestep);
    circuit.companion_order = 1;
    return circuit;
}

template <typename Policy>
NewtonResult solve_from_zero(Circuit& circuit, const LinearSolverStackConfig* stack = nullptr) {
    NewtonOptions options;
    options.num_nodes = circuit.num_nodes();
    options.num_branches = circuit.num_branches();
    NewtonRaphsonSolver<Policy> solver(options);
    if constexpr (std::is_same_v<Policy, RuntimeLinearSolver>) {
        if (stack != nullptr) {
            solver.linear_solver().set_config(*stack);
        }
    }
    return solver.solve(
        Eigen::VectorXd::Zero(circuit.system_size()),
        [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J) { circuit.assemble_jacobian(J, f, x); },
        [&](const Eigen::VectorXd& x, Eigen::VectorXd& f) { circuit.assemble_residual(f, x); });
}

}  // namespace

TEST(ResidualConvergence, RowWithinRoundOffOfItsTermsPasses) {
    // Node 0 fed from 48 V through 1 MS (a source term of 48e6 A) and tied to node 1 by
    // 1 MS; both at 48 V, so f = 0 up to the residual put into row 0.
    const SparseMatrix J = dense_to_sparse((Eigen::MatrixXd(2, 2) << 2e6, -1e6, -1e6, 1e6).finished());
    const Eigen::VectorXd x = (Eigen::VectorXd(2) << 48.0, 48.0).finished();
    Eigen::VectorXd scratch;
    struct Case {
        const char* name;
        double residual;
        bool converged;
    };
    const double terms = 2e6 * 48.0 + 1e6 * 48.0 + 48e6;  // |J||x| of row 0 plus its source
    const double floor = residual_roundoff_multiple * std::numeric_limits<double>::epsilon() * terms;
    for (const Case c : {Case{"round-off", 1e-8, true}, {"just below the floor", 0.99 * floor, true},
                         {"just above the floor", 1.01 * floor, false}, {"NaN", std::nan(""), false}}) {
        const Eigen::VectorXd f = (Eigen::VectorXd(2) << c.residual, 0.0).finished();
        for (ResidualNorm norm : {ResidualNorm::Largest, ResidualNorm::Euclidean}) {
            EXPECT_EQ(residual_converged(f, J, x, 1e-9, norm, scratch), c.converged) << c.name;
        }
    }
}

TEST(ResidualConvergence, AffineResidualIsTheProductAndPassesAsTheGeneralTest) {
    // The fixture of the round-off test: a source of 48e6 A into row 0 leaves f = 0 at 48 V;
    // shifting the source puts a residual of known size into row 0.
    const SparseMatrix J = dense_to_sparse((Eigen::MatrixXd(2, 2) << 2e6, -1e6, -1e6, 1e6).finished());
    const Eigen::VectorXd x = (Eigen::VectorXd(2) << 48.0, 48.0).finished();
    const double floor = residual_roundoff_multiple * std::numeric_limits<double>::epsilon() *
                         (2e6 * 48.0 + 1e6 * 48.0 + 48e6);
    for (const double shift : {0.0, 1e-8, 0.5 * floor, 4.0 * floor, 1e-3, std::nan("")}) {
        const Eigen::VectorXd rhs = (Eigen::VectorXd(2) << 48e6 - shift, 0.0).finished();
        Eigen::VectorXd f;
        Eigen::VectorXd terms;
        affine_residual(J, x, rhs, f, terms);
        const Eigen::VectorXd product = J * x - rhs;
        for (Eigen::Index i = 0; i < 2; ++i) {
            EXPECT_TRUE(f[i] == product[i] || (std::isnan(f[i]) && std::isnan(product[i]))) << shift;
        }
        Eigen::VectorXd scratch;
        for (ResidualNorm norm : {ResidualNorm::Largest, ResidualNorm::Euclidean}) {
            EXPECT_EQ(affine_residual_converged(f, terms, 1e-9, norm), residual_converged(f, J, x, 1e-9, norm, scratch))
                << shift;
        }
        EXPECT_EQ(affine_residual_converged(f, terms, 1e-9, ResidualNorm::Largest), std::abs(shift) < floor) << shift;
    }
}

TEST(ResidualConvergence, RowWiseCheckGivesTheColumnWiseResidualBitForBit) {
    // Terms of mixed size, so that their order shows in the last bits; the matrix is left
    // uncompressed and stores an explicit zero.
    SparseMatrix J(4, 4);
    const double entries[][3] = {{0, 0, 3e6},  {1, 0, -1e-3}, {3, 0, 0.1},  {0, 1, -1.7e6}, {1, 1, 2.5},
                                 {2, 1, 0.0},  {0, 2, 7e-4},  {2, 2, 1e3},  {3, 2, -0.3},   {1, 3, 1e9},
                                 {3, 3, 0.7}};
    for (const auto& e : entries) {
        J.insert(static_cast<int>(e[0]), static_cast<int>(e[1])) = e[2];
    }
    ASSERT_FALSE(J.isCompressed());
    RowOrderedMatrix rows;
    rows.assign(J);
    const Eigen::VectorXd x = (Eigen::VectorXd(4) << 48.1, -3.3e-2, 1.0 / 3.0, 7e-9).finished();
    const Eigen::VectorXd product = J * x;
    for (const double shift : {0.0, 1e-12, 1e-3, std::numeric_limits<double>::infinity(), std::nan("")}) {
        const Eigen::VectorXd rhs = product + Eigen::VectorXd::Constant(4, shift);
        Eigen::VectorXd f;
        Eigen::VectorXd terms;
        affine_residual(J, x, rhs, f, terms);
        for (ResidualNorm norm : {ResidualNorm::Largest, ResidualNorm::Euclidean}) {
            const AffineResidualCheck check = check_affine_residual(rows, x, rhs, 1e-9, norm);
            EXPECT_EQ(check.finite, f.allFinite()) << shift;
            EXPECT_EQ(check.converged, affine_residual_converged(f, terms, 1e-9, norm)) << shift;
            if (check.finite) {
                EXPECT_EQ(check.largest, f.cwiseAbs().maxCoeff()) << shift;
            }
            // The check that also hands out J x: the same verdict, and the product's bits.
            Eigen::VectorXd sums = Eigen::VectorXd::Constant(2, -1.0);
            const AffineResidualCheck with_sums = check_affine_residual(rows, x, rhs, 1e-9, norm, sums);
            EXPECT_EQ(with_sums.finite, check.finite) << shift;
            EXPECT_EQ(with_sums.converged, check.converged) << shift;
            EXPECT_EQ(with_sums.largest, check.largest) << shift;
            ASSERT_EQ(sums.size(), 4);
            for (Eigen::Index i = 0; i < 4; ++i) {
                EXPECT_EQ(sums[i], product[i]) << shift << " row " << i;
            }
        }
    }
}

// Rows off by different amounts: below the tolerance, above it but within the round-off of
// their large terms, above both, or not finite; the row-wise check decides as the full test.
TEST(ResidualConvergence, RowWiseCheckDecidesMixedRowsAsTheFullTest) {
    SparseMatrix J(4, 4);
    const double entries[][3] = {{0, 0, 3e6}, {0, 1, -1.7e6}, {1, 1, 2.5}, {1, 3, 1e9},
                                 {2, 2, 1e3}, {3, 2, -0.3},   {3, 3, 0.7}};
    for (const auto& e : entries) {
        J.insert(static_cast<int>(e[0]), static_cast<int>(e[1])) = e[2];
    }
    J.makeCompressed();
    RowOrderedMatrix rows;
    rows.assign(J);
    const Eigen::VectorXd x = (Eigen::VectorXd(4) << 48.1, -3.3e-2, 1.0 / 3.0, 7e-9).finished();
    const Eigen::VectorXd product = J * x;
    const double nan = std::nan("");
    const double shifts[][4] = {
        {1e-7, 0.0, 0.0, -1e-10},  // row 0 above the tolerance, within its round-off
        {1e-7, 0.0, 2e-5, 0.0},    // row 2 above both
        {0.0, 0.0, 0.0, -1e-10},   // every row below the tolerance
        {nan, 0.0, 0.0, 1e-12},    // one row not finite, the later ones small
        {0.0, 0.0, 1e-12, nan},
    };
    for (const auto& shift : shifts) {
        const Eigen::VectorXd rhs = product + Eigen::Map<const Eigen::VectorXd>(shift, 4);
        Eigen::VectorXd f;
        Eigen::VectorXd terms;
        affine_residual(J, x, rhs, f, terms);
        for (const double tolerance : {1e-9, 0.0}) {
            for (ResidualNorm norm : {ResidualNorm::Largest, ResidualNorm::Euclidean}) {
                SCOPED_TRACE(::testing::Message() << shift[0] << " " << shift[2] << " " << shift[3] << " tol "
                                                  << tolerance << " norm " << static_cast<int>(norm));
                Eigen::VectorXd sums;
                const AffineResidualCheck check = check_affine_residual(rows, x, rhs, tolerance, norm, sums);
                EXPECT_EQ(check.finite, f.allFinite());
                EXPECT_EQ(check.converged, affine_residual_converged(f, terms, tolerance, norm));
                EXPECT_EQ(check.converged, check_affine_residual(rows, x, rhs, tolerance, norm).converged);
                if (check.finite) {
                    EXPECT_EQ(check.largest, f.cwiseAbs().maxCoeff());
                }
            }
        }
    }
    const Eigen::VectorXd off = product + (Eigen::VectorXd(4) << 1e-7, 0.0, 0.0, 0.0).finished();
    EXPECT_TRUE(check_affine_residual(rows, x, off, 1e-9, ResidualNorm::Largest).converged);
    const Eigen::VectorXd far = product + (Eigen::VectorXd(4) << 0.0, 0.0, 2e-5, 0.0).finished();
    EXPECT_FALSE(check_affine_residual(rows, x, far, 1e-9, ResidualNorm::Largest).converged);
}

TEST(ResidualConvergence, RowThatIsNotFiniteFailsWhateverFollowsIt) {
    // No Jacobian of the residual's size: every row is measured as it is.
    const SparseMatrix none;
    const Eigen::VectorXd x;
    Eigen::VectorXd scratch;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    for (const Eigen::VectorXd& f : {Eigen::VectorXd((Eigen::VectorXd(3) << nan, 1e-12, 0.0).finished()),
                                     Eigen::VectorXd((Eigen::VectorXd(3) << 1e-12, nan, 1e-13).finished()),
                                     Eigen::VectorXd((Eigen::VectorXd(2) << 0.0, nan).finished()),
                                     Eigen::VectorXd((Eigen::VectorXd(2) << -inf, 1e-12).finished())}) {
        for (ResidualNorm norm : {ResidualNorm::Largest, ResidualNorm::Euclidean}) {
            EXPECT_FALSE(residual_converged(f, none, x, 1e-9, norm, scratch)) << f.transpose();
        }
    }
}

// The largest-row test against its definition, written out over a dense J: every row
// finite, and each row below the tolerance or within its round-off floor (nothing is
// below a tolerance of 0 or less). Rows below the tolerance, rows above it that the floor
// covers or not, non-finite rows and tolerances of 0 and below.
TEST(ResidualConvergence, LargestRowTestFollowsItsDefinition) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const Eigen::Matrix3d dense = (Eigen::Matrix3d() << 1e6, -1e6, 0.0, -1e6, 1e6 + 0.2, 0.0, 0.0, 1.0, 1e-3)
                                      .finished();
    const SparseMatrix J = dense_to_sparse(dense);
    const Eigen::Vector3d x(48.0, 47.9, 1.0);
    const Eigen::Vector3d terms = dense.cwiseAbs() * x.cwiseAbs();
    const auto by_definition = [&](const Eigen::VectorXd& f, double tolerance) {
        for (Eigen::Index i = 0; i < f.size(); ++i) {
            const double row = std::abs(f[i]);
            const double floor = residual_roundoff_multiple * eps * (terms[i] + std::abs((dense * x)[i] - f[i]));
            if (!std::isfinite(row) || !(row < tolerance || row <= floor)) {
                return false;
            }
        }
        return 0.0 < tolerance;
    };
    const double nan = std::nan("");
    const std::vector<Eigen::Vector3d> residuals = {
        {0.0, 0.0, 0.0},      {1e-12, -5e-10, 0.0}, {2e-9, 0.0, 0.0},       {1e-5, 0.0, 0.0},
        {0.0, 0.0, 2e-9},     {1e-12, nan, 0.0},    {0.0, 1e-12, INFINITY}, {5e-10, 1e-12, 9e-10}};
    Eigen::VectorXd scratch;
    for (const Eigen::Vector3d& f3 : residuals) {
        const Eigen::VectorXd f = f3;
        for (double tolerance : {1e-9, 1e-13, 0.0, -1.0}) {
            EXPECT_EQ(residual_converged(f, J, x, tolerance, ResidualNorm::Largest, scratch),
                      by_definition(f, tolerance))
                << f.transpose() << " tolerance " << tolerance;
        }
    }
    // A row of 1 MS terms passes a tolerance it is above within its floor; a row of small
    // terms does not.
    EXPECT_TRUE(residual_converged(Eigen::VectorXd(residuals[2]), J, x, 1e-9, ResidualNorm::Largest, scratch));
    EXPECT_FALSE(residual_converged(Eigen::VectorXd(residuals[4]), J, x, 1e-9, ResidualNorm::Largest, scratch));
}

TEST(ResidualConvergence, RowsWithSmallTermsKeepTheAbsoluteTolerance) {
    const SparseMatrix J = dense_to_sparse(Eigen::MatrixXd::Identity(3, 3) * 1e-3);
    const Eigen::VectorXd x = Eigen::VectorXd::Constant(3, 1.0);
    Eigen::VectorXd scratch;
    const Eigen::VectorXd small = Eigen::VectorXd::Constant(3, 0.9e-9);
    const Eigen::VectorXd large = Eigen::VectorXd::Constant(3, 2e-9);
    EXPECT_TRUE(residual_converged(small, J, x, 1e-9, ResidualNorm::Largest, scratch));
    EXPECT_FALSE(residual_converged(large, J, x, 1e-9, ResidualNorm::Largest, scratch));
    // The 2-norm of three rows of 0.9e-9 is above 1e-9.
    EXPECT_FALSE(residual_converged(small, J, x, 1e-9, ResidualNorm::Euclidean, scratch));
    // Without a Jacobian every row is measured, whatever its size.
    const Eigen::VectorXd roundoff = Eigen::VectorXd::Constant(3, 1e-8);
    EXPECT_FALSE(residual_converged(roundoff, SparseMatrix(), x, 1e-9, ResidualNorm::Largest, scratch));
    EXPECT_TRUE(residual_converged(Eigen::VectorXd(), SparseMatrix(), Eigen::VectorXd(), 1e-9,
                                   ResidualNorm::Euclidean, scratch));
}

// An ideal switch from 1 kS to 1 GS at 1 V to 1 kV: the first Newton step solves the linear
// circuit, the second confirms it, whatever the size of the terms the rows sum.
TEST(ResidualConvergence, SwitchConductanceAndVoltageTableConvergesAtOnce) {
    LinearSolverStackConfig hardened;
    harden_linear_solver_config(hardened, false);
    for (double g_on : {1e3, 1e6, 1e9}) {
        for (double volts : {1.0, 24.0, 48.0, 400.0, 1000.0}) {
            // A divider: the switch in series with the inductor's L/dt, into the load in
            // parallel with the capacitor's C/dt.
            const double series = 1.0 / g_on + inductance / dc_timestep;
            const double load = 1.0 / load_resistance + capacitance / dc_timestep;
            const double expected = volts / (1.0 + series * load);
            Circuit circuit = buck_cell_at_dc(volts, g_on);
            const NewtonResult plain = solve_from_zero<SparseLUPolicy>(circuit);
            const NewtonResult runtime = solve_from_zero<RuntimeLinearSolver>(circuit, &hardened);
            for (const NewtonResult* result : {&plain, &runtime}) {
                ASSERT_TRUE(result->success()) << g_on << " S, " << volts << " V: " << result->error_message;
                EXPECT_LE(result->iterations, 3) << g_on << " S, " << volts << " V";
                EXPECT_NEAR(result->solution[2], expected, 1e-12 * volts) << g_on << " S, " << volts << " V";
                // The inductor carries the load current.
                EXPECT_NEAR(result->solution[4], expected * load, 1e-12 * volts)
                    << g_on << " S, " << volts << " V";
            }
        }
    }
}
