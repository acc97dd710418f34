#pragma once

#include "tarvex/solvers/linear/krylov_policy.hpp"

namespace tarvex::v1 {

struct CGMethod;

extern template class KrylovPolicy<CGMethod>;

// Conjugate gradients: the Krylov backend for symmetric positive-definite matrices,
// reached only through the runtime solver's eligibility test.
class CGPolicy : public KrylovPolicy<CGMethod> {
public:
    explicit CGPolicy(const IterativeSolverConfig& config = {}) : KrylovPolicy(config) {}

    // True when a sparse Cholesky factorisation of the matrix succeeds.
    static bool is_positive_definite(const SparseMatrix& matrix);
};

}  // namespace tarvex::v1
