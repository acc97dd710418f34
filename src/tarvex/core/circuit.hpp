#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tarvex/core/busy_scope.hpp"
#include "tarvex/core/analysis_claim.hpp"
#include "tarvex/core/assembly_bindings.hpp"
#include "tarvex/core/block_parameter_checks.hpp"
#include "tarvex/core/channel_names.hpp"
#include "tarvex/core/companion.hpp"
#include "tarvex/core/devices.hpp"
#include "tarvex/core/integrator.hpp"
#include "tarvex/core/jacobian_pattern.hpp"
#include "tarvex/core/mixed_domain_memory.hpp"
#include "tarvex/core/virtual_bindings.hpp"
#include "tarvex/core/virtual_component.hpp"

namespace tarvex::v1 {

// Terminal record of one device, same order as Circuit::devices.
struct DeviceConnection {
    std::string name;
    std::vector<int> nodes;  // one per terminal, -1 = ground
    int branch_index = -1;   // absolute state-vector index of the branch current, -1 = none
    int branch_index2 = -1;  // second branch current (Transformer only)
};

struct ConductanceStamp {
    int node_a = -1;
    int node_b = -1;
    double g = 0.0;
};

// The metadata texts a list of a virtual component was parsed from (a lookup table's
// points, a transfer function's coefficients).
struct ParsedListSource {
    std::string component;
    std::vector<std::string> keys;                  // in the order the reader reads them
    std::vector<std::optional<std::string>> texts;  // by key; none for an absent key
};

// A forced on/off state of a voltage-controlled switch, MOSFET or IGBT.
struct SwitchOverride {
    bool state = false;
    bool active = false;
};

// The runtime circuit: named nodes, devices held by value, virtual components and the
// integration state that the companion models read. The state vector holds the node
// voltages first, then the branch currents in creation order.
class Circuit {
public:
    using Vector = Eigen::VectorXd;
    using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    using Triplet = Eigen::Triplet<double, int>;
    using DutyCallback = PWMVoltageSource::DutyCallback;

    Circuit() = default;

    // Who may use the circuit is decided by one rule, asked the same way by every entry
    // point and every thread (AnalysisFlag): while an analysis (a DC point, a transient, a
    // periodic steady state, a driver's run) runs on it, holding an AnalysisClaim on
    // analysis_flag() from start to end, or while an assembly, a mixed-domain step or a solve
    // walks it (busy_scope(), callbacks it runs included), the thread doing so holds it, and:
    // - every other thread is refused every change with "Circuit is in use by a running
    //   transient" (refuse_other_threads(), also asked by callers that refuse more);
    // - on the holding thread, a change of what they read (nodes, devices, virtual
    //   components, driver bindings; and time, timestep, histories, assembly scratch and
    //   mixed-domain state when a caller rather than the analysis itself writes them) throws
    //   std::runtime_error through refuse_change(). The builders here apply it themselves;
    //   the entry points that the analyses use internally too (set_timestep,
    //   set_current_time, the assemblies, execute_mixed_domain_step) leave it to the
    //   caller-facing layer, which applies it before it calls them;
    // - a second analysis is refused by its claim.
    // Reading stays allowed to the holding thread, and so do the parameter changes (a duty,
    // a duty callback, a switch state) that a control loop makes from the run's callbacks.
    BusyScope busy_scope() const { return BusyScope(analysis_in_progress); }
    bool is_busy() const { return analysis_in_progress.walked(); }
    const AnalysisFlag& analysis_flag() const { return analysis_in_progress; }
    bool is_being_analysed() const { return analysis_in_progress.taken(); }
    void refuse_change() const { analysis_in_progress.refuse_change(); }
    void refuse_other_threads() const { analysis_in_progress.refuse_other_threads(); }

    // Nodes
    int add_node(const std::string& name);
    int get_node(const std::string& name) const;
    static int ground() { return -1; }
    static bool is_ground_name(const std::string& name);
    int num_nodes() const { return static_cast<int>(node_name_list.size()); }
    int num_branches() const { return branch_count; }
    int system_size() const { return num_nodes() + branch_count; }
    std::size_t num_devices() const { return devices.size(); }
    const std::string& node_name(int index) const;
    const std::vector<std::string>& node_names() const { return node_name_list; }
    std::vector<std::string> signal_names() const;
    // From the devices' initial conditions, whatever histories earlier runs left.
    Vector initial_state() const;

