#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace tarvex::v1 {

// Read-only view of a state vector, contiguous or strided. Ground (any negative
// index) reads 0. The assembly entry points check the length once, so the stamps
// read every non-negative index without a bound check.
struct StateView {
    const double* data = nullptr;
    Eigen::Index stride = 1;

    double operator()(int index) const { return index < 0 ? 0.0 : data[index * stride]; }
};

// The destinations of a stamp. Every device writes its equations once, through
// `matrix` (a Jacobian entry, both indices non-negative) and `residual` (a row of f,
// ground skipped); the sink decides what is kept, so the DC, Jacobian, residual-only
// and harmonic-balance forms cannot drift apart.

// Jacobian and residual: records triplets and adds to f.
struct JacobianSink {
    std::vector<Eigen::Triplet<double, int>>& triplets;
    double* f;

    void matrix(int row, int col, double value) { triplets.emplace_back(row, col, value); }
    void residual(int row, double value) {
        if (row >= 0) {
            f[row] += value;
        }
    }
};

// Jacobian and residual of a system whose Jacobian positions are known: while the stamps
// emit, in order, the positions of the last assembly, each value is added straight into its
// slot of J's value array (and kept as that assembly's triplet). The first other position
// stops it; the caller then assembles again through triplets.
struct JacobianSlotSink {
    const int* rows;
    const int* cols;
    const int* slots;
    std::size_t count;
    Eigen::Triplet<double, int>* triplets;  // count of them, rewritten in place
    double* values;
    double* f;
    std::size_t emitted = 0;
    bool same = true;

    void matrix(int row, int col, double value) {
        if (same && emitted < count && rows[emitted] == row && cols[emitted] == col) {
            triplets[emitted] = Eigen::Triplet<double, int>(row, col, value);
            values[slots[emitted]] += value;
        } else {
            same = false;
        }
        ++emitted;
    }
    void residual(int row, double value) {
        if (row >= 0) {
            f[row] += value;
        }
    }
    bool all_same() const { return same && emitted == count; }
};

// Residual only: no triplets.
struct ResidualSink {
    double* f;

    void matrix(int, int, double) {}
    void residual(int row, double value) {
        if (row >= 0) {
            f[row] += value;
        }
    }
};

// Residual, and a check that the Jacobian entries emitted are, in order, position for
// position and bit for bit, the expected ones [next, end) (those of an earlier Jacobian
// assembly).
struct JacobianCheckSink {
    const Eigen::Triplet<double, int>* next;
    const Eigen::Triplet<double, int>* end;
    double* f;
    // Any bit set: some entry differed, or there were more entries than expected. Gathered
    // without a branch per entry, as the walk that checks a held Jacobian emits every entry
    // of it at every step.
    std::uint64_t differences = 0;

    void matrix(int row, int col, double value) {
        if (next != end) [[likely]] {
            differences |= static_cast<std::uint32_t>(next->row() ^ row) |
                           static_cast<std::uint32_t>(next->col() ^ col) |
                           (std::bit_cast<std::uint64_t>(next->value()) ^ std::bit_cast<std::uint64_t>(value));
            ++next;
        } else {
            differences = ~std::uint64_t{0};
        }
    }
    void residual(int row, double value) {
        if (row >= 0) {
            f[row] += value;
        }
    }
    bool all_same() const { return differences == 0 && next == end; }
};

// Linear DC system G·x = b. The DC stamps are linear and evaluated at x = 0, where
// f(0) = −b, so every residual contribution is subtracted from b.
struct DcSink {
    std::vector<Eigen::Triplet<double, int>>& triplets;
    double* b;

    void matrix(int row, int col, double value) { triplets.emplace_back(row, col, value); }
    void residual(int row, double value) {
        if (row >= 0) {
            b[row] -= value;
        }
    }
};

// The helpers below are inlined into every stamp: each emits a few entries, and a call per
// device would cost as much as its work in the walks that assemble every step.

// A current i leaving node a through the device and entering node b.
template <typename Sink>
[[gnu::always_inline]] inline void stamp_current(Sink& sink, int a, int b, double i) {
    sink.residual(a, i);
    sink.residual(b, -i);
}

// Conductance g between a and b (−1 = ground), entries in a fixed order.
template <typename Sink>
[[gnu::always_inline]] inline void stamp_conductance(Sink& sink, int a, int b, double g) {
    if (a >= 0) {
        sink.matrix(a, a, g);
        if (b >= 0) {
            sink.matrix(a, b, -g);
        }
    }
    if (b >= 0) {
        sink.matrix(b, b, g);
        if (a >= 0) {
            sink.matrix(b, a, -g);
        }
    }
}

// Conductance g between a and b together with the current it carries at x.
template <typename Sink>
[[gnu::always_inline]] inline void stamp_resistive(Sink& sink, const StateView& x, int a, int b, double g) {
    stamp_conductance(sink, a, b, g);
    stamp_current(sink, a, b, g * (x(a) - x(b)));
}

// Branch k forcing V(a) − V(b) = value; its current x[k] flows from a through the
// device to b.
template <typename Sink>
[[gnu::always_inline]] inline void stamp_voltage_branch(Sink& sink, const StateView& x, int a, int b, int k,
                                                        double value) {
    if (a >= 0) {
        sink.matrix(a, k, 1.0);
        sink.matrix(k, a, 1.0);
    }
    if (b >= 0) {
        sink.matrix(b, k, -1.0);
        sink.matrix(k, b, -1.0);
    }
    sink.residual(k, x(a) - x(b) - value);
    stamp_current(sink, a, b, x(k));
}

}  // namespace tarvex::v1
