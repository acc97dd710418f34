/*
 * Checks that end a transient run early and fill the result with a failure diagnostic and message.
 * They cover output grown past the byte limit, non-finite state or component values, a switching
 * that strands a drive, a stalled time, and steps advancing too slowly to reach tstop. Output size
 * is computed from counts plus text bytes. Budgets and text tallies are cached in limits so that
 * most steps skip the full sum. Pace is judged over windows of accepted steps: note_step_pace
 * updates the count of slow windows after each accepted step, and stopped_advancing reads that
 * count to decide.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/simulation/simulator/analysis_messages.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/transient_run.hpp"

namespace tarvex::v1 {

namespace {

// How far past the current sample count the budget check looks, so that up to this many later
// samples pass on the cached bound.
constexpr std::size_t samples_checked_ahead = 4096;

// A run needing more steps than its output holds or hours of work to reach the stop ends
// after a hundred such windows rather than fill the memory at the floor.
constexpr int steps_per_pace_window = 1000;
constexpr int slow_windows_allowed = 100;
// Caps the remaining-step figure in the pace test when the output could hold far more samples than
// any run would take.
constexpr double hopeless_step_count = 1e9;

// Every failure here is reported with the NumericalError status, alongside the given diagnostic
// code.
void fail_with(SimulationResult& result, SimulationDiagnosticCode code, std::string message) {
    result.success = false;
    result.final_status = SolverStatus::NumericalError;
    result.diagnostic = code;
    result.message = std::move(message);
}

// The first kept number that is not finite (one not kept yet counts as finite).
const double* non_finite_kept_value(const VirtualState& s) {
    // Null pointers are skipped. The members are checked in this order, so an overflowing output
    // is reported before an overflowing integral.
    for (const double* value : {s.output, s.integral, s.previous_error, s.held_value, s.trip_timer, s.i2t}) {
        if (value != nullptr && !std::isfinite(*value)) {
            return value;
        }
    }
    return nullptr;
}

}  // namespace

// Steps far below the ceiling, or retried over and over, are bounded here, keeping the samples.
bool TransientRun::output_limit_reached() {
    StoredOutput stored;
    stored.unknowns = circuit.system_size();
    stored.channels = result.virtual_channels.size();
    stored.samples = result.time.size();
    stored.trace_entries = result.fallback_trace.size();
    stored.events = result.events.size();
    const std::size_t byte_limit = simulator.output_byte_limit;
    // Fast path: the last check found room up to samples_within_budget, and the limit, unknowns,
    // channels, trace entries and events are all unchanged since then.
    if (limits.budget_known && stored.samples <= limits.samples_within_budget && byte_limit == limits.budget_limit_checked &&
        stored.unknowns == limits.budget_checked.unknowns && stored.channels == limits.budget_checked.channels &&
        stored.trace_entries == limits.budget_checked.trace_entries && stored.events == limits.budget_checked.events) {
        return false;
    }
    stored.text_bytes = stored_text_bytes();
    if (stored_bytes(stored) < static_cast<double>(byte_limit)) {
        // Most steps add one sample: a count well ahead that fits lets them skip the sum.
        StoredOutput ahead = stored;
        ahead.samples = stored.samples + samples_checked_ahead;
        // The first test catches the addition wrapping around size_t. If the look-ahead does not
        // fit, the cache covers only the present count, so the next new sample computes the sum
        // again.
        const bool ahead_fits =
            ahead.samples > stored.samples && stored_bytes(ahead) < static_cast<double>(byte_limit);
        limits.budget_known = true;
        limits.budget_checked = stored;
        limits.budget_limit_checked = byte_limit;
        limits.samples_within_budget = ahead_fits ? ahead.samples : stored.samples;
        return false;
    }
    // Over budget: the message lists the counts that make up the stored size.
    std::ostringstream text;
    text << "Transient stopped at t=" << t << ": its output (" << stored.samples << " samples of "
         << stored.unknowns << " unknowns, " << stored.trace_entries << " trace entries, " << stored.events
         << " events) reached the limit of " << byte_limit << " bytes";
    fail_with(result, SimulationDiagnosticCode::TransientStepFailure, text.str());
    return true;
}

double TransientRun::stored_text_bytes() {
    RunLimits::CountedTexts& counted = limits.texts_counted;
    // Shorter lists mean entries were removed, so the tally restarts from zero instead of keeping
    // the bytes of entries that are gone.
    if (result.fallback_trace.size() < counted.trace_entries || result.events.size() < counted.events) {
        counted.trace_entries = 0;
        counted.events = 0;
        counted.entry_bytes = 0.0;
    }
    // Only entries added since the last call are counted. For example, with 10 trace entries
    // counted and 13 present, the bytes of entries 10 to 12 are added.
    for (std::size_t k = counted.trace_entries; k < result.fallback_trace.size(); ++k) {
        counted.entry_bytes += text_heap_bytes(result.fallback_trace[k].action);
    }
    for (std::size_t k = counted.events; k < result.events.size(); ++k) {
        const SimulationEvent& event = result.events[k];
        counted.entry_bytes += text_heap_bytes(event.component) + text_heap_bytes(event.description);
    }
    counted.trace_entries = result.fallback_trace.size();
    counted.events = result.events.size();
    // Counted again only when channels appear; the telemetry module counts its own.
    const AddedChannelTexts& added = orchestrator->telemetry_module.added_texts;
    // Counts exclude what the telemetry module added, so the module's additions alone never
    // trigger a recount.
    const std::size_t channels = result.virtual_channels.size() - added.channels;
    const std::size_t metadata = result.virtual_channel_metadata.size() - added.metadata;
    if (channels != counted.channels || metadata != counted.metadata) {
        double bytes = 0.0;
        for (const auto& [name, series] : result.virtual_channels) {
            bytes += text_heap_bytes(name);
        }
        for (const auto& [name, record] : result.virtual_channel_metadata) {
            bytes += metadata_text_bytes(name, record);
        }
        // The full sum includes the module's texts. Subtracting added.bytes here and adding it
        // back in the return counts them once, at the module's current figure.
        counted.channel_bytes = bytes - added.bytes;
        counted.channels = channels;
        counted.metadata = metadata;
    }
    return counted.entry_bytes + counted.channel_bytes + added.bytes;
}

bool TransientRun::ends_on_non_finite() {
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) {
            // Signal names are fetched only on failure. An index past the end of the names is
            // reported as the number itself.
            const std::vector<std::string> names = circuit.signal_names();
            const std::string name = static_cast<std::size_t>(i) < names.size() ? names[i] : std::to_string(i);
            fail_with(result, SimulationDiagnosticCode::TransientStepFailure,
                      non_finite_value_message(t, "signal", name, x[i]));
            return true;
        }
    }
    // Components and channels are scanned only while channels_unchecked is set. The flag is
    // cleared before the scan, so they are not scanned again until something sets it.
    if (!channels_unchecked) {
        return false;
    }
    channels_unchecked = false;
    // The components first, in evaluation order, so the message names the first to overflow.
    const VirtualBindings& bound = circuit.virtual_bindings();
    const std::vector<VirtualComponent>& components = circuit.virtual_components();
    for (std::size_t i = 0; i < bound.state.size() && i < components.size(); ++i) {
        if (const double* value = non_finite_kept_value(bound.state[i])) {
            // A kept value (an integral) may overflow while the output stays within its limits.
            const std::string_view what = value == bound.state[i].output ? "output of" : "state of";
            fail_with(result, SimulationDiagnosticCode::TransientStepFailure,
                      non_finite_value_message(last_mixed_domain_time, what, components[i].name, *value));
            return true;
        }
    }
    for (const auto& [name, value] : orchestrator->control_module.step.channel_values) {
        if (!std::isfinite(value)) {
            fail_with(result, SimulationDiagnosticCode::TransientStepFailure,
                      non_finite_value_message(last_mixed_domain_time, "channel", name, value));
            return true;
        }
    }
    return false;
}

void TransientRun::end_at_stalled_time(double dt) {
    fail_with(result, SimulationDiagnosticCode::InvalidTimestep, stalled_time_message(t, dt));
}

bool TransientRun::switching_stranded_a_drive() {
    GroundPaths& paths = drivers.paths_after_switching;
    // Searches the ground paths left after switching, at the present state and time. A found drive
    // gives the source and the node named in the message.
    const std::optional<UngroundedDrive> drive =
        find_ungrounded_drive(paths, circuit, true, AnalysisStart{x, t, false, true});
    if (!drive) {
        return false;
    }
    std::vector<std::string> open;
    // The message lists the open devices around the stranded node by their connection names.
    for (const std::size_t device : open_devices_around(paths, circuit, drive->node)) {
        open.push_back(circuit.connections[device].name);
    }
    fail_with(result, SimulationDiagnosticCode::TransientStepFailure,
              stranded_drive_message(t, circuit.connections[drive->source].name, circuit.node_name(drive->node), open));
    return true;
}

void TransientRun::note_step_pace(bool commuted) {
    if (commuted) {
        // Remembers the last device to change state within the current window.
        limits.window_switching_device = discontinuity.commuting().last_changed_device();
    }
    if (++limits.pace_steps < steps_per_pace_window) {
        return;
    }
    // A window is slow when covered times most is no greater than left times the window length,
    // meaning the window's pace over the steps still allowed falls short of tstop. For example,
    // 1000 steps covering 1e-6 s with 5000 samples still fitting and 1e-2 s left gives 5e-3
    // against 10, so the window is slow.
    const double covered = t - limits.pace_window_start;
    const double left = options.tstop - t;
    const double most = std::min(hopeless_step_count, limits.samples_fitting - static_cast<double>(result.time.size()));
    if (left > 0.0 && !(covered * most > left * steps_per_pace_window)) {
        // The first slow window in a row fixes slow_since and clears the device, using
        // devices.size() to mean none. Later slow windows keep slow_since and take the window's
        // device if one changed state.
        if (limits.slow_windows++ == 0) {
            limits.slow_since = limits.pace_window_start;
            limits.slow_switching_device = circuit.devices.size();
        }
        if (limits.window_switching_device < circuit.devices.size()) {
            limits.slow_switching_device = limits.window_switching_device;
        }
    } else {
        // A window fast enough, or one reached at or after tstop, resets the count. Only
        // slow_windows_allowed consecutive slow windows end the run.
        limits.slow_windows = 0;
    }
    limits.pace_steps = 0;
    limits.pace_window_start = t;
    limits.window_switching_device = circuit.devices.size();
}

bool TransientRun::stopped_advancing() {
    if (limits.slow_windows < slow_windows_allowed) {
        return false;
    }
    const long long steps = static_cast<long long>(limits.slow_windows) * steps_per_pace_window;
    std::ostringstream text;
    text << "Transient stopped advancing at t=" << t << ": its last " << steps << " steps covered "
         << t - limits.slow_since << " s, too little to reach tstop=" << options.tstop
         << " within the steps its output and run time allow; ";
    // Causes are tried in order. Take 100000 steps covering 0.6 s, an average of 6e-6 s per step,
    // with dt_max at 1e-5 s. No device kept switching, and 6e-6 is at least half of 1e-5, so the
    // ceiling is named.
    if (limits.slow_switching_device < circuit.devices.size()) {
        text << "'" << device_name(circuit.devices[limits.slow_switching_device]) << "' kept changing state";
    } else if ((t - limits.slow_since) / static_cast<double>(steps) >= 0.5 * bounds.dt_ceiling) {
        text << "no step may be longer than dt_max=" << bounds.dt_ceiling << " s";
    } else {
        // The quantity that moved furthest against its tolerance held the steps short.
        const RichardsonLTEEstimator& estimator = simulator.lte_estimator;
        // An index equal to the size means no quantity was found. Ties keep the first quantity,
        // since only a strictly larger move replaces it.
        std::size_t held_by = limits.quantity_devices.size();
        double furthest = -1.0;
        for (std::size_t q = 0; q < estimator.quantities.size() && q < limits.quantity_devices.size(); ++q) {
            const ErrorQuantity& quantity = estimator.quantities[q];
            // The change over the last step, measured in units of the quantity's absolute
            // tolerance.
            const double moved =
                std::abs(quantity.value(x) - quantity.value(x_prev)) / estimator.absolute_tolerance(quantity);
            if (moved > furthest) {
                furthest = moved;
                held_by = q;
            }
        }
        if (held_by < limits.quantity_devices.size()) {
            text << "the error of '" << device_name(circuit.devices[limits.quantity_devices[held_by]])
                 << "' held the steps short";
        } else {
            text << "the error control held the steps short";
        }
    }
    fail_with(result, SimulationDiagnosticCode::TransientStepFailure, text.str());
    return true;
}

}  // namespace tarvex::v1