    // Builders. Node arguments are indices from add_node or get_node, -1 being ground.
    void add_resistor(const std::string& name, int n1, int n2, double resistance);
    void add_capacitor(const std::string& name, int n1, int n2, double capacitance, double ic = 0.0);
    void add_snubber_rc(const std::string& name, int n1, int n2, double resistance, double capacitance,
                        double ic = 0.0);
    void add_inductor(const std::string& name, int n1, int n2, double inductance, double ic = 0.0);
    void add_voltage_source(const std::string& name, int npos, int nneg, double voltage);
    void add_current_source(const std::string& name, int npos, int nneg, double current);
    void add_diode(const std::string& name, int anode, int cathode, double g_on = 1e3, double g_off = 1e-9);
    void add_switch(const std::string& name, int n1, int n2, bool closed = false, double g_on = 1e6,
                    double g_off = 1e-12);
    void add_vcswitch(const std::string& name, int ctrl, int t1, int t2, double v_threshold = 2.5,
                      double g_on = 1e3, double g_off = 1e-9);
    void add_mosfet(const std::string& name, int gate, int drain, int source, const MOSFET::Params& params = {});
    void add_igbt(const std::string& name, int gate, int collector, int emitter, const IGBT::Params& params = {});
    void add_transformer(const std::string& name, int p1, int p2, int s1, int s2, double turns_ratio = 1.0);
    void add_pwm_voltage_source(const std::string& name, int npos, int nneg, const PWMParams& params);
    void add_pwm_voltage_source(const std::string& name, int npos, int nneg, double v_high, double v_low,
                                double frequency, double duty);
    void add_sine_voltage_source(const std::string& name, int npos, int nneg, const SineParams& params);
    void add_sine_voltage_source(const std::string& name, int npos, int nneg, double amplitude, double frequency,
                                 double offset = 0.0);
    void add_pulse_voltage_source(const std::string& name, int npos, int nneg, const PulseParams& params);

    // Topology. Adding a node after a branch owner defers the shift of the branch indices
    // (in connections and in the source records), so that building a circuit stays linear;
    // and what assembly needs that depends on names is resolved once after devices or
    // virtual components change. Every operation that reads either brings it up to date.
    // Callers that read those fields directly, or that edited device records or virtual
    // components in place, call refresh_topology first.
    void refresh_topology() const;
    const AssemblyBindings& assembly_bindings() const;
    // Counts the changes of what a simulator derives from the circuit when it is built: a
    // node or a device added, a virtual component added, a driver bound, and every
    // refresh_topology (the note of a caller that edited devices or components in place). A
    // table built from the circuit keeps the revision it was built from; the parameters
    // that the runs read as they go (duties, duty callbacks, switch states) leave it.
    std::uint64_t revision() const { return structure_revision; }

    // The electrothermal scale of a device: the stamps divide its conductances by it
    // (thermal_scale.hpp). A resistor's entry in the conductance list, through which it
    // stamps, follows it here. Throws std::out_of_range for an index past the devices.
    void set_thermal_scale(std::size_t device, double scale);

