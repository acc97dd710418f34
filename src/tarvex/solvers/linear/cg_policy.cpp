#include "tarvex/solvers/linear/cg_policy.hpp"

#include <Eigen/SparseCholesky>

#include "tarvex/solvers/linear/krylov_policy_impl.hpp"

namespace tarvex::v1 {

struct CGMethod {
    // Both triangles: the product uses the matrix as stored instead of mirroring one half.
    template <class Preconditioner>
    using Solver = Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower | Eigen::Upper, Preconditioner>;

    static constexpr const char* not_ready_message = "CG: matrix not factorized";
    // whether Eigen's error estimate measures the preconditioned residual
    static constexpr bool preconditioned_error = false;
    // whether a failed run is tried again from other starts (krylov_policy_impl.hpp)
    static constexpr bool restarts = false;
    static constexpr const char* failure_message = "CG solve failed";

    template <class S>
    static void configure(S&, const IterativeSolverConfig&) {}
};

template class KrylovPolicy<CGMethod>;

bool CGPolicy::is_positive_definite(const SparseMatrix& matrix) {
    Eigen::SimplicialLLT<SparseMatrix> cholesky(matrix);
    return cholesky.info() == Eigen::Success;
}

}  // namespace tarvex::v1
