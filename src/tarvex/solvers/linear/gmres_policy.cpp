#include "tarvex/solvers/linear/gmres_policy.hpp"

#include <unsupported/Eigen/IterativeSolvers>

#include <algorithm>

#include "tarvex/solvers/linear/krylov_policy_impl.hpp"

namespace tarvex::v1 {

struct GMRESMethod {
    template <class Preconditioner>
    using Solver = Eigen::GMRES<SparseMatrix, Preconditioner>;

    static constexpr const char* not_ready_message = "GMRES: matrix not factorized";
    // whether Eigen's error estimate measures the preconditioned residual
    static constexpr bool preconditioned_error = true;
    // whether a failed run is tried again from other starts (krylov_policy_impl.hpp)
    static constexpr bool restarts = false;
    static constexpr const char* failure_message = "GMRES solve failed";

    // Eigen sizes its Hessenberg matrix by the restart length: below 1 it would be
    // negative, so a restart length of at least one is applied.
    template <class S>
    static void configure(S& solver, const IterativeSolverConfig& config) {
        solver.set_restart(std::max(config.restart, 1));
    }
};

template class KrylovPolicy<GMRESMethod>;

}  // namespace tarvex::v1
