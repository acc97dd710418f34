// Loss parameter records, the loss calculators, and the loss records and summaries.

#include <memory>
#include <typeinfo>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "tarvex/simulation/losses/loss_models.hpp"
#include "tarvex/simulation/losses/loss_records.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// Elements read from device_losses are references into the summary's vector. Replacing the
// vector would free the storage they point to, so it is handed over to the live elements
// and released with the last of them.
void assign_device_losses(py::handle self, std::vector<LossResult> rows) {
    // The cast runs before any storage changes hands, so if it throws, device_losses is left
    // exactly as it was.
    auto& summary = self.cast<SystemLossSummary&>();
    // Starts empty. The swap below fills it with the old rows, so this heap vector becomes the
    // owner of the old storage.
    auto owned = std::make_unique<std::vector<LossResult>>();
    // The capsule takes ownership before the unique_ptr lets go, so if creating it throws, the
    // unique_ptr still frees the vector and nothing is freed twice. When the capsule's last
    // reference drops, its destructor deletes the vector together with the old rows.
    py::capsule keeper(owned.get(), [](void* p) { delete static_cast<std::vector<LossResult>*>(p); });
    // From here on, only keeper owns the vector.
    std::vector<LossResult>* replaced = owned.release();
    // Swapping, not copying, keeps the old buffer intact, so every LossResult keeps the address
    // that a live Python element may point at. The summary is left holding an empty vector.
    replaced->swap(summary.device_losses);
    // The new rows are moved in; this leaves the old buffer, now held by replaced, untouched.
    summary.device_losses = std::move(rows);
    // Looked up once, outside the loop; the instance search below matches on both address and
    // type.
    const py::detail::type_info* row_type = py::detail::get_type_info(typeid(LossResult));
    // Example: the old vector has 3 rows and Python still holds the element read for row 1; only
    // that one element ties itself to keeper.
    for (LossResult& row : *replaced) {
        // Finds an existing Python wrapper over this exact row. Rows never read from Python have
        // no wrapper and are skipped.
        if (py::handle element = py::detail::find_registered_python_instance(&row, row_type)) {
            // Each element found keeps the capsule alive, so the old vector lives until the last
            // such element is collected. If no element was found, keeper dies when this function
            // returns and the old rows are freed then.
            py::detail::keep_alive_impl(element, keeper);
        }
    }
}

// Each parameter record can be built empty from Python, and every field is read-write on the
// object itself. The temperature helpers and Err accept their inputs by keyword as well as by
// position.
void register_loss_params(py::module_& m) {
    py::class_<MOSFETLossParams>(m, "MOSFETLossParams",
                                 "MOSFET loss model parameters for conduction and switching losses")
        .def(py::init<>())
        .def_readwrite("Rds_on", &MOSFETLossParams::Rds_on, "On-state resistance at 25C (Ω)")
        .def_readwrite("Rds_on_tc", &MOSFETLossParams::Rds_on_tc, "Rds_on temperature coefficient (1/K)")
        .def_readwrite("Qg", &MOSFETLossParams::Qg, "Total gate charge (C)")
        .def_readwrite("Eon_25C", &MOSFETLossParams::Eon_25C, "Turn-on energy at 25C (J)")
        .def_readwrite("Eoff_25C", &MOSFETLossParams::Eoff_25C, "Turn-off energy at 25C (J)")
        .def_readwrite("I_ref", &MOSFETLossParams::I_ref, "Reference current for Esw (A)")
        .def_readwrite("V_ref", &MOSFETLossParams::V_ref, "Reference voltage for Esw (V)")
        .def_readwrite("T_ref", &MOSFETLossParams::T_ref, "Reference temperature (C)")
        .def_readwrite("Esw_tc", &MOSFETLossParams::Esw_tc, "Switching energy temp coefficient (1/K)")
        .def("Rds_on_at_T", &MOSFETLossParams::Rds_on_at_T, py::arg("T"), "Calculate Rds_on at temperature T");

    // Same shape as MOSFETLossParams, but with a voltage drop plus a resistance in place of
    // Rds_on.
    py::class_<IGBTLossParams>(m, "IGBTLossParams", "IGBT loss model parameters")
        .def(py::init<>())
        .def_readwrite("Vce_sat", &IGBTLossParams::Vce_sat, "Collector-emitter saturation voltage (V)")
        .def_readwrite("Rce", &IGBTLossParams::Rce, "Collector-emitter resistance (Ω)")
        .def_readwrite("Vce_tc", &IGBTLossParams::Vce_tc, "Vce temperature coefficient (V/K)")
        .def_readwrite("Eon_25C", &IGBTLossParams::Eon_25C, "Turn-on energy at 25C (J)")
        .def_readwrite("Eoff_25C", &IGBTLossParams::Eoff_25C, "Turn-off energy at 25C (J)")
        .def_readwrite("I_ref", &IGBTLossParams::I_ref, "Reference current (A)")
        .def_readwrite("V_ref", &IGBTLossParams::V_ref, "Reference voltage (V)")
        .def_readwrite("T_ref", &IGBTLossParams::T_ref, "Reference temperature (C)")
        .def_readwrite("Esw_tc", &IGBTLossParams::Esw_tc, "Switching energy temp coefficient (1/K)")
        .def("Vce_sat_at_T", &IGBTLossParams::Vce_sat_at_T, py::arg("T"), "Calculate Vce_sat at temperature T");

    // Err is a method on the record itself and takes If, Vr and T, in that order.
    py::class_<DiodeLossParams>(m, "DiodeLossParams", "Diode loss model parameters")
        .def(py::init<>())
        .def_readwrite("Vf", &DiodeLossParams::Vf, "Forward voltage at 25C (V)")
        .def_readwrite("Rd", &DiodeLossParams::Rd, "Dynamic resistance (Ω)")
        .def_readwrite("Vf_tc", &DiodeLossParams::Vf_tc, "Vf temperature coefficient (V/K)")
        .def_readwrite("Qrr", &DiodeLossParams::Qrr, "Reverse recovery charge (C)")
        .def_readwrite("trr", &DiodeLossParams::trr, "Reverse recovery time (s)")
        .def_readwrite("Irr_factor", &DiodeLossParams::Irr_factor, "Irr as fraction of If")
        .def_readwrite("Err_factor", &DiodeLossParams::Err_factor, "Err factor")
        .def_readwrite("T_ref", &DiodeLossParams::T_ref, "Reference temperature (C)")
        .def("Vf_at_T", &DiodeLossParams::Vf_at_T, py::arg("T"), "Calculate Vf at temperature T")
        .def("Err", &DiodeLossParams::Err, py::arg("If"), py::arg("Vr"), py::arg("T"),
             "Calculate reverse recovery energy");
}

