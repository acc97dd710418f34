#pragma once

#include <cstddef>
#include <limits>

#include <memory>
#include <utility>
#include <vector>

#include "tarvex/simulation/simulator/simulator.hpp"

namespace tarvex::testing {

// Stands between a simulator and its nonlinear-solve service: records the time and step
// of every solve and refuses those with a step shorter than refuse_below (or longer than
// refuse_above), and the call numbered refuse_call.
class RecordingNonlinearSolve : public v1::NonlinearSolveService {
public:
    struct Call {
        double t;
        double dt;
        bool circuit_busy;  // outside any assembly: only the step itself holds the circuit
    };

    RecordingNonlinearSolve(std::shared_ptr<v1::NonlinearSolveService> inner, const v1::Circuit& circuit)
        : inner(std::move(inner)), circuit(&circuit) {}

    // Installs a recorder in the simulator's registry and returns it.
    static std::shared_ptr<RecordingNonlinearSolve> install(v1::Simulator& simulator) {
        auto recorder =
            std::make_shared<RecordingNonlinearSolve>(simulator.services.nonlinear_solve, simulator.circuit);
        simulator.services.nonlinear_solve = recorder;
        return recorder;
    }

    v1::NewtonResult solve(const Eigen::VectorXd& x0, double t, double dt) override {
        calls.push_back({t, dt, circuit->is_busy()});
        if (dt < refuse_below || dt > refuse_above || calls.size() == refuse_call + 1) {
            v1::NewtonResult refused;
            refused.status = v1::SolverStatus::MaxIterationsReached;
            refused.error_message = "refused";
            return refused;
        }
        return inner->solve(x0, t, dt);
    }
    const v1::NewtonOptions& newton_options() const override { return inner->newton_options(); }
    void set_newton_options(const v1::NewtonOptions& options) override { inner->set_newton_options(options); }

    std::vector<Call> calls;
    double refuse_below = 0.0;
    double refuse_above = std::numeric_limits<double>::infinity();
    // The index of one call to refuse whatever its step.
    std::size_t refuse_call = std::numeric_limits<std::size_t>::max();

private:
    std::shared_ptr<v1::NonlinearSolveService> inner;
    const v1::Circuit* circuit;
};

// 5 V through 1 kΩ into a diode: a switching device, but no switch, and not piecewise linear.
inline v1::Circuit diode_circuit() {
    v1::Circuit circuit;
    const int a = circuit.add_node("a");
    const int k = circuit.add_node("k");
    circuit.add_voltage_source("V1", a, -1, 5.0);
    circuit.add_resistor("R1", a, k, 1e3);
    circuit.add_diode("D1", k, -1);
    return circuit;
}

}  // namespace tarvex::testing
