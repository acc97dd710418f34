// Standalone thermal networks, the junction-temperature simulator, the limit monitor and
// the network factory functions.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "drivers/analytical.hpp"
#include "tarvex/simulation/thermal/cauer_network.hpp"
#include "tarvex/simulation/thermal/foster_network.hpp"
#include "tarvex/simulation/thermal/thermal_limit_monitor.hpp"
#include "tarvex/simulation/thermal/thermal_model_factory.hpp"
#include "tarvex/simulation/thermal/thermal_result.hpp"
#include "tarvex/simulation/thermal/thermal_simulator.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// Passed below as the FosterNetwork class docstring; the raw string keeps its quotes and
// indentation verbatim, and its examples are text that is never run, so they must be kept in step
// with the constructor signatures bound below.
constexpr const char* foster_network_doc = R"doc(Foster thermal network representation.

        Total: Zth(t) = sum_i { Rth_i * (1 - exp(-t/tau_i)) }

        Typical use: datasheet provides (Rth_i, tau_i) pairs from Zth curve fitting.

        Example:
            # Create from Rth and tau lists
            network = FosterNetwork([0.5, 1.0, 2.0], [0.001, 0.01, 0.1], "MOSFET")

            # Or from stages
            stages = [FosterStage(0.5, 0.001), FosterStage(1.0, 0.01)]
            network = FosterNetwork(stages, "IGBT")
        )doc";

// Used only as the CauerNetwork class docstring; unlike the Foster text it gives no Zth formula,
// matching that no Zth method is bound for Cauer networks.
constexpr const char* cauer_network_doc = R"doc(Cauer thermal network representation (ladder network).

        Physically meaningful: each stage represents a thermal layer
        (e.g., junction-to-case, case-to-heatsink, heatsink-to-ambient).
        )doc";

constexpr const char* thermal_simulator_doc = R"doc(Thermal simulator using Foster network model.

        Simulates junction temperature transients given power loss waveform.

        Example:
            # Create thermal network
            network = FosterNetwork([0.5, 1.0], [0.001, 0.1], "MOSFET")

            # Create simulator with 25C ambient
            sim = ThermalSimulator(network, 25.0)

            # Step with 100W for 1ms
            sim.step(100.0, 0.001)
            print(f"Tj = {sim.Tj()}C")

            # Or simulate power waveform
            times = [0.0, 0.001, 0.002, 0.003]
            powers = [0.0, 100.0, 100.0, 0.0]
            temps = sim.simulate(times, powers)
        )doc";

// The Args names here match the py::arg names given to create_mosfet_thermal_model, so renaming
// either one needs the other to follow.
constexpr const char* mosfet_model_doc = R"doc(Create a typical 3-stage Foster network for MOSFET.

           Args:
               Rth_jc: Junction-to-case thermal resistance (K/W)
               Rth_cs: Case-to-sink thermal resistance (K/W)
               Rth_sa: Sink-to-ambient thermal resistance (K/W)
               name: Optional name for the network
           )doc";

// New stage objects: a stage handed out by stage() refers into the network, and the
// binding library would return that very object again for the same stage.
template <typename Network>
auto stage_copies(const Network& network) {
    const auto& stages = network.stages();
    // Class template argument deduction gives a vector of the stage type; returned by value, it
    // becomes a Python list of separate stage objects, so changing an element of that list leaves
    // the network unchanged, unlike an object from stage().
    return std::vector(stages.begin(), stages.end());
}

// A curve whose points could not all reach Python is refused before any is computed.
void refuse_unfittable_curve(std::size_t num_points) {
    // The count is passed as a double to sample_pairs_fit_in_memory, and the check runs before
    // Zth_curve allocates anything, so an oversized request raises ValueError at once instead of
    // failing partway through.
    if (!sample_pairs_fit_in_memory(static_cast<double>(num_points))) {
        // Both Zth_curve bindings share this text, so the message names Zth_curve but not which
        // class raised it.
        throw py::value_error("Zth_curve: num_points = " + std::to_string(num_points) + " does not fit in memory");
    }
}

