#include "tarvex/solvers/linear/sparse_lu_policy.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include "tarvex/solvers/linear/sparsity_pattern.hpp"

namespace tarvex::v1 {

namespace {

using EigenLU = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;

// Eigen's sparse LU with a numeric factorisation that keeps its workspace. Eigen's own
// factorize builds a dozen work vectors and a copy of the matrix on every call; a Newton
// iteration or a time step that refactors would allocate them each time. The elimination
// below is Eigen's (SparseLU::factorize of Eigen 3.4), the work vectors members, and the
// permuted copy of the matrix only refilled with values while its pattern holds.
class KeptWorkspaceLU : public EigenLU {
public:
    using Index = Eigen::Index;

    void analyze(const SparseMatrix& matrix) {
        analyzePattern(matrix);
        permuted_holds_pattern = false;
        forget_pivots();
    }

    void refactor(const SparseMatrix& matrix);
    // The numbers of a matrix with the pattern of the factorisation held, factored with that
    // factorisation's pivots into its structure: the elimination without the search for the
    // structure and the pivots, most of a sparse network's factorisation. Taken only where
    // each kept pivot is still one that partial pivoting picks, the largest candidate of its
    // column, so that the factors are those a fresh factorisation gives up to rounding. False,
    // with the numbers left to refactor, when there is no such factorisation or a pivot no
    // longer qualifies.
    bool refactor_numbers(const SparseMatrix& matrix);
    // The next factorisation searches for its pivots afresh.
    void forget_pivots() {
        pivots_kept = false;
        plan_ready = false;
    }

private:
    void permute_columns(const SparseMatrix& matrix);
    // The matrix has the pattern of the permuted copy, stored at the same positions.
    bool stores_like(const SparseMatrix& matrix) const;
    // Eigen sizes the factors' storage from an estimate at every factorisation, and the
    // elimination grows it when the factors need more: a refactorisation would shrink it
    // back to the estimate and grow it again, allocating each time. While the storage holds
    // at least the estimate for these dimensions, it keeps the room it has grown to.
    bool keep_factor_room(Index m, Index n, Index nnz);
    // Sign of a permutation, from its cycles: Eigen's determinant() allocates a mask.
    Index permutation_sign(const PermutationType& permutation);

