#pragma once

namespace tarvex::v1 {

// Optional linear-algebra backends compiled into this build: KLU is always linked, no
// algebraic-multigrid (hypre) preconditioner is.
struct BackendCapabilities {
    bool klu = true;
    bool hypre_amg = false;
};

constexpr BackendCapabilities backend_capabilities() { return {}; }

}  // namespace tarvex::v1