// Binds the stage record and the network; the stage fields are plain read-write members with no
// check on sign or zero.
void register_foster(py::module_& m) {
    py::class_<FosterStage>(m, "FosterStage", "Single stage of a Foster thermal network (parallel RC)")
        .def(py::init<double, double>(), py::arg("Rth"), py::arg("tau"))
        .def_readwrite("Rth", &FosterStage::Rth, "Thermal resistance (K/W)")
        .def_readwrite("tau", &FosterStage::tau, "Time constant (s)")
        .def("Cth", &FosterStage::Cth, "Compute thermal capacitance from Rth and tau")
        .def("Zth", &FosterStage::Zth, py::arg("t"), "Thermal impedance at time t for step power")
        .def("delta_T", &FosterStage::delta_T, py::arg("P"), py::arg("t"),
             "Temperature rise for constant power P at time t");

    // stage() hands out references into the network; its stage storage does not move when
    // add_stage lengthens it, so they stay valid.
    using Stages = ThermalStageList<FosterStage>;
    // stage is bound through a static_cast that picks the non-const ThermalStageList overload
    // returning a mutable reference, and reference_internal keeps the network alive while that
    // stage object lives, so setting Rth or tau on it edits the network; stages returns copies
    // instead.
    py::class_<FosterNetwork>(m, "FosterNetwork", foster_network_doc)
        .def(py::init<>())
        .def(py::init<const std::vector<FosterStage>&, std::string>(), py::arg("stages"), py::arg("name") = "")
        .def(py::init<const std::vector<double>&, const std::vector<double>&, std::string>(),
             py::arg("Rth_values"), py::arg("tau_values"), py::arg("name") = "", "Create from Rth and tau vectors")
        .def("add_stage", &FosterNetwork::add_stage, py::arg("Rth"), py::arg("tau"), "Add a stage")
        .def("num_stages", &FosterNetwork::num_stages, "Number of stages")
        .def("stage", static_cast<FosterStage& (Stages::*)(std::size_t)>(&Stages::stage),
             py::return_value_policy::reference_internal, py::arg("i"), "Get stage by index")
        .def("total_Rth", &FosterNetwork::total_Rth, "Total thermal resistance (steady-state)")
        .def("Zth", &FosterNetwork::Zth, py::arg("t"), "Thermal impedance at time t")
        .def("delta_T", &FosterNetwork::delta_T, py::arg("P"), py::arg("t"),
             "Temperature rise for constant power P at time t")
        .def("delta_T_ss", &FosterNetwork::delta_T_ss, py::arg("P"), "Steady-state temperature rise for power P")
        .def(
            "Zth_curve",
            [](const FosterNetwork& network, double t_start, double t_end, std::size_t num_points) {
                // Checked first, so an oversized num_points never reaches the network's Zth_curve.
                refuse_unfittable_curve(num_points);
                return network.Zth_curve(t_start, t_end, num_points);
            },
            py::arg("t_start"), py::arg("t_end"), py::arg("num_points"), "Generate Zth(t) curve")
        .def("name", &FosterNetwork::name)
        .def("stages", &stage_copies<FosterNetwork>, "Get all stages");
}

