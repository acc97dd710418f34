#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarvex/core/circuit.hpp"
#include "tarvex/core/device_roles.hpp"
#include "tarvex/core/device_stamps.hpp"
#include "tarvex/core/messages.hpp"
#include "tarvex/simulation/losses/loss_service.hpp"
#include "tarvex/simulation/simulation_options.hpp"

namespace tarvex::v1 {
namespace {

struct DeviceLossState {
    LossAccumulator accumulator;
    double turn_on_energy = 0.0;           // J
    double turn_off_energy = 0.0;          // J
    double reverse_recovery_energy = 0.0;  // J
    double peak_power = 0.0;               // W
};

// Lets a booking look a name up from a string_view without building a string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Scale of device i as the loss account reads it: a missing or non-finite entry is 1.
double scale_entry(std::span<const double> scales, std::size_t i) {
    if (i >= scales.size() || !std::isfinite(scales[i])) {
        return 1.0;
    }
    return std::clamp(scales[i], 0.05, 4.0);
}

double loss_power(double p) { return p > 0.0 ? p : 0.0; }

// A device with a conduction formula: its index and the nodes of its first two terminals
// (-1: ground or none), all that the switch and resistor formulas read.
struct Dissipator {
    std::size_t device;
    int a;
    int b;
};

// Voltage of node k of a state whose size covers k; ground (or no node) is -1.
double node_voltage(const double* x, int k) { return k >= 0 ? x[k] : 0.0; }

std::size_t device_of(std::size_t device) { return device; }
std::size_t device_of(const Dissipator& dissipator) { return dissipator.device; }

// How many leading entries of a list in ascending device order the circuit still holds.
template <typename Entry>
std::size_t held_count(const std::vector<Entry>& listed, std::size_t devices) {
    std::size_t count = listed.size();
    while (count > 0 && device_of(listed[count - 1]) >= devices) {
        --count;
    }
    return count;
}

// Every accepted step adds a sample to each dissipating device's account, whose std::fma is
// a library call per use on a processor baseline without fused multiply-add. A clone of the
// step's account for processors with it, picked once at load time (an indirect function,
// which the GNU C library's loader resolves), does it in line. Both round once, so that the
// sums do not depend on the clone; the build contracts no other product and sum, so nothing
// else does either. Not under ThreadSanitizer, whose runtime is not ready yet when the
// loader runs the resolver.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && \
    !defined(__FMA__) && !defined(__SANITIZE_THREAD__)
#define TARVEX_LOSS_FMA_CLONES gnu::target_clones("fma", "default")
#else
#define TARVEX_LOSS_FMA_CLONES
#endif

// Voltage of node k in state x; ground (or no node) is -1.
double node_voltage(const Eigen::VectorXd& x, int k) { return k >= 0 ? x[k] : 0.0; }

// The voltage across a device's conducting terminals and the current it passes that way.
struct Conduction {
    double voltage;  // V
    double current;  // A
};

double ohmic_power(double v, double g) { return std::abs(v * (g * v)); }

double ideal_switch_power(const IdealSwitch& s, double v) { return ohmic_power(v, s.closed ? s.g_on : s.g_off); }

// At its electrothermal scale, as it stamps: a hotter resistor conducts less. Where v·v
// overflows though the power fits in a double (1e200 V across 1e200 Ohm), v times its
// current.
double resistor_power(const Resistor& r, double v, double scale) {
    if (r.resistance() == 0.0) {
        return 0.0;
    }
    const double resistance = r.resistance() * scale;
    const double power = v * v / resistance;
    return std::isfinite(power) || !std::isfinite(v) ? power : v * (v / resistance);
}

// A power that fell to under a tenth within a step fell faster than the step followed it.
bool unresolved_decay(double start, double end) { return end < 0.1 * start; }

// Average power over a step that starts at a discontinuity, from its start and end powers.
// What decays there decays as a transient does, exponentially, and the logarithmic mean is
// exact for that. Where the decay was unresolved, the logarithmic mean would read the step's
// damped decay as an exponential's, and only the charge the step moved tells the energy
// (DefaultLossService::charge_transfer_average); the end power stands for it where that is
// unknown, as it does where the start is. What rises is taken as the trapezoid.
double decay_average(double start, double end) {
    if (!(start > end) || end > 0.99 * start) {
        return 0.5 * (start + end);
    }
    return unresolved_decay(start, end) ? end : (start - end) / std::log(start / end);
}

// Average power over any other step: the trapezoid, unless the power falls by more than half
// within the step, faster than the step follows it (a snubber's discharge over steps held at
// the floor): that decays as a transient does, and the logarithmic mean is exact for it.
double step_average(double start, double end) {
    return start > 2.0 * end && end >= 0.1 * start ? decay_average(start, end) : 0.5 * (start + end);
}

// A backward-Euler step moves the charge of its end current: through a conductance falling
// from u0 to u1, the energy g u1 (u0 + u1) / 2 of that charge, which is exact for an
// exponential however much faster than the step (the trapezoid of its powers books a decay
// the step half resolves half as much again, one it does not resolve many times over).
double backward_euler_average(double start, double end) {
    return start > 2.0 * end ? 0.5 * (end + std::sqrt(start * end)) : 0.5 * (start + end);
}

class DefaultLossService final : public LossService {
public:
    DefaultLossService(const Circuit& circuit, const SimulationOptions& options)
        : circuit(&circuit), options(&options) {}