    // Time, timestep and switching
    void set_current_time(double t) { time = t; }
    double current_time() const { return time; }
    void set_timestep(double timestep);
    double timestep() const { return dt; }
    bool has_time_varying() const;
    bool has_nonlinear() const;
    // The parameters a control loop retunes: allowed to the run's own callbacks, refused to
    // other threads while the circuit is held. A duty callback replaced while it runs stays
    // alive until its call returns; the new one answers from the next reading on.
    void set_switch_state(const std::string& name, bool closed);
    void set_pwm_duty(const std::string& name, double duty);
    void set_pwm_duty_callback(const std::string& name, DutyCallback callback);
    void clear_pwm_duty_callback(const std::string& name);
    bool get_pwm_state(const std::string& name) const;
    void bind_switch_driver(const std::string& source_name, const std::string& target_switch_name);
    // Sets every switch bound to a driver source to the source's state at t: at an edge, the
    // state after it; and every switch a pwm_generator drives to the generator's output at t
    // under the duty it took at its last evaluation (the line of its input, for one whose duty
    // follows its input). The bindings are resolved to device indices once per change of the
    // circuit. Returns true when a switch changed state; throws std::runtime_error
    // "Switch not found: " + name for a target that is not a switch.
    bool follow_switch_drivers(double t);
    // Reads, in the state x at t, the input of every pwm_generator whose duty follows its
    // input, as its evaluation there would: its duty then follows the line through that
    // reading, at the rate the input moved at since the last one. Nothing before the
    // components are bound.
    void follow_generator_inputs(const Vector& x, double t);
    // Across a discontinuity at t (a source's edge, a switching): before holds the state on
    // its near side, after the one just past it. Each such generator whose input node moved
    // between the two by more than absolute + relative * |value| jumped there, and reads it
    // again in after as at t: its line goes on from the jump's far side. Returns whether any
    // input jumped. Nothing before the components are bound.
    bool follow_generator_input_jumps(const Vector& before, const Vector& after, double t, double absolute,
                                      double relative);
    // For a step solved from t to a state x at end: whether each such generator switches in
    // (t, limit] where the line from its last reading through its reading in x crosses the
    // carrier, to within tolerance, as the line it followed over the step said. Each one that
    // does not takes that line's rate, and the result is true: the step is to be solved again
    // with the edges its generators give now.
    bool correct_generator_lines(const Vector& x, double t, double end, double limit, double tolerance);
    // The rule pwm_generator i's output follows between its evaluations, as the bindings hold
    // it: its bound numbers, the duty its last evaluation took and the run's edge reach. Its
    // evaluation, the switch it drives, the check of its line above and the step ends all
    // read this one, so that they agree on every edge. The bindings are current and component
    // i is a pwm_generator.
    GeneratorOutput generator_rule(std::size_t i) const;
    // By device index, the state the driver sources put their switches in at time t, read
    // without switching anything; empty for a device no source drives.
    std::vector<std::optional<bool>> driven_switch_states(double t) const;
    // Switch-state changes over the circuit's life, whoever made them (drivers, event devices,
    // control blocks, callers): a transient compares two readings to know that the topology
    // changed between them.
    std::uint64_t switch_state_changes() const { return switch_changes; }

