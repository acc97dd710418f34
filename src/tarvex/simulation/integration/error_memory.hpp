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

// How long an error made in each judged quantity stays in the circuit: the time integral of
// its size as the circuit carries it on with the sources at rest, measured in the energy it
// stores (which no passive circuit lets grow). An error in a capacitor that a resistor
// discharges lasts its time constant; one in a lossless tank lasts the whole run; one in a
// state that no element holds (a voltage a source sets) none at all. The errors of the steps
// within a memory add up, those further apart do not: a step that spends step / memory of a
// quantity's tolerance keeps it within its tolerance over any run, and only its own dynamics
// set how long that is. Nothing else in the circuit (a source's period, an edge elsewhere)
// changes it.
//
// A memory is learnt by following a disturbance of the quantity through the systems of the
// accepted steps that come after it (one solve each, with the factorisation the step itself
// made), separately for each topology of the switching devices it is made in. Until it is
// known it is the run's window: the run judges the quantity as if its errors lasted to the
// end, which never loosens it.
class ErrorMemory {
public:
    // A run starts: its judged quantities, nothing learnt, no memory longer than window.
    void start_run(const Circuit& circuit, const std::vector<ErrorQuantity>& quantities, double window);
    // The span each quantity's errors add up over at state x: its memory in the topology x
    // stands in, the window where it is not yet known. Valid until the next call.
    std::span<const double> spans_at(const Circuit& circuit, const Eigen::VectorXd& x);
    // After an accepted step ending at x: the disturbances being followed are carried
    // through the step's system, and one of the quantity that limited the step (-1: none)
    // starts to be followed when its memory in x's topology is not known.
    void learn(const Circuit& circuit, Stepper& stepper, const Eigen::VectorXd& x, long limiting);

private:
    // The memories learnt in one topology; negative: not known.
    struct Topology {
        std::uint64_t key = 0;
        std::vector<double> memory;
        std::uint64_t last_used = 0;
    };
    // A disturbance of one quantity, made in one topology, being followed.
    struct Follower {
        long quantity = -1;
        std::uint64_t key = 0;
        Eigen::VectorXd disturbance;
        double initial_energy = 0.0;
        // The integral of its amplitude so far, and the time it covers.
        double integral = 0.0;
        double elapsed = 0.0;
    };

    Topology& topology(std::uint64_t key);
    double energy(const Eigen::VectorXd& disturbance) const;
    // Carries f through the step's system; false when the system is not at hand.
    bool carry(Follower& f, Stepper& stepper);
    void settle(Follower& f, double memory);
    // Starts following a disturbance of quantity made in topology key, unless its memory
    // there is known or already followed, or no follower is free. True when it started.
    bool follow(std::size_t quantity, std::uint64_t key, const std::vector<double>& known);

    std::vector<ErrorQuantity> quantities;
    double window = 0.0;
    SwitchingTopology switching;
    std::vector<Topology> topologies;
    std::uint64_t uses = 0;
    std::vector<Follower> followers;
    // Where the search for a quantity of unknown memory goes on from.
    std::size_t next_unknown = 0;
    std::vector<double> spans;
    Eigen::VectorXd rhs;
};

}  // namespace tarvex::v1