    void initialize() override;
    void add_switching_energy(std::string_view device_name, bool turn_on, double energy) override;
    void add_reverse_recovery_energy(std::string_view device_name, double energy) override;
    void accumulate_step(const Eigen::VectorXd& x, double dt, std::span<const double> thermal_scale) override {
        accumulate_step_from(StepStart{}, x, dt, thermal_scale);
    }
    void accumulate_step_from(const StepStart& start, const Eigen::VectorXd& x, double dt,
                              std::span<const double> thermal_scale) override;
    void conduction_power_at(const Eigen::VectorXd& x, std::span<const double> thermal_scale,
                             std::span<double> power) override;
    std::span<const double> last_device_conduction_power() const override { return last_conduction_power; }
    std::span<const double> last_device_turn_on_power() const override { return last_turn_on_power; }
    std::span<const double> last_device_turn_off_power() const override { return last_turn_off_power; }
    std::span<const double> last_device_reverse_recovery_power() const override {
        return last_reverse_recovery_power;
    }
    std::span<const double> last_device_power() const override { return last_total_power; }
    const std::vector<std::size_t>* powered_devices() const override { return &powered; }
    const std::vector<std::size_t>* switching_devices() const override { return &shown_switching; }
    SystemLossSummary finalize(double duration) override;

private:
    std::optional<std::size_t> find_device_index(std::string_view name) const;
    // Frees the per-device account of a run without losses.
    void release_account();
    // Whether a switch state set from outside the equations (an override or an ideal
    // switch's flag) changed since the last accepted step; records the present ones.
    // Reads the first listed entries of externally_switched. In line in the step's account,
    // where a call would cost more than the few switches take.
    [[gnu::always_inline]] bool switching_changed(std::size_t listed);
    void book_step_energies(double dt);
    void book_switching_energy(std::size_t i, bool turn_on, double energy);
    void book_reverse_recovery_energy(std::size_t i, double energy);
    void note_booking(std::size_t i);
    void note_powered(std::size_t i);
    // The power of a dissipating device in state x, whose entries cover its nodes, at its
    // thermal scale. Only the step's end state moves the diode recovery rule on
    // (end_of_step). The switches, resistors and diodes most circuits dissipate in are
    // worked out in line; the other kinds through the table.
    [[gnu::always_inline]] double dissipator_power(const Dissipator& d, const Eigen::VectorXd& x,
                                                   std::span<const double> thermal_scale, bool end_of_step) {
        const std::size_t i = d.device;
        const DeviceVariant& device = circuit->devices[i];
        const double* const values = x.data();
        if (const auto* s = std::get_if<IdealSwitch>(&device)) {
            return ideal_switch_power(*s, node_voltage(values, d.a) - node_voltage(values, d.b));
        }
        if (const auto* r = std::get_if<Resistor>(&device)) {
            return resistor_power(*r, node_voltage(values, d.a) - node_voltage(values, d.b),
                                  scale_entry(thermal_scale, i));
        }
        if (const auto* diode = std::get_if<IdealDiode>(&device)) {
            return diode_power(i, *diode, x, scale_entry(thermal_scale, i), end_of_step);
        }
        return table_conduction_power(i, x, scale_entry(thermal_scale, i), end_of_step);
    }
    // Out of line: in line it would crowd the registers of the switch and resistor cases.
    [[gnu::noinline]] double diode_power(std::size_t i, const IdealDiode& diode, const Eigen::VectorXd& x,
                                         double scale, bool end_of_step) {
        const std::array<int, 3>& nodes = terminal_nodes[i];
        const double vd = node_voltage(x, nodes[0]) - node_voltage(x, nodes[1]);
        if (end_of_step) {
            follow_diode_recovery(i, diode, vd, scale);
        }
        return loss_power(vd * (stamps::diode_conductance(diode, vd > 0.0, scale) * vd));
    }
    // Out of line, so that the step's loop keeps its registers for the kinds it works out in
    // line.
    [[gnu::noinline]] double table_conduction_power(std::size_t i, const Eigen::VectorXd& x, double scale,
                                                    bool end_of_step);
    // The conduction of device i in state x at its scale, by the laws the powers follow: the
    // switches, resistors and diodes worked out in line take the same conductances.
    Conduction conduction_at(std::size_t i, const Eigen::VectorXd& x, double scale) const;
    // The average power of device d over a step of length span after a discontinuity, across
    // which its power fell from start_power to end_power, under a tenth; rare, so out of line.
    [[gnu::noinline]] double charge_transfer_average(const Dissipator& d, const Eigen::VectorXd& x, double span,
                                                     const StepStart& start, double scale, double start_power,
                                                     double end_power) const;
    // How a step's average power follows from its end power and its start power, the end
    // power of the step before or the power just after a discontinuity.
    enum class StepAverage { end_power, trapezoid, decay };
    // The account of an accepted step of positive length.
    [[TARVEX_LOSS_FMA_CLONES]] void account_step(const StepStart& start, const Eigen::VectorXd& x, double dt,
                                                 std::span<const double> thermal_scale);
    // The conduction part of it for the first listed dissipating devices, whose node entries
    // in x the caller checked; in line in it, a loop for each rule.
    template <StepAverage rule>
    [[gnu::always_inline]] void account_devices(const StepStart& start, const Eigen::VectorXd& x, double dt,
                                                std::span<const double> thermal_scale, std::size_t listed);
    void follow_diode_recovery(std::size_t i, const IdealDiode& diode, double vd, double scale);
    // The reverse recovery of a diode that stopped conducting; out of line, as it is rare.
    [[gnu::noinline]] void book_diode_recovery(std::size_t i, double vd, double scale);
    double recovery_temperature(std::size_t i, double scale) const;

