#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/node_shunt.hpp"
#include "tarvex/simulation/services/default_services.hpp"
#include "tarvex/solvers/telemetry_clock.hpp"

namespace tarvex::v1 {
namespace {

bool differs(double a, double b) {
    return std::abs(a - b) > 1e-12 * std::max({std::abs(a), 1.0, std::abs(b)});
}

// Every Newton evaluation of a step goes through here. The step size is taken as given:
// a multistage step assembles each stage with its own length, and the callers that need a
// floor at dt_min apply it to their own step.
class DefaultEquationAssemblerService final : public EquationAssemblerService {
public:
    explicit DefaultEquationAssemblerService(Circuit& circuit) : circuit(&circuit) {}

    void assemble_system(const Eigen::VectorXd& x, SparseMatrix& J, Eigen::VectorXd& f, double t,
                         double dt) override {
        const TelemetryClock::Mark start = clock.start();
        refresh_time(t, dt);
        shunted.assemble_system(*circuit, x, regularization_conductance, J, f);
        system_regularization = regularization_conductance;
        telemetry_counters.system_calls += 1;
        telemetry_counters.system_seconds += clock.seconds_since(start);
    }

    void assemble_residual(const Eigen::VectorXd& x, Eigen::VectorXd& f, double t, double dt) override {
        const TelemetryClock::Mark start = clock.start();
        refresh_time(t, dt);
        NodeShuntAssembly::assemble_residual(*circuit, x, regularization_conductance, f);
        telemetry_counters.residual_calls += 1;
        telemetry_counters.residual_seconds += clock.seconds_since(start);
    }

    bool assemble_residual_checking_jacobian(const Eigen::VectorXd& x, Eigen::VectorXd& f, double t,
                                             double dt) override {
        const TelemetryClock::Mark start = clock.start();
        refresh_time(t, dt);
        // The node shunt's Jacobian part is the regularisation, compared with that of the
        // last system assembly.
        const bool same =
            NodeShuntAssembly::assemble_residual_checking_jacobian(*circuit, x, regularization_conductance, f) &&
            regularization_conductance == system_regularization;
        telemetry_counters.residual_calls += 1;
        telemetry_counters.residual_seconds += clock.seconds_since(start);
        return same;
    }

    void set_regularization(double g) override { regularization_conductance = std::max(g, 0.0); }
    double regularization() const override { return regularization_conductance; }
    AssemblerTelemetry telemetry() const override { return telemetry_counters; }
    void reset_telemetry() override { telemetry_counters = AssemblerTelemetry{}; }

private:
    // Circuit::set_timestep walks every reactive device; it runs only when dt moved (or the
    // circuit was given another step since), and the time is set only when t moved.
    void refresh_time(double t, double dt) {
        if (cache_valid && !differs(t, cached_time) && !differs(dt, cached_dt)) {
            return;
        }
        circuit->set_current_time(t);
        if (!cache_valid || differs(dt, cached_dt) || circuit->timestep() != dt) {
            circuit->set_timestep(dt);
        }
        cached_time = t;
        cached_dt = dt;
        cache_valid = true;
    }

    Circuit* circuit;
    double regularization_conductance = 0.0;
    double system_regularization = 0.0;  // of the last assemble_system
    bool cache_valid = false;
    double cached_time = std::numeric_limits<double>::quiet_NaN();
    double cached_dt = std::numeric_limits<double>::quiet_NaN();
    AssemblerTelemetry telemetry_counters;
    TelemetryClock clock;
    NodeShuntAssembly shunted;
};

}  // namespace

std::shared_ptr<EquationAssemblerService> make_default_equation_assembler_service(Circuit& circuit) {
    return std::make_shared<DefaultEquationAssemblerService>(circuit);
}

}  // namespace tarvex::v1
