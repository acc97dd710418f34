#pragma once

#include "tarvex/solvers/linear/krylov_policy.hpp"

namespace tarvex::v1 {

struct GMRESMethod;

extern template class KrylovPolicy<GMRESMethod>;

// Restarted GMRES: the Krylov backend for general non-symmetric matrices.
class GMRESPolicy : public KrylovPolicy<GMRESMethod> {
public:
    explicit GMRESPolicy(const IterativeSolverConfig& config = {}) : KrylovPolicy(config) {}
};

}  // namespace tarvex::v1