    // m_mat holds the pattern of the matrix of the last factorisation, columns permuted, so
    // that the same pattern only needs its values copied.
    bool permuted_holds_pattern = false;
    // The factors held come from a successful factorisation whose pivots a later matrix of the
    // same pattern may reuse.
    bool pivots_kept = false;
    // Per column, its entries of U above its supernode in ascending row order (Eigen stores
    // them in the order its search met them): the order in which a column's elimination
    // reads them. Built at the first reuse of a factorisation's pivots.
    bool plan_ready = false;
    std::vector<StorageIndex> upper_starts;
    std::vector<StorageIndex> upper_rows;
    std::vector<StorageIndex> upper_slots;
    // Per column, where the supernodal storage keeps it: read in sequence rather than
    // through the chain of supernode tables.
    struct ColumnPlace {
        StorageIndex first;   // the first column of its supernode
        StorageIndex rows;    // its supernode's row indices in lsub
        StorageIndex height;  // their number
        StorageIndex values;  // its values in lusup
    };
    std::vector<ColumnPlace> places;
    ScalarVector column_work;  // zero between refactorisations
    bool plan_numeric_refactor();
    // work -= column k of L times xk, over its entries below k.
    void eliminate(Index k, Scalar xk, Scalar* work) const {
        const ColumnPlace& place = places[static_cast<std::size_t>(k)];
        const Scalar* column = m_glu.lusup.data() + place.values;
        const StorageIndex* row = m_glu.lsub.data() + place.rows;
        for (Index r = k - place.first + 1; r < place.height; ++r) {
            work[row[r]] -= column[r] * xk;
        }
    }
    IndexVector segrep;
    IndexVector parent;
    IndexVector xplore;
    IndexVector repfnz;
    IndexVector panel_lsub;
    IndexVector xprune;
    IndexVector marker;
    IndexVector relax_end;
    IndexVector visited;
    ScalarVector dense;
    ScalarVector tempv;
    PermutationType iperm_c;
};

bool KeptWorkspaceLU::stores_like(const SparseMatrix& matrix) const {
    return permuted_holds_pattern && matrix.isCompressed() && m_mat.nonZeros() == matrix.nonZeros() &&
           m_mat.rows() == matrix.rows() && m_mat.cols() == matrix.cols();
}

void KeptWorkspaceLU::permute_columns(const SparseMatrix& matrix) {
    const Index n = matrix.cols();
    if (stores_like(matrix)) {
        std::copy(matrix.valuePtr(), matrix.valuePtr() + matrix.nonZeros(), m_mat.valuePtr());
        return;
    }
    m_mat = matrix;
    if (m_perm_c.size()) {
        // Only the column pointers move: the entries stay where the matrix stores them.
        m_mat.uncompress();
        IndexVector outer = IndexVector::Map(m_mat.outerIndexPtr(), n + 1);
        for (Index i = 0; i < n; i++) {
            m_mat.outerIndexPtr()[m_perm_c.indices()(i)] = outer[i];
            m_mat.innerNonZeroPtr()[m_perm_c.indices()(i)] = outer[i + 1] - outer[i];
        }
    } else {
        m_perm_c.resize(n);
        for (StorageIndex i = 0; i < n; ++i) {
            m_perm_c.indices()(i) = i;
        }
    }
    permuted_holds_pattern = matrix.isCompressed();
}

bool KeptWorkspaceLU::keep_factor_room(Index m, Index n, Index nnz) {
    // The estimates of Eigen's memInit.
    const Index fill = m_perfv.fillfactor;
    const Index lu_estimate = (std::min)(fill * (nnz + 1) / n, m) * n;
    const Index l_estimate = (std::max)(Index(4), fill) * (nnz + 1) / 4;
    const Index u_room = (std::min)(m_glu.ucol.size(), m_glu.usub.size());
    if (m_glu.xsup.size() != n + 1 || m_glu.lusup.size() < lu_estimate || u_room < lu_estimate ||
        m_glu.lsub.size() < l_estimate) {
        return false;
    }
    m_glu.nzlumax = m_glu.lusup.size();
    m_glu.nzumax = u_room;
    m_glu.nzlmax = m_glu.lsub.size();
    m_glu.num_expansions = 1;  // as memInit leaves it: later growth expands, not restarts
    return true;
}

Eigen::Index KeptWorkspaceLU::permutation_sign(const PermutationType& permutation) {
    const Index n = permutation.size();
    visited.setZero(n);
    Index sign = 1;
    for (Index start = 0; start < n; ++start) {
        if (visited[start] != 0) {
            continue;
        }
        Index length = 0;
        for (Index k = start; visited[k] == 0; k = permutation.indices()(k)) {
            visited[k] = 1;
            ++length;
        }
        if (length % 2 == 0) {
            sign = -sign;
        }
    }
    return sign;
}

bool KeptWorkspaceLU::plan_numeric_refactor() {
    const Index n = m_mat.cols();
    const Index supernodes = m_glu.supno(n) + 1;
    // Each supernode's first rows are its own columns' pivot rows, in order, as the
    // elimination below reads them.
    for (Index s = 0; s < supernodes; ++s) {
        const Index first = m_glu.xsup(s);
        const Index rows = m_glu.xlsub(first);
        for (Index column = first; column < m_glu.xsup(s + 1); ++column) {
            if (m_glu.lsub(rows + column - first) != column) {
                return false;
            }
        }
    }
    upper_starts.assign(1, 0);
    upper_rows.clear();
    upper_slots.clear();
    std::vector<std::pair<StorageIndex, StorageIndex>> column;
    for (Index j = 0; j < n; ++j) {
        const Index first = m_glu.xsup(m_glu.supno(j));
        column.clear();
        for (Index e = m_glu.xusub(j); e < m_glu.xusub(j + 1); ++e) {
            if (m_glu.usub(e) >= first) {
                return false;
            }
            column.emplace_back(m_glu.usub(e), static_cast<StorageIndex>(e));
        }
        std::sort(column.begin(), column.end());
        for (const auto& [row, slot] : column) {
            upper_rows.push_back(row);
            upper_slots.push_back(slot);
        }
        upper_starts.push_back(static_cast<StorageIndex>(upper_rows.size()));
    }
    places.resize(static_cast<std::size_t>(n));
    for (Index j = 0; j < n; ++j) {
        const StorageIndex first = m_glu.xsup(m_glu.supno(j));
        const StorageIndex rows = m_glu.xlsub(first);
        places[static_cast<std::size_t>(j)] = {first, rows, static_cast<StorageIndex>(m_glu.xlsub(first + 1) - rows),
                                               m_glu.xlusup(j)};
    }
    column_work.setZero(n);
    plan_ready = true;
    return true;
}

bool KeptWorkspaceLU::refactor_numbers(const SparseMatrix& matrix) {
    if (!pivots_kept || !permuted_holds_pattern || !m_factorizationIsOk) {
        return false;
    }
    if (!plan_ready && !plan_numeric_refactor()) {
        pivots_kept = false;
        return false;
    }
    // The permuted copy keeps every entry where the matrix stores it: a matrix stored like it
    // is read in place, and the copy's values are left for the next full factorisation to set.
    const bool in_place = stores_like(matrix);
    if (!in_place) {
        permute_columns(matrix);
        if (!permuted_holds_pattern) {
            forget_pivots();
            return false;
        }
    }
    const Index n = m_mat.cols();
    const StorageIndex* pivot_row_of = m_perm_r.indices().data();
    const StorageIndex* lsub = m_glu.lsub.data();
    const StorageIndex* entry_starts = m_mat.outerIndexPtr();
    const StorageIndex* entry_counts = m_mat.innerNonZeroPtr();
    const StorageIndex* entry_rows = m_mat.innerIndexPtr();
    const Scalar* entry_values = in_place ? matrix.valuePtr() : m_mat.valuePtr();
    Scalar* work = column_work.data();
    Scalar* lusup = m_glu.lusup.data();
    Scalar* ucol = m_glu.ucol.data();
    for (Index j = 0; j < n; ++j) {
        const ColumnPlace& place = places[static_cast<std::size_t>(j)];
        const Index first = place.first;
        const Index height = place.height;
        Scalar* column = lusup + place.values;
        const StorageIndex* row = lsub + place.rows;
        const Index entries_end =
            entry_counts != nullptr ? entry_starts[j] + entry_counts[j] : entry_starts[j + 1];
        for (Index e = entry_starts[j]; e < entries_end; ++e) {
            work[pivot_row_of[entry_rows[e]]] += entry_values[e];
        }
        // Left-looking: each entry of U in ascending row order is final when it is reached.
        for (StorageIndex e = upper_starts[j]; e < upper_starts[j + 1]; ++e) {
            const Index k = upper_rows[e];
            const Scalar xk = work[k];
            work[k] = 0.0;
            ucol[upper_slots[e]] = xk;
            eliminate(k, xk, work);
        }
        for (Index k = first; k < j; ++k) {
            const Scalar xk = work[k];
            work[k] = 0.0;
            column[k - first] = xk;
            eliminate(k, xk, work);
        }
        // The kept pivot must still be the largest candidate (NaN fails every comparison).
        const Scalar pivot = work[j];
        work[j] = 0.0;
        const RealScalar largest = std::abs(pivot);
        bool qualifies = pivot != 0.0 && std::isfinite(pivot);
        for (Index r = j - first + 1; r < height; ++r) {
            qualifies = qualifies && std::abs(work[row[r]]) <= largest;
        }
        if (!qualifies) {
            column_work.setZero();
            forget_pivots();
            return false;
        }
        column[j - first] = pivot;
        // As Eigen's elimination scales the column: by the pivot's reciprocal.
        const Scalar reciprocal = Scalar(1.0) / pivot;
        for (Index r = j - first + 1; r < height; ++r) {
            Scalar& entry = work[row[r]];
            column[r] = entry * reciprocal;
            entry = 0.0;
        }
    }
    m_info = Eigen::Success;
    return true;
}

void KeptWorkspaceLU::refactor(const SparseMatrix& matrix) {
    using Eigen::internal::emptyIdxLU;
    m_isInitialized = true;
    forget_pivots();
    permute_columns(matrix);

    const Index m = m_mat.rows();
    const Index n = m_mat.cols();
    const Index nnz = m_mat.nonZeros();
    const Index maxpanel = m_perfv.panel_size * m;
    Index lwork = 0;
    if (!keep_factor_room(m, n, nnz) &&
        Base::memInit(m, n, nnz, lwork, m_perfv.fillfactor, m_perfv.panel_size, m_glu) != 0) {
        m_lastError = "UNABLE TO ALLOCATE WORKING MEMORY\n\n";
        m_info = Eigen::NumericalIssue;
        m_factorizationIsOk = false;
        return;
    }

    segrep.setZero(m);
    parent.setZero(m);
    xplore.setZero(m);
    repfnz.setConstant(maxpanel, -1);
    panel_lsub.setConstant(maxpanel, -1);
    xprune.setZero(n);
    marker.setZero(m * Eigen::internal::LUNoMarker);
    dense.setZero(maxpanel);
    Index panel_width = m_perfv.panel_size;
    Index max_super = m_perfv.maxsuper;
    Index rows = m;
    tempv.setZero(Eigen::internal::LUnumTempV(rows, panel_width, max_super, rows));

    iperm_c.resize(m_perm_c.size());
    for (Index i = 0; i < m_perm_c.size(); ++i) {
        iperm_c.indices()(m_perm_c.indices()(i)) = static_cast<StorageIndex>(i);
    }

    relax_end.resize(n);
    if (m_symmetricmode) {
        Base::heap_relax_snode(n, m_etree, m_perfv.relax, marker, relax_end);
    } else {
        Base::relax_snode(n, m_etree, m_perfv.relax, marker, relax_end);
    }

    m_perm_r.resize(m);
    m_perm_r.indices().setConstant(-1);
    marker.setConstant(-1);
    m_detPermR = 1;

    m_glu.supno(0) = emptyIdxLU;
    m_glu.xsup.setConstant(0);
    m_glu.xsup(0) = m_glu.xlsub(0) = m_glu.xusub(0) = m_glu.xlusup(0) = Index(0);

    // One panel at a time: a relaxed supernode at the bottom of the elimination tree, or
    // panel_size contiguous columns.
    Index pivrow = 0;
    Index nseg1 = 0;
    Index nseg = 0;
    for (Index jcol = 0; jcol < n;) {
        Index panel_size = m_perfv.panel_size;
        Index k = jcol + 1;
        for (; k < (std::min)(jcol + panel_size, n); k++) {
            if (relax_end(k) != emptyIdxLU) {
                panel_size = k - jcol;
                break;
            }
        }
        if (k == n) {
            panel_size = n - jcol;
        }

        Base::panel_dfs(m, panel_size, jcol, m_mat, m_perm_r.indices(), nseg1, dense, panel_lsub, segrep, repfnz,
                        xprune, marker, parent, xplore, m_glu);
        Base::panel_bmod(m, panel_size, jcol, nseg1, dense, tempv, segrep, repfnz, m_glu);

        for (Index jj = jcol; jj < jcol + panel_size; jj++) {
            k = (jj - jcol) * m;
            nseg = nseg1;
            Eigen::VectorBlock<IndexVector> panel_lsubk(panel_lsub, k, m);
            Eigen::VectorBlock<IndexVector> repfnz_k(repfnz, k, m);
            if (Base::column_dfs(m, jj, m_perm_r.indices(), m_perfv.maxsuper, nseg, panel_lsubk, segrep, repfnz_k,
                                 xprune, marker, parent, xplore, m_glu) != 0) {
                m_lastError = "UNABLE TO EXPAND MEMORY IN COLUMN_DFS() ";
                m_info = Eigen::NumericalIssue;
                m_factorizationIsOk = false;
                return;
            }
            Eigen::VectorBlock<ScalarVector> dense_k(dense, k, m);
            Eigen::VectorBlock<IndexVector> segrep_k(segrep, nseg1, m - nseg1);
            if (Base::column_bmod(jj, (nseg - nseg1), dense_k, tempv, segrep_k, repfnz_k, jcol, m_glu) != 0) {
                m_lastError = "UNABLE TO EXPAND MEMORY IN COLUMN_BMOD() ";
                m_info = Eigen::NumericalIssue;
                m_factorizationIsOk = false;
                return;
            }
            if (Base::copy_to_ucol(jj, nseg, segrep, repfnz_k, m_perm_r.indices(), dense_k, m_glu) != 0) {
                m_lastError = "UNABLE TO EXPAND MEMORY IN COPY_TO_UCOL() ";
                m_info = Eigen::NumericalIssue;
                m_factorizationIsOk = false;
                return;
            }
            if (Base::pivotL(jj, m_diagpivotthresh, m_perm_r.indices(), iperm_c.indices(), pivrow, m_glu) != 0) {
                m_lastError = "THE MATRIX IS STRUCTURALLY SINGULAR";
                m_info = Eigen::NumericalIssue;
                m_factorizationIsOk = false;
                return;
            }
            Base::pruneL(jj, m_perm_r.indices(), pivrow, nseg, segrep, repfnz_k, xprune, m_glu);
            for (Index i = 0; i < nseg; i++) {
                repfnz_k(segrep(i)) = emptyIdxLU;
            }
        }
        jcol += panel_size;
    }

    m_detPermR = permutation_sign(m_perm_r);
    m_detPermC = permutation_sign(m_perm_c);
    Base::countnz(n, m_nnzL, m_nnzU, m_glu);
    Base::fixupL(n, m_perm_r.indices(), m_glu);
    m_Lstore.setInfos(m, n, m_glu.lusup, m_glu.xlusup, m_glu.lsub, m_glu.xlsub, m_glu.supno, m_glu.xsup);
    new (&m_Ustore) Eigen::MappedSparseMatrix<Scalar, Eigen::ColMajor, StorageIndex>(
        m, n, m_nnzU, m_glu.xusub.data(), m_glu.usub.data(), m_glu.ucol.data());
    m_info = Eigen::Success;
    m_factorizationIsOk = true;
    pivots_kept = permuted_holds_pattern;
}

// Supernodes narrower than this are swept with plain loops: Eigen's dense kernels cost more
// to set up than a few columns take.
constexpr Eigen::Index narrow_supernode = 8;

// Forward substitution with the unit lower factor L of a supernodal factorisation, as Eigen
// sweeps it but with the work vector kept by the caller (Eigen's allocates one per solve):
// the step of supernode k. work holds zeros before and after.
template <typename SupernodalL>
void solve_lower_supernode(const SupernodalL& l, Eigen::Index k, Eigen::VectorXd& x, Eigen::VectorXd& work) {
    using Index = Eigen::Index;
    using Block = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    const double* values = l.valuePtr();
    const Index first_column = l.supToCol()[k];
    const Index first_row = l.rowIndexPtr()[first_column];
    const Index rows = l.rowIndexPtr()[first_column + 1] - first_row;
    const Index columns = l.supToCol()[k + 1] - first_column;
    const Index below = rows - columns;
    const Index start = l.colIndexPtr()[first_column];
    const Index stride = l.colIndexPtr()[first_column + 1] - start;
    const auto* row_index = l.rowIndex() + first_row + columns;
    double* segment = x.data() + first_column;
    if (columns == 1) {
        // A lone column, the common case of a sparse network: its updates go straight
        // into x, each rounded as through the work vector.
        const double* column = values + start;
        const double xj = segment[0];
        for (Index i = 0; i < below; ++i) {
            x[row_index[i]] -= 0.0 + column[1 + i] * xj;
        }
        return;
    }
    if (columns < narrow_supernode) {
        for (Index j = 0; j < columns; ++j) {
            const double* column = values + start + j * stride;
            const double xj = segment[j];
            for (Index i = j + 1; i < columns; ++i) {
                segment[i] -= column[i] * xj;
            }
            for (Index i = 0; i < below; ++i) {
                work[i] += column[columns + i] * xj;
            }
        }
    } else {
        const Block diagonal_block(values + start, columns, columns, Eigen::OuterStride<>(stride));
        auto head = x.segment(first_column, columns);
        diagonal_block.triangularView<Eigen::UnitLower>().solveInPlace(head);
        const Block lower_block(values + start + columns, below, columns, Eigen::OuterStride<>(stride));
        work.head(below).noalias() = lower_block * head;
    }
    for (Index i = 0; i < below; ++i) {
        x[row_index[i]] -= work[i];
        work[i] = 0.0;
    }
}

template <typename SupernodalL>
void solve_lower_in_place(const SupernodalL& l, Eigen::VectorXd& x, Eigen::VectorXd& work) {
    if (work.size() != x.size()) {
        work.setZero(x.size());
    }
    for (Eigen::Index k = 0; k <= l.nsuper(); ++k) {
        solve_lower_supernode(l, k, x, work);
    }
}

// Back substitution with the upper factor: the supernodes' diagonal blocks (stored with L)
// and the columns of U above them; the step of supernode k.
template <typename SupernodalL, typename ColumnsU>
void solve_upper_supernode(const SupernodalL& l, const ColumnsU& u, Eigen::Index k, Eigen::VectorXd& x) {
    using Index = Eigen::Index;
    using Block = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    const double* values = l.valuePtr();
    const Index first_column = l.supToCol()[k];
    const Index start = l.colIndexPtr()[first_column];
    const Index stride = l.colIndexPtr()[first_column + 1] - start;
    const Index columns = l.supToCol()[k + 1] - first_column;
    double* segment = x.data() + first_column;
    if (columns < narrow_supernode) {
        for (Index j = columns - 1; j >= 0; --j) {
            const double* column = values + start + j * stride;
            segment[j] /= column[j];
            const double xj = segment[j];
            for (Index i = 0; i < j; ++i) {
                segment[i] -= column[i] * xj;
            }
        }
    } else {
        const Block diagonal_block(values + start, columns, columns, Eigen::OuterStride<>(stride));
        auto head = x.segment(first_column, columns);
        diagonal_block.triangularView<Eigen::Upper>().solveInPlace(head);
    }
    for (Index column = first_column; column < first_column + columns; ++column) {
        const double xj = x[column];
        if (u.isCompressed()) {
            const auto* rows = u.innerIndexPtr();
            const double* entries = u.valuePtr();
            for (auto e = u.outerIndexPtr()[column]; e < u.outerIndexPtr()[column + 1]; ++e) {
                x[rows[e]] -= xj * entries[e];
            }
        } else {
            for (typename ColumnsU::InnerIterator it(u, column); it; ++it) {
                x[it.index()] -= xj * it.value();
            }
        }
    }
}

template <typename SupernodalL, typename ColumnsU>
void solve_upper_in_place(const SupernodalL& l, const ColumnsU& u, Eigen::VectorXd& x) {
    for (Eigen::Index k = l.nsuper(); k >= 0; --k) {
        solve_upper_supernode(l, u, k, x);
    }
}

// The lone-column supernodes of a factorisation (a sparse network's usual case) laid out in
// supernode order for the two sweeps: the same operations in the same order as the sweeps
// above, without walking the supernodal structure; wider supernodes are swept as above. The
// layout names where each entry lies in the factors' storage, so it serves every
// factorisation of the same structure: a refactorisation that keeps the pivots keeps it.
// Built once a structure serves a second solve: a Newton iteration that factors afresh solves
// once per factorisation, a run of linear steps many times.
struct LoneColumnSweeps {
    bool built = false;
    std::vector<int> columns;         // per supernode: its column, or -1 for a wider one
    std::vector<int> diagonal_slots;  // per supernode: its entry of U's diagonal in L's storage
    std::vector<int> lower_starts;    // per supernode: its entries of L below the diagonal
    std::vector<int> lower_rows;
    std::vector<int> lower_slots;     // in L's storage
    std::vector<int> upper_starts;    // per supernode: its entries of U above the diagonal
    std::vector<int> upper_rows;
    std::vector<int> upper_slots;     // in U's storage

