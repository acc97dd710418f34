#include "tarvex/simulation/integration/error_memory.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/integration/stepper.hpp"

namespace tarvex::v1 {

namespace {

// Topologies whose memories are kept; the one used longest ago makes room for a new one.
constexpr std::size_t kept_topologies = 64;
// A disturbance runs ahead of the run, so its memory is known long before the run covers it.
constexpr std::size_t followed_at_once = 4;
constexpr double carries_per_step = 8.0;
// The unknowns up to which a step takes all of them: a carry costs a solve, a fair part of a
// large circuit's step, so there they are spread out to one every few steps.
constexpr Eigen::Index sized_for = 250;
constexpr double fewest_carries_per_step = 0.2;
// Below this the slowest mode dominates: the rest of the integral is exponential.
constexpr double tail_amplitude = 0.3;
// One disturbance's memory, doubled: errors may arrive in phase with the mode carrying them.
constexpr double memory_margin = 2.0;

}  // namespace

void ErrorMemory::start_run(const Circuit& circuit, const std::vector<ErrorQuantity>& judged, double run_window) {
    quantities = judged;
    window = std::isfinite(run_window) && run_window > 0.0 ? run_window : 0.0;
    switching.start(circuit);
    topologies.clear();
    uses = 0;
    next_unknown = 0;
    carry_credit = 0.0;
    const Eigen::Index n = circuit.system_size();
    followers.assign(followed_at_once, Follower{});
    for (Follower& f : followers) {
        f.disturbance = Eigen::VectorXd::Zero(n);
    }
    rhs = Eigen::VectorXd::Zero(n);
    spans.assign(quantities.size(), window);
}

ErrorMemory::Topology& ErrorMemory::topology(std::uint64_t key) {
    ++uses;
    for (Topology& t : topologies) {
        if (t.key == key) {
            t.last_used = uses;
            return t;
        }
    }
    if (topologies.size() < kept_topologies) {
        topologies.push_back({key, std::vector<double>(quantities.size(), -1.0), uses});
        return topologies.back();
    }
    Topology& oldest = *std::min_element(topologies.begin(), topologies.end(),
                                         [](const Topology& a, const Topology& b) { return a.last_used < b.last_used; });
    oldest.key = key;
    oldest.last_used = uses;
    std::fill(oldest.memory.begin(), oldest.memory.end(), -1.0);
    return oldest;
}

std::span<const double> ErrorMemory::spans_at(const Circuit& circuit, const Eigen::VectorXd& x) {
    if (quantities.empty()) {
        return {};
    }
    const Topology& t = topology(switching.key(circuit, x));
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        spans[k] = t.memory[k] >= 0.0 ? std::min(memory_margin * t.memory[k], window) : window;
    }
    return spans;
}

double ErrorMemory::energy(const Eigen::VectorXd& disturbance) const {
    double sum = 0.0;
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        const double v = quantities[k].value(disturbance);
        sum += quantities[k].storage * v * v;
    }
    return sum;
}

bool ErrorMemory::carry(Follower& f, Stepper& stepper) {
    // Charge or flux history terms; the companion step is applied after the linear solve.
    rhs.setZero();
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        const ErrorQuantity& q = quantities[k];
        const double v = q.value(f.disturbance) * q.storage;
        if (q.current) {
            // The inductor's branch row: v - (L / h) (i - i0) = 0.
            if (q.plus >= 0) {
                rhs[q.plus] -= v;
            }
        } else {
            if (q.plus >= 0) {
                rhs[q.plus] += v;
            }
            if (q.minus >= 0) {
                rhs[q.minus] -= v;
            }
        }
    }
    double companion_step = 0.0;
    if (!stepper.solve_with_step_system(rhs, f.disturbance, companion_step)) {
        return false;
    }
    f.disturbance /= companion_step;
    const double amplitude = std::sqrt(energy(f.disturbance) / f.initial_energy);
    if (!std::isfinite(amplitude)) {
        f.quantity = -1;
        return true;
    }
    f.integral += amplitude * companion_step;
    f.elapsed += companion_step;
    if (amplitude < tail_amplitude) {
        settle(f, amplitude > 0.0 ? f.integral + amplitude * f.elapsed / std::log(1.0 / amplitude) : f.integral);
    } else if (f.integral >= window) {
        settle(f, window);
    }
    return true;
}

void ErrorMemory::settle(Follower& f, double memory) {
    for (Topology& t : topologies) {
        if (t.key == f.key) {
            t.memory[static_cast<std::size_t>(f.quantity)] = memory;
        }
    }
    f.quantity = -1;
}

void ErrorMemory::learn(const Circuit& circuit, Stepper& stepper, const Eigen::VectorXd& x, long limiting) {
    // Fewer where each solve costs a fair part of a step.
    const double per_step = std::clamp(carries_per_step * static_cast<double>(sized_for) /
                                           static_cast<double>(std::max<Eigen::Index>(rhs.size(), 1)),
                                       fewest_carries_per_step, carries_per_step);
    carry_credit = std::min(carry_credit + per_step, carries_per_step);
    const int carries = static_cast<int>(carry_credit);
    carry_credit -= carries;
    for (int k = 0; k < carries;) {
        bool carried = false;
        for (Follower& f : followers) {
            if (f.quantity >= 0 && k < carries && carry(f, stepper)) {
                carried = true;
                ++k;
            }
        }
        if (!carried) {
            break;
        }
    }
    if (quantities.empty() || !(window > 0.0)) {
        return;
    }
    // The limiting quantity first, then, where carries are cheap, one a step of those whose
    // memory here is unknown (an unknown memory only tightens the judgement).
    const std::uint64_t key = switching.key(circuit, x);
    const std::vector<double>& known = topology(key).memory;
    if (limiting >= 0 && static_cast<std::size_t>(limiting) < quantities.size()) {
        follow(static_cast<std::size_t>(limiting), key, known);
    }
    if (per_step < 2.0) {
        return;
    }
    for (std::size_t n = 0; n < quantities.size(); ++n) {
        next_unknown = (next_unknown + 1) % quantities.size();
        if (follow(next_unknown, key, known)) {
            break;
        }
    }
}

bool ErrorMemory::follow(std::size_t quantity, std::uint64_t key, const std::vector<double>& known) {
    if (known[quantity] >= 0.0) {
        return false;
    }
    Follower* free = nullptr;
    for (Follower& f : followers) {
        if (f.quantity == static_cast<long>(quantity) && f.key == key) {
            return false;
        }
        if (f.quantity < 0 && free == nullptr) {
            free = &f;
        }
    }
    if (free == nullptr) {
        return false;
    }
    const ErrorQuantity& q = quantities[quantity];
    free->disturbance.setZero();
    if (q.plus >= 0) {
        free->disturbance[q.plus] = 1.0;
    } else if (q.minus >= 0) {
        free->disturbance[q.minus] = -1.0;
    }
    free->initial_energy = energy(free->disturbance);
    if (!(free->initial_energy > 0.0)) {
        return false;
    }
    free->quantity = static_cast<long>(quantity);
    free->key = key;
    free->integral = 0.0;
    free->elapsed = 0.0;
    return true;
}

}  // namespace tarvex::v1
