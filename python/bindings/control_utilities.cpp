// The stand-alone control blocks that Python code steps itself.

#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "tarvex/core/control_utilities.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

namespace {

// Both feedback controllers are bound here. Their gains and limits are read through methods,
// c.Kp() rather than c.Kp, because every accessor is bound with def and not as a property.
void register_controllers(py::module_& m) {
    // Kp and Ki must be given; the output limits default to 0.0 and 1.0. pybind11 tries the two
    // update overloads in the order they are bound: a two-argument call reaches the (error, t)
    // form, a three-argument call the (reference, feedback, t) form, and a keyword call picks by
    // these argument names.
    py::class_<PIController>(m, "PIController", "PI controller with anti-windup")
        .def(py::init<double, double, double, double>(), py::arg("Kp"), py::arg("Ki"), py::arg("output_min") = 0.0,
             py::arg("output_max") = 1.0)
        .def("Kp", &PIController::Kp)
        .def("Ki", &PIController::Ki)
        .def("output_min", &PIController::output_min)
        .def("output_max", &PIController::output_max)
        .def("set_Kp", &PIController::set_Kp, py::arg("kp"))
        .def("set_Ki", &PIController::set_Ki, py::arg("ki"))
        .def("set_output_limits", &PIController::set_output_limits, py::arg("min"), py::arg("max"))
        .def("integral", &PIController::integral)
        .def("last_output", &PIController::last_output)
        .def("update", py::overload_cast<double, double>(&PIController::update), py::arg("error"), py::arg("t"))
        .def("update", py::overload_cast<double, double, double>(&PIController::update), py::arg("reference"),
             py::arg("feedback"), py::arg("t"))
        .def("reset", &PIController::reset)
        .def("set_integral", &PIController::set_integral, py::arg("value"));

    // Takes the same output-limit defaults as PIController, plus a derivative_filter of 0.1.
    // Unlike PIController, its gains change only all three at once through set_gains. No
    // set_integral is bound, so Python can read the integral but not preset it.
    py::class_<PIDController>(m, "PIDController", "PID controller with anti-windup")
        .def(py::init<double, double, double, double, double, double>(), py::arg("Kp"), py::arg("Ki"), py::arg("Kd"),
             py::arg("output_min") = 0.0, py::arg("output_max") = 1.0, py::arg("derivative_filter") = 0.1)
        .def("Kp", &PIDController::Kp)
        .def("Ki", &PIDController::Ki)
        .def("Kd", &PIDController::Kd)
        .def("set_gains", &PIDController::set_gains, py::arg("kp"), py::arg("ki"), py::arg("kd"))
        .def("set_output_limits", &PIDController::set_output_limits, py::arg("min"), py::arg("max"))
        .def("set_derivative_filter", &PIDController::set_derivative_filter, py::arg("alpha"))
        .def("integral", &PIDController::integral)
        .def("last_output", &PIDController::last_output)
        .def("update", py::overload_cast<double, double>(&PIDController::update), py::arg("error"), py::arg("t"))
        .def("update", py::overload_cast<double, double, double>(&PIDController::update), py::arg("reference"),
             py::arg("feedback"), py::arg("t"))
        .def("reset", &PIDController::reset);
}

// All but LookupTable1D bind a reset.
void register_signal_blocks(py::module_& m) {
    // Hysteresis defaults to 0.0. output takes the same input and reference as compare, plus
    // v_high and v_low, which default to 1.0 and 0.0.
    py::class_<Comparator>(m, "Comparator", "Comparator with optional hysteresis")
        .def(py::init<double>(), py::arg("hysteresis") = 0.0)
        .def("hysteresis", &Comparator::hysteresis)
        .def("set_hysteresis", &Comparator::set_hysteresis, py::arg("h"))
        .def("compare", &Comparator::compare, py::arg("input"), py::arg("reference"))
        .def("output", &Comparator::output, py::arg("input"), py::arg("reference"), py::arg("v_high") = 1.0,
             py::arg("v_low") = 0.0)
        .def("state", &Comparator::state)
        .def("reset", &Comparator::reset);

    // The sample period has no default and must be passed. update and sample_now both take the
    // input together with its time t.
    py::class_<SampleHold>(m, "SampleHold", "Sample-and-hold block")
        .def(py::init<double>(), py::arg("sample_period"))
        .def("period", &SampleHold::period)
        .def("frequency", &SampleHold::frequency)
        .def("set_period", &SampleHold::set_period, py::arg("T"))
        .def("value", &SampleHold::value)
        .def("last_sample_time", &SampleHold::last_sample_time)
        .def("update", &SampleHold::update, py::arg("input"), py::arg("t"))
        .def("sample_now", &SampleHold::sample_now, py::arg("input"), py::arg("t"))
        .def("reset", &SampleHold::reset);

    // pybind11 tries the (rising_rate, falling_rate) constructor first. RateLimiter(2.0) fails it
    // for want of a second argument and falls through to the single-rate form.
    // RateLimiter(rate=2.0) matches only the second form, by name.
    py::class_<RateLimiter>(m, "RateLimiter", "Limits rate of change of a signal")
        .def(py::init<double, double>(), py::arg("rising_rate"), py::arg("falling_rate"))
        .def(py::init<double>(), py::arg("rate"))
        .def("rising_rate", &RateLimiter::rising_rate)
        .def("falling_rate", &RateLimiter::falling_rate)
        .def("set_rates", &RateLimiter::set_rates, py::arg("rising"), py::arg("falling"))
        .def("value", &RateLimiter::value)
        .def("update", &RateLimiter::update, py::arg("input"), py::arg("t"))
        .def("reset", &RateLimiter::reset, py::arg("initial") = 0.0);

    // time_constant is required. reset takes an optional starting value, 0.0 when omitted, the
    // same default RateLimiter.reset uses.
    py::class_<MovingAverageFilter>(m, "MovingAverageFilter", "Exponential moving average filter")
        .def(py::init<double>(), py::arg("time_constant"))
        .def("time_constant", &MovingAverageFilter::time_constant)
        .def("set_time_constant", &MovingAverageFilter::set_time_constant, py::arg("tau"))
        .def("value", &MovingAverageFilter::value)
        .def("update", &MovingAverageFilter::update, py::arg("input"), py::arg("t"))
        .def("reset", &MovingAverageFilter::reset, py::arg("initial") = 0.0);

    // setpoint and band are required; the output levels default to 1.0 and 0.0. update takes only
    // the feedback value with no time argument, unlike SampleHold, RateLimiter and
    // MovingAverageFilter.
    py::class_<HysteresisController>(m, "HysteresisController", "Bang-bang controller with hysteresis")
        .def(py::init<double, double, double, double>(), py::arg("setpoint"), py::arg("band"),
             py::arg("output_high") = 1.0, py::arg("output_low") = 0.0)
        .def("setpoint", &HysteresisController::setpoint)
        .def("band", &HysteresisController::band)
        .def("set_setpoint", &HysteresisController::set_setpoint, py::arg("sp"))
        .def("set_band", &HysteresisController::set_band, py::arg("b"))
        .def("state", &HysteresisController::state)
        .def("output", &HysteresisController::output)
        .def("update", &HysteresisController::update, py::arg("feedback"))
        .def("reset", &HysteresisController::reset);

    // The table is built empty or from x and y sequences, which the stl.h caster copies into
    // std::vector<double>. A later change to the Python lists passed in does not reach the table.
    // The table is evaluated by calling it directly or through interpolate, both with one x.
    py::class_<LookupTable1D>(m, "LookupTable1D", "1D lookup table with linear interpolation")
        .def(py::init<>())
        .def(py::init<std::vector<double>, std::vector<double>>(), py::arg("x"), py::arg("y"))
        .def("x_data", &LookupTable1D::x_data)
        .def("y_data", &LookupTable1D::y_data)
        .def("size", &LookupTable1D::size)
        .def("empty", &LookupTable1D::empty)
        .def("__call__", &LookupTable1D::operator(), py::arg("x"))
        .def("interpolate", &LookupTable1D::interpolate, py::arg("x"));
}

}  // namespace

// The one function of this file visible outside it. It registers the controllers first, then the
// signal blocks, through two helpers in the anonymous namespace.
void register_control_utilities(py::module_& m) {
    register_controllers(m);
    register_signal_blocks(m);
}

}  // namespace tarvex::python