// The Cauer binding exposes totals and the steady-state rise but, unlike Foster, no Zth, delta_T
// or Zth_curve.
void register_cauer(py::module_& m) {
    py::class_<CauerStage>(m, "CauerStage", "Single stage of a Cauer thermal network (series R, shunt C)")
        .def(py::init<double, double>(), py::arg("Rth"), py::arg("Cth"))
        .def_readwrite("Rth", &CauerStage::Rth, "Thermal resistance (K/W)")
        .def_readwrite("Cth", &CauerStage::Cth, "Thermal capacitance (J/K)")
        .def("tau", &CauerStage::tau, "Time constant of this layer");

    using Stages = ThermalStageList<CauerStage>;
    // stage works as for FosterNetwork: the cast picks the mutable overload, and writes through
    // the returned object change the network, with index 0 being the junction side as its
    // docstring states.
    py::class_<CauerNetwork>(m, "CauerNetwork", cauer_network_doc)
        .def(py::init<>())
        .def(py::init<const std::vector<CauerStage>&, std::string>(), py::arg("stages"), py::arg("name") = "")
        .def(py::init<const std::vector<double>&, const std::vector<double>&, std::string>(),
             py::arg("Rth_values"), py::arg("Cth_values"), py::arg("name") = "", "Create from Rth and Cth vectors")
        .def("add_stage", &CauerNetwork::add_stage, py::arg("Rth"), py::arg("Cth"), "Add a stage (layer)")
        .def("num_stages", &CauerNetwork::num_stages, "Number of stages")
        .def("stage", static_cast<CauerStage& (Stages::*)(std::size_t)>(&Stages::stage),
             py::return_value_policy::reference_internal, py::arg("i"), "Get stage by index (0 = junction side)")
        .def("total_Rth", &CauerNetwork::total_Rth, "Total thermal resistance (steady-state)")
        .def("total_Cth", &CauerNetwork::total_Cth, "Total thermal capacitance")
        .def("delta_T_ss", &CauerNetwork::delta_T_ss, py::arg("P"), "Steady-state temperature rise for power P")
        .def("name", &CauerNetwork::name)
        .def("stages", &stage_copies<CauerNetwork>, "Get all stages");
}

