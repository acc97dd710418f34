#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_roles.hpp"
#include "tarvex/simulation/thermal/foster_network.hpp"
#include "tarvex/simulation/thermal/thermal_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/time_average.hpp"

namespace tarvex::v1 {
namespace {

struct DeviceThermalState {
    bool enabled = false;
    ThermalDeviceConfig config;
    std::vector<double> stage_state;  // K
    std::vector<double> cauer_work;
    std::vector<double> predicted_stages;  // K: scratch of a prediction over a staged network
    double held_power = 0.0;               // W: what heated the network over the last step
    double rise = 0.0;                     // K above ambient
    double temperature = 25.0;
    double peak_temperature = 25.0;
    TimeAverage average_temperature;  // from the initial temperature on
};

struct SharedSinkState {
    std::string id;
    double rth = 0.0;    // K/W
    double cth = 0.0;    // J/K
    double rise = 0.0;   // K above ambient
    double power = 0.0;  // W, summed over the step
};

double clamped_scale(double s) { return std::clamp(s, 0.05, 4.0); }

// A negative, NaN or missing power heats nothing.
double heating_power(double p) { return p > 0.0 ? p : 0.0; }

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// A single RC stage; no capacitance means the steady state at once.
double rc_rise(double rise, double power, double rth, double cth, double dt) {
    const double r = std::max(rth, 1e-12);
    if (cth <= 0.0) {
        return power * r;
    }
    return foster_stage_rise(rise, power, r, std::max(cth * r, 1e-18), dt);
}

// Parallel RC stages, each updated exactly for constant power over dt, from the stage rises
// `from` into `to` (which may be the same). The junction rise, or nullopt when the stage
// lists do not match.
std::optional<double> foster_rise(const ThermalDeviceConfig& config, const std::vector<double>& from,
                                  std::vector<double>& to, double power, double dt) {
    const std::vector<double>& rth = config.stage_rth;
    const std::vector<double>& cth = config.stage_cth;
    const std::size_t m = from.size();
    if (m == 0 || rth.size() != m || cth.size() != m || to.size() != m) {
        return std::nullopt;
    }
    double rise = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double r = std::max(rth[k], 1e-12);
        const double c = std::max(cth[k], 1e-18);
        double s = foster_stage_rise(from[k], power, r, std::max(r * c, 1e-18), dt);
        if (!std::isfinite(s)) {
            s = power * r;
        }
        to[k] = s;
        rise += s;
    }
    return rise;
}

// One backward-Euler step of the ladder: power into node 0, stage k's resistance from
// node k to node k + 1 (the last one to ambient), stage k's capacitance at node k. From the
// node rises `from` into `to` (which may be the same), by the Thomas algorithm with the
// modified super-diagonal kept in `upper`. The junction rise, or nullopt when the stage
// lists do not match.
std::optional<double> cauer_rise(const ThermalDeviceConfig& config, const std::vector<double>& from,
                                 std::vector<double>& to, std::vector<double>& upper, double power, double dt) {
    const std::vector<double>& rth = config.stage_rth;
    const std::vector<double>& cth = config.stage_cth;
    const std::size_t m = from.size();
    if (m == 0 || rth.size() != m || cth.size() != m || upper.size() != m || to.size() != m) {
        return std::nullopt;
    }
    const double h = 1.0 / dt;
    const auto conductance = [&](std::size_t k) { return 1.0 / std::max(rth[k], 1e-12); };
    double previous_g = 0.0;
    double previous_rhs = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double g = conductance(k);
        const double ch = std::max(cth[k], 1e-18) * h;
        const double diagonal = previous_g + ch + g;
        double rhs = ch * from[k] + (k == 0 ? power : 0.0);
        // Row k couples to node k - 1 through -previous_g and to node k + 1 through -g.
        double pivot = diagonal;
        if (k > 0) {
            pivot += previous_g * upper[k - 1];
            rhs += previous_g * previous_rhs;
        }
        pivot = std::max(pivot, 1e-18);
        upper[k] = k + 1 < m ? -g / pivot : 0.0;
        previous_rhs = rhs / pivot;
        to[k] = previous_rhs;
        previous_g = g;
    }
    for (std::size_t k = m - 1; k-- > 0;) {
        to[k] -= upper[k] * to[k + 1];
    }
    return to[0];
}

