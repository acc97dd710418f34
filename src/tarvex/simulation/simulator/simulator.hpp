#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/stepping/advanced_timestep_controller.hpp"
#include "tarvex/simulation/stepping/bdf_order_controller.hpp"
#include "tarvex/simulation/node_shunt.hpp"
#include "tarvex/simulation/stepping/richardson_lte_estimator.hpp"
#include "tarvex/simulation/stepping/step_plan.hpp"
#include "tarvex/simulation/services/transient_services.hpp"
#include "tarvex/simulation/simulation_control.hpp"
#include "tarvex/simulation/records/simulation_event.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/records/simulation_progress.hpp"
#include "tarvex/simulation/records/simulation_result.hpp"
#include "tarvex/simulation/simulator/output_budget.hpp"
#include "tarvex/simulation/simulator/runtime_modules.hpp"
#include "tarvex/simulation/integration/stepper.hpp"
#include "tarvex/simulation/records/steady_state_result.hpp"
#include "tarvex/simulation/records/step_path_record.hpp"
#include "tarvex/simulation/switch_monitors.hpp"
#include "tarvex/simulation/losses/switching_energy.hpp"
#include "tarvex/solvers/dc/dc_analysis_result.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"
#include "tarvex/solvers/solver_status.hpp"
#include "tarvex/solvers/telemetry_clock.hpp"

namespace tarvex::v1 {

// Every analysis of a circuit runs through a Simulator. The constructor adapts its copy of
// the options to the circuit and wires the transient services to the circuit, that copy
// and the Newton solver; the services keep plain pointers to all three, so a simulator is
// neither copied nor moved, and the circuit must outlive it.
//
// Each concern (construction, DC point, steps, switch events) has its own source file. The
// members are public, as the circuit's are: the stages of a run (steps, event location,
// recovery, runtime modules) share them as run state.
class Simulator {
public:
    // A switch watched for events: a voltage-controlled switch's threshold monitor, or a
    // forced switch (control node -1, threshold 0). Node indices are -1 for ground.
    struct SwitchMonitor {
        std::string name;
        int control_node = -1;
        int t1_node = -1;
        int t2_node = -1;
        double threshold = 0.0;  // V
    };
    using EventCallback = std::function<void(const SwitchEvent&)>;
    // Receives every emitted output sample (time, state).
    using DataCallback = std::function<void(double, const Eigen::VectorXd&)>;

    // Throws std::invalid_argument when the runtime modules cannot be resolved, and
    // std::runtime_error while an analysis runs on the circuit: building a simulator writes
    // the circuit's control sample period and thermal scales, which that analysis reads.
    Simulator(Circuit& circuit, const SimulationOptions& options);
    // A simulator that serves an analysis already running on the circuit (a start-up
    // fallback, a shooting cycle, a seed run): `running` is that analysis's claim, under
    // which this simulator's own analyses then run instead of claiming the circuit again.
    Simulator(Circuit& circuit, const SimulationOptions& options, const AnalysisClaim& running);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    Simulator(Simulator&&) = delete;
    Simulator& operator=(Simulator&&) = delete;

    // Replaces the options as given: the constructor's adaptations are not repeated and
    // nothing is rebuilt, also when the circuit changes afterwards. This and the two setters
    // below throw std::runtime_error while an analysis runs on the circuit, which may be
    // reading these very options.
    void set_options(const SimulationOptions& new_options);
    // A device keeps either flat energies or a surface; setting one drops the other.
    void set_switching_energy(const std::string& device_name, const SwitchingEnergy& energy);
    void set_switching_energy_surface(const std::string& device_name, const SwitchingEnergySurface3D& surface);
    // Appends a trace entry when options.fallback_policy.trace_retries is set.
    void record_fallback_event(SimulationResult& result, int step_index, int retry_index, double time, double dt,
                               FallbackReasonCode reason, SolverStatus status, std::string_view action) const;

    // Every analysis below claims the circuit for its whole length (Circuit::analysis_flag):
    // started while another analysis runs on the same circuit, from any thread or from one
    // of that analysis's callbacks, it throws std::runtime_error and changes nothing.
    // Each sees the circuit as it is when it starts: when nodes, devices, virtual components
    // or driver bindings were added since the simulator was built (Circuit::revision), what
    // construction derived from the circuit is derived again first (follow_circuit_changes),
    // keeping what the setters set.

