#include <sstream>
#include <string>

#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"

namespace tarvex::v1 {

namespace {

void fail_with(SimulationResult& result, SimulationDiagnosticCode code, std::string message) {
    result.success = false;
    result.final_status = SolverStatus::NumericalError;
    result.diagnostic = code;
    result.message = std::move(message);
}

}  // namespace

// The up-front check bounds the samples of steps at their ceiling; steps held far below it
// (a stiff stretch at the floor, say) or retried over and over are bounded here, keeping
// what was stored so far.
bool TransientRun::output_limit_reached() {
    StoredOutput stored;
    stored.unknowns = circuit.system_size();
    stored.channels = result.virtual_channels.size();
    stored.samples = result.time.size();
    stored.trace_entries = result.fallback_trace.size();
    stored.events = result.events.size();
    const std::size_t byte_limit = simulator.output_byte_limit;
    if (stored_bytes(stored) < static_cast<double>(byte_limit)) {
        return false;
    }
    std::ostringstream text;
    text << "Transient stopped at t=" << t << ": its output (" << stored.samples << " samples of "
         << stored.unknowns << " unknowns, " << stored.trace_entries << " trace entries, " << stored.events
         << " events) reached the limit of " << byte_limit << " bytes";
    fail_with(result, SimulationDiagnosticCode::TransientStepFailure, text.str());
    return true;
}

void TransientRun::end_at_stalled_time(double dt) {
    fail_with(result, SimulationDiagnosticCode::InvalidTimestep, stalled_time_message(t, dt));
}

}  // namespace tarvex::v1