// The rise of a device's own network dt after its state at constant power, its stage rises
// going to `stages`; a network whose stage lists do not match keeps its rise. An infinite
// rise is none.
double network_rise(DeviceThermalState& state, std::vector<double>& stages, double power, double dt) {
    std::optional<double> rise;
    switch (state.config.network_kind) {
    case ThermalNetworkKind::Foster:
        rise = foster_rise(state.config, state.stage_state, stages, power, dt);
        break;
    case ThermalNetworkKind::Cauer:
        rise = cauer_rise(state.config, state.stage_state, stages, state.cauer_work, power, dt);
        break;
    default:
        rise = rc_rise(state.rise, power, state.config.rth, state.config.cth, dt);
        break;
    }
    return finite_or_zero(rise.value_or(state.rise));
}

class DefaultThermalService final : public ThermalService {
public:
    DefaultThermalService(Circuit& circuit, const SimulationOptions& options) : circuit(&circuit), options(&options) {}

    void initialize() override;
    double scale_factor(std::size_t i) const override { return i < scale_factors.size() ? scale_factors[i] : 1.0; }
    std::span<const double> thermal_scale_vector() const override { return scale_factors; }
    bool is_device_enabled(std::size_t i) const override {
        return i < device_states.size() && device_states[i].enabled;
    }
    double device_temperature(std::size_t i) const override {
        return is_device_enabled(i) ? device_states[i].temperature : options->thermal.ambient;
    }
    void advance(std::span<const double> device_power, double dt) override;
    std::span<const double> scale_after(double horizon) override;
    void hold_power(std::span<const double> device_power) override;
    ThermalSummary finalize() override;

private:
    void initialize_device(std::size_t i);
    int find_or_add_sink(const ThermalDeviceConfig& config);
    void advance_sinks(std::span<const double> device_power, double dt);
    void sum_sink_powers(std::span<const double> device_power);
    // The rise of device i's sink (0 without one), or the rise a prediction gave it.
    double sink_rise(std::size_t i, bool predicted) const;
    bool scaling() const {
        return options->thermal.enable && options->thermal.policy == ThermalCouplingPolicy::LossWithTemperatureScaling;
    }
    double scale_at(const DeviceThermalState& state, double temperature) const {
        return clamped_scale(1.0 + state.config.alpha * (temperature - state.config.temp_ref));
    }
    void thermal_scale_factor();

    Circuit* circuit;
    const SimulationOptions* options;
    std::vector<DeviceThermalState> device_states;
    std::vector<double> scale_factors;
    std::vector<int> sink_index;
    std::vector<SharedSinkState> shared_sinks;
    // The devices with a live network, in device order.
    std::vector<std::size_t> modelled;
    // What scale_after works out: per device, and each sink's rise.
    std::vector<double> predicted_scale;
    std::vector<double> predicted_sink_rises;  // K
};

void DefaultThermalService::initialize() {
    const std::size_t n = circuit->num_devices();
    scale_factors.assign(n, 1.0);
    shared_sinks.clear();
    modelled.clear();
    if (!options->thermal.enable) {
        // No device has a thermal state then, and none is kept: for a large circuit the
        // states would be most of the memory a run holds besides its samples.
        device_states = {};
        sink_index = {};
        predicted_scale = {};
        for (std::size_t i = 0; i < n; ++i) {
            circuit->set_thermal_scale(i, 1.0);
        }
        return;
    }
    device_states.assign(n, DeviceThermalState{});
    sink_index.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        if (takes_thermal_model(circuit->devices[i])) {
            initialize_device(i);
            if (device_states[i].enabled) {
                modelled.push_back(i);
            }
        }
    }
    predicted_scale.assign(n, 1.0);
    predicted_sink_rises.assign(shared_sinks.size(), 0.0);
    thermal_scale_factor();
}

