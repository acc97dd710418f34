#pragma once

#include "tarvex/solvers/linear/krylov_policy.hpp"

namespace tarvex::v1 {

struct BiCGSTABMethod;

extern template class KrylovPolicy<BiCGSTABMethod>;

// BiCGSTAB: a short-recurrence Krylov backend for non-symmetric matrices.
class BiCGSTABPolicy : public KrylovPolicy<BiCGSTABMethod> {
public:
    explicit BiCGSTABPolicy(const IterativeSolverConfig& config = {}) : KrylovPolicy(config) {}
};

}  // namespace tarvex::v1