    template <typename SupernodalL, typename ColumnsU>
    void build(const SupernodalL& l, const ColumnsU& u) {
        const auto supernodes = static_cast<std::size_t>(l.nsuper() + 1);
        columns.resize(supernodes);
        diagonal_slots.resize(supernodes);
        lower_starts.assign(1, 0);
        upper_starts.assign(1, 0);
        lower_rows.clear();
        lower_slots.clear();
        upper_rows.clear();
        upper_slots.clear();
        const double* u_values = u.valuePtr();
        for (std::size_t k = 0; k < supernodes; ++k) {
            const Eigen::Index column = l.supToCol()[k];
            const bool lone = l.supToCol()[k + 1] - column == 1;
            columns[k] = lone ? static_cast<int>(column) : -1;
            if (lone) {
                const Eigen::Index first_row = l.rowIndexPtr()[column];
                const Eigen::Index below = l.rowIndexPtr()[column + 1] - first_row - 1;
                const Eigen::Index start = l.colIndexPtr()[column];
                const auto* row_index = l.rowIndex() + first_row + 1;
                diagonal_slots[k] = static_cast<int>(start);
                for (Eigen::Index i = 0; i < below; ++i) {
                    lower_rows.push_back(static_cast<int>(row_index[i]));
                    lower_slots.push_back(static_cast<int>(start + 1 + i));
                }
                for (typename ColumnsU::InnerIterator it(u, column); it; ++it) {
                    upper_rows.push_back(static_cast<int>(it.index()));
                    upper_slots.push_back(static_cast<int>(&it.value() - u_values));
                }
            }
            lower_starts.push_back(static_cast<int>(lower_rows.size()));
            upper_starts.push_back(static_cast<int>(upper_rows.size()));
        }
        built = true;
    }