    // The sources and the switches they drive as at options.tstart, the devices' initial
    // conditions and the thermal scales of these options, whatever earlier runs left in the
    // circuit. Leaves the circuit in its DC setting (time tstart, 1e6 s timestep, BDF1).
    DCAnalysisResult dc_operating_point();

    // Transient runs. Bad inputs and numerical trouble come back as failed results; only
    // exceptions of the callbacks, the control and the services leave these calls.
    // From the DC operating point; when it fails and options.linear_solver.allow_fallback
    // is set, from the circuit's initial state on a hardened second simulator.
    SimulationResult run_transient(DataCallback data_callback = {}, EventCallback event_callback = {},
                                   tarvex::SimulationControl* control = nullptr);
    // From x0, after validating it, the time window, the step bounds and the thermal settings.
    SimulationResult run_transient(const Eigen::VectorXd& x0, DataCallback data_callback = {},
                                   EventCallback event_callback = {}, tarvex::SimulationControl* control = nullptr);
    // An Eigen expression as x0 (Eigen::VectorXd::Zero(n)): without this it would convert to
    // a data callback as readily as to a state.
    template <typename Derived>
    SimulationResult run_transient(const Eigen::MatrixBase<Derived>& x0, DataCallback data_callback = {},
                                   EventCallback event_callback = {}, tarvex::SimulationControl* control = nullptr) {
        return run_transient(Eigen::VectorXd(x0), std::move(data_callback), std::move(event_callback), control);
    }
    // Like the first form, with throttled progress reports and a final one.
    SimulationResult run_transient_with_progress(DataCallback data_callback, EventCallback event_callback,
                                                 tarvex::SimulationControl* control,
                                                 const tarvex::ProgressCallbackConfig& progress);
    // The transient loop over a validated x0 and valid options.
    SimulationResult run_transient_native_impl(const Eigen::VectorXd& x0, DataCallback data_callback,
                                               EventCallback event_callback, tarvex::SimulationControl* control);

    // Periodic steady state, from the DC operating point or from x0. Bad options and
    // failures come back in the result. Each call solves on simulators and a Newton solver
    // of its own, leaving this one as it was (the DC-seeded forms run the DC point on it).
    // A control, when given, is polled at least once per cycle or Newton iteration and
    // once per step of every cycle; a stop ends the analysis with UserStopRequested.
    PeriodicSteadyStateResult run_periodic_shooting(const PeriodicSteadyStateOptions& periodic,
                                                    tarvex::SimulationControl* control = nullptr);
    PeriodicSteadyStateResult run_periodic_shooting(const Eigen::VectorXd& x0,
                                                    const PeriodicSteadyStateOptions& periodic,
                                                    tarvex::SimulationControl* control = nullptr);
    HarmonicBalanceResult run_harmonic_balance(const HarmonicBalanceOptions& hb,
                                               tarvex::SimulationControl* control = nullptr);
    HarmonicBalanceResult run_harmonic_balance(const Eigen::VectorXd& x0, const HarmonicBalanceOptions& hb,
                                               tarvex::SimulationControl* control = nullptr);

    // One implicit step from x (the state at t_next - dt) to t_next. A failed solve is a
    // result whose status is not Success; the device histories are not advanced. x must
    // hold exactly the circuit's unknowns (std::invalid_argument otherwise).
    NewtonResult solve_step(double t_next, double dt, const Eigen::VectorXd& x);
    // The same step written over `result`, whose storage is reused: the transient loop keeps
    // one result between steps, so that a step allocates nothing. x must not be
    // result.solution.
    void solve_step_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    // The two-stage steps integrate over the step's own length, however short (also below
    // options.dt_min); a step of zero or less is refused as an invalid split.
    NewtonResult solve_trbdf2_step(double t_next, double dt, const Eigen::VectorXd& x);
    // Also the step of RosenbrockW, which the circuit then carries as its integrator.
    NewtonResult solve_sdirk2_step(double t_next, double dt, const Eigen::VectorXd& x, Integrator integrator);

