/*
 * Copies the circuit's seven mixed-domain state maps and the generators' duties into this memory
 * and writes them back. save must come first, since restore writes through the entry addresses it
 * recorded; duties are copied whole both ways, and restore reports true only when no map grew.
 */
#include "tarvex/core/mixed_domain_memory.hpp"

#include "tarvex/core/circuit.hpp"

namespace tarvex::v1 {

void MixedDomainMemory::save(Circuit& circuit, const std::vector<GeneratorDuty>& generator_duties) {
    control_values.save(circuit.control_values);
    previous_inputs.save(circuit.control_previous_inputs);
    last_update_times.save(circuit.control_last_update_times);
    discrete_states.save(circuit.discrete_states);
    delay_buffers.save(circuit.delay_buffers);
    transfer_inputs.save(circuit.transfer_input_history);
    transfer_outputs.save(circuit.transfer_output_history);
    duties.assign(generator_duties.begin(), generator_duties.end());
}

bool MixedDomainMemory::restore(Circuit& circuit, std::vector<GeneratorDuty>& generator_duties) {
    bool kept = control_values.restore(circuit.control_values);
    // The call stands before && kept so that every map is restored even after an earlier one
    // reported added entries.
    kept = previous_inputs.restore(circuit.control_previous_inputs) && kept;
    kept = last_update_times.restore(circuit.control_last_update_times) && kept;
    kept = discrete_states.restore(circuit.discrete_states) && kept;
    kept = delay_buffers.restore(circuit.delay_buffers) && kept;
    kept = transfer_inputs.restore(circuit.transfer_input_history) && kept;
    kept = transfer_outputs.restore(circuit.transfer_output_history) && kept;
    generator_duties.assign(duties.begin(), duties.end());
    return kept;
}

}  // namespace tarvex::v1
