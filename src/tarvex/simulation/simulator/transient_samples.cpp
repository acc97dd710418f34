#include <cmath>
#include <limits>
#include <string>

#include "tarvex/simulation/simulator/transient_run.hpp"

namespace tarvex::v1 {

namespace {

Simulator::SwitchMonitor monitor_of(const SwitchThresholdEventMonitor& monitor) {
    return {monitor.name, monitor.control_node, monitor.t1_node, monitor.t2_node, monitor.threshold};
}

// Out of line: most steps hit the cache, and the string copy would cost every call registers.
[[gnu::noinline, gnu::cold]] void count_invalidation(BackendTelemetry& telemetry, const std::string& reason) {
    telemetry.linear_factor_cache_invalidations += 1;
    telemetry.linear_factor_cache_last_invalidation_reason = reason;
}

// Where the axis cannot show the micro steps, the next time it holds: no two samples share one.
double after_edge_time(double edge, double reached, double step_end) {
    const double time = reached > edge ? reached : std::nextafter(edge, std::numeric_limits<double>::infinity());
    return time < step_end ? time : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void TransientRun::emit_transient_sample(const Eigen::VectorXd& state, double time) {
    store_sample(state, time);
    mixed_domain_step(state, time, true);
    if (data_callback) {
        data_callback(time, state);
    }
}

void TransientRun::record_state_after_edge(double edge, double dt) {
    if (step.restart.offset > 0.0) {
        if (simulator.record_edge_states && discontinuity.state_jumped(x_prev, x)) {
            const double time = after_edge_time(edge, t, t + dt);
            if (!std::isnan(time)) {
                emit_state_after_edge(x, time);
            }
        }
        return;
    }
    // No micro step was taken: the probe past the edge stands for the state after it.
    const Eigen::VectorXd* const probe = step.start_probe;
    if (simulator.record_edge_states && probe != nullptr && discontinuity.state_jumped(x, *probe)) {
        emit_state_after_edge(*probe, t + step.start_probe_step);
    }
}

void TransientRun::probe_past_edge(double dt) {
    // Solved at every such restart, sampled or not, since it may leave other pivots and the
    // run's digits must not depend on the sample or the loss account, which both read it.
    const double h = probe_step(dt);
    if (!(h > 0.0)) {
        return;
    }
    discontinuity.step_across(edge_probe, t, h, x, dt, breakpoint_room(t, dt), true);
    if (edge_probe.success()) {
        step.start_probe = &edge_probe.solution;
        step.start_probe_step = h;
    }
}

void TransientRun::emit_state_after_edge(const Eigen::VectorXd& state, double time) {
    store_sample(state, time);
    orchestrator->on_sample_after_edge(state, time, result.time.size(), circuit.num_virtual_components() > 0);
    channels_unchecked = true;
    last_mixed_domain_time = time;
    if (data_callback) {
        data_callback(time, state);
    }
}

void TransientRun::store_sample(const Eigen::VectorXd& state, double time) {
    if (!simulator.keep_output && result.time.size() == 2) {
        replace_kept_sample(state, time);
        return;
    }
    const auto push = [](auto& series, const auto& value, int& reallocations) {
        const std::size_t capacity = series.capacity();
        series.push_back(value);
        reallocations += series.capacity() != capacity ? 1 : 0;
    };
    push(result.time, time, result.backend_telemetry.time_series_reallocations);
    push(result.states, state, result.backend_telemetry.state_series_reallocations);
}

void TransientRun::replace_kept_sample(const Eigen::VectorXd& state, double time) {
    orchestrator->telemetry_module.complete_loss_series();
    for (auto& [name, series] : result.virtual_channels) {
        if (!series.empty()) {
            series.front() = series.back();
            series.resize(1);
        }
    }
    result.events.clear();
    result.fallback_trace.clear();
    // The older slot's storage takes the new sample: nothing is allocated.
    result.time.front() = result.time.back();
    result.time.back() = time;
    result.states.front().swap(result.states.back());
    result.states.back() = state;
}

void TransientRun::run_unrecorded_control_step(const Eigen::VectorXd& state, double time) {
    if (circuit.sampled_block_due(time)) {
        mixed_domain_step(state, time, false);
    }
}

void TransientRun::mixed_domain_step(const Eigen::VectorXd& state, double time, bool recorded) {
    {
        // Where the run just followed the drivers, the sample's step need not again.
        circuit.switch_drivers_current = drivers_current_at(time);
        circuit.mixed_domain_inputs_current = circuit.switch_drivers_current;
        // A step that never ran, or threw, must not leave them to a later lone step.
        struct Clear {
            Circuit& circuit;
            ~Clear() {
                circuit.switch_drivers_current = false;
                circuit.mixed_domain_inputs_current = false;
            }
        } const clear{circuit};
        if (recorded) {
            orchestrator->on_sample_emit(state, time, result.time.size(), circuit.num_virtual_components() > 0,
                                         near_stop(time), forced_event_recorder);
        } else {
            orchestrator->control_module.on_unrecorded_step(state, time);
        }
    }
    channels_unchecked = true;
    last_mixed_domain_time = time;
    drivers.current = drivers_current_at(time);
}

// Every variable step is a sample; a fixed run's samples are its grid points and tstop.
bool TransientRun::sample_due(bool grid_point_reached) const { return variable_mode || grid_point_reached; }

void TransientRun::count_step_path() {
    const StepPathRecord& path = simulator.last_step_path;
    BackendTelemetry& telemetry = result.backend_telemetry;
    if (path.segment_attempted) {
        (path.model_cache_hit ? telemetry.segment_model_cache_hits : telemetry.segment_model_cache_misses) += 1;
        telemetry.linear_factor_cache_hits += path.factor_cache_hit ? 1 : 0;
        telemetry.linear_factor_cache_misses += path.factor_cache_miss ? 1 : 0;
        if (path.factor_cache_miss && !path.invalidation_reason.empty()) {
            count_invalidation(telemetry, path.invalidation_reason);
        }
    }
    (path.kind == 0 ? telemetry.state_space_primary_steps : telemetry.dae_fallback_steps) += 1;
    telemetry.segment_non_admissible_steps += path.kind != 0 && path.not_admissible ? 1 : 0;
}

void TransientRun::trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action) {
    trace(reason, status, dt, action, step.retry);
}

void TransientRun::trace(FallbackReasonCode reason, SolverStatus status, double dt, std::string_view action,
                         int retry_index) {
    simulator.record_fallback_event(result, result.total_steps, retry_index, t, dt, reason, status, action);
}

void TransientRun::make_event_adaptors() {
    threshold_locator = [this](const SwitchThresholdEventMonitor& monitor, double t0, double t1,
                               const Eigen::VectorXd& start, double& event_time, Eigen::VectorXd& event_state) {
        return simulator.find_switch_event_time(monitor_of(monitor), t0, t1, start, event_time, event_state);
    };
    threshold_recorder = [this](const SwitchThresholdEventMonitor& monitor, double time, const Eigen::VectorXd& before,
                                const Eigen::VectorXd& state, bool above) {
        simulator.record_switch_event(monitor_of(monitor), time, before, state, above, result, event_callback);
    };
    forced_event_recorder = [this](const ForcedSwitchEventMonitor& monitor, const Eigen::VectorXd& before,
                                   const Eigen::VectorXd& after, double time, bool on) {
        simulator.record_switch_event({monitor.name, -1, monitor.t1_node, monitor.t2_node, 0.0}, time, before, after,
                                      on, result, event_callback);
    };
}

}  // namespace tarvex::v1