    // Virtual components and the mixed-domain step. A component whose name, or a name it
    // writes a channel or a kept value under, is already another component's channel, or a
    // device's loss or temperature channel, is refused with std::invalid_argument naming
    // both (channel_name_clash); nothing else is checked here: an analysis checks the rest.
    void add_virtual_component(std::string type, std::string name, std::vector<int> nodes,
                               std::unordered_map<std::string, double> numeric_params = {},
                               std::unordered_map<std::string, std::string> metadata = {});
    std::size_t num_virtual_components() const { return virtual_component_list.size(); }
    const std::vector<VirtualComponent>& virtual_components() const { return virtual_component_list; }
    // The names the components write under, indexed as far as the list reaches now. Edits
    // in place are followed after refresh_topology or bind_virtual_components.
    const WrittenNameIndex& written_names() const;
    // The check each component's parameters last had, by position in the list: an analysis
    // start checks them all, and reads a block's lists again only when they changed.
    std::vector<CheckedBlockParameters>& checked_block_parameters() const { return block_checks; }
    std::vector<std::string> virtual_component_names() const;
    std::unordered_map<std::string, VirtualChannelMetadata> virtual_channel_metadata() const;
    // The distinct channels that every mixed-domain step writes, whatever the state: those a
    // run is sure to store a value of at each sample.
    std::size_t least_virtual_channel_count() const;
    static std::vector<std::string> mixed_domain_phase_order();
    // x must hold at least system_size() entries; a shorter vector is rejected.
    std::unordered_map<std::string, double> evaluate_virtual_signals(const Vector& x) const;
    MixedDomainStepResult execute_mixed_domain_step(const Vector& x, double sample_time);
    // The same step written over `result`, whose storage is reused: a run that keeps one
    // result takes its samples without allocating.
    void execute_mixed_domain_step_into(MixedDomainStepResult& result, const Vector& x, double sample_time);
    // What the mixed-domain steps remember from one call to the next (control blocks' and
    // event devices' values, clocks, states, buffers and histories, generators' duties),
    // saved into memory, and put back from there as it was saved; an entry a step added
    // since goes again.
    void save_mixed_domain_memory(MixedDomainMemory& memory);
    void restore_mixed_domain_memory(MixedDomainMemory& memory);
    // The channels the step would give for x at sample_time, written over `result`, with
    // everything the steps remember as it was before (memory keeps it meanwhile) and no
    // switch driven: the channels of a state that is no sample of the blocks' own. An event
    // device's state channels report the state it holds, in which its switches stay.
    void observe_mixed_domain_step_into(MixedDomainStepResult& result, MixedDomainMemory& memory, const Vector& x,
                                        double sample_time);
    // True when a sampled block (a PI or PID controller at control_sample_period, a
    // sample_hold at its own period) would take a sample at t, an instant of its clock, as
    // the next mixed-domain step's hold rule decides; false without one.
    bool sampled_block_due(double t) const;
    // Reads every virtual component's kind, numbers, modes and targets from what it stores
    // again, and drops the lists parsed from its metadata (lookup tables, transfer-function
    // coefficients) whose texts changed since they were parsed, which the first evaluation
    // parses anew. A run calls it when it starts, so that components edited in place since
    // the last run take effect; the steps then use what it read, and reach the state maps'
    // entries of each component through pointers found at its first evaluation.
    void bind_virtual_components();
    const VirtualBindings& virtual_bindings() const;
    static std::vector<std::pair<double, double>> lookup_table_points(const VirtualComponent& component);
    // Parsed once per component name (and key), kept while the component's texts are the same;
    // re-adding the component drops them.
    const std::vector<std::pair<double, double>>& lookup_points(const VirtualComponent& component);
    const std::vector<double>& array_parameter(const VirtualComponent& component, const std::string& key);

