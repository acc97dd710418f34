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

    LinearSolverConfig config;
    klu_common control{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    int n = 0;
    SparsityPattern pattern;  // Ap and Ai of the analysed matrix
    std::vector<double> values;  // Ax
};

KLUPolicy::KLUPolicy(const LinearSolverConfig& config) : impl(std::make_unique<Impl>(config)) {}
KLUPolicy::~KLUPolicy() = default;
KLUPolicy::KLUPolicy(KLUPolicy&&) noexcept = default;
KLUPolicy& KLUPolicy::operator=(KLUPolicy&&) noexcept = default;

void KLUPolicy::set_config(const LinearSolverConfig& config) { impl->config = config; }

const LinearSolverConfig& KLUPolicy::config() const { return impl->config; }

bool KLUPolicy::analyzed() const { return impl->symbolic != nullptr; }

bool KLUPolicy::factorized() const { return impl->symbolic != nullptr && impl->numeric != nullptr; }

bool KLUPolicy::analyze(const SparseMatrix& matrix) {
    Impl& s = *impl;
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
    if ((s.symbolic == nullptr || !s.pattern.matches(matrix)) && !analyze(matrix)) {
        return false;
    }
    copy_stored_values(matrix, s.values);
    int* ap = s.pattern.column_starts.data();
    int* ai = s.pattern.row_indices.data();
    if (s.numeric != nullptr) {
        // a failed refactorisation leaves partial values behind; a fresh factorisation
        // may still succeed with new pivots
        if (klu_refactor(ap, ai, s.values.data(), s.symbolic, s.numeric, &s.control) != 0 &&
            s.control.status == KLU_OK) {
            return true;
        }
        s.free_numeric();
    }
    s.numeric = klu_factor(ap, ai, s.values.data(), s.symbolic, &s.control);
    // a singular matrix is a warning status, never a usable factorisation
    if (s.numeric != nullptr && s.control.status != KLU_OK) {
        s.free_numeric();
    }
    return s.numeric != nullptr;
}

LinearSolveResult KLUPolicy::solve(const Eigen::VectorXd& rhs) {
    Impl& s = *impl;
    if (s.symbolic == nullptr || s.numeric == nullptr) {
        return LinearSolveResult::failure("KLU not factorized");
    }
    if (rhs.size() != s.n) {
        // KLU would write n entries into a shorter vector
        return LinearSolveResult::failure("KLU solve failed");
    }
    Eigen::VectorXd x = rhs;
    // KLU factors a matrix holding NaN or infinity without complaint; such a solution, or
    // one that overflowed, is a failed solve, so that the runtime solver tries another kind.
    if (klu_solve(s.symbolic, s.numeric, s.n, 1, x.data(), &s.control) == 0 || !x.allFinite()) {
        return LinearSolveResult::failure("KLU solve failed");
    }
    return LinearSolveResult::success(std::move(x));
}

}  // namespace tarvex::v1
