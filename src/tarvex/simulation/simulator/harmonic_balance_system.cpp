#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>

#include "tarvex/core/messages.hpp"
#include "tarvex/simulation/simulator/harmonic_balance_system.hpp"

namespace tarvex::v1 {

Eigen::MatrixXd spectral_differentiation_matrix(double period, int num_samples) {
    if (num_samples < 1) {
        throw std::invalid_argument("Spectral differentiation needs at least one sample");
    }
    const double scale = 2.0 * std::numbers::pi / period;
    const bool even_count = num_samples % 2 == 0;
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(num_samples, num_samples);
    for (int j = 0; j < num_samples; ++j) {
        for (int k = 0; k < num_samples; ++k) {
            if (j == k) {
                continue;
            }
            // Above the diagonal m is negative, and a negative odd m leaves remainder -1:
            // only a zero remainder means even.
            const int m = j - k;
            const double sign = m % 2 == 0 ? 0.5 : -0.5;
            const double angle = std::numbers::pi * m / num_samples;
            D(j, k) = scale * sign / (even_count ? std::tan(angle) : std::sin(angle));
        }
    }
    return D;
}

HarmonicBalanceSystem::HarmonicBalanceSystem(const Circuit& circuit, double period, int num_samples,
                                             double jfnk_epsilon)
    : circuit(circuit),
      num_samples(num_samples),
      state_size(circuit.system_size()),
      num_nodes(circuit.num_nodes()),
      epsilon(std::max(jfnk_epsilon, 1e-12)),
      transposed_differentiation(spectral_differentiation_matrix(period, num_samples).transpose()),
      derivatives(state_size, num_samples),
      sample_residual(state_size),
      perturbed_point(size()),
      perturbed_residual(size()) {
    times.reserve(static_cast<std::size_t>(num_samples));
    const double spacing = period / num_samples;
    for (int k = 0; k < num_samples; ++k) {
        times.push_back(k * spacing);
    }
}

void HarmonicBalanceSystem::evaluate_hb_residual(const Eigen::VectorXd& X, Eigen::VectorXd& F) {
    if (X.size() != size()) {
        throw std::invalid_argument(vector_size_mismatch_message("Harmonic-balance state", X.size(), size()));
    }
    F.resize(size());
    const Eigen::Map<const Eigen::MatrixXd> states(X.data(), state_size, num_samples);
    derivatives.noalias() = states * transposed_differentiation;
    const auto node_count = static_cast<std::size_t>(num_nodes);
    const auto branch_count = static_cast<std::size_t>(state_size - num_nodes);
    for (int j = 0; j < num_samples; ++j) {
        const double* rates = derivatives.col(j).data();
        circuit.assemble_residual_hb(sample_residual, states.col(j), times[static_cast<std::size_t>(j)],
                                     std::span<const double>(rates, node_count),
                                     std::span<const double>(rates + node_count, branch_count));
        F.segment(j * state_size, state_size) = sample_residual;
    }
}

void HarmonicBalanceSystem::hb_system_callback(const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J) {
    evaluate_hb_residual(X, F);
    const Eigen::Index unknowns = size();
    perturbed_point = X;
    triplets.clear();
    triplets.reserve(static_cast<std::size_t>(4 * unknowns));
    for (Eigen::Index c = 0; c < unknowns; ++c) {
        const double h = epsilon * std::max(std::abs(X[c]), 1.0);
        perturbed_point[c] = X[c] + h;
        evaluate_hb_residual(perturbed_point, perturbed_residual);
        perturbed_point[c] = X[c];
        for (Eigen::Index r = 0; r < unknowns; ++r) {
            const double v = (perturbed_residual[r] - F[r]) / h;
            if (std::abs(v) > 1e-12) {
                triplets.emplace_back(static_cast<int>(r), static_cast<int>(c), v);
            }
        }
    }
    J.resize(unknowns, unknowns);
    J.setFromTriplets(triplets.begin(), triplets.end());
}

}  // namespace tarvex::v1