    // Assembly. State vectors must hold at least system_size() values; a shorter one
    // throws std::invalid_argument. A current source's current flows from npos through
    // the source into nneg in every form.
    using StridedVector = Eigen::Ref<const Vector, 0, Eigen::InnerStride<>>;
    void assemble_dc(SparseMatrix& G, Vector& b);
    void assemble_jacobian(SparseMatrix& J, Vector& f, const Vector& x);
    void assemble_residual(Vector& f, const Vector& x) const;
    // The residual as assemble_residual writes it; true when, in the same pass, the
    // Jacobian at x proved position for position and bit for bit the one the last
    // assemble_jacobian built (jacobian_assemblies() tells which that was). The conductance
    // list is compared with the one that assembly stamped instead of its entries. The
    // residual is each device's own current, never J x plus a remainder: a companion of
    // 1e12 S times 5 V rounds to 1e-3 A, which would swamp the milliamperes of the circuit.
    bool assemble_residual_checking_jacobian(Vector& f, const Vector& x) const;
    // Within one Newton solve of a transient step, the Jacobian entries of the conductances
    // and of every device but the diodes, controlled switches, MOSFETs, IGBTs and saturable
    // inductors (and the couplings) are the same at every iterate. Between
    // hold_linear_stamps and release_linear_stamps, a transient assemble_jacobian after the
    // first adds the entries the first one emitted for them instead of emitting them again;
    // their residual is still stamped at every iterate, so J and f are a full assembly's bit
    // for bit. Nothing the stamps read but the state may change in between: device records,
    // conductances, time, step, integrator stage or histories.
    void hold_linear_stamps() {
        linear_stamps_held = true;
        held_layout_known = false;
    }
    void release_linear_stamps() {
        linear_stamps_held = false;
        held_layout_known = false;
    }
    // Counts assemble_jacobian calls, so that a caller can tell whether the last Jacobian
    // built is still its own.
    std::uint64_t jacobian_assemblies() const { return jacobian_assembly_count; }
    // Counts the Jacobian structures built: while it stands, every Jacobian assembled since
    // has the structure of those assembled when it was read.
    std::uint64_t jacobian_structures() const { return jacobian_pattern.generation(); }
    // One harmonic-balance sample: reactive terms from the given derivatives dv (by
    // node) and di (by branch position), sources at time t.
    void assemble_residual_hb(Vector& f, const StridedVector& x, double t, std::span<const double> dv,
                              std::span<const double> di) const;
    // The DC operating point at x: capacitors open and inductors shorted exactly, every
    // other device as at time t (not the circuit's time, which the last analysis left); a
    // floating node group keeps the charge of its capacitors' initial voltages
    // (floating_charge.hpp).
    void assemble_operating_point(SparseMatrix& J, Vector& f, const Vector& x, double t);
    void assemble_operating_point_residual(Vector& f, const Vector& x, double t) const;
    void assemble_coupling_jacobian(std::vector<Triplet>& triplets, Vector& f, const Vector& x) const;
    void assemble_coupling_residual(Vector& f, const Vector& x) const;
    // Inductance at current i of a device of nominal inductance L, bent by the
    // saturable_inductor that targets its name, if any.
    double effective_inductance(const DeviceConnection& connection, double i, double L) const;
    double inductance_at(std::size_t device, double i, double L) const;
    void ensure_stage_buffers();
    void capture_trbdf2_stage1(const Vector& x);
    void capture_sdirk_stage1(const Vector& x, double h, double gamma);
    void update_history(const Vector& x, bool initialize);
    // The capacitors' currents in histories that hold the state x, from backward-Euler steps
    // of h and 2h from x to `after_h` and `after_2h`: each one's rate over them, extrapolated
    // to a step of no length (2 s(h) - s(2h), good to h^2), where that differs from the
    // current the history holds by at most band times its capacitance (band in volts per
    // second); the others keep theirs. Nothing else changes.
    void refine_capacitor_currents(const Vector& x, const Vector& after_h, const Vector& after_2h, double h,
                                   double band);
    // Capacitor and inductor histories back to the devices' initial conditions, as a new
    // circuit holds them.
    void restore_initial_conditions();
    int apply_numerical_regularization(double mosfet_kp_max = 8.0, double mosfet_g_off_min = 1e-7,
                                       double diode_g_on_max = 300.0, double diode_g_off_min = 1e-9,
                                       double igbt_g_on_max = 5000.0, double igbt_g_off_min = 1e-9,
                                       double switch_g_on_max = 5e5, double switch_g_off_min = 1e-9,
                                       double vcswitch_g_on_max = 5e5, double vcswitch_g_off_min = 1e-9);

