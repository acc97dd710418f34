/*
 * Puts HarmonicBalanceSystem behind Eigen's GMRES without forming the dense Jacobian.
 * JacobianOperator poses as a sparse matrix whose products call apply_jacobian.
 * AveragePreconditioner sends each preconditioner solve to apply_preconditioner.
 * HarmonicBalanceLinearSolver::solve builds both on every call, runs GMRES within the configured
 * limits, and accepts any finite answer, converged or not. apply_preconditioner reads the
 * per-harmonic factors, so factorize (factor_preconditioner) must have succeeded before solve.
 */
#include "tarvex/simulation/simulator/harmonic_balance_solver.hpp"

#include <algorithm>

#include <unsupported/Eigen/IterativeSolvers>

#include "tarvex/solvers/newton/newton_solver_impl.hpp"

namespace tarvex::v1 {
namespace {

// The Jacobian as Eigen's iterative solvers see a matrix: its products come from the
// system's transforms.
class JacobianOperator;

}  // namespace
}  // namespace tarvex::v1

namespace Eigen::internal {
// Borrowing SparseMatrix's traits gives the operator a sparse storage kind, so a product with a
// dense vector is routed to the SparseShape/DenseShape product specialisation below.
template <>
struct traits<tarvex::v1::JacobianOperator> : public traits<SparseMatrix<double>> {};
}  // namespace Eigen::internal

namespace tarvex::v1 {
namespace {

class JacobianOperator : public Eigen::EigenBase<JacobianOperator> {
public:
    using Scalar = double;
    using RealScalar = double;
    using StorageIndex = int;
    // Eigen reads these at compile time; the size is known only at run time, from the system.
    enum { ColsAtCompileTime = Eigen::Dynamic, MaxColsAtCompileTime = Eigen::Dynamic, IsRowMajor = false };

    // Keeps a pointer only, so the system must outlive the operator and any GMRES that holds it.
    explicit JacobianOperator(HarmonicBalanceSystem& system) : system(&system) {}
    // num_samples * state_size: the operator is square over all stacked samples.
    Eigen::Index rows() const { return system->size(); }
    Eigen::Index cols() const { return system->size(); }

    // The product is lazy; Eigen evaluates it later through scaleAndAddTo.
    template <typename Rhs>
    Eigen::Product<JacobianOperator, Rhs, Eigen::AliasFreeProduct> operator*(const Eigen::MatrixBase<Rhs>& x) const {
        return Eigen::Product<JacobianOperator, Rhs, Eigen::AliasFreeProduct>(*this, x.derived());
    }

    HarmonicBalanceSystem* system;
    // input and output are mutable scratch because Eigen multiplies through a const operator. They
    // give apply_jacobian plain VectorXd arguments whatever expression the right-hand side is.
    mutable Eigen::VectorXd input;
    mutable Eigen::VectorXd output;
};

// Eigen's preconditioner interface over the system's block-circulant average.
class AveragePreconditioner {
public:
    AveragePreconditioner() = default;
    // The constructor, analyzePattern, factorize and compute all ignore the matrix. The factoring
    // is done by HarmonicBalanceLinearSolver::factorize through factor_preconditioner, not here.
    template <typename Matrix>
    explicit AveragePreconditioner(const Matrix&) {}
    template <typename Matrix>
    AveragePreconditioner& analyzePattern(const Matrix&) {
        return *this;
    }
    template <typename Matrix>
    AveragePreconditioner& factorize(const Matrix&) {
        return *this;
    }
    template <typename Matrix>
    AveragePreconditioner& compute(const Matrix&) {
        return *this;
    }
    template <typename Rhs>
    Eigen::VectorXd solve(const Rhs& b) const {
        // b is copied into a concrete vector because apply_preconditioner takes an
        // Eigen::VectorXd.
        input = b;
        system->apply_preconditioner(input, output);
        return output;
    }
    // Always reports success; a singular harmonic block is caught earlier, when
    // factor_preconditioner returns false.
    Eigen::ComputationInfo info() const { return Eigen::Success; }

    // Stays null until solve assigns it, because GMRES default-constructs its preconditioner.
    HarmonicBalanceSystem* system = nullptr;
    mutable Eigen::VectorXd input;
    mutable Eigen::VectorXd output;
};

}  // namespace
}  // namespace tarvex::v1

namespace Eigen::internal {
template <typename Rhs>
struct generic_product_impl<tarvex::v1::JacobianOperator, Rhs, SparseShape, DenseShape, GemvProduct>
    : generic_product_impl_base<tarvex::v1::JacobianOperator, Rhs,
                                generic_product_impl<tarvex::v1::JacobianOperator, Rhs>> {
    using Scalar = typename Product<tarvex::v1::JacobianOperator, Rhs>::Scalar;

    template <typename Dest>
    static void scaleAndAddTo(Dest& dst, const tarvex::v1::JacobianOperator& lhs, const Rhs& rhs,
                              const Scalar& alpha) {
        // Eigen asks for dst += alpha * J * rhs. rhs is copied into the scratch vector, multiplied
        // by the whole Jacobian, then scaled and added.
        lhs.input = rhs;
        lhs.system->apply_jacobian(lhs.input, lhs.output);
        dst.noalias() += alpha * lhs.output;
    }
};
}  // namespace Eigen::internal

namespace tarvex::v1 {

LinearSolveResult HarmonicBalanceLinearSolver::solve(const Eigen::VectorXd& rhs) {
    // A solver that was never given a system through use() fails instead of dereferencing null.
    if (system == nullptr) {
        return LinearSolveResult::failure("Harmonic-balance solver has no system");
    }
    JacobianOperator jacobian(*system);
    // GMRES makes its own preconditioner, so the system pointer is set on it right after
    // construction.
    Eigen::GMRES<JacobianOperator, AveragePreconditioner> gmres;
    gmres.preconditioner().system = system;
    // The limit and the restart are clamped to at least 1, so a zero or negative config still
    // allows one iteration.
    gmres.setMaxIterations(std::max(config.max_iterations, 1));
    gmres.setTolerance(config.tolerance);
    gmres.set_restart(std::max(config.restart, 1));
    gmres.compute(jacobian);
    Eigen::VectorXd x = gmres.solve(rhs);
    // A step short of the Krylov tolerance is still a Newton step (an inexact one): the
    // Newton iteration's own test decides convergence.
    const bool usable = gmres.info() == Eigen::Success || gmres.info() == Eigen::NoConvergence;
    // NumericalIssue and InvalidInput, and any NaN or infinity in x, are reported as a failed
    // solve.
    if (!usable || !x.allFinite()) {
        return LinearSolveResult::failure("Linear solve failed");
    }
    return LinearSolveResult::success(std::move(x));
}

// Builds the Newton iteration for this linear solver here, matching the extern declaration in the
// header.
template class NewtonRaphsonSolver<HarmonicBalanceLinearSolver>;

}  // namespace tarvex::v1