    const Circuit* circuit;
    const SimulationOptions* options;
    std::vector<DeviceLossState> device_states;
    std::vector<std::optional<SwitchingEnergy>> switching_energies;
    std::vector<std::optional<SwitchingEnergySurface3D>> switching_surfaces;
    std::vector<char> diode_conducting;  // a byte each: every step reads and writes one
    std::vector<double> diode_forward_current;            // A
    std::vector<double> pending_turn_on_energy;           // J
    std::vector<double> pending_turn_off_energy;          // J
    std::vector<double> pending_reverse_recovery_energy;  // J
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> device_index_by_name;
    std::vector<double> last_conduction_power;        // W
    std::vector<double> last_turn_on_power;           // W
    std::vector<double> last_turn_off_power;          // W
    std::vector<double> last_reverse_recovery_power;  // W
    std::vector<double> last_total_power;             // W
    // Conduction power of each device at the end of the last accepted step, the start of
    // the next one, and whether there is such a step to start from.
    std::vector<double> end_power;  // W
    bool have_end_power = false;
    // Per externally switched device: override active, its state, closed.
    std::vector<unsigned char> switch_states;
    // Per device, the nodes of its first three terminals (-1: ground or none), the most a
    // power formula reads, so that a step does not walk the connection lists.
    std::vector<std::array<int, 3>> terminal_nodes;
    // The devices a step has work for, so that one costs what the circuit's losses need:
    // those with a conduction formula, those whose switch state can be set from outside,
    // those with energies booked since the last step (each once) and those whose switching
    // powers the last step showed. The first two ascend.
    std::vector<Dissipator> dissipating;
    std::vector<std::size_t> externally_switched;
    std::vector<std::size_t> booked;
    std::vector<char> is_booked;
    std::vector<std::size_t> shown_switching;
    // Those with a conduction formula, switching data or a booking: no other device's
    // powers leave 0.
    std::vector<std::size_t> powered;
    std::vector<char> is_powered;
    // One past the last dissipating device, which every externally switched one is: a
    // shorter device list leaves the devices past its end out of a step.
    std::size_t listed_extent = 0;
    int largest_node = -1;  // of those the dissipating devices' entries name
};

void DefaultLossService::initialize() {
    const std::size_t n = circuit->num_devices();
    if (!options->enable_losses) {
        // Nothing is booked or accumulated then; only the per-device powers, all zero, are
        // read (the thermal network takes one per device), so the rest is not kept.
        release_account();
        for (auto* values : {&last_conduction_power, &last_turn_on_power, &last_turn_off_power,
                             &last_reverse_recovery_power, &last_total_power}) {
            values->assign(n, 0.0);
        }
        return;
    }
    device_states.assign(n, DeviceLossState{});
    switching_energies.assign(n, std::nullopt);
    switching_surfaces.assign(n, std::nullopt);
    diode_conducting.assign(n, 0);
    for (auto* values : {&diode_forward_current, &pending_turn_on_energy, &pending_turn_off_energy,
                         &pending_reverse_recovery_energy, &last_conduction_power, &last_turn_on_power,
                         &last_turn_off_power, &last_reverse_recovery_power, &last_total_power, &end_power}) {
        values->assign(n, 0.0);
    }
    have_end_power = false;
    terminal_nodes.assign(n, {-1, -1, -1});
    for (std::size_t j = 0; j < n; ++j) {
        const std::vector<int>& nodes = circuit->connections[j].nodes;
        std::copy_n(nodes.begin(), std::min(nodes.size(), terminal_nodes[j].size()), terminal_nodes[j].begin());
    }
    dissipating.clear();
    externally_switched.clear();
    booked.clear();
    shown_switching.clear();
    booked.reserve(n);
    shown_switching.reserve(n);
    is_booked.assign(n, 0);
    powered.clear();
    powered.reserve(n);
    is_powered.assign(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const DeviceVariant& device = circuit->devices[j];
        const Dissipator dissipator{j, terminal_nodes[j][0], terminal_nodes[j][1]};
        if (std::holds_alternative<Resistor>(device) || std::holds_alternative<IdealDiode>(device)) {
            dissipating.push_back(dissipator);
        } else if (is_switch(device)) {
            dissipating.push_back(dissipator);
            externally_switched.push_back(j);
        }
    }
    listed_extent = dissipating.empty() ? 0 : dissipating.back().device + 1;
    largest_node = -1;
    for (const Dissipator& d : dissipating) {
        largest_node = std::max({largest_node, d.a, d.b});
    }
    switch_states.assign(externally_switched.size(), 0);
    device_index_by_name.clear();
    device_index_by_name.max_load_factor(1.0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::string& name = circuit->connections[j].name;
        device_index_by_name.insert_or_assign(name, j);
        if (const auto it = options->switching_energy.find(name); it != options->switching_energy.end()) {
            switching_energies[j] = it->second;
        }
        if (const auto it = options->switching_energy_surfaces.find(name);
            it != options->switching_energy_surfaces.end()) {
            switching_surfaces[j] = it->second;
        }
    }
    for (const Dissipator& d : dissipating) {
        note_powered(d.device);
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (switching_energies[j] || switching_surfaces[j]) {
            note_powered(j);
        }
    }
}

void DefaultLossService::note_powered(std::size_t i) {
    if (!is_powered[i]) {
        is_powered[i] = 1;
        powered.push_back(i);
    }
}

void DefaultLossService::release_account() {
    const auto release = [](auto& container) { std::remove_reference_t<decltype(container)>().swap(container); };
    release(device_states);
    release(switching_energies);
    release(switching_surfaces);
    release(diode_conducting);
    release(diode_forward_current);
    release(pending_turn_on_energy);
    release(pending_turn_off_energy);
    release(pending_reverse_recovery_energy);
    release(device_index_by_name);
    release(end_power);
    have_end_power = false;
    release(terminal_nodes);
    release(switch_states);
    release(dissipating);
    release(externally_switched);
    listed_extent = 0;
    largest_node = -1;
    release(booked);
    release(is_booked);
    release(shown_switching);
    // Nothing dissipates without an account: no device is visited for its powers.
    release(powered);
    release(is_powered);
}

std::optional<std::size_t> DefaultLossService::find_device_index(std::string_view name) const {
    const auto it = device_index_by_name.find(name);
    if (it == device_index_by_name.end()) {
        return std::nullopt;
    }
    return it->second;
}

void DefaultLossService::add_switching_energy(std::string_view device_name, bool turn_on, double energy) {
    if (const std::optional<std::size_t> i = find_device_index(device_name)) {
        book_switching_energy(*i, turn_on, energy);
    }
}

void DefaultLossService::add_reverse_recovery_energy(std::string_view device_name, double energy) {
    if (const std::optional<std::size_t> i = find_device_index(device_name)) {
        book_reverse_recovery_energy(*i, energy);
    }
}

void DefaultLossService::book_switching_energy(std::size_t i, bool turn_on, double energy) {
    if (!(energy > 0.0) || !options->enable_losses || i >= device_states.size()) {
        return;
    }
    DeviceLossState& state = device_states[i];
    state.accumulator.add_switching_event(energy);
    note_booking(i);
    if (turn_on) {
        state.turn_on_energy += energy;
        pending_turn_on_energy[i] += energy;
    } else {
        state.turn_off_energy += energy;
        pending_turn_off_energy[i] += energy;
    }
}

void DefaultLossService::book_reverse_recovery_energy(std::size_t i, double energy) {
    if (!(energy > 0.0) || !options->enable_losses || i >= device_states.size()) {
        return;
    }
    DeviceLossState& state = device_states[i];
    state.accumulator.add_switching_event(energy);
    note_booking(i);
    state.reverse_recovery_energy += energy;
    pending_reverse_recovery_energy[i] += energy;
}

void DefaultLossService::note_booking(std::size_t i) {
    if (i < is_booked.size() && !is_booked[i]) {
        is_booked[i] = 1;
        booked.push_back(i);
        note_powered(i);
    }
}

inline bool DefaultLossService::switching_changed(std::size_t listed) {
    const DeviceVariant* const device_list = circuit->devices.data();
    const SwitchOverride* const overrides = circuit->switch_overrides.data();
    const std::size_t overridable = circuit->switch_overrides.size();
    unsigned char* const states = switch_states.data();
    bool changed = false;
    for (std::size_t k = 0; k < listed; ++k) {
        const std::size_t i = externally_switched[k];
        const DeviceVariant& device = device_list[i];
        unsigned char state = 0;
        if (std::holds_alternative<IdealSwitch>(device) && std::get<IdealSwitch>(device).closed) {
            state = 4;
        }
        if (i < overridable && overrides[i].active) {
            state |= overrides[i].state ? 3 : 1;
        }
        changed |= state != states[k];
        states[k] = state;
    }
    return changed;
}

// Each step's conduction energy is the trapezoid of the device powers over the step, whose
// start is the end of the step before: second order, like the steps that produce the
// states, where the end point alone loses a step's worth of every transient shorter than
// the steps. A step that starts at a discontinuity (a source edge, a switching) does not
// start where the step before ended: its start power is that of the state just after the
// discontinuity when the run solved it (or of a probe just past it), with the devices as
// they are in the step, and otherwise unknown, so that the step's end power stands for the
// whole step.
void DefaultLossService::accumulate_step_from(const StepStart& start, const Eigen::VectorXd& x, double dt,
                                              std::span<const double> thermal_scale) {
    if (!(dt > 0.0) || !options->enable_losses) {
        return;
    }
    account_step(start, x, dt, thermal_scale);
}

void DefaultLossService::conduction_power_at(const Eigen::VectorXd& x, std::span<const double> thermal_scale,
                                             std::span<double> power) {
    if (!options->enable_losses || x.size() < circuit->system_size()) {
        return;
    }
    const std::size_t devices = std::min(power.size(), circuit->num_devices());
    for (const Dissipator& d : dissipating) {
        if (d.device < devices) {
            power[d.device] = loss_power(dissipator_power(d, x, thermal_scale, false));
        }
    }
}

void DefaultLossService::account_step(const StepStart& start, const Eigen::VectorXd& x, double dt,
                                      std::span<const double> thermal_scale) {
    const Eigen::Index size = circuit->system_size();
    Eigen::Index short_size = x.size();
    for (const Eigen::VectorXd* state : {start.state, start.probe}) {
        if (state != nullptr) {
            short_size = std::min(short_size, state->size());
        }
    }
    if (short_size < size) [[unlikely]] {
        throw std::invalid_argument(vector_size_mismatch_message("State vector", short_size, size));
    }
    // Just after the discontinuity: the run's solved state, or else a probe just past it.
    const Eigen::VectorXd* const start_state = start.state != nullptr ? start.state : start.probe;
    const std::size_t devices = circuit->num_devices();
    std::size_t listed = dissipating.size();
    std::size_t switches_listed = externally_switched.size();
    if (devices < listed_extent) [[unlikely]] {
        listed = held_count(dissipating, devices);
        switches_listed = held_count(externally_switched, devices);
    }
    // A switch set from outside flipped where the caller may not have seen it.
    const bool switched = switching_changed(switches_listed);
    bool continuous = have_end_power && !switched && !start.after_discontinuity;
    // One check for every node the in-line formulas read.
    eigen_assert(largest_node < short_size);
    if (start_state != nullptr) {
        for (std::size_t k = 0; k < listed; ++k) {
            const Dissipator& d = dissipating[k];
            end_power[d.device] = loss_power(dissipator_power(d, *start_state, thermal_scale, false));
        }
        continuous = true;
    }
    // The switching powers the last step showed end with it.
    for (const std::size_t i : shown_switching) {
        last_turn_on_power[i] = 0.0;
        last_turn_off_power[i] = 0.0;
        last_reverse_recovery_power[i] = 0.0;
        last_total_power[i] = last_conduction_power[i];
    }
    shown_switching.clear();
    if (start_state != nullptr) {
        account_devices<StepAverage::decay>(start, x, dt, thermal_scale, listed);
    } else if (continuous) {
        account_devices<StepAverage::trapezoid>(start, x, dt, thermal_scale, listed);
    } else {
        account_devices<StepAverage::end_power>(start, x, dt, thermal_scale, listed);
    }
    if (!booked.empty()) {
        book_step_energies(dt);
    }
    have_end_power = true;
}

template <DefaultLossService::StepAverage rule>
inline void DefaultLossService::account_devices(const StepStart& start, const Eigen::VectorXd& x, double dt,
                                                std::span<const double> thermal_scale, std::size_t listed) {
    const Dissipator* const listed_devices = dissipating.data();
    double* const start_power = end_power.data();
    double* const conduction_power = last_conduction_power.data();
    double* const total_power = last_total_power.data();
    DeviceLossState* const states = device_states.data();
    for (std::size_t k = 0; k < listed; ++k) {
        const Dissipator& d = listed_devices[k];
        const std::size_t i = d.device;
        const double power = loss_power(dissipator_power(d, x, thermal_scale, true));
        double average = power;
        if constexpr (rule == StepAverage::trapezoid) {
            average = start.backward_euler ? backward_euler_average(start_power[i], power)
                                           : step_average(start_power[i], power);
        } else if constexpr (rule == StepAverage::decay) {
            average = decay_average(start_power[i], power);
            if (unresolved_decay(start_power[i], power)) [[unlikely]] {
                average = charge_transfer_average(d, x, dt, start, scale_entry(thermal_scale, i), start_power[i],
                                                  power);
            }
        }
        start_power[i] = power;
        double conduction = 0.0;
        if (average > 0.0) {
            states[i].accumulator.add_sample(average, dt);
            conduction = average;
        }
        conduction_power[i] = conduction;
        total_power[i] = conduction;
        states[i].peak_power = std::max(states[i].peak_power, conduction);
    }
}

// Energies booked since the last step, this step's reverse recoveries included, come out
// as powers over this step.
void DefaultLossService::book_step_energies(double dt) {
    const double per_second = 1.0 / dt;
    for (const std::size_t i : booked) {
        last_turn_on_power[i] = pending_turn_on_energy[i] * per_second;
        last_turn_off_power[i] = pending_turn_off_energy[i] * per_second;
        last_reverse_recovery_power[i] = pending_reverse_recovery_energy[i] * per_second;
        const double total = loss_power(((last_conduction_power[i] + last_turn_on_power[i]) + last_turn_off_power[i]) +
                                        last_reverse_recovery_power[i]);
        last_total_power[i] = total;
        device_states[i].peak_power = std::max(device_states[i].peak_power, total);
        pending_turn_on_energy[i] = 0.0;
        pending_turn_off_energy[i] = 0.0;
        pending_reverse_recovery_energy[i] = 0.0;
        is_booked[i] = 0;
    }
    booked.swap(shown_switching);
}

// The power each device dissipates in the circuit as stamped at this scale: the same
// conductances and the same switching rules, so that the loss account and the simulated
// circuit agree at every temperature and through every transition.
double DefaultLossService::table_conduction_power(std::size_t i, const Eigen::VectorXd& x, double scale,
                                                  bool end_of_step) {
    const DeviceVariant& device = circuit->devices[i];
    if (const auto* r = std::get_if<Resistor>(&device)) {
        const std::array<int, 3>& nodes = terminal_nodes[i];
        return resistor_power(*r, node_voltage(x, nodes[0]) - node_voltage(x, nodes[1]), scale);
    }
    if (const auto* diode = std::get_if<IdealDiode>(&device)) {
        return diode_power(i, *diode, x, scale, end_of_step);
    }
    const Conduction conduction = conduction_at(i, x, scale);
    return std::abs(conduction.voltage * conduction.current);
}

Conduction DefaultLossService::conduction_at(std::size_t i, const Eigen::VectorXd& x, double scale) const {
    const std::array<int, 3>& nodes = terminal_nodes[i];
    const auto V = [&](std::size_t terminal) { return node_voltage(x, nodes[terminal]); };
    const auto forced = [&] { return stamps::forced_state(*circuit, i); };
    const auto ohmic = [](double v, double g) { return Conduction{v, g * v}; };
    return visit_device(circuit->devices[i], DeviceTable{
        [&](const Resistor& r) {
            const double v = V(0) - V(1);
            return Conduction{v, r.resistance() == 0.0 ? 0.0 : v / (r.resistance() * scale)};
        },
        [&](const IdealDiode& d) {
            const double vd = V(0) - V(1);
            return ohmic(vd, stamps::diode_conductance(d, vd > 0.0, scale));
        },
        [&](const IdealSwitch& s) { return ohmic(V(0) - V(1), s.closed ? s.g_on : s.g_off); },
        [&](const VoltageControlledSwitch& s) {
            return ohmic(V(1) - V(2), stamps::vcswitch_conductance(s, forced(), V(0)));
        },
        [&](const MOSFET& m) {
            const double vg = V(0);
            const double vd = V(1);
            const double vs = V(2);
            return Conduction{vd - vs, stamps::mosfet_current(m.params(), scale, forced(), vg, vd, vs).id};
        },
        [&](const IGBT& q) {
            return ohmic(V(1) - V(2), stamps::igbt_conductance(q.params(), scale, forced(), V(0), V(1), V(2)));
        },
        [](const auto&) { return Conduction{0.0, 0.0}; },
    });
}

// A device whose power fell to under a tenth within a step after a discontinuity passed the
// charge of a transient faster than the step: a switch closing onto a capacitor, a diode taking
// a snubber's charge over. The integration conserved that charge, and while a capacitance C
// takes it the device's voltage falls linearly with it (u = u0 - Q/C), so that the device
// dissipated C·(u0² - u1²)/2 from u0 just after the discontinuity to u1 at the step's end: the
// energy balance of the solved states, whatever the step's length and method (½·C·ΔV² for a
// switch closing onto a capacitor; an exponential decay of time constant tau through a
// conductance g reads as C = tau·g). A backward-Euler solve moves exactly the charge of its
// end current over its length, so a probe of h_p tells C and u0: from the state the run
// solved after the discontinuity (u_s, i_s, reached over the micro steps' offset),
// C·(u_s - u_p) = h_p·i_p and C·(u0 - u_s) = offset·i_s; or, with the step itself backward
// Euler of h from the same start as the probe, C·(u0 - u_p) = h_p·i_p and C·(u0 - u1) = h·i1.
// Neither reads a voltage of the state before the discontinuity, which need not hold after it.
// A power that decays averages between its end and its start.
double DefaultLossService::charge_transfer_average(const Dissipator& d, const Eigen::VectorXd& x, double span,
                                                   const StepStart& start, double scale, double start_power,
                                                   double end_power) const {
    if (start.probe == nullptr || !(start.probe_step > 0.0)) {
        return end_power;
    }
    const std::size_t i = d.device;
    const double h = start.probe_step;
    const Conduction end = conduction_at(i, x, scale);
    const Conduction probe = conduction_at(i, *start.probe, scale);
    double capacitance = 0.0;
    double initial = 0.0;
    if (start.state != nullptr) {
        const Conduction solved = conduction_at(i, *start.state, scale);
        capacitance = h * probe.current / (solved.voltage - probe.voltage);
        initial = solved.voltage + start.offset * solved.current / capacitance;
    } else {
        capacitance = (span * end.current - h * probe.current) / (probe.voltage - end.voltage);
        initial = probe.voltage + h * probe.current / capacitance;
    }
    const double average = 0.5 * capacitance * (initial - end.voltage) * (initial + end.voltage) / span;
    if (!(capacitance > 0.0) || !std::isfinite(average)) {
        return end_power;
    }
    return std::clamp(average, end_power, start_power);
}

void DefaultLossService::follow_diode_recovery(std::size_t i, const IdealDiode& diode, double vd, double scale) {
    const bool forward = vd > 0.0;
    if (forward) {
        diode_forward_current[i] = std::max(diode.g_on * vd, 0.0);
    } else if (diode_conducting[i]) {
        book_diode_recovery(i, vd, scale);
    }
    diode_conducting[i] = forward;
}

void DefaultLossService::book_diode_recovery(std::size_t i, double vd, double scale) {
    double energy = 0.0;
    if (switching_surfaces[i] && switching_surfaces[i]->has_err()) {
        const SwitchingEnergySurface3D& surface = *switching_surfaces[i];
        energy = surface.extrapolate_table(surface.err_table, diode_forward_current[i], std::max(-vd, 0.0),
                                           recovery_temperature(i, scale));
    } else if (switching_energies[i]) {
        energy = switching_energies[i]->err;
    }
    // Booked on this diode itself: another device may carry the same name.
    book_reverse_recovery_energy(i, energy);
}

// The junction temperature that the scale stands for, read back through the device's
// temperature coefficient.
double DefaultLossService::recovery_temperature(std::size_t i, double scale) const {
    const ThermalCouplingOptions& thermal = options->thermal;
    if (!thermal.enable || thermal.policy != ThermalCouplingPolicy::LossWithTemperatureScaling) {
        return thermal.ambient;
    }
    double alpha = 0.0;
    double reference = thermal.ambient;
    if (const auto it = options->thermal_devices.find(circuit->connections[i].name);
        it != options->thermal_devices.end()) {
        alpha = it->second.alpha;
        reference = it->second.temp_ref;
    }
    if (std::abs(alpha) >= 1e-12) {
        return reference + (scale - 1.0) / alpha;
    }
    const std::vector<double>& axis = switching_surfaces[i]->temperature_axis;
    return axis.empty() ? reference : axis.front();
}

SystemLossSummary DefaultLossService::finalize(double duration) {
    SystemLossSummary summary;
    if (!options->enable_losses) {
        return summary;
    }
    const auto per_second = [duration](double energy) { return duration > 0.0 ? energy / duration : 0.0; };
    const std::size_t devices = std::min(device_states.size(), circuit->num_devices());
    for (std::size_t i = 0; i < devices; ++i) {
        const DeviceLossState& state = device_states[i];
        const LossAccumulator& accumulator = state.accumulator;
        if (accumulator.num_samples() == 0 && accumulator.switching_energy() == 0.0) {
            continue;
        }
        LossResult row;
        row.device_name = circuit->connections[i].name;
        row.total_energy = accumulator.total_energy();
        row.average_power = per_second(accumulator.total_energy());
        row.peak_power = state.peak_power;
        row.breakdown.conduction = per_second(accumulator.conduction_energy());
        row.breakdown.turn_on = per_second(state.turn_on_energy);
        row.breakdown.turn_off = per_second(state.turn_off_energy);
        row.breakdown.reverse_recovery = per_second(state.reverse_recovery_energy);
        summary.device_losses.push_back(std::move(row));
    }
    summary.compute_totals();
    return summary;
}

}  // namespace

std::shared_ptr<LossService> make_default_loss_service(const Circuit& circuit, const SimulationOptions& options) {
    return std::make_shared<DefaultLossService>(circuit, options);
}

}  // namespace tarvex::v1