    template <typename SupernodalL, typename ColumnsU>
    void solve_in_place(const SupernodalL& l, const ColumnsU& u, Eigen::VectorXd& x, Eigen::VectorXd& work) const {
        if (work.size() != x.size()) {
            work.setZero(x.size());
        }
        const int supernodes = static_cast<int>(columns.size());
        const double* l_values = l.valuePtr();
        const double* u_values = u.valuePtr();
        double* v = x.data();
        for (int k = 0; k < supernodes; ++k) {
            const int j = columns[k];
            if (j < 0) {
                solve_lower_supernode(l, k, x, work);
                continue;
            }
            const double xj = v[j];
            for (int e = lower_starts[k]; e < lower_starts[k + 1]; ++e) {
                v[lower_rows[e]] -= 0.0 + l_values[lower_slots[e]] * xj;
            }
        }
        for (int k = supernodes - 1; k >= 0; --k) {
            const int j = columns[k];
            if (j < 0) {
                solve_upper_supernode(l, u, k, x);
                continue;
            }
            v[j] /= l_values[diagonal_slots[k]];
            const double xj = v[j];
            for (int e = upper_starts[k]; e < upper_starts[k + 1]; ++e) {
                v[upper_rows[e]] -= xj * u_values[upper_slots[e]];
            }
        }
    }
};

}  // namespace

struct SparseLUPolicy::Impl {
    KeptWorkspaceLU lu;
    SparsityPattern pattern;
    // Eigen's SparseLU divides by zero on a 0 by 0 matrix; a system without unknowns is
    // solved trivially instead.
    bool empty_system = false;
    // The stored values of the matrix of the last successful factorisation, while that
    // factorisation is held: the same matrix again needs no numeric work.
    std::vector<double> factored_values;
    bool factored_values_valid = false;
    // The factors held were made with the pivots of the factorisation before them.
    bool factors_refactored = false;
    // The solution before its column permutation is undone: Eigen's own solve undoes it in
    // place, allocating a mask each time.
    Eigen::VectorXd unpermuted;
    Eigen::VectorXd lower_work;
    // Solves with the factorisation structure held, and its sweeps once laid out.
    int solves = 0;
    LoneColumnSweeps sweeps;
};

SparseLUPolicy::SparseLUPolicy() : impl(std::make_unique<Impl>()) {}
SparseLUPolicy::~SparseLUPolicy() = default;
SparseLUPolicy::SparseLUPolicy(SparseLUPolicy&&) noexcept = default;
SparseLUPolicy& SparseLUPolicy::operator=(SparseLUPolicy&&) noexcept = default;

bool SparseLUPolicy::analyze(const SparseMatrix& matrix) {
    if (!analyzed_for(matrix)) {
        reanalyze(matrix);
    }
    return true;
}

void SparseLUPolicy::reanalyze(const SparseMatrix& matrix) {
    impl->lu.analyze(matrix);
    impl->pattern.assign(matrix);
    impl->factored_values_valid = false;
    analyzed = true;
    ++analyses;
}

bool SparseLUPolicy::factorize(const SparseMatrix& matrix) {
    Impl& s = *impl;
    s.empty_system = matrix.rows() == 0 && matrix.cols() == 0;
    if (s.empty_system) {
        factorized = true;
        singular = false;
        s.factored_values_valid = false;
        return true;
    }
    analyze(matrix);
    // The pattern is the analysed one now: only the values tell a factorisation held.
    if (factorized && s.factored_values_valid && same_stored_values(matrix, s.factored_values)) {
        return true;
    }
    s.factored_values_valid = false;
    // A refactorisation with the kept pivots leaves every entry where it was.
    s.factors_refactored = s.lu.refactor_numbers(matrix);
    if (!s.factors_refactored) {
        s.solves = 0;
        s.sweeps.built = false;
        s.lu.refactor(matrix);
    }
    factorized = s.lu.info() == Eigen::Success;
    singular = !factorized;
    if (factorized) {
        copy_stored_values(matrix, s.factored_values);
        s.factored_values_valid = true;
    }
    return factorized;
}

void SparseLUPolicy::forget_pivots() {
    impl->lu.forget_pivots();
    // Factors made with kept pivots carry another elimination's rounding: even their own
    // matrix is factored afresh.
    if (impl->factors_refactored) {
        impl->factored_values_valid = false;
    }
}

bool SparseLUPolicy::analyzed_for(const SparseMatrix& matrix) const {
    return analyzed && impl->pattern.matches(matrix);
}

bool SparseLUPolicy::holds_factorization_of(const SparseMatrix& matrix) const {
    // The values first: a new matrix most often differs in its first entry, while telling its
    // pattern reads all of it.
    return factorized && !impl->empty_system && impl->factored_values_valid &&
           same_stored_values(matrix, impl->factored_values) && analyzed_for(matrix);
}

LinearSolveStatus SparseLUPolicy::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
    if (!factorized) {
        return {"Matrix not factorized"};
    }
    if (impl->empty_system) {
        x.setZero(rhs.size());
        return {};
    }
    auto& lu = impl->lu;
    if (&rhs == &x || rhs.size() != lu.rows()) {
        x = lu.solve(rhs);
    } else {
        // Eigen's solve step by step, its sweeps done here without allocating and the last
        // permutation written out of place.
        Eigen::VectorXd& y = impl->unpermuted;
        // The permutations as plain copies, y = P_r rhs and x = P_c^-1 y: the indices are the
        // factorisation's own, one per row.
        const Eigen::Index n = rhs.size();
        const int* row_order = lu.rowsPermutation().indices().data();
        const int* column_order = lu.colsPermutation().indices().data();
        y.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            y.data()[row_order[i]] = rhs.data()[i];
        }
        const auto upper = lu.matrixU();
        LoneColumnSweeps& sweeps = impl->sweeps;
        if (!sweeps.built && ++impl->solves >= 2) {
            sweeps.build(upper.m_mapL, upper.m_mapU);
        }
        if (sweeps.built) {
            sweeps.solve_in_place(upper.m_mapL, upper.m_mapU, y, impl->lower_work);
        } else {
            solve_lower_in_place(upper.m_mapL, y, impl->lower_work);
            solve_upper_in_place(upper.m_mapL, upper.m_mapU, y);
        }
        x.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            x.data()[i] = y.data()[column_order[i]];
        }
    }
    // Overflow or a non-finite entry gives a solution that is no solution; reporting it as
    // one would keep the runtime solver from trying another kind.
    if (impl->lu.info() != Eigen::Success || !x.allFinite()) {
        return {"Linear solve failed"};
    }
    return {};
}

}  // namespace tarvex::v1
