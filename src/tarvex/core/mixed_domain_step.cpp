#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

MixedDomainStepResult Circuit::execute_mixed_domain_step(const Vector& x, double sample_time) {
    // Rejected before anything is written, so a bad call leaves the circuit as it was.
    check_state_length(x.size(), "State vector");
    const BusyScope busy = busy_scope();
    refresh_numbering();
    time = sample_time;
    MixedDomainStepResult result;
    result.phase_order = mixed_domain_phase_order();
    result.channel_values.reserve(2 * virtual_component_list.size());

    run_control_phase(x, sample_time, result);
    // Drivers and event devices act through switch states, so the network sees their
    // decisions from the next solve on.
    run_switch_driver_phase(sample_time);
    run_event_phase(x, sample_time, result);
    run_instrumentation_phase(x, result);
    run_scope_and_electrical_phase(x, result);
    return result;
}

}  // namespace tarvex::v1
