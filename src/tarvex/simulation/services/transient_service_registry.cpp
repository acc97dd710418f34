/*
 * Wires the default transient services to one circuit, options object and Newton solver. The
 * equation assembler is built first because the nonlinear solve, the segment model and, through
 * them, the segment stepper share that one instance. The linear-solve service wraps the Newton
 * solver's own linear solver, so both work on the same object. The loss and thermal services are
 * initialized before the registry is returned.
 */
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/simulation/services/transient_services.hpp"

namespace tarvex::v1 {
namespace {

// Nothing to collect by default; the hooks exist for callers that watch the steps.
class DefaultTelemetryCollectorService final : public TelemetryCollectorService {
public:
    // All three hooks do nothing, so the loop may call them unconditionally.
    void on_step_attempt(const StepAttemptContext&) override {}
    void on_step_accepted(const Eigen::VectorXd&, double, double) override {}
    void on_step_rejected(const RecoveryPlan&) override {}
};

}  // namespace

std::shared_ptr<TelemetryCollectorService> make_default_telemetry_collector_service() {
    return std::make_shared<DefaultTelemetryCollectorService>();
}

TransientServiceRegistry make_default_transient_service_registry(
    Circuit& circuit, const SimulationOptions& options, NewtonRaphsonSolver<RuntimeLinearSolver>& newton_solver) {
    TransientServiceRegistry registry;
    // One assembler instance is handed to each service below, so assembler state such as
    // regularisation is shared between them.
    registry.equation_assembler = make_default_equation_assembler_service(circuit);
    registry.nonlinear_solve = make_default_nonlinear_solve_service(newton_solver, registry.equation_assembler);
    registry.segment_model = make_default_segment_model_service(circuit, registry.equation_assembler);
    // The Newton solver's own linear solver, not a second one.
    registry.linear_solve = make_default_linear_solve_service(newton_solver.linear_solver());
    registry.segment_stepper = make_default_segment_stepper_service(registry.equation_assembler,
                                                                    registry.linear_solve, registry.nonlinear_solve);
    registry.event_scheduler = make_default_event_scheduler_service(circuit, options);
    registry.recovery_manager = make_default_recovery_manager_service(options);
    registry.telemetry_collector = make_default_telemetry_collector_service();
    registry.loss = make_default_loss_service(circuit, options);
    // Initialized right after creation, so the returned registry is ready for a run.
    registry.loss->initialize();
    registry.thermal = make_default_thermal_service(circuit, options);
    registry.thermal->initialize();
    return registry;
}

}  // namespace tarvex::v1