void DefaultThermalService::initialize_device(std::size_t i) {
    const ThermalCouplingOptions& thermal = options->thermal;
    DeviceThermalState& state = device_states[i];
    state.config = ThermalDeviceConfig{};
    state.config.rth = thermal.default_rth;
    state.config.cth = thermal.default_cth;
    state.config.temp_init = thermal.ambient;
    state.config.temp_ref = thermal.ambient;
    if (const auto it = options->thermal_devices.find(circuit->connections[i].name);
        it != options->thermal_devices.end()) {
        state.config = it->second;
    }
    ThermalDeviceConfig& config = state.config;
    state.enabled = config.enabled;
    const double initial_rise = config.temp_init - thermal.ambient;
    if (!config.shared_sink_id.empty()) {
        sink_index[i] = find_or_add_sink(config);
    }
    const std::size_t m = config.stage_rth.size();
    const bool staged = m > 0 && config.stage_cth.size() == m;
    if (staged && config.network_kind == ThermalNetworkKind::Cauer) {
        state.stage_state.assign(m, initial_rise);
        state.cauer_work.assign(m, 0.0);
        state.rise = state.stage_state[0];
    } else if (staged && config.network_kind == ThermalNetworkKind::Foster) {
        // The initial rise splits over the stages as their steady-state shares.
        state.stage_state.assign(m, 0.0);
        double total_rth = 0.0;
        for (double r : config.stage_rth) {
            total_rth += r;
        }
        if (total_rth > 0.0) {
            for (std::size_t k = 0; k < m; ++k) {
                state.stage_state[k] = initial_rise * config.stage_rth[k] / total_rth;
            }
        } else {
            state.stage_state[0] = initial_rise;
        }
        state.rise = 0.0;
        for (double s : state.stage_state) {
            state.rise += s;
        }
    } else {
        config.network_kind = ThermalNetworkKind::SingleRC;
        state.stage_state.clear();
        state.cauer_work.clear();
        state.rise = initial_rise;
    }
    state.predicted_stages.assign(state.stage_state.size(), 0.0);
    state.temperature = thermal.ambient + state.rise;
    state.peak_temperature = state.temperature;
    state.average_temperature.start(state.temperature);
}

// The first device naming a sink fixes its parameters.
int DefaultThermalService::find_or_add_sink(const ThermalDeviceConfig& config) {
    for (std::size_t k = 0; k < shared_sinks.size(); ++k) {
        if (shared_sinks[k].id == config.shared_sink_id) {
            return static_cast<int>(k);
        }
    }
    shared_sinks.push_back(SharedSinkState{config.shared_sink_id, std::max(config.shared_sink_rth, 1e-12),
                                           std::max(config.shared_sink_cth, 0.0), 0.0, 0.0});
    return static_cast<int>(shared_sinks.size() - 1);
}

double DefaultThermalService::sink_rise(std::size_t i, bool predicted) const {
    const int k = sink_index[i];
    if (k < 0 || static_cast<std::size_t>(k) >= shared_sinks.size()) {
        return 0.0;
    }
    const auto sink = static_cast<std::size_t>(k);
    return predicted ? predicted_sink_rises[sink] : shared_sinks[sink].rise;
}

void DefaultThermalService::advance(std::span<const double> device_power, double dt) {
    if (!(dt > 0.0) || !options->thermal.enable || device_power.size() != device_states.size()) {
        return;
    }
    advance_sinks(device_power, dt);
    const double ambient = options->thermal.ambient;
    for (const std::size_t i : modelled) {
        DeviceThermalState& state = device_states[i];
        state.held_power = heating_power(device_power[i]);
        state.rise = network_rise(state, state.stage_state, state.held_power, dt);
        // A temperature that is no longer a number falls back to the ambient plus the sink.
        const double sink = sink_rise(i, false);
        state.temperature = ambient + sink + state.rise;
        if (!std::isfinite(state.temperature)) {
            state.temperature = ambient + sink;
        }
        state.peak_temperature = std::max(state.peak_temperature, state.temperature);
        state.average_temperature.add(state.temperature, dt);
    }
    thermal_scale_factor();
}

void DefaultThermalService::hold_power(std::span<const double> device_power) {
    if (!options->thermal.enable || device_power.size() != device_states.size()) {
        return;
    }
    for (const std::size_t i : modelled) {
        device_states[i].held_power = heating_power(device_power[i]);
    }
    sum_sink_powers(device_power);
}

