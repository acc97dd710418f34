#include <gtest/gtest.h>

#include <cmath>

#include "simulation/simulator/transient_support.hpp"

using namespace tarvex::v1;
using tarvex::testing::fixed_step_options;

namespace {

SimulationOptions fixed_run(double tstop, double dt, Integrator integrator) {
    SimulationOptions options = fixed_step_options(tstop, dt);
    options.integrator = integrator;
    return options;
}

SimulationResult run_from_rest(Circuit& circuit, const SimulationOptions& options) {
    Simulator simulator(circuit, options);
    return simulator.run_transient(Eigen::VectorXd::Zero(circuit.system_size()));
}

}  // namespace

// 1 V into 1 kΩ and 100 nF (0.1 ms) from rest, run to 0.1005 ms in 5 µs steps with a
// floor of 4 µs: the last step, 0.5 µs, is shorter than the floor. Whatever path takes it,
// it moves the output from the sample before it as the exact exponential over 0.5 µs does.
TEST(SwitchedTransient, AStepShorterThanTheFloorIntegratesItsOwnLength) {
    struct Case {
        const char* name;
        Integrator integrator;
        FormulationMode formulation;
    };
    for (const Case& c : {Case{"TR-BDF2", Integrator::TRBDF2, FormulationMode::ProjectedWrapper},
                          {"SDIRK2", Integrator::SDIRK2, FormulationMode::ProjectedWrapper},
                          {"segment path", Integrator::Trapezoidal, FormulationMode::ProjectedWrapper},
                          {"direct Newton", Integrator::Trapezoidal, FormulationMode::Direct}}) {
        Circuit circuit;
        const int in = circuit.add_node("in");
        const int out = circuit.add_node("out");
        circuit.add_voltage_source("V1", in, -1, 1.0);
        circuit.add_resistor("R1", in, out, 1e3);
        circuit.add_capacitor("C1", out, -1, 100e-9);
        const double tau = 1e-4;
        const double tstop = 100.5e-6;
        SimulationOptions options = fixed_run(tstop, 5e-6, c.integrator);
        options.dt_min = 4e-6;
        options.dt_max = 5e-6;
        options.formulation_mode = c.formulation;
        const SimulationResult result = run_from_rest(circuit, options);
        ASSERT_TRUE(result.success) << c.name << ": " << result.message;
        ASSERT_EQ(result.time.size(), 22u) << c.name;
        EXPECT_NEAR(result.time.back(), tstop, 1e-15) << c.name;
        const double before = result.states[20][out];
        const double exact = 1.0 - (1.0 - before) * std::exp(-(tstop - result.time[20]) / tau);
        EXPECT_NEAR(result.states[21][out], exact, 1e-5) << c.name;
        if (c.formulation == FormulationMode::ProjectedWrapper && c.integrator == Integrator::Trapezoidal) {
            EXPECT_EQ(result.backend_telemetry.state_space_primary_steps, 21) << c.name;
        }
    }
}