void register_loss_calculators(py::module_& m) {
    // No constructor is bound, so calling ConductionLoss() from Python raises TypeError and only
    // the static functions are reachable. Here params comes before T.
    py::class_<ConductionLoss>(m, "ConductionLoss", "Static methods for conduction loss calculation")
        .def_static("resistor", &ConductionLoss::resistor, py::arg("I"), py::arg("R"),
                    "Resistor conduction loss: P = I² * R")
        .def_static("mosfet", &ConductionLoss::mosfet, py::arg("I"), py::arg("params"), py::arg("T"),
                    "MOSFET conduction loss: P = I² * Rds_on(T)")
        .def_static("igbt", &ConductionLoss::igbt, py::arg("I"), py::arg("params"), py::arg("T"),
                    "IGBT conduction loss: P = Vce_sat * I + Rce * I²")
        .def_static("diode", &ConductionLoss::diode, py::arg("I"), py::arg("params"), py::arg("T"),
                    "Diode conduction loss: P = Vf * I + Rd * I²");

    py::class_<SwitchingLoss>(m, "SwitchingLoss", "Static methods for switching loss calculation")
        .def_static("mosfet_Eon", &SwitchingLoss::mosfet_Eon, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("params"), "MOSFET turn-on energy")
        .def_static("mosfet_Eoff", &SwitchingLoss::mosfet_Eoff, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("params"), "MOSFET turn-off energy")
        .def_static("mosfet_total", &SwitchingLoss::mosfet_total, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("params"), "MOSFET total switching energy per cycle")
        .def_static("mosfet_power", &SwitchingLoss::mosfet_power, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("f_sw"), py::arg("params"), "MOSFET switching power at frequency f_sw")
        .def_static("igbt_Eon", &SwitchingLoss::igbt_Eon, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("params"), "IGBT turn-on energy")
        .def_static("igbt_Eoff", &SwitchingLoss::igbt_Eoff, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("params"), "IGBT turn-off energy")
        .def_static("igbt_total", &SwitchingLoss::igbt_total, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("params"), "IGBT total switching energy per cycle")
        .def_static("igbt_power", &SwitchingLoss::igbt_power, py::arg("I"), py::arg("V"), py::arg("T"),
                    py::arg("f_sw"), py::arg("params"), "IGBT switching power at frequency f_sw")
        .def_static("diode_Err", &SwitchingLoss::diode_Err, py::arg("If"), py::arg("Vr"), py::arg("T"),
                    py::arg("params"), "Diode reverse recovery energy")
        .def_static("diode_power", &SwitchingLoss::diode_power, py::arg("If"), py::arg("Vr"), py::arg("T"),
                    py::arg("f_sw"), py::arg("params"), "Diode reverse recovery power at frequency f_sw");
}

