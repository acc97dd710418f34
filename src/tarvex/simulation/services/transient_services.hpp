#pragma once

#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tarvex/simulation/losses/loss_service.hpp"
#include "tarvex/simulation/segment/segment_records.hpp"
#include "tarvex/simulation/services/step_records.hpp"
#include "tarvex/simulation/thermal/thermal_service.hpp"
#include "tarvex/solvers/newton/newton_options.hpp"
#include "tarvex/solvers/newton/newton_result.hpp"
#include "tarvex/solvers/newton/newton_solver.hpp"
#include "tarvex/solvers/linear/runtime_linear_solver.hpp"

namespace tarvex::v1 {

class Circuit;
struct SimulationOptions;

class EquationAssemblerService {
public:
    using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    virtual ~EquationAssemblerService() = default;
    virtual void assemble_system(const Eigen::VectorXd& x, SparseMatrix& J, Eigen::VectorXd& f, double t,
                                 double dt) = 0;
    virtual void assemble_residual(const Eigen::VectorXd& x, Eigen::VectorXd& f, double t, double dt) = 0;
    // The residual at x and (t, dt), as assemble_residual writes it; true when, in the same
    // pass, the Jacobian at x proved bit for bit the one the circuit last assembled, under the
    // regularisation of this service's last assemble_system, so that a caller whose own
    // system assembly built it may keep it. On false f holds nothing of use: a service that
    // cannot tell returns false.
    virtual bool assemble_residual_checking_jacobian(const Eigen::VectorXd& /*x*/, Eigen::VectorXd& /*f*/,
                                                     double /*t*/, double /*dt*/) {
        return false;
    }
    virtual void set_regularization(double g) = 0;
    virtual double regularization() const = 0;
    virtual AssemblerTelemetry telemetry() const = 0;
    virtual void reset_telemetry() = 0;
};

class SegmentModelService {
public:
    virtual ~SegmentModelService() = default;
    virtual SegmentModel build_model(const Eigen::VectorXd& x, const StepAttemptContext& context) = 0;
};

class SegmentStepperService {
public:
    virtual ~SegmentStepperService() = default;
    // Writes the step over `out`, reusing its storage: a run that keeps one result steps
    // without allocating.
    virtual void step_into(SegmentStepResult& out, const SegmentModel& model, const Eigen::VectorXd& x,
                           const StepAttemptContext& context) = 0;
    SegmentStepResult step(const SegmentModel& model, const Eigen::VectorXd& x, const StepAttemptContext& context) {
        SegmentStepResult out;
        step_into(out, model, x, context);
        return out;
    }
};

class NonlinearSolveService {
public:
    virtual ~NonlinearSolveService() = default;
    virtual NewtonResult solve(const Eigen::VectorXd& x0, double t, double dt) = 0;
    // The same solve written over `result`; a service that can reuse its storage overrides
    // this. x0 must not be result.solution.
    virtual void solve_into(NewtonResult& result, const Eigen::VectorXd& x0, double t, double dt) {
        result = solve(x0, t, dt);
    }
    virtual const NewtonOptions& newton_options() const = 0;
    virtual void set_newton_options(const NewtonOptions& options) = 0;
};

class LinearSolveService {
public:
    virtual ~LinearSolveService() = default;
    virtual RuntimeLinearSolver& linear_solver() = 0;
    virtual const RuntimeLinearSolver& linear_solver() const = 0;
};

class EventSchedulerService {
public:
    virtual ~EventSchedulerService() = default;
    virtual double clip_step_end(const StepAttemptContext& context, double proposed_end) {
        return scheduled_step_end(context, proposed_end).time;
    }
    // The end clip_step_end gives, with what lies there.
    virtual ScheduledStepEnd scheduled_step_end(const StepAttemptContext& context, double proposed_end) = 0;
};

class RecoveryManagerService {
public:
    virtual ~RecoveryManagerService() = default;
    virtual RecoveryPlan plan(const StepAttemptContext& context) = 0;
};

class TelemetryCollectorService {
public:
    virtual ~TelemetryCollectorService() = default;
    virtual void on_step_attempt(const StepAttemptContext& context) = 0;
    virtual void on_step_accepted(const Eigen::VectorXd& x, double t_new, double dt) = 0;
    virtual void on_step_rejected(const RecoveryPlan& plan) = 0;
};

// The ten services a transient run reaches everything through.
struct TransientServiceRegistry {
    std::shared_ptr<EquationAssemblerService> equation_assembler;
    std::shared_ptr<SegmentModelService> segment_model;
    std::shared_ptr<SegmentStepperService> segment_stepper;
    std::shared_ptr<NonlinearSolveService> nonlinear_solve;
    std::shared_ptr<LinearSolveService> linear_solve;
    std::shared_ptr<EventSchedulerService> event_scheduler;
    std::shared_ptr<RecoveryManagerService> recovery_manager;
    std::shared_ptr<TelemetryCollectorService> telemetry_collector;
    std::shared_ptr<LossService> loss;
    std::shared_ptr<ThermalService> thermal;
    // Nothing reads these two; they mark a registry built with every service in place.
    bool electrical_services_enabled = true;
    bool thermal_services_enabled = true;
};

// The default services wired to a simulator's circuit, options copy and Newton solver; all
// three must outlive the registry.
TransientServiceRegistry make_default_transient_service_registry(
    Circuit& circuit, const SimulationOptions& options, NewtonRaphsonSolver<RuntimeLinearSolver>& newton_solver);

}  // namespace tarvex::v1
