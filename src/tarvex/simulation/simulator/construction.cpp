/*
 * Builds a Simulator on a circuit and keeps what it derives from that circuit in step with it.
 * Construction checks the analysis claim, adapts the options to the circuit, resolves the runtime
 * modules, then builds the services, the controllers and the device tables and records the
 * circuit's revision. follow_circuit_changes repeats that rebuild once the revision has moved: it
 * adapts again from requested_options, or, after set_options, only resizes the Newton solve. The
 * setters refuse while the circuit is being analysed; the switching-energy setters write both
 * option copies so that a later re-adaptation keeps them.
 */
#include <stdexcept>
#include <string>
#include <variant>

#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"
#include "tarvex/simulation/stepping/switching_profile.hpp"

namespace tarvex::v1 {

namespace {

std::string resolution_failure_message(const RuntimeModuleResolution& resolution) {
    return "Runtime module resolution failed: code=" + std::string(resolution_status_name(resolution.status)) +
           " module_id=" + resolution.module_id + " capability=" + resolution.capability +
           " message=" + resolution.message;
}

// The circuit, once it is known that building a simulator on it disturbs no analysis: none
// runs on it and nothing walks it, or the analysis that runs is the one the new simulator
// serves.
Circuit& circuit_to_simulate(Circuit& circuit, const AnalysisClaim* running) {
    // Without a claim the circuit's flag is asked to refuse one; with a claim, it must hold this
    // circuit's flag or construction throws.
    if (running == nullptr) {
        circuit.analysis_flag().refuse_claim();
    } else if (!running->holds(circuit.analysis_flag())) {
        throw std::invalid_argument("The analysis claim belongs to another circuit");
    }
    return circuit;
}

}  // namespace

Simulator::Simulator(Circuit& target, const SimulationOptions& requested) : Simulator(target, requested, nullptr) {}

Simulator::Simulator(Circuit& target, const SimulationOptions& requested, const AnalysisClaim& running)
    : Simulator(target, requested, &running) {}

// Both public constructors delegate here, the first with a null claim.
Simulator::Simulator(Circuit& target, const SimulationOptions& requested, const AnalysisClaim* running)
    : circuit(circuit_to_simulate(target, running)),
      options(requested),
      newton_solver(requested.newton_options),
      timestep_controller(requested.timestep_config),
      lte_estimator(requested.lte_config),
      bdf_controller(requested.bdf_config),
      running_claim(running),
      requested_options(requested) {
    // The initializer list gave the solver the requested, unadapted Newton options, so the adapted
    // ones are pushed into it and its linear solver here.
    adapt_options_to_circuit(options, circuit);
    newton_solver.set_options(options.newton_options);
    newton_solver.linear_solver().set_config(options.linear_solver);

    ResolvedRuntimeModules resolved = resolve_runtime_modules(default_runtime_module_descriptors());
    module_resolution = resolved.resolution;
    // Any status other than Ok aborts construction, with the status name, module id, capability
    // and message in the exception text.
    if (module_resolution.status != RuntimeModuleResolutionStatus::Ok) {
        throw std::invalid_argument(resolution_failure_message(module_resolution));
    }
    runtime_modules = std::move(resolved.ordered);

    // Services come before initialize_loss_and_thermal_services, which only acts on the loss and
    // thermal services that this registry holds.
    services = make_default_transient_service_registry(circuit, options, newton_solver);
    rebuild_controllers();
    rebuild_device_tables();
    initialize_loss_and_thermal_services();
    // Lets follow_circuit_changes return at once while the circuit's revision is unchanged.
    built_for_revision = circuit.revision();
}

void Simulator::rebuild_controllers() {
    // The controllers of a run work within the adapted step bounds and orders, so that a
    // simulator built from these options steps as this one does.
    timestep_controller = AdvancedTimestepController(options);
    bdf_controller = BDFOrderController(options.bdf_config);
    // Each unknown's error is judged against its absolute tolerance plus error_tolerance
    // of its magnitude.
    lte_estimator.relative_tolerance = timestep_controller.config.error_tolerance;
}

void Simulator::follow_circuit_changes() {
    if (built_for_revision == circuit.revision()) {
        return;
    }
    if (options_adapted) {
        // As construction adapts them, from the options it was given and what the setters
        // changed in them since.
        options = requested_options;
        adapt_options_to_circuit(options, circuit);
        newton_solver.set_options(options.newton_options);
        newton_solver.linear_solver().set_config(options.linear_solver);
        rebuild_controllers();
    } else {
        // Options set after construction stay as set; only what sizes the solves follows the
        // circuit, and the control sample period those options give it.
        NewtonOptions sized = newton_solver.options();
        // Only the node and branch counts follow the circuit; every other Newton setting stays as
        // set_options gave it.
        sized.num_nodes = circuit.num_nodes();
        sized.num_branches = circuit.num_branches();
        newton_solver.set_options(sized);
        circuit.control_sample_period = effective_control_sample_time(options, circuit);
    }
    rebuild_device_tables();
    initialize_loss_and_thermal_services();
    built_for_revision = circuit.revision();
}

void Simulator::rebuild_device_tables() {
    // Cleared before refilling so that devices the circuit no longer has drop out; device_index
    // maps a name to its position in circuit.devices, which matches circuit.connections index for
    // index, and a repeated name keeps the last position.
    device_index.clear();
    threshold_monitors.clear();
    forced_switches.clear();
    for (std::size_t i = 0; i < circuit.devices.size(); ++i) {
        const DeviceVariant& device = circuit.devices[i];
        const DeviceConnection& connection = circuit.connections[i];
        device_index[connection.name] = i;
        const std::vector<int>& nodes = connection.nodes;
        // Both tables below read nodes[1] and nodes[2], the monitors nodes[0] too; a device with
        // fewer than three nodes enters only device_index.
        if (nodes.size() < 3) {
            continue;
        }
        if (const auto* vcswitch = std::get_if<VoltageControlledSwitch>(&device)) {
            threshold_monitors.push_back({connection.name, nodes[0], nodes[1], nodes[2], vcswitch->v_threshold, false});
        }
        if (is_gated_switch(device)) {
            forced_switches.push_back({connection.name, i, nodes[1], nodes[2]});
        }
    }
}

void Simulator::initialize_loss_and_thermal_services() {
    if (services.loss) {
        services.loss->initialize();
    }
    if (services.thermal) {
        services.thermal->initialize();
    }
}

void Simulator::check_state(const Eigen::VectorXd& x) const {
    // The message carries both the given size and the circuit's system size.
    if (x.size() != circuit.system_size()) {
        throw std::invalid_argument(vector_size_mismatch_message("State vector", x.size(), circuit.system_size()));
    }
}

void Simulator::refuse_while_analysed() const {
    // Checked first, before the analysed flag; a circuit under analysis makes any setter throw
    // runtime_error.
    circuit.refuse_other_threads();
    if (circuit.is_being_analysed()) {
        throw std::runtime_error(circuit_analysed_message());
    }
}

void Simulator::set_options(const SimulationOptions& new_options) {
    refuse_while_analysed();
    options = new_options;
    // With this flag cleared, follow_circuit_changes keeps these options as set rather than
    // adapting requested_options again.
    options_adapted = false;
}

void Simulator::set_switching_energy(const std::string& device_name, const SwitchingEnergy& energy) {
    refuse_while_analysed();
    // A device has either a plain energy or a surface, never both: setting one erases the other in
    // both the working and the requested options.
    for (SimulationOptions* kept : {&options, &requested_options}) {
        kept->switching_energy[device_name] = energy;
        kept->switching_energy_surfaces.erase(device_name);
    }
    // The loss service is initialized again after its energy tables change.
    if (services.loss) {
        services.loss->initialize();
    }
}

void Simulator::set_switching_energy_surface(const std::string& device_name,
                                             const SwitchingEnergySurface3D& surface) {
    refuse_while_analysed();
    for (SimulationOptions* kept : {&options, &requested_options}) {
        kept->switching_energy_surfaces[device_name] = surface;
        kept->switching_energy.erase(device_name);
    }
    if (services.loss) {
        services.loss->initialize();
    }
}

void Simulator::record_fallback_event(SimulationResult& result, int step_index, int retry_index, double time,
                                      double dt, FallbackReasonCode reason, SolverStatus status,
                                      std::string_view action) const {
    // Without trace_retries the event is dropped and fallback_trace stays as it was.
    if (options.fallback_policy.trace_retries) {
        result.fallback_trace.push_back({step_index, retry_index, time, dt, reason, status, std::string(action)});
    }
}

}  // namespace tarvex::v1
