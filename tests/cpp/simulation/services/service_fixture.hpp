#pragma once

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace services_testing {

// What a Simulator hands the registry builder: its circuit, its options copy and its Newton
// solver, all outliving the registry.
struct ServiceBench {
    tarvex::v1::Circuit circuit;
    tarvex::v1::SimulationOptions options;
    tarvex::v1::NewtonRaphsonSolver<tarvex::v1::RuntimeLinearSolver> newton_solver;
    tarvex::v1::TransientServiceRegistry registry;

    tarvex::v1::TransientServiceRegistry& build() {
        registry = tarvex::v1::make_default_transient_service_registry(circuit, options, newton_solver);
        return registry;
    }
};

}  // namespace services_testing
