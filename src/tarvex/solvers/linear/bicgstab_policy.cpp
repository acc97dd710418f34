#include "tarvex/solvers/linear/bicgstab_policy.hpp"

#include "tarvex/solvers/linear/krylov_policy_impl.hpp"

namespace tarvex::v1 {

struct BiCGSTABMethod {
    template <class Preconditioner>
    using Solver = Eigen::BiCGSTAB<SparseMatrix, Preconditioner>;

    static constexpr const char* not_ready_message = "BiCGSTAB: matrix not factorized";
    // whether Eigen's error estimate measures the preconditioned residual
    static constexpr bool preconditioned_error = false;
    // whether a failed run is tried again from other starts (krylov_policy_impl.hpp)
    static constexpr bool restarts = true;
    static constexpr const char* failure_message = "BiCGSTAB solve failed";

    template <class S>
    static void configure(S&, const IterativeSolverConfig&) {}
};

template class KrylovPolicy<BiCGSTABMethod>;

}  // namespace tarvex::v1