    // Members, in the order of the circuit's data model.
    std::vector<DeviceVariant> devices;
    std::vector<VirtualComponent> virtual_component_list;
    std::unordered_map<std::string, double> control_values;
    std::unordered_map<std::string, double> control_previous_inputs;
    std::unordered_map<std::string, double> control_last_update_times;
    std::unordered_map<std::string, bool> discrete_states;
    std::unordered_map<std::string, std::deque<std::pair<double, double>>> delay_buffers;
    std::unordered_map<std::string, std::vector<std::pair<double, double>>> lookup_points_cache;
    std::unordered_map<std::string, std::vector<double>> array_parameter_cache;
    std::unordered_map<std::string, std::deque<double>> transfer_input_history;
    std::unordered_map<std::string, std::deque<double>> transfer_output_history;
    std::vector<DeviceConnection> connections;
    std::unordered_map<std::string, std::size_t> device_index_by_name;
    std::vector<std::size_t> node_device_count;
    // Electrothermal conductance scale per device, written by the thermal service only,
    // through set_thermal_scale.
    std::vector<double> thermal_scale;
    std::vector<SwitchOverride> switch_overrides;
    std::unordered_map<std::string, std::string> switch_driver_bindings;
    std::vector<ConductanceStamp> conductances;
    std::unordered_map<std::string, int> node_index_by_name;
    std::vector<std::string> node_name_list;
    int branch_count = 0;
    double dt = 1e-6;
    Integrator integrator = Integrator::Trapezoidal;
    int companion_order = 2;  // 1 selects backward-Euler companions, anything else trapezoidal
    double time = 0.0;
    // Set while a step that ends on a source edge is solved: the sources then take their
    // level before the edge, which holds over the whole step.
    bool sources_before_edge = false;
    // Set by a run just before a sample's mixed-domain step when it followed the switch
    // drivers at exactly the sample's time and nothing could have changed a source, a switch
    // or a binding since: the step's own pass would switch nothing. Every step clears it.
    bool switch_drivers_current = false;
    // Set with it, by a run that lets no caller's code run between its samples' steps: the
    // nodes, devices and components, and the result the step writes into, are as the run's
    // previous sample step left them, so the step checks none of them again. Every step
    // clears it.
    bool mixed_domain_inputs_current = false;
    double control_sample_period = 0.0;  // 0 evaluates controllers at every sample
    // How far from a control sample instant the running analysis may end the step that
    // meets it (SampleClock); 0 outside a run.
    double control_sample_reach = 0.0;
    // How far after a time an edge of a pwm_generator whose duty follows its input counts as
    // passed at it (NaturalWindow::reach): within a run, the distance by which its steps may
    // end short of such an edge; 0 outside a run.
    double generator_edge_reach = 0.0;
    // Within a run, its step floor: the PWM and pulse sources stamp an edge within
    // edge_search_tolerance of it of the time as reached (or, before an edge, not yet left),
    // as the event scheduler counts it passed or reached there. 0 outside a run.
    double source_edge_floor = 0.0;
    bool multistage_active = false;
    int multistage_kind = 0;  // 1 = variable-step BDF2 stage, 2 = SDIRK stage
    Integrator multistage_integrator = Integrator::Trapezoidal;
    int multistage_stage = 0;
    double sdirk_h = 0.0;
    double bdf2_h1 = 0.0;
    double bdf2_h2 = 0.0;
    double sdirk_c1 = 0.0;
    double sdirk_a21 = 0.0;
    double sdirk_gamma = 0.0;
    std::vector<double> trbdf2_capacitor_stage;
    std::vector<double> trbdf2_inductor_stage;
    std::vector<double> sdirk_capacitor_stage;
    std::vector<double> sdirk_inductor_stage;
    std::vector<Triplet> dc_triplets;
    std::vector<Triplet> jacobian_triplets;

private:
    // One assembly of the Jacobian and residual, or of the residual only, in a context.
    void assemble_system_in(const StampContext& context, SparseMatrix& J, Vector& f, const Vector& x);
    void assemble_residual_in(const StampContext& context, Vector& f, const Vector& x) const;

    void check_node_index(int node) const;
    void register_device(std::size_t index);
    // Appends the device and its connection record and registers it; returns its index.
    std::size_t place_device(DeviceVariant device, std::vector<int> nodes, int branch_currents);
    std::size_t find_device(const std::string& name) const;
    PWMVoltageSource& pwm_source(const std::string& name);
    const PWMVoltageSource& pwm_source(const std::string& name) const;

    // Phases of execute_mixed_domain_step, in the order the step runs them.
    // Each writes its channels through virtual_bound.channels.
    void run_control_phase(const Vector& x, double t);
    void run_switch_driver_phase(double t);
    void run_event_phase(const Vector& x, double t);
    void run_instrumentation_phase(const Vector& x);
    void run_scope_and_electrical_phase(const Vector& x);
    // Driver sources in the order of their first binding: two drivers on one switch must
    // settle the same way on every platform, which hash-map order cannot promise.
    std::vector<std::string> switch_driver_order;
    // The bindings in that order as device indices (a source that is not a device is left
    // out; a target that is not a switch keeps its name for the error), resolved when a
    // binding, the device list or refresh_topology asks for it.
    struct ResolvedDriver {
        std::size_t source = 0;
        std::size_t target = 0;  // devices.size() when the name is not a device
        std::string target_name;
    };
    // The bindings resolved against the devices as they are now.
    std::vector<ResolvedDriver> driver_list() const;
    void resolve_switch_drivers();
    void follow_generator_targets(double t);
    // Sets a switch-like device's state; false when the device is not one.
    bool set_switch_state_of(std::size_t index, bool closed);
    friend void drive_target(Circuit& circuit, const DeviceTarget& target, bool closed);
    // An ideal switch that already is as set_switch_state_of(index, closed) would leave it,
    // with nothing to count: most follows of a driver find its switch so.
    bool ideal_switch_holds(std::size_t index, bool closed) const;
    std::vector<ResolvedDriver> resolved_drivers;
    mutable bool drivers_resolved = false;
    std::size_t drivers_resolved_devices = 0;
    std::size_t drivers_resolved_bindings = 0;
    std::uint64_t switch_changes = 0;
    // Set while observe_mixed_domain_step_into runs: the step drives no switch.
    bool observing_channels = false;
    mutable std::uint64_t structure_revision = 0;
    mutable WrittenNameIndex written_name_index;
    // What each entry of lookup_points_cache and array_parameter_cache was parsed from, by
    // the entry's key: what bind_virtual_components compares with the component.
    std::unordered_map<std::string, ParsedListSource> lookup_points_sources;
    std::unordered_map<std::string, ParsedListSource> array_parameter_sources;
    mutable std::vector<CheckedBlockParameters> block_checks;
    void drop_stale_list_caches();
    // Reused for the "name.suffix" keys of the scheduler state, so that steps after the
    // first build them without allocating.
    std::string state_key_scratch;

