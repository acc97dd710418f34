#pragma once

#include <complex>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <unsupported/Eigen/FFT>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/linear/sparse_matrix.hpp"

namespace tarvex::v1 {

// Fourier collocation derivative over num_samples equally spaced instants of one period:
// the time derivative at sample j of a periodic signal is the sum over k of D(j, k) times
// its value at sample k, exact for every harmonic below num_samples / 2. Throws
// std::invalid_argument when num_samples < 1.
Eigen::MatrixXd spectral_differentiation_matrix(double period, int num_samples);

// The harmonic-balance equations of a circuit over one period: N samples of the state
// stacked sample-major (entries j * n to j * n + n - 1 are the state at t_j = j * period / N),
// each sample's residual the circuit's own with the reactive terms taken from the spectral
// derivatives. The circuit must outlive the system and keep its unknowns.
//
// D is circulant (D(j, k) depends on j - k only) and diagonal in the Fourier basis, so the
// derivatives of all samples cost one transform of each unknown's samples there and back
// rather than a dense product with D; and a sample's residual depends on the other samples
// only through its derivatives, so the Jacobian's blocks come from each sample's own
// residual: d F_j / d x_j with the derivatives held, and D(j, k) times d F_j / d(dx/dt).
class HarmonicBalanceSystem {
public:
    using Triplet = Eigen::Triplet<double, int>;

    // jfnk_epsilon: relative size of the finite-difference perturbations of the Jacobian,
    // floored at 1e-12.
    HarmonicBalanceSystem(const Circuit& circuit, double period, int num_samples, double jfnk_epsilon);

    Eigen::Index size() const { return static_cast<Eigen::Index>(num_samples) * state_size; }
    const std::vector<double>& sample_times() const { return times; }

    // X and F hold size() values; F is resized when it does not.
    void evaluate_hb_residual(const Eigen::VectorXd& X, Eigen::VectorXd& F);
    // The residual and its Jacobian, by finite differences of each sample's residual.
    void hb_system_callback(const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J);

    // The Newton form of the Jacobian, whose samples couple densely: linearize keeps each
    // sample's blocks and writes J's block diagonal only; apply_jacobian multiplies by the
    // whole Jacobian through the transforms; the preconditioner is the Jacobian with its
    // blocks averaged over the samples, which the transforms make block diagonal: one
    // factorisation per harmonic. factor_preconditioner is false when one of them is
    // singular.
    void linearize(const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J);
    void apply_jacobian(const Eigen::VectorXd& v, Eigen::VectorXd& out);
    bool factor_preconditioner();
    void apply_preconditioner(const Eigen::VectorXd& r, Eigen::VectorXd& z);

private:
    using ComplexMatrix = Eigen::SparseMatrix<std::complex<double>, Eigen::ColMajor, int>;
    struct BlockEntry {
        int row = 0;
        int col = 0;
        double value = 0.0;
    };

    // Column j of rates becomes the derivative at t_j of the samples X.
    void differentiate(const Eigen::VectorXd& X, Eigen::MatrixXd& rates);
    // The residual of sample j at state x and derivatives rates into sample_residual.
    void sample_residual_at(int j, const Eigen::VectorXd& x, const Eigen::VectorXd& rates);
    // F at X and each sample's blocks: d F_j / d x_j into state_entries, d F_j / d(dx/dt)
    // into rate_entries, sample j's from entry offsets[j] to offsets[j + 1].
    void sample_blocks(const Eigen::VectorXd& X, Eigen::VectorXd& F);
    // triplets becomes the samples' diagonal blocks.
    void add_diagonal_blocks();

    const Circuit& circuit;
    int num_samples;
    Eigen::Index state_size;
    Eigen::Index num_nodes;
    double epsilon;
    std::vector<double> times;
    std::vector<double> circulant;                 // D(j, k) = circulant[(j - k) mod N]
    std::vector<std::complex<double>> multiplier;  // D in the Fourier basis: i omega_k
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> series;
    std::vector<std::complex<double>> spectrum;
    Eigen::MatrixXd derivatives;  // state_size by num_samples: column j is dx/dt at t_j
    Eigen::MatrixXd direction_rates;
    Eigen::VectorXd sample_residual;
    Eigen::VectorXd base_residual;
    Eigen::VectorXd perturbed_state;
    Eigen::VectorXd perturbed_rates;
    std::vector<Triplet> triplets;
    std::vector<BlockEntry> state_entries;
    std::vector<BlockEntry> rate_entries;
    std::vector<std::size_t> state_offsets;
    std::vector<std::size_t> rate_offsets;
    std::vector<std::unique_ptr<Eigen::SparseLU<ComplexMatrix>>> harmonic_factors;  // harmonics 0 to N / 2
    Eigen::MatrixXcd residual_spectrum;  // state_size by num_samples
    Eigen::VectorXcd harmonic_solution;
};

}  // namespace tarvex::v1