    // Locates the crossing of the monitor's threshold in (t0, t1] by bisection over steps
    // re-solved from x0 (the accepted state at t0). False when t1 <= t0 or the step over
    // the whole interval fails. event_time and event_state always belong to the same instant.
    bool find_switch_event_time(const SwitchMonitor& monitor, double t0, double t1, const Eigen::VectorXd& x0,
                                double& event_time, Eigen::VectorXd& event_state);
    // Records the event in the result, tells the callback (when set) and books the
    // transition's switching energy, all at the switch voltage of x and the current its
    // conductance for the new state gives there.
    void record_switch_event(const SwitchMonitor& monitor, double time, const Eigen::VectorXd& x, bool on,
                             SimulationResult& result, EventCallback callback);
    // The same from the states on either side of the edge: an event is reported and priced
    // at the voltage the switch blocks and the current it commutates. A turn-on takes the
    // voltage of x_before and the current of x_after, a turn-off the current of x_before and
    // the voltage of x_after; each current is what the device carries in that state.
    void record_switch_event(const SwitchMonitor& monitor, double time, const Eigen::VectorXd& x_before,
                             const Eigen::VectorXd& x_after, bool on, SimulationResult& result,
                             EventCallback callback);
    // Energy of one transition of the named device at |voltage| and |current|, never negative.
    double resolve_switching_event_energy(const std::string& device_name, bool turn_on, double voltage,
                                          double current) const;
    void accumulate_switching_loss(const std::string& device_name, bool turn_on, double energy);
    void accumulate_reverse_recovery_loss(const std::string& device_name, double energy);

    Circuit& circuit;
    SimulationOptions options;
    NewtonRaphsonSolver<RuntimeLinearSolver> newton_solver;
    std::vector<SwitchThresholdEventMonitor> threshold_monitors;
    std::vector<ForcedSwitchRecord> forced_switches;
    std::unordered_map<std::string, std::size_t> device_index;
    double transient_gmin = 0.0;  // S; 0 means no shunt
    AdvancedTimestepController timestep_controller;
    RichardsonLTEEstimator lte_estimator;
    BDFOrderController bdf_controller;
    TransientServiceRegistry services;
    std::vector<RuntimeModuleDescriptor> runtime_modules;
    RuntimeModuleResolution module_resolution;
    StepPathRecord last_step_path;
    bool segment_disabled = false;
    AssemblerTelemetry direct_assembly_telemetry;
    // Bytes the stored output of one transient (times, states, channels, trace, events and
    // their texts) may take: a run that needs more is refused up front or ends early as
    // failed (output_budget.hpp). By default half the memory the process may use.
    std::size_t output_byte_limit = default_output_byte_limit();
    // False: a transient keeps only its last two samples, with their channel values, and
    // drops its events and trace entries as it goes, so that a run of any length holds the
    // same memory and allocates nothing per sample, and the output budget bounds nothing;
    // each sample reaches the data callback as usual. For a caller that writes the samples
    // elsewhere as they come; the result then has no loss or thermal summaries and no
    // electrothermal rows.
    bool keep_output = true;
    // True: a run also records the state just after a source edge that a sample falls on (a
    // grid point of a fixed run, a step's end in a variable one), as a second sample a moment
    // after that sample. False for a caller that writes exactly one sample per grid point; the
    // run's states are the same either way.
    bool record_edge_states = true;

private:
    friend class TransientRun;
    friend class Stepper;

    // The claim one analysis of this simulator runs under: its own, taken for the call, or
    // the claim of the running analysis this simulator serves.
    class AnalysisHold {
    public:
        explicit AnalysisHold(Simulator& simulator) : held(simulator.running_claim) {
            if (held == nullptr) {
                own.emplace(simulator.circuit.analysis_flag());
                held = &*own;
            }
            simulator.follow_circuit_changes();
        }
        const AnalysisClaim& claim() const { return *held; }

    private:
        std::optional<AnalysisClaim> own;
        const AnalysisClaim* held;
    };
    Simulator(Circuit& circuit, const SimulationOptions& options, const AnalysisClaim* running);
    void refuse_while_analysed() const;