    void check_state_length(Eigen::Index length, const char* what) const;

    JacobianPattern jacobian_pattern;
    // The conductance list the last Jacobian assembly stamped and the entries it emitted.
    void remember_jacobian_conductances(const StampContext& context);
    std::vector<ConductanceStamp> jacobian_conductances;
    // The remembered list was stamped through the cut-set rows.
    bool jacobian_conductances_cut = false;
    std::size_t jacobian_conductance_entries = 0;
    // J's values once the conductances were stamped, and the entries they emitted, from the
    // last Jacobian assembly (known only while that assembly wrote the triplets last): a
    // variable step changes the devices' entries, not the conductances'.
    std::vector<double> conductance_prefix;
    std::size_t conductance_prefix_entries = 0;
    std::uint64_t conductance_prefix_structure = 0;
    std::uint64_t conductance_prefix_bindings = 0;  // their resolution: the cut-set rows it gave
    bool conductance_prefix_known = false;
    std::uint64_t jacobian_assembly_count = 0;
    // What hold_linear_stamps keeps, by position in the listed devices: where each one's
    // entries begin (the end of the last one closing the list), whether they are fixed in
    // the step, and a waveform source's voltage.
    bool assemble_jacobian_holding_stamps(SparseMatrix& J, Vector& f, const Vector& x);
    bool assemble_jacobian_from_held_stamps(SparseMatrix& J, Vector& f, const Vector& x);
    void assemble_residual_while_held(Vector& f, const Vector& x) const;
    enum class HeldKind : unsigned char { stamped, fixed, source };
    StampContext held_context;
    bool linear_stamps_held = false;
    bool held_layout_known = false;
    std::vector<std::size_t> held_entry_begin;
    std::vector<HeldKind> held_kind;
    std::vector<double> held_source_voltage;
    std::size_t timestep_devices = 0;  // devices that were given dt
    AnalysisFlag analysis_in_progress;

    // Shifts the stored branch indices to the current node count.
    void refresh_numbering() const;
    // assembly_bindings once something was renumbered, resized or moved.
    const AssemblyBindings& refreshed_bindings() const;
    // Node count the stored branch indices are numbered for.
    mutable int numbered_nodes = 0;
    mutable AssemblyBindings bindings;
    mutable VirtualBindings virtual_bound;
};

inline bool AssemblyBindings::current_for(const Circuit& circuit) const {
    return resolved && devices == circuit.devices.size() && terminals.size() == circuit.connections.size() &&
           nodes == circuit.num_nodes() && components == circuit.virtual_component_list.size() &&
           component_storage == circuit.virtual_component_list.data();
}

// Read several times a step: the usual case, nothing renumbered or resized since the last
// resolution, is tested in line.
inline const AssemblyBindings& Circuit::assembly_bindings() const {
    if (numbered_nodes == num_nodes() && bindings.current_for(*this)) [[likely]] {
        return bindings;
    }
    return refreshed_bindings();
}

}  // namespace tarvex::v1