void DefaultThermalService::sum_sink_powers(std::span<const double> device_power) {
    for (SharedSinkState& sink : shared_sinks) {
        sink.power = 0.0;
    }
    for (const std::size_t i : modelled) {
        const int k = sink_index[i];
        if (k >= 0 && static_cast<std::size_t>(k) < shared_sinks.size()) {
            shared_sinks[static_cast<std::size_t>(k)].power += heating_power(device_power[i]);
        }
    }
}

void DefaultThermalService::advance_sinks(std::span<const double> device_power, double dt) {
    if (shared_sinks.empty()) {
        return;
    }
    sum_sink_powers(device_power);
    for (SharedSinkState& sink : shared_sinks) {
        sink.rise = finite_or_zero(rc_rise(sink.rise, sink.power, sink.rth, sink.cth, dt));
    }
}

// A step's temperatures move with the step, smoothly: a scale written only when a step is
// accepted would jump from step to step by as much as the temperatures moved over the last
// one, which the error control takes for a fast transient, shortening the steps without
// end. The power of the last step stands for the next one's, which the next advance then
// takes as it was.
std::span<const double> DefaultThermalService::scale_after(double horizon) {
    if (!scaling() || device_states.empty()) {
        return scale_factors;
    }
    if (!(horizon > 0.0) || !std::isfinite(horizon)) {
        for (const std::size_t i : modelled) {
            predicted_scale[i] = scale_factors[i];
            circuit->set_thermal_scale(i, clamped_scale(scale_factors[i]));
        }
        return predicted_scale;
    }
    for (std::size_t k = 0; k < shared_sinks.size(); ++k) {
        const SharedSinkState& sink = shared_sinks[k];
        predicted_sink_rises[k] = finite_or_zero(rc_rise(sink.rise, sink.power, sink.rth, sink.cth, horizon));
    }
    const double ambient = options->thermal.ambient;
    for (const std::size_t i : modelled) {
        DeviceThermalState& state = device_states[i];
        const double sink = sink_rise(i, true);
        double temperature = ambient + sink + network_rise(state, state.predicted_stages, state.held_power, horizon);
        if (!std::isfinite(temperature)) {
            temperature = ambient + sink;
        }
        predicted_scale[i] = scale_at(state, temperature);
        circuit->set_thermal_scale(i, predicted_scale[i]);
    }
    return predicted_scale;
}

void DefaultThermalService::thermal_scale_factor() {
    scale_factors.resize(device_states.size(), 1.0);
    const bool scaled = scaling();
    for (std::size_t i = 0; i < device_states.size(); ++i) {
        const DeviceThermalState& state = device_states[i];
        scale_factors[i] = scaled && state.enabled ? scale_at(state, state.temperature) : 1.0;
    }
    const std::size_t n = circuit->num_devices();
    for (std::size_t i = 0; i < n; ++i) {
        circuit->set_thermal_scale(i, clamped_scale(i < scale_factors.size() ? scale_factors[i] : 1.0));
    }
}

ThermalSummary DefaultThermalService::finalize() {
    const ThermalCouplingOptions& thermal = options->thermal;
    ThermalSummary summary;
    summary.enabled = thermal.enable;
    summary.ambient = thermal.ambient;
    summary.max_temperature = thermal.ambient;
    if (!thermal.enable) {
        return summary;
    }
    const std::size_t devices = std::min(device_states.size(), circuit->num_devices());
    for (std::size_t i = 0; i < devices; ++i) {
        const DeviceThermalState& state = device_states[i];
        if (!state.enabled) {
            continue;
        }
        DeviceThermalTelemetry row;
        row.device_name = circuit->connections[i].name;
        row.enabled = true;
        row.final_temperature = state.temperature;
        row.peak_temperature = state.peak_temperature;
        row.average_temperature = state.average_temperature.value();
        summary.max_temperature = std::max(summary.max_temperature, row.peak_temperature);
        summary.device_temperatures.push_back(std::move(row));
    }
    return summary;
}

}  // namespace

std::shared_ptr<ThermalService> make_default_thermal_service(Circuit& circuit, const SimulationOptions& options) {
    return std::make_shared<DefaultThermalService>(circuit, options);
}

}  // namespace tarvex::v1