void register_loss_records(py::module_& m) {
    // total and switching are methods, not attributes, so Python has to call breakdown.total().
    py::class_<LossBreakdown>(m, "LossBreakdown", "Breakdown of losses by type")
        .def(py::init<>())
        .def_readwrite("conduction", &LossBreakdown::conduction, "Conduction loss (W)")
        .def_readwrite("turn_on", &LossBreakdown::turn_on, "Turn-on switching loss (W)")
        .def_readwrite("turn_off", &LossBreakdown::turn_off, "Turn-off switching loss (W)")
        .def_readwrite("reverse_recovery", &LossBreakdown::reverse_recovery, "Diode reverse recovery loss (W)")
        .def("total", &LossBreakdown::total, "Total loss")
        .def("switching", &LossBreakdown::switching, "Total switching loss");

    // No field is exposed. The accumulated state changes only through reset, add_sample and
    // add_switching_event, and every query is a method call.
    py::class_<LossAccumulator>(m, "LossAccumulator", "Accumulates losses over time for a device")
        .def(py::init<>())
        .def("reset", &LossAccumulator::reset, "Reset accumulated energy")
        .def("add_sample", &LossAccumulator::add_sample, py::arg("P_cond"), py::arg("dt"),
             "Add instantaneous power sample")
        .def("add_switching_event", &LossAccumulator::add_switching_event, py::arg("E_sw"),
             "Add switching event energy")
        .def("total_energy", &LossAccumulator::total_energy, "Get total accumulated energy (J)")
        .def("conduction_energy", &LossAccumulator::conduction_energy, "Get conduction energy (J)")
        .def("switching_energy", &LossAccumulator::switching_energy, "Get switching energy (J)")
        .def("average_power", &LossAccumulator::average_power, "Get average power (W)")
        .def("average_conduction_power", &LossAccumulator::average_conduction_power,
             "Get average conduction power (W)")
        .def("average_switching_power", &LossAccumulator::average_switching_power, "Get average switching power (W)")
        .def("duration", &LossAccumulator::duration, "Get simulation duration")
        .def("num_samples", &LossAccumulator::num_samples, "Get number of samples");

    // Like the calculators, it has no constructor binding; use the static functions on the class.
    py::class_<EfficiencyCalculator>(m, "EfficiencyCalculator", "Calculate converter efficiency")
        .def_static("from_power", &EfficiencyCalculator::from_power, py::arg("P_in"), py::arg("P_out"),
                    "Calculate efficiency from input/output power")
        .def_static("from_losses", &EfficiencyCalculator::from_losses, py::arg("P_out"), py::arg("P_loss"),
                    "Calculate efficiency from output power and losses")
        .def_static("losses_from_efficiency", &EfficiencyCalculator::losses_from_efficiency, py::arg("eta"),
                    py::arg("P_out"), "Calculate losses from efficiency and output power")
        .def_static("input_power", &EfficiencyCalculator::input_power, py::arg("eta"), py::arg("P_out"),
                    "Calculate input power from efficiency and output power");

    // Reading breakdown, a bound class, returns a reference into this result, so
    // result.breakdown.conduction = x edits the stored value. Assigning result.breakdown copies
    // the new record in.
    py::class_<LossResult>(m, "LossResult", "Complete loss analysis result")
        .def(py::init<>())
        .def_readwrite("device_name", &LossResult::device_name)
        .def_readwrite("breakdown", &LossResult::breakdown)
        .def_readwrite("total_energy", &LossResult::total_energy)
        .def_readwrite("average_power", &LossResult::average_power)
        .def_readwrite("peak_power", &LossResult::peak_power)
        .def_readwrite("rms_current", &LossResult::rms_current)
        .def_readwrite("avg_current", &LossResult::avg_current)
        .def_readwrite("efficiency_contribution", &LossResult::efficiency_contribution)
        .def_readwrite("power_waveform", &LossResult::power_waveform)
        .def_readwrite("times", &LossResult::times)
        .def("compute_stats", &LossResult::compute_stats);

    // Each read of device_losses builds a new Python list whose elements refer to the stored rows.
    // Editing an element changes the summary, while appending to that list does not. Assigning a
    // sequence of LossResult goes through assign_device_losses.
    py::class_<SystemLossSummary>(m, "SystemLossSummary", "System-wide loss summary")
        .def(py::init<>())
        .def_property(
            "device_losses",
            [](const SystemLossSummary& s) -> const std::vector<LossResult>& { return s.device_losses; },
            &assign_device_losses)
        .def_readwrite("total_loss", &SystemLossSummary::total_loss)
        .def_readwrite("total_conduction", &SystemLossSummary::total_conduction)
        .def_readwrite("total_switching", &SystemLossSummary::total_switching)
        .def_readwrite("input_power", &SystemLossSummary::input_power)
        .def_readwrite("output_power", &SystemLossSummary::output_power)
        .def_readwrite("efficiency", &SystemLossSummary::efficiency)
        .def("compute_totals", &SystemLossSummary::compute_totals);
}

}  // namespace

// Parameter records and LossBreakdown/LossResult are registered before the functions and fields
// that use them, so the generated signatures show Python type names rather than C++ ones.
void register_loss_models(py::module_& m) {
    register_loss_params(m);
    register_loss_calculators(m);
    register_loss_records(m);
}

}  // namespace tarvex::python
