#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/switching_topology.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"

namespace tarvex::v1 {

class Circuit;
class Stepper;

// How long an error in each judged quantity stays in the circuit: the time integral of its
// size by stored energy (which no passive circuit lets grow), sources at rest. Errors within
// a memory add up: spending step / memory of the tolerance keeps a quantity within it over any
// run. Learnt per switching topology by following a disturbance through the accepted steps'
// systems; until known it is the run's window, which never loosens the judgement.
class ErrorMemory {
public:
    // Nothing learnt, no memory longer than window.
    void start_run(const Circuit& circuit, const std::vector<ErrorQuantity>& quantities, double window);
    // Each quantity's memory in x's topology, or the window where unknown; valid until the next call.
    std::span<const double> spans_at(const Circuit& circuit, const Eigen::VectorXd& x);
    // Carries the followed disturbances on, and follows the limiting quantity (-1: none).
    void learn(const Circuit& circuit, Stepper& stepper, const Eigen::VectorXd& x, long limiting);

private:
    // Negative memory: not known.
    struct Topology {
        std::uint64_t key = 0;
        std::vector<double> memory;
        std::uint64_t last_used = 0;
    };
    struct Follower {
        long quantity = -1;
        std::uint64_t key = 0;
        Eigen::VectorXd disturbance;
        double initial_energy = 0.0;
        // Of its amplitude so far, over elapsed.
        double integral = 0.0;
        double elapsed = 0.0;
    };

    Topology& topology(std::uint64_t key);
    double energy(const Eigen::VectorXd& disturbance) const;
    // Carries f through the step's system; false when the system is not at hand.
    bool carry(Follower& f, Stepper& stepper);
    void settle(Follower& f, double memory);
    // Unless its memory there is known or followed, or no follower is free. True when started.
    bool follow(std::size_t quantity, std::uint64_t key, const std::vector<double>& known);

    std::vector<ErrorQuantity> quantities;
    double window = 0.0;
    SwitchingTopology switching;
    std::vector<Topology> topologies;
    std::uint64_t uses = 0;
    std::vector<Follower> followers;
    // Where the search for a quantity of unknown memory goes on from.
    std::size_t next_unknown = 0;
    // Carries owed to the followers: on a large circuit less than one a step.
    double carry_credit = 0.0;
    std::vector<double> spans;
    Eigen::VectorXd rhs;
};

}  // namespace tarvex::v1
