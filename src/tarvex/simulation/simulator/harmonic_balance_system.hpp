#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tarvex/core/circuit.hpp"
#include "tarvex/solvers/sparse_matrix.hpp"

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
    // The residual and its finite-difference Jacobian: one full residual per unknown.
    void hb_system_callback(const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J);

private:
    const Circuit& circuit;
    int num_samples;
    Eigen::Index state_size;
    Eigen::Index num_nodes;
    double epsilon;
    std::vector<double> times;
    Eigen::MatrixXd transposed_differentiation;
    Eigen::MatrixXd derivatives;  // state_size by num_samples: column j is dx/dt at t_j
    Eigen::VectorXd sample_residual;
    Eigen::VectorXd perturbed_point;
    Eigen::VectorXd perturbed_residual;
    std::vector<Triplet> triplets;
};

}  // namespace tarvex::v1