    // The analyses behind the public entries, run under a claim the caller holds.
    DCAnalysisResult solve_dc_point();
    SimulationResult transient_from_dc_point(DataCallback data_callback, EventCallback event_callback,
                                             tarvex::SimulationControl* control, const AnalysisClaim& claim);
    SimulationResult transient_from_state(const Eigen::VectorXd& x0, DataCallback data_callback,
                                          EventCallback event_callback, tarvex::SimulationControl* control);
    PeriodicSteadyStateResult shooting_from_state(const Eigen::VectorXd& x0, const PeriodicSteadyStateOptions& periodic,
                                                  tarvex::SimulationControl* control, const AnalysisClaim& claim);
    HarmonicBalanceResult harmonic_balance_from_state(const Eigen::VectorXd& x0, const HarmonicBalanceOptions& hb,
                                                      tarvex::SimulationControl* control, const AnalysisClaim& claim);

    // One shooting cycle: the transient from x0 that goes on from the companion histories
    // the circuit holds instead of starting at rest. A variable cycle records its steps into
    // plan, or with follow_plan takes the steps plan holds.
    SimulationResult run_cycle(const Eigen::VectorXd& x0, tarvex::SimulationControl* control, StepPlan& plan,
                               bool follow_plan);
    // What construction derives from the circuit, derived again when the circuit's revision
    // moved since: the options adapted to it (while they are the constructor's, with what
    // the switching-energy setters changed), the solver settings and controllers that follow
    // from them, the device tables and the loss and thermal services' tables. Options set
    // through set_options stay as set; the solver's sizes and the circuit's control sample
    // period follow the circuit. Options written into the public member directly, not
    // through set_options, are adapted options like the constructor's and derived again.
    void follow_circuit_changes();
    void rebuild_controllers();
    void rebuild_device_tables();
    void initialize_loss_and_thermal_services();
    // Public entries take only states of exactly the circuit's unknowns and monitors of
    // its nodes; both throw std::invalid_argument otherwise.
    void check_state(const Eigen::VectorXd& x) const;
    void check_monitor(const SwitchMonitor& monitor) const;

    // A single-stage step (the projected wrapper, or the direct solve) at the time and step
    // the stepper set.
    void solve_single_stage_into(NewtonResult& result, double t_next, double dt, const Eigen::VectorXd& x);
    void solve_step_projected_into(NewtonResult& result, const Eigen::VectorXd& x, const StepAttemptContext& context,
                                   bool fallback);
    void solve_direct_into(NewtonResult& result, const Eigen::VectorXd& x);
    void step_system_callback(const Eigen::VectorXd& x, Eigen::VectorXd& f, SparseMatrix& J);
    void step_residual_callback(const Eigen::VectorXd& x, Eigen::VectorXd& f);

    // The switching energy of a transition: the device's surface at (|current|, |voltage|,
    // device temperature), extended beyond its axes, else its flat eon or eoff; false when it
    // has neither.
    bool lookup_switching_energy(const std::string& device_name, bool turn_on, double voltage, double current,
                                 double& energy) const;
    // Appends the event, tells the callback and books its energy at (voltage, current).
    void report_switch_event(const SwitchMonitor& monitor, double time, bool on, double voltage, double current,
                             SimulationResult& result, const EventCallback& callback);
    // The current the monitored switch carries at x while on.
    double on_state_current(const SwitchMonitor& monitor, const Eigen::VectorXd& x) const;

    // Set when this simulator serves an analysis that holds the circuit already.
    const AnalysisClaim* running_claim = nullptr;
    // The options construction adapts to the circuit, with what the setters changed since.
    SimulationOptions requested_options;
    // False once set_options replaced the adapted options.
    bool options_adapted = true;
    // The circuit's revision the derived tables and adapted options were built from.
    std::uint64_t built_for_revision = 0;
    NodeShuntAssembly shunted_assembly;
    TelemetryClock direct_assembly_clock;  // times the direct path's assemblies
    // The segment stepper's result, kept between steps for its storage.
    SegmentStepResult segment_step;
    // Takes every step of this simulator's analyses: the one writer of the circuit's
    // integration state.
    Stepper stepper{*this};
};

}  // namespace tarvex::v1
