/*
 * Sets up and evaluates the harmonic-balance equations and their Jacobian. The constructor fixes
 * the sample times, the circulant row of the spectral derivative and the Fourier multipliers.
 * differentiate applies that derivative by FFT, and evaluate_hb_residual passes each sample's
 * state and derivatives to the circuit. sample_blocks finite-differences each sample's residual
 * into state and rate blocks. hb_system_callback expands these into the full sparse Jacobian and
 * linearize into its block diagonal. apply_jacobian and factor_preconditioner read the blocks from
 * the last sample_blocks, so one of those two must run first, and factor_preconditioner must run
 * before apply_preconditioner.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>

#include "tarvex/core/messages.hpp"
#include "tarvex/simulation/simulator/harmonic_balance_system.hpp"

namespace tarvex::v1 {

namespace {

// D(j, k) for m = j - k (signed), j != k.
double differentiation_weight(double period, int num_samples, int m) {
    // Above the diagonal m is negative, and a negative odd m leaves remainder -1: only a
    // zero remainder means even.
    const double sign = m % 2 == 0 ? 0.5 : -0.5;
    // Worked example, period 1, N = 4, m = 1: sign -0.5, angle pi/4, tangent 1, scale 2 pi, weight
    // -pi. For m = 2 the angle is pi/2, whose floating-point tangent is huge, so the weight comes
    // out near zero.
    const double angle = std::numbers::pi * m / num_samples;
    const double scale = 2.0 * std::numbers::pi / period;
    // An even count uses the tangent and an odd count the sine. Either way m and m - N give the
    // same weight, which is why one circulant row covers the matrix.
    return scale * sign / (num_samples % 2 == 0 ? std::tan(angle) : std::sin(angle));
}

}  // namespace

// The diagonal is left zero, since a sample's derivative does not depend on its own value.
Eigen::MatrixXd spectral_differentiation_matrix(double period, int num_samples) {
    if (num_samples < 1) {
        throw std::invalid_argument("Spectral differentiation needs at least one sample");
    }
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(num_samples, num_samples);
    for (int j = 0; j < num_samples; ++j) {
        for (int k = 0; k < num_samples; ++k) {
            if (j != k) {
                // j - k is signed, so entries above the diagonal pass negative m.
                D(j, k) = differentiation_weight(period, num_samples, j - k);
            }
        }
    }
    return D;
}

// The epsilon floor keeps the finite-difference steps from collapsing to zero. The scratch vectors
// are sized here once from the circuit's system size.
HarmonicBalanceSystem::HarmonicBalanceSystem(const Circuit& circuit, double period, int num_samples,
                                             double jfnk_epsilon)
    : circuit(circuit),
      num_samples(num_samples),
      state_size(circuit.system_size()),
      num_nodes(circuit.num_nodes()),
      epsilon(std::max(jfnk_epsilon, 1e-12)),
      series(static_cast<std::size_t>(num_samples)),
      spectrum(static_cast<std::size_t>(num_samples)),
      derivatives(state_size, num_samples),
      sample_residual(state_size),
      base_residual(state_size),
      perturbed_state(state_size),
      perturbed_rates(state_size) {
    if (num_samples < 1) {
        throw std::invalid_argument("Spectral differentiation needs at least one sample");
    }
    const auto count = static_cast<std::size_t>(num_samples);
    times.reserve(count);
    // Example: period 1, N = 4 gives times 0, 0.25, 0.5, 0.75. The period end is left out because
    // it repeats sample 0.
    const double spacing = period / num_samples;
    for (int k = 0; k < num_samples; ++k) {
        times.push_back(k * spacing);
    }
    // Entry 0 stays zero for the diagonal. Entry m is D(j, k) for every pair with j - k = m mod N.
    circulant.assign(count, 0.0);
    for (int m = 1; m < num_samples; ++m) {
        circulant[static_cast<std::size_t>(m)] = differentiation_weight(period, num_samples, m);
    }
    // Harmonic k turns by k per period, the upper half counting backwards; the Nyquist
    // harmonic of an even count has no derivative, as D gives it.
    const double omega = 2.0 * std::numbers::pi / period;
    multiplier.resize(count);
    for (int k = 0; k < num_samples; ++k) {
        // Example N = 4: k = 0, 1, 2, 3 map to harmonics 0, 1, 0 (Nyquist), -1. For N = 5 they map
        // to 0, 1, 2, -2, -1.
        const int harmonic = 2 * k < num_samples ? k : (2 * k > num_samples ? k - num_samples : 0);
        multiplier[static_cast<std::size_t>(k)] = {0.0, omega * harmonic};
    }
}

// D is real, so two unknowns go through one complex transform, one as its real part and
// one as its imaginary part.
void HarmonicBalanceSystem::differentiate(const Eigen::VectorXd& X, Eigen::MatrixXd& rates) {
    // The sample-major X is viewed as state_size by num_samples without copying: entry j * n + u
    // is element (u, j).
    const Eigen::Map<const Eigen::MatrixXd> states(X.data(), state_size, num_samples);
    rates.resize(state_size, num_samples);
    for (Eigen::Index u = 0; u < state_size; u += 2) {
        // When state_size is odd, the last unknown travels alone with a zero imaginary part.
        const bool pair = u + 1 < state_size;
        for (int j = 0; j < num_samples; ++j) {
            series[static_cast<std::size_t>(j)] = {states(u, j), pair ? states(u + 1, j) : 0.0};
        }
        // Eigen's inverse transform divides by N, so the forward transform, the multiply and the
        // inverse return derivatives at the original scale.
        fft.fwd(spectrum.data(), series.data(), num_samples);
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            spectrum[k] *= multiplier[k];
        }
        fft.inv(series.data(), spectrum.data(), num_samples);
        for (int j = 0; j < num_samples; ++j) {
            // Because D is real, the real part is unknown u's derivative and the imaginary part is
            // unknown u + 1's.
            rates(u, j) = series[static_cast<std::size_t>(j)].real();
            if (pair) {
                rates(u + 1, j) = series[static_cast<std::size_t>(j)].imag();
            }
        }
    }
}

// rates must hold state_size values: the node derivatives first, then the branch derivatives, as
// the spans split them.
void HarmonicBalanceSystem::sample_residual_at(int j, const Eigen::VectorXd& x, const Eigen::VectorXd& rates) {
    const auto node_count = static_cast<std::size_t>(num_nodes);
    const auto branch_count = static_cast<std::size_t>(state_size - num_nodes);
    circuit.assemble_residual_hb(sample_residual, x, times[static_cast<std::size_t>(j)],
                                 std::span<const double>(rates.data(), node_count),
                                 std::span<const double>(rates.data() + node_count, branch_count));
}

void HarmonicBalanceSystem::evaluate_hb_residual(const Eigen::VectorXd& X, Eigen::VectorXd& F) {
    if (X.size() != size()) {
        // A wrong-sized X throws before any transform runs.
        throw std::invalid_argument(vector_size_mismatch_message("Harmonic-balance state", X.size(), size()));
    }
    F.resize(size());
    // All samples' derivatives are computed up front into the member matrix, which sample_blocks
    // then reads as its base point.
    differentiate(X, derivatives);
    const Eigen::Map<const Eigen::MatrixXd> states(X.data(), state_size, num_samples);
    const auto node_count = static_cast<std::size_t>(num_nodes);
    const auto branch_count = static_cast<std::size_t>(state_size - num_nodes);
    for (int j = 0; j < num_samples; ++j) {
        const double* rates = derivatives.col(j).data();
        circuit.assemble_residual_hb(sample_residual, states.col(j), times[static_cast<std::size_t>(j)],
                                     std::span<const double>(rates, node_count),
                                     std::span<const double>(rates + node_count, branch_count));
        // Sample j's residual fills rows j * n to j * n + n - 1, matching the state layout.
        F.segment(j * state_size, state_size) = sample_residual;
    }
}

// It first evaluates the residual, so F at X comes out as well and the base residual of each
// sample is already known.
void HarmonicBalanceSystem::sample_blocks(const Eigen::VectorXd& X, Eigen::VectorXd& F) {
    evaluate_hb_residual(X, F);
    const Eigen::Index n = state_size;
    state_entries.clear();
    rate_entries.clear();
    // Offsets start at 0, and one entry is pushed per sample, so they end with N + 1 entries.
    state_offsets.assign(1, 0);
    rate_offsets.assign(1, 0);
    for (int j = 0; j < num_samples; ++j) {
        perturbed_state = X.segment(j * n, n);
        perturbed_rates = derivatives.col(j);
        base_residual = F.segment(j * n, n);
        // Within the sample: the state moves, its derivatives stay (D(j, j) is 0).
        for (Eigen::Index c = 0; c < n; ++c) {
            const double held = perturbed_state[c];
            // The step is relative, with a floor of 1 on the scale. With epsilon 1e-7, a state of
            // 0.003 gets h = 1e-7 and a state of 50 gets h = 5e-6.
            const double h = epsilon * std::max(std::abs(held), 1.0);
            perturbed_state[c] = held + h;
            sample_residual_at(j, perturbed_state, perturbed_rates);
            // Each unknown is restored before the next is moved, so each column sees a single
            // perturbation.
            perturbed_state[c] = held;
            for (Eigen::Index r = 0; r < n; ++r) {
                const double v = (sample_residual[r] - base_residual[r]) / h;
                // Differences below 1e-12 are treated as noise and left out of the block.
                if (std::abs(v) > 1e-12) {
                    state_entries.push_back({static_cast<int>(r), static_cast<int>(c), v});
                }
            }
        }
        // Through the derivatives, in which the residual is linear.
        for (Eigen::Index c = 0; c < n; ++c) {
            const double held = perturbed_rates[c];
            // The step is not scaled by epsilon. Because the residual is linear in the
            // derivatives, a step of max(|value|, 1) recovers the coefficient up to rounding; for
            // example, a zero rate is stepped by 1.
            const double h = std::max(std::abs(held), 1.0);
            perturbed_rates[c] = held + h;
            sample_residual_at(j, perturbed_state, perturbed_rates);
            perturbed_rates[c] = held;
            for (Eigen::Index r = 0; r < n; ++r) {
                const double coefficient = (sample_residual[r] - base_residual[r]) / h;
                // Only exact zeros are dropped, since linearity makes these differences clean.
                if (coefficient != 0.0) {
                    rate_entries.push_back({static_cast<int>(r), static_cast<int>(c), coefficient});
                }
            }
        }
        state_offsets.push_back(state_entries.size());
        rate_offsets.push_back(rate_entries.size());
    }
}

// Only the state blocks go in here; callers add coupling on top or use the triplets as they are.
void HarmonicBalanceSystem::add_diagonal_blocks() {
    triplets.clear();
    triplets.reserve(state_entries.size());
    for (int j = 0; j < num_samples; ++j) {
        const Eigen::Index row0 = j * state_size;
        for (std::size_t e = state_offsets[static_cast<std::size_t>(j)];
             e < state_offsets[static_cast<std::size_t>(j) + 1]; ++e) {
            const BlockEntry& entry = state_entries[e];
            triplets.emplace_back(static_cast<int>(row0 + entry.row), static_cast<int>(row0 + entry.col), entry.value);
        }
    }
}

// The full Jacobian: the diagonal blocks, plus each rate coefficient spread across every other
// sample by D's weights.
void HarmonicBalanceSystem::hb_system_callback(const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J) {
    sample_blocks(X, F);
    const Eigen::Index n = state_size;
    add_diagonal_blocks();
    for (int j = 0; j < num_samples; ++j) {
        const Eigen::Index row0 = j * n;
        // A derivative's coefficient, times D(j, k), is the entry for the same unknown at
        // sample k.
        for (std::size_t e = rate_offsets[static_cast<std::size_t>(j)];
             e < rate_offsets[static_cast<std::size_t>(j) + 1]; ++e) {
            const BlockEntry& entry = rate_entries[e];
            for (int k = 0; k < num_samples; ++k) {
                // This is a non-negative modulo. Example N = 4, j = 0, k = 3: (-3 % 4 + 4) % 4 =
                // 1, so circulant[1] is used.
                const int m = ((j - k) % num_samples + num_samples) % num_samples;
                const double v = circulant[static_cast<std::size_t>(m)] * entry.value;
                // k == j is skipped because circulant[0] is zero and the diagonal block already
                // holds the state entries. Products below 1e-12 are dropped.
                if (k != j && std::abs(v) > 1e-12) {
                    triplets.emplace_back(static_cast<int>(row0 + entry.row), static_cast<int>(k * n + entry.col), v);
                }
            }
        }
    }
    const Eigen::Index unknowns = size();
    J.resize(unknowns, unknowns);
    J.setFromTriplets(triplets.begin(), triplets.end());
}

// Same data as hb_system_callback, but J gets only the diagonal blocks. The kept blocks are what
// apply_jacobian and factor_preconditioner read afterwards.
void HarmonicBalanceSystem::linearize(const Eigen::VectorXd& X, Eigen::VectorXd& F, SparseMatrix& J) {
    sample_blocks(X, F);
    add_diagonal_blocks();
    J.resize(size(), size());
    J.setFromTriplets(triplets.begin(), triplets.end());
}

// Computes J v without forming J: each sample's state block times v at that sample, plus its rate
// block times D v at that sample. D v comes from one transform per pair of unknowns.
void HarmonicBalanceSystem::apply_jacobian(const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    differentiate(v, direction_rates);
    const Eigen::Index n = state_size;
    // setZero both sizes and clears out, so contributions can be accumulated.
    out.setZero(size());
    for (int j = 0; j < num_samples; ++j) {
        const auto sample = static_cast<std::size_t>(j);
        const Eigen::Index row0 = j * n;
        for (std::size_t e = state_offsets[sample]; e < state_offsets[sample + 1]; ++e) {
            const BlockEntry& entry = state_entries[e];
            out[row0 + entry.row] += entry.value * v[row0 + entry.col];
        }
        for (std::size_t e = rate_offsets[sample]; e < rate_offsets[sample + 1]; ++e) {
            const BlockEntry& entry = rate_entries[e];
            // direction_rates(col, j) is the derivative of v's unknown col at sample j.
            out[row0 + entry.row] += entry.value * direction_rates(entry.col, j);
        }
    }
}

// Averaged over the samples the Jacobian is I (x) G + D (x) M, which the transforms turn
// into G + i omega_k M at harmonic k; the upper harmonics are the conjugates of the lower.
bool HarmonicBalanceSystem::factor_preconditioner() {
    // Both sets of entries are summed over every sample with weight 1/N. setFromTriplets adds
    // duplicate positions, so each average matrix comes out as the mean of the samples' blocks.
    const Eigen::Index n = state_size;
    const double weight = 1.0 / num_samples;
    std::vector<Eigen::Triplet<double, int>> entries;
    entries.reserve(std::max(state_entries.size(), rate_entries.size()));
    for (const BlockEntry& entry : state_entries) {
        entries.emplace_back(entry.row, entry.col, weight * entry.value);
    }
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> average_state(n, n);
    average_state.setFromTriplets(entries.begin(), entries.end());
    entries.clear();
    for (const BlockEntry& entry : rate_entries) {
        entries.emplace_back(entry.row, entry.col, weight * entry.value);
    }
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> average_rate(n, n);
    average_rate.setFromTriplets(entries.begin(), entries.end());

    // Only harmonics 0 to N / 2 are factored; the rest are their conjugates. N = 4 and N = 5 each
    // give 3 factors.
    const int harmonics = num_samples / 2 + 1;
    // The LU objects persist across calls and are only ever added, so a later call refactors the
    // same ones.
    while (harmonic_factors.size() < static_cast<std::size_t>(harmonics)) {
        harmonic_factors.push_back(std::make_unique<Eigen::SparseLU<ComplexMatrix>>());
    }
    const ComplexMatrix state_part = average_state.cast<std::complex<double>>();
    const ComplexMatrix rate_part = average_rate.cast<std::complex<double>>();
    for (int k = 0; k < harmonics; ++k) {
        // Block for harmonic k: G + i omega_k M, where the multiplier is i omega times the
        // harmonic number.
        const ComplexMatrix block = state_part + multiplier[static_cast<std::size_t>(k)] * rate_part;
        Eigen::SparseLU<ComplexMatrix>& factor = *harmonic_factors[static_cast<std::size_t>(k)];
        factor.compute(block);
        // Returns at the first singular block; the factors after it keep whatever they held
        // before.
        if (factor.info() != Eigen::Success) {
            return false;
        }
    }
    return true;
}

void HarmonicBalanceSystem::apply_preconditioner(const Eigen::VectorXd& r, Eigen::VectorXd& z) {
    const Eigen::Index n = state_size;
    residual_spectrum.resize(n, num_samples);
    for (Eigen::Index u = 0; u < n; ++u) {
        for (int j = 0; j < num_samples; ++j) {
            // Each unknown's samples form a real series. The transform gives that unknown's row of
            // the residual spectrum.
            series[static_cast<std::size_t>(j)] = {r[j * n + u], 0.0};
        }
        fft.fwd(spectrum.data(), series.data(), num_samples);
        for (int k = 0; k < num_samples; ++k) {
            residual_spectrum(u, k) = spectrum[static_cast<std::size_t>(k)];
        }
    }
    const int harmonics = num_samples / 2 + 1;
    for (int k = 0; k < harmonics; ++k) {
        harmonic_solution = harmonic_factors[static_cast<std::size_t>(k)]->solve(residual_spectrum.col(k));
        residual_spectrum.col(k) = harmonic_solution;
        // For a real residual and real G and M, the solution at harmonic N - k is the conjugate of
        // harmonic k's. Example N = 4: k = 1 fills column 3, and k = 2 (Nyquist) mirrors onto
        // itself and is skipped.
        if (k > 0 && num_samples - k >= harmonics) {
            residual_spectrum.col(num_samples - k) = harmonic_solution.conjugate();
        }
    }
    z.resize(size());
    for (Eigen::Index u = 0; u < n; ++u) {
        for (int k = 0; k < num_samples; ++k) {
            spectrum[static_cast<std::size_t>(k)] = residual_spectrum(u, k);
        }
        // The inverse is real up to rounding, so only the real part is kept, back in sample-major
        // layout.
        fft.inv(series.data(), spectrum.data(), num_samples);
        for (int j = 0; j < num_samples; ++j) {
            z[j * n + u] = series[static_cast<std::size_t>(j)].real();
        }
    }
}

}  // namespace tarvex::v1
