#pragma once

#include <memory>

#include "tarvex/simulation/services/transient_services.hpp"

namespace tarvex::v1 {

// The default services one by one, for the registry builder. Circuit, options and Newton
// solver are held by plain pointer and must outlive the service; the shared services passed
// in are kept alive by the service that calls them.

// Assembles with the step size it is given: no floor at dt_min, so that every stage of a
// multistage step is assembled with its own length.
std::shared_ptr<EquationAssemblerService> make_default_equation_assembler_service(Circuit& circuit);
std::shared_ptr<NonlinearSolveService> make_default_nonlinear_solve_service(
    NewtonRaphsonSolver<RuntimeLinearSolver>& newton_solver, std::shared_ptr<EquationAssemblerService> assembler);
std::shared_ptr<LinearSolveService> make_default_linear_solve_service(RuntimeLinearSolver& solver);
// The source lists are collected now, and again whenever the circuit's revision moved since;
// only while options.enable_events is set.
std::shared_ptr<EventSchedulerService> make_default_event_scheduler_service(const Circuit& circuit,
                                                                            const SimulationOptions& options);
// The back-off factor is fixed now from options.stiffness_config.dt_backoff.
std::shared_ptr<RecoveryManagerService> make_default_recovery_manager_service(const SimulationOptions& options);
std::shared_ptr<TelemetryCollectorService> make_default_telemetry_collector_service();

std::shared_ptr<SegmentModelService> make_default_segment_model_service(
    const Circuit& circuit, std::shared_ptr<EquationAssemblerService> assembler);
// The nonlinear-solve service supplies the residual tolerance a segment step must meet.
std::shared_ptr<SegmentStepperService> make_default_segment_stepper_service(
    std::shared_ptr<EquationAssemblerService> assembler, std::shared_ptr<LinearSolveService> linear_solve,
    std::shared_ptr<NonlinearSolveService> nonlinear_solve);

}  // namespace tarvex::v1
