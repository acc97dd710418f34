#include "tarvex/solvers/linear/klu_policy.hpp"

#include <klu.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tarvex/solvers/linear/sparsity_pattern.hpp"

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
        free_spares();
        free_symbolic();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void free_numeric() {
        if (numeric != nullptr) {
            klu_free_numeric(&numeric, &control);
        }
        values_factored = false;
    }

    void free_spares() {
        for (PivotOrder& spare : spares) {
            klu_free_numeric(&spare.numeric, &control);
        }
        spares.clear();
    }

    void free_symbolic() {
        if (symbolic != nullptr) {
            klu_free_symbolic(&symbolic, &control);
        }
    }

    // Reciprocal pivot growth (KLU's rgrowth) of the factorisation in the numeric object, or 0.
    double pivot_growth(klu_numeric* factors) {
        if (factors == nullptr ||
            klu_rgrowth(pattern.column_starts.data(), pattern.row_indices.data(), values.data(), symbolic, factors,
                        &control) == 0) {
            return 0.0;
        }
        return control.rgrowth;
    }

    // Refactors the values with the pivot order of factors; true when that succeeded and its
    // pivots stayed sound against those of the fresh factorisation that chose the order.
    bool refactor_with(klu_numeric* factors, double growth_when_fresh);

    // The pivot order of a fresh factorisation, kept for a later matrix that its own order no
    // longer suits: a converter whose switches and diodes cycle through a few states
    // refactors with the order that fits each state instead of factoring afresh.
    struct PivotOrder {
        klu_numeric* numeric = nullptr;
        double fresh_growth = 0.0;
    };

    LinearSolverConfig config;
    klu_common control{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    int n = 0;
    SparsityPattern pattern;  // Ap and Ai of the analysed matrix
    std::vector<double> values;  // Ax
    // values is what numeric factors: the same matrix again needs no numeric work
    bool values_factored = false;
    double fresh_growth = 0.0;  // reciprocal pivot growth of the fresh factorisation of numeric's order
    std::vector<PivotOrder> spares;  // most recently used first
    int analyses = 0;
    int fresh_factorizations = 0;
};

namespace {

// A refactorisation whose reciprocal pivot growth fell below this fraction of the fresh
// factorisation's pivots on entries that have become small; its solution loses about as
// many digits as the growth rose.
constexpr double refactor_growth_drop = 1e-3;

// Pivot orders kept besides the one in use, each as large as a factorisation.
constexpr std::size_t max_spare_pivot_orders = 3;

}  // namespace

bool KLUPolicy::Impl::refactor_with(klu_numeric* factors, double growth_when_fresh) {
    // a failed refactorisation leaves partial values behind, and stale pivots a solution
    // without digits; the caller then tries another order or factors afresh
    return klu_refactor(pattern.column_starts.data(), pattern.row_indices.data(), values.data(), symbolic, factors,
                        &control) != 0 &&
           control.status == KLU_OK && pivot_growth(factors) >= refactor_growth_drop * growth_when_fresh;
}

KLUPolicy::KLUPolicy(const LinearSolverConfig& config) : impl(std::make_unique<Impl>(config)) {}
KLUPolicy::~KLUPolicy() = default;
KLUPolicy::KLUPolicy(KLUPolicy&&) noexcept = default;
KLUPolicy& KLUPolicy::operator=(KLUPolicy&&) noexcept = default;

void KLUPolicy::set_config(const LinearSolverConfig& config) { impl->config = config; }

const LinearSolverConfig& KLUPolicy::config() const { return impl->config; }

bool KLUPolicy::analyzed() const { return impl->symbolic != nullptr; }

bool KLUPolicy::factorized() const { return impl->symbolic != nullptr && impl->numeric != nullptr; }

double KLUPolicy::predicted_factor_entries() const {
    const Impl& s = *impl;
    if (s.symbolic == nullptr) {
        return 0.0;
    }
    return s.symbolic->lnz + s.symbolic->unz - static_cast<double>(s.symbolic->n) +
           static_cast<double>(s.symbolic->nzoff);
}

int KLUPolicy::symbolic_analyses() const { return impl->analyses; }

int KLUPolicy::fresh_factorizations() const { return impl->fresh_factorizations; }

bool KLUPolicy::analyzed_for(const SparseMatrix& matrix) const {
    return impl->symbolic != nullptr && impl->pattern.matches(matrix);
}

bool KLUPolicy::holds_factorization_of(const SparseMatrix& matrix) const {
    const Impl& s = *impl;
    return s.numeric != nullptr && s.values_factored && analyzed_for(matrix) && same_stored_values(matrix, s.values);
}

KLUPolicy::Holding KLUPolicy::holding_for(const SparseMatrix& matrix) const {
    if (!analyzed_for(matrix)) {
        return Holding::Nothing;
    }
    const Impl& s = *impl;
    return s.numeric != nullptr && s.values_factored && same_stored_values(matrix, s.values) ? Holding::Factorization
                                                                                           : Holding::Analysis;
}

bool KLUPolicy::analyze(const SparseMatrix& matrix) {
    if (analyzed_for(matrix)) {
        return true;
    }
    Impl& s = *impl;
    ++s.analyses;
    s.free_numeric();
    s.free_spares();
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
    if (!analyze(matrix)) {
        return false;
    }
    // analyze left the pattern matching: only the values remain to compare
    const Impl& s = *impl;
    const bool held = s.numeric != nullptr && s.values_factored && same_stored_values(matrix, s.values);
    return factorize(matrix, held ? Holding::Factorization : Holding::Analysis);
}

bool KLUPolicy::factorize(const SparseMatrix& matrix, Holding holding) {
    if (holding == Holding::Nothing) {
        return factorize(matrix);
    }
    if (holding == Holding::Factorization) {
        return true;
    }
    // the pattern is the analysed one, and the values are not those of a factorisation held
    Impl& s = *impl;
    copy_stored_values(matrix, s.values);
    s.values_factored = false;
    if (s.numeric != nullptr) {
        if (s.refactor_with(s.numeric, s.fresh_growth)) {
            s.values_factored = true;
            return true;
        }
        for (std::size_t k = 0; k < s.spares.size(); ++k) {
            if (s.refactor_with(s.spares[k].numeric, s.spares[k].fresh_growth)) {
                // the order that fitted becomes the one in use, the one that did not a spare
                std::swap(s.numeric, s.spares[k].numeric);
                std::swap(s.fresh_growth, s.spares[k].fresh_growth);
                std::rotate(s.spares.begin(), s.spares.begin() + static_cast<std::ptrdiff_t>(k),
                            s.spares.begin() + static_cast<std::ptrdiff_t>(k) + 1);
                s.values_factored = true;
                return true;
            }
        }
        if (s.spares.size() < max_spare_pivot_orders) {
            s.spares.insert(s.spares.begin(), {s.numeric, s.fresh_growth});
            s.numeric = nullptr;
        } else {
            s.free_numeric();
        }
    }
    ++s.fresh_factorizations;
    s.numeric = klu_factor(s.pattern.column_starts.data(), s.pattern.row_indices.data(), s.values.data(), s.symbolic,
                           &s.control);
    // a singular matrix is a warning status, never a usable factorisation
    if (s.numeric != nullptr && s.control.status != KLU_OK) {
        s.free_numeric();
    }
    s.fresh_growth = s.pivot_growth(s.numeric);
    s.values_factored = s.numeric != nullptr;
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
