// Switching-energy data and the electro-thermal coupling records.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/field_views.hpp"
#include "bindings/registration.hpp"
#include "tarvex/simulation/simulation_options.hpp"
#include "tarvex/simulation/losses/switching_energy.hpp"
#include "tarvex/simulation/thermal/thermal_telemetry.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Binds existing C++ types only, so every attribute name comes from the C++ declarations, and an
// object built from Python starts from C++ default construction.
void register_switching_energy_classes(py::module_& m) {
    // Each def_readwrite exposes a public member as a Python attribute that can be both read and
    // assigned. eon, eoff and err keep their C++ names, so scripts and C++ code refer to the same
    // fields.
    py::class_<SwitchingEnergy>(m, "SwitchingEnergy", "Per-event switching energy model")
        .def(py::init<>())
        .def_readwrite("eon", &SwitchingEnergy::eon)
        .def_readwrite("eoff", &SwitchingEnergy::eoff)
        .def_readwrite("err", &SwitchingEnergy::err);

    using Surface = SwitchingEnergySurface3D;
    // The axes and the three tables are plain attributes. has_eon, has_eoff, has_err,
    // expected_table_size and valid_shape are bound as methods, so they need a call with
    // parentheses. The evaluate methods take current, voltage and temperature in that order, by
    // position or by keyword. For example, surface.evaluate_eon(temperature=125.0, current=10.0,
    // voltage=400.0) is the same call as the positional one.
    py::class_<Surface>(m, "SwitchingEnergySurface3D",
                        "Datasheet switching-energy surface in (current, voltage, temperature)")
        .def(py::init<>())
        .def_readwrite("current_axis", &Surface::current_axis)
        .def_readwrite("voltage_axis", &Surface::voltage_axis)
        .def_readwrite("temperature_axis", &Surface::temperature_axis)
        .def_readwrite("eon_table", &Surface::eon_table)
        .def_readwrite("eoff_table", &Surface::eoff_table)
        .def_readwrite("err_table", &Surface::err_table)
        .def("has_eon", &Surface::has_eon)
        .def("has_eoff", &Surface::has_eoff)
        .def("has_err", &Surface::has_err)
        .def("expected_table_size", &Surface::expected_table_size)
        .def("valid_shape", &Surface::valid_shape)
        .def("evaluate_eon", &Surface::evaluate_eon, py::arg("current"), py::arg("voltage"), py::arg("temperature"))
        .def("evaluate_eoff", &Surface::evaluate_eoff, py::arg("current"), py::arg("voltage"),
             py::arg("temperature"))
        .def("evaluate_err", &Surface::evaluate_err, py::arg("current"), py::arg("voltage"), py::arg("temperature"));
}

// None of these records has methods, so Python builds them with no arguments and then sets or
// reads their fields.
void register_thermal_coupling_classes(py::module_& m) {
    // Every option is bound one to one to its C++ member. Until assigned, each holds whatever the
    // C++ default constructor gives it.
    py::class_<ThermalCouplingOptions>(m, "ThermalCouplingOptions", "Global electro-thermal coupling options")
        .def(py::init<>())
        .def_readwrite("enable", &ThermalCouplingOptions::enable)
        .def_readwrite("ambient", &ThermalCouplingOptions::ambient)
        .def_readwrite("policy", &ThermalCouplingOptions::policy)
        .def_readwrite("default_rth", &ThermalCouplingOptions::default_rth)
        .def_readwrite("default_cth", &ThermalCouplingOptions::default_cth);

    // The binding adds no checks. Any value Python assigns that converts to a member's C++ type is
    // stored, whether it goes to the single rth/cth pair, the stage fields or the shared_sink
    // fields.
    py::class_<ThermalDeviceConfig>(m, "ThermalDeviceConfig",
                                    "Per-device thermal configuration for electro-thermal coupling")
        .def(py::init<>())
        .def_readwrite("enabled", &ThermalDeviceConfig::enabled)
        .def_readwrite("network_kind", &ThermalDeviceConfig::network_kind)
        .def_readwrite("rth", &ThermalDeviceConfig::rth)
        .def_readwrite("cth", &ThermalDeviceConfig::cth)
        .def_readwrite("stage_rth", &ThermalDeviceConfig::stage_rth)
        .def_readwrite("stage_cth", &ThermalDeviceConfig::stage_cth)
        .def_readwrite("temp_init", &ThermalDeviceConfig::temp_init)
        .def_readwrite("temp_ref", &ThermalDeviceConfig::temp_ref)
        .def_readwrite("alpha", &ThermalDeviceConfig::alpha)
        .def_readwrite("shared_sink_id", &ThermalDeviceConfig::shared_sink_id)
        .def_readwrite("shared_sink_rth", &ThermalDeviceConfig::shared_sink_rth)
        .def_readwrite("shared_sink_cth", &ThermalDeviceConfig::shared_sink_cth);

    // Telemetry is writable from Python too, because def_readwrite gives every field a setter. The
    // three temperature fields have the same names as those of ComponentElectrothermalTelemetry.
    py::class_<DeviceThermalTelemetry>(m, "DeviceThermalTelemetry", "Per-device thermal telemetry")
        .def(py::init<>())
        .def_readwrite("device_name", &DeviceThermalTelemetry::device_name)
        .def_readwrite("enabled", &DeviceThermalTelemetry::enabled)
        .def_readwrite("final_temperature", &DeviceThermalTelemetry::final_temperature)
        .def_readwrite("peak_temperature", &DeviceThermalTelemetry::peak_temperature)
        .def_readwrite("average_temperature", &DeviceThermalTelemetry::average_temperature);

    // The class object is kept in a named variable because device_temperatures is attached after
    // the chain, and def_viewed_field takes the class as its first argument.
    py::class_<ThermalSummary> summary(m, "ThermalSummary", "Electro-thermal summary for a transient run");
    summary.def(py::init<>())
        .def_readwrite("enabled", &ThermalSummary::enabled)
        .def_readwrite("ambient", &ThermalSummary::ambient)
        .def_readwrite("max_temperature", &ThermalSummary::max_temperature);
    // device_temperatures is the only field of these records bound through def_viewed_field
    // instead of def_readwrite. The name given here is the attribute Python sees.
    def_viewed_field(summary, "device_temperatures", &ThermalSummary::device_temperatures);

    using Row = ComponentElectrothermalTelemetry;
    // One row per component, combining the loss breakdown (conduction, turn_on, turn_off,
    // reverse_recovery) with total_loss, total_energy, average_power, peak_power and the same
    // three temperature fields as DeviceThermalTelemetry.
    py::class_<Row>(m, "ComponentElectrothermalTelemetry", "Unified per-component electrothermal telemetry")
        .def(py::init<>())
        .def_readwrite("component_name", &Row::component_name)
        .def_readwrite("thermal_enabled", &Row::thermal_enabled)
        .def_readwrite("conduction", &Row::conduction)
        .def_readwrite("turn_on", &Row::turn_on)
        .def_readwrite("turn_off", &Row::turn_off)
        .def_readwrite("reverse_recovery", &Row::reverse_recovery)
        .def_readwrite("total_loss", &Row::total_loss)
        .def_readwrite("total_energy", &Row::total_energy)
        .def_readwrite("average_power", &Row::average_power)
        .def_readwrite("peak_power", &Row::peak_power)
        .def_readwrite("final_temperature", &Row::final_temperature)
        .def_readwrite("peak_temperature", &Row::peak_temperature)
        .def_readwrite("average_temperature", &Row::average_temperature);
}

}  // namespace tarvex::python
