#include "tarvex/solvers/klu_policy.hpp"

#include <klu.h>

#include <vector>

#include "tarvex/solvers/sparsity_pattern.hpp"

namespace tarvex::v1 {

struct KLUPolicy::Impl {
    explicit Impl(const LinearSolverConfig& config) : config(config) {
        control.tol = 0.001;
        control.memgrow = 1.2;
        control.initmem_amd = 1.2;
        control.initmem = 10.0;
        control.maxwork = 0.0;
        control.btf = 1;
        control.ordering = 0;
        control.scale = 1;
        control.user_order = nullptr;
        control.user_data = nullptr;
        control.halt_if_singular = 1;
    }

    ~Impl() {
        free_numeric();
        free_symbolic();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void free_numeric() {
        if (numeric != nullptr) {
            klu_free_numeric(&numeric, &control);
        }
    }

    void free_symbolic() {
        if (symbolic != nullptr) {
            klu_free_symbolic(&symbolic, &control);
        }
    }

    // Reciprocal pivot growth (KLU's rgrowth) of the factorisation in numeric, or 0.
    double pivot_growth() {
        if (numeric == nullptr ||
            klu_rgrowth(pattern.column_starts.data(), pattern.row_indices.data(), values.data(), symbolic, numeric,
                        &control) == 0) {
            return 0.0;
        }
        return control.rgrowth;
    }

    LinearSolverConfig config;
    klu_common control{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    int n = 0;
    SparsityPattern pattern;  // Ap and Ai of the analysed matrix
    std::vector<double> values;  // Ax
    double fresh_growth = 0.0;  // reciprocal pivot growth of the last fresh factorisation
    int analyses = 0;
    int fresh_factorizations = 0;
};

namespace {

// A refactorisation whose reciprocal pivot growth fell below this fraction of the fresh
// factorisation's pivots on entries that have become small; its solution loses about as
// many digits as the growth rose.
constexpr double refactor_growth_drop = 1e-3;

}  // namespace

KLUPolicy::KLUPolicy(const LinearSolverConfig& config) : impl(std::make_unique<Impl>(config)) {}
KLUPolicy::~KLUPolicy() = default;
KLUPolicy::KLUPolicy(KLUPolicy&&) noexcept = default;
KLUPolicy& KLUPolicy::operator=(KLUPolicy&&) noexcept = default;

void KLUPolicy::set_config(const LinearSolverConfig& config) { impl->config = config; }

const LinearSolverConfig& KLUPolicy::config() const { return impl->config; }

bool KLUPolicy::analyzed() const { return impl->symbolic != nullptr; }

bool KLUPolicy::factorized() const { return impl->symbolic != nullptr && impl->numeric != nullptr; }

int KLUPolicy::symbolic_analyses() const { return impl->analyses; }

int KLUPolicy::fresh_factorizations() const { return impl->fresh_factorizations; }

bool KLUPolicy::analyzed_for(const SparseMatrix& matrix) const {
    return impl->symbolic != nullptr && impl->pattern.matches(matrix);
}

bool KLUPolicy::analyze(const SparseMatrix& matrix) {
    if (analyzed_for(matrix)) {
        return true;
    }
    Impl& s = *impl;
    ++s.analyses;
    s.free_numeric();
    s.free_symbolic();
    s.n = static_cast<int>(matrix.rows());
    s.pattern.assign(matrix);
    s.values.resize(s.pattern.row_indices.size());
    s.symbolic = klu_analyze(s.n, s.pattern.column_starts.data(), s.pattern.row_indices.data(), &s.control);
    if (s.symbolic == nullptr) {
        // a pattern KLU refused must not pass for an analysed one later
        s.pattern.clear();
        return false;
    }
    return true;
}

bool KLUPolicy::factorize(const SparseMatrix& matrix) {
    Impl& s = *impl;
    if (!analyze(matrix)) {
        return false;
    }
    copy_stored_values(matrix, s.values);
    int* ap = s.pattern.column_starts.data();
    int* ai = s.pattern.row_indices.data();
    if (s.numeric != nullptr) {
        // a failed refactorisation leaves partial values behind, and stale pivots a
        // solution without digits; a fresh factorisation may still succeed with new pivots
        if (klu_refactor(ap, ai, s.values.data(), s.symbolic, s.numeric, &s.control) != 0 &&
            s.control.status == KLU_OK && s.pivot_growth() >= refactor_growth_drop * s.fresh_growth) {
            return true;
        }
        s.free_numeric();
    }
    ++s.fresh_factorizations;
    s.numeric = klu_factor(ap, ai, s.values.data(), s.symbolic, &s.control);
    // a singular matrix is a warning status, never a usable factorisation
    if (s.numeric != nullptr && s.control.status != KLU_OK) {
        s.free_numeric();
    }
    s.fresh_growth = s.pivot_growth();
    return s.numeric != nullptr;
}

LinearSolveStatus KLUPolicy::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    Impl& s = *impl;
    if (s.symbolic == nullptr || s.numeric == nullptr) {
        return {"KLU not factorized"};
    }
    if (rhs.size() != s.n) {
        // KLU would write n entries into a shorter vector
        return {"KLU solve failed"};
    }
    x = rhs;
    // KLU factors a matrix holding NaN or infinity without complaint; such a solution, or
    // one that overflowed, is a failed solve, so that the runtime solver tries another kind.
    if (klu_solve(s.symbolic, s.numeric, s.n, 1, x.data(), &s.control) == 0 || !x.allFinite()) {
        return {"KLU solve failed"};
    }
    return {};
}

}  // namespace tarvex::v1