// Binds the simulator, the limit monitor and the result record as separate classes.
void register_thermal_simulator(py::module_& m) {
    // The network argument is loaded by value, so the simulator is built from a copy of the Python
    // FosterNetwork; later edits to that Python object do not reach the simulator, whose own
    // network is reachable through network() below, a reference tied to the simulator by
    // reference_internal.
    py::class_<ThermalSimulator>(m, "ThermalSimulator", thermal_simulator_doc)
        .def(py::init<FosterNetwork, double>(), py::arg("network"), py::arg("T_ambient") = 25.0,
             "Create simulator with Foster network and ambient temperature")
        .def("reset", &ThermalSimulator::reset, "Reset to ambient temperature")
        .def("set_ambient", &ThermalSimulator::set_ambient, py::arg("T_amb"), "Set ambient temperature")
        .def("ambient", &ThermalSimulator::ambient, "Get ambient temperature")
        .def("junction_temperature", &ThermalSimulator::junction_temperature, "Get current junction temperature")
        .def("Tj", &ThermalSimulator::Tj, "Alias for junction_temperature")
        .def("time", &ThermalSimulator::time, "Get current simulation time")
        .def("network", static_cast<FosterNetwork& (ThermalSimulator::*)()>(&ThermalSimulator::network),
             py::return_value_policy::reference_internal, "Get thermal network")
        .def("step", &ThermalSimulator::step, py::arg("power"), py::arg("dt"),
             "Step simulation with constant power for duration dt")
        .def("steady_state_temperature", &ThermalSimulator::steady_state_temperature, py::arg("power"),
             "Compute steady-state temperature for given power")
        .def("simulate", &ThermalSimulator::simulate, py::arg("times"), py::arg("powers"),
             "Run simulation for power waveform, returns temperature waveform")
        .def(
            "Zth_curve",
            [](ThermalSimulator& simulator, double t_end, std::size_t num_points, double P_step) {
                // Refused before the curve resets the simulator.
                refuse_unfittable_curve(num_points);
                // Runs on the live simulator rather than a copy, which is why the size check above
                // has to come first.
                return simulator.Zth_curve(t_end, num_points, P_step);
            },
            py::arg("t_end"), py::arg("num_points"), py::arg("P_step") = 1.0, "Compute Zth(t) step response curve")
        .def("stage_temperatures", &ThermalSimulator::stage_temperatures, "Get per-stage temperature rises");

    // The defaults are 125.0 and 150.0; set_limits is bound directly, so this binding adds no
    // check that T_warn stays below T_max.
    py::class_<ThermalLimitMonitor>(m, "ThermalLimitMonitor", "Monitors junction temperature against limits")
        .def(py::init<double, double>(), py::arg("T_warning") = 125.0, py::arg("T_max") = 150.0,
             "Create monitor with temperature limits")
        .def("check", &ThermalLimitMonitor::check, py::arg("Tj"),
             "Check temperature and return status: 0=OK, 1=warning, 2=exceeded")
        .def("is_ok", &ThermalLimitMonitor::is_ok, py::arg("Tj"), "Check if temperature is OK")
        .def("is_warning", &ThermalLimitMonitor::is_warning, py::arg("Tj"), "Check if in warning zone")
        .def("is_exceeded", &ThermalLimitMonitor::is_exceeded, py::arg("Tj"), "Check if maximum exceeded")
        .def("T_warning", &ThermalLimitMonitor::T_warning, "Get warning threshold")
        .def("T_max", &ThermalLimitMonitor::T_max, "Get maximum threshold")
        .def("set_limits", &ThermalLimitMonitor::set_limits, py::arg("T_warn"), py::arg("T_max"), "Set thresholds");

    // The vector fields go through pybind11/stl.h conversion, so reading result.times yields a new
    // list: appending to it changes nothing, and a whole list must be assigned back; its docstring
    // says compute_stats then derives the statistics from the stored waveforms.
    py::class_<ThermalResult>(m, "ThermalResult", "Result of thermal simulation")
        .def(py::init<>())
        .def_readwrite("times", &ThermalResult::times, "Time points")
        .def_readwrite("temperatures", &ThermalResult::temperatures, "Junction temperatures")
        .def_readwrite("powers", &ThermalResult::powers, "Power loss at each time")
        .def_readwrite("T_max", &ThermalResult::T_max, "Peak temperature")
        .def_readwrite("T_avg", &ThermalResult::T_avg, "Average temperature")
        .def_readwrite("t_max", &ThermalResult::t_max, "Time of peak temperature")
        .def_readwrite("exceeded_limit", &ThermalResult::exceeded_limit, "True if T_max was exceeded")
        .def_readwrite("message", &ThermalResult::message)
        .def("compute_stats", &ThermalResult::compute_stats, "Compute statistics from waveforms");
}

}  // namespace

// register_foster runs before register_thermal_simulator so that FosterNetwork already has a
// Python type when the simulator's constructor and network() signatures are generated; both
// network classes also come before the factory functions below.
void register_thermal_networks(py::module_& m) {
    register_foster(m);
    register_cauer(m);
    register_thermal_simulator(m);
    // Bound directly with mosfet_model_doc as its docstring; the three resistances come first, and
    // name defaults to an empty string, as in every factory here.
    m.def("create_mosfet_thermal_model", &create_mosfet_thermal_model, py::arg("Rth_jc"), py::arg("Rth_cs"),
          py::arg("Rth_sa"), py::arg("name") = "", mosfet_model_doc);
    // Takes eight numbers as four R, tau pairs in the argument order R1, tau1 through R4, tau4.
    m.def("create_from_datasheet_4param", &create_from_datasheet_4param, py::arg("R1"), py::arg("tau1"),
          py::arg("R2"), py::arg("tau2"), py::arg("R3"), py::arg("tau3"), py::arg("R4"), py::arg("tau4"),
          py::arg("name") = "", "Create Foster network from 4-parameter datasheet model");
    // Only Rth_ja is required; tau defaults to 1.0.
    m.def("create_simple_thermal_model", &create_simple_thermal_model, py::arg("Rth_ja"), py::arg("tau") = 1.0,
          py::arg("name") = "", "Create simple single-stage thermal model");
}

}  // namespace tarvex::python
