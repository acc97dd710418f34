// Analytical references, waveform comparison with its reports, and benchmark records.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "drivers/analytical.hpp"
#include "drivers/benchmark.hpp"
#include "drivers/validation.hpp"

namespace py = pybind11;

namespace tarvex::python {

using namespace v1;

// Every method and function is bound straight to its C++ symbol. Only the argument names and the
// threshold default are added here.
void register_validation_api(py::module_& m) {
    // The constructor takes R, C, V_initial and V_final by keyword or position. waveform returns a
    // list of (t, value) 2-tuples through pybind11's STL conversion. pybind11 turns the sampler's
    // std::invalid_argument into ValueError.
    py::class_<RCAnalytical>(m, "RCAnalytical", "RC circuit analytical solution")
        .def(py::init<double, double, double, double>(), py::arg("R"), py::arg("C"), py::arg("V_initial"),
             py::arg("V_final"))
        .def("tau", &RCAnalytical::tau)
        .def("voltage", &RCAnalytical::voltage, py::arg("t"))
        .def("current", &RCAnalytical::current, py::arg("t"))
        .def("waveform", &RCAnalytical::waveform, py::arg("t_start"), py::arg("t_end"), py::arg("dt"));

    // The fourth constructor argument is the starting inductor current, not a final value; I_final
    // is computed as V_source / R.
    py::class_<RLAnalytical>(m, "RLAnalytical", "RL circuit analytical solution")
        .def(py::init<double, double, double, double>(), py::arg("R"), py::arg("L"), py::arg("V_source"),
             py::arg("I_initial"))
        .def("tau", &RLAnalytical::tau)
        .def("I_final", &RLAnalytical::I_final)
        .def("current", &RLAnalytical::current, py::arg("t"))
        .def("voltage_R", &RLAnalytical::voltage_R, py::arg("t"))
        .def("voltage_L", &RLAnalytical::voltage_L, py::arg("t"))
        .def("waveform", &RLAnalytical::waveform, py::arg("t_start"), py::arg("t_end"), py::arg("dt"));

    // damping and damping_type are two Python names for the same C++ method. With R 10, L 1e-3 and
    // C 1e-6, sqrt(L/C) is about 31.6, so zeta is about 0.158 and damping_type reports
    // Underdamped.
    py::class_<RLCAnalytical>(m, "RLCAnalytical", "RLC circuit analytical solution")
        .def(py::init<double, double, double, double, double, double>(), py::arg("R"), py::arg("L"), py::arg("C"),
             py::arg("V_source"), py::arg("V_initial"), py::arg("I_initial"))
        .def("omega_0", &RLCAnalytical::omega_0)
        .def("zeta", &RLCAnalytical::zeta)
        .def("alpha", &RLCAnalytical::alpha)
        .def("damping_type", &RLCAnalytical::damping_type)
        .def("damping", &RLCAnalytical::damping_type)
        .def("voltage", &RLCAnalytical::voltage, py::arg("t"))
        .def("current", &RLCAnalytical::current, py::arg("t"))
        .def("waveform", &RLCAnalytical::waveform, py::arg("t_start"), py::arg("t_end"), py::arg("dt"));

    // The C++ ValidationResult appears in Python as ValidationResult_v2. Every metric field is
    // writable, and to_string is a method call.
    py::class_<ValidationResult>(m, "ValidationResult_v2", "Validation result with metrics")
        .def(py::init<>())
        .def_readwrite("test_name", &ValidationResult::test_name)
        .def_readwrite("passed", &ValidationResult::passed)
        .def_readwrite("max_error", &ValidationResult::max_error)
        .def_readwrite("rms_error", &ValidationResult::rms_error)
        .def_readwrite("max_relative_error", &ValidationResult::max_relative_error)
        .def_readwrite("mean_error", &ValidationResult::mean_error)
        .def_readwrite("num_points", &ValidationResult::num_points)
        .def_readwrite("error_threshold", &ValidationResult::error_threshold)
        .def("to_string", &ValidationResult::to_string);

    // threshold is 0.001 when omitted. Both waveforms must convert to the C++ parameter types of
    // compare_waveforms.
    m.def("compare_waveforms", &compare_waveforms, py::arg("name"), py::arg("simulated"), py::arg("analytical"),
          py::arg("threshold") = 0.001, "Compare simulated vs analytical waveforms");
    // results must convert to the C++ parameter type, for example a list of ValidationResult_v2
    // objects.
    m.def("export_validation_csv", &export_validation_csv, py::arg("results"), "Export validation results to CSV");
    m.def("export_validation_json", &export_validation_json, py::arg("results"),
          "Export validation results to JSON");

    // name and iterations are the only writable fields. average_ms reads total_ns, which is not
    // bound, and returns 0.0 while iterations is 0.
    py::class_<BenchmarkTiming>(m, "BenchmarkTiming", "Benchmark timing result")
        .def(py::init<>())
        .def_readwrite("name", &BenchmarkTiming::name)
        .def_readwrite("iterations", &BenchmarkTiming::iterations)
        .def("average_ms", &BenchmarkTiming::average_ms)
        .def("min_ms", &BenchmarkTiming::min_ms)
        .def("max_ms", &BenchmarkTiming::max_ms)
        .def("total_ms", &BenchmarkTiming::total_ms);

    // timing is a bound class, so def_readwrite returns it by internal reference, and
    // result.timing.iterations = 5 changes the record in place. peak_memory_bytes and
    // timing.total_ns are not attributes, so records built in Python keep their C++ default values
    // for them.
    py::class_<BenchmarkResult>(m, "BenchmarkResult", "Complete benchmark result")
        .def(py::init<>())
        .def_readwrite("circuit_name", &BenchmarkResult::circuit_name)
        .def_readwrite("num_nodes", &BenchmarkResult::num_nodes)
        .def_readwrite("num_devices", &BenchmarkResult::num_devices)
        .def_readwrite("num_timesteps", &BenchmarkResult::num_timesteps)
        .def_readwrite("timing", &BenchmarkResult::timing)
        .def_readwrite("simulation_time", &BenchmarkResult::simulation_time)
        .def("timesteps_per_second", &BenchmarkResult::timesteps_per_second)
        .def("to_string", &BenchmarkResult::to_string);

    // Each exporter returns its CSV or JSON text as a Python str.
    m.def("export_benchmark_csv", &export_benchmark_csv, py::arg("results"), "Export benchmark results to CSV");
    m.def("export_benchmark_json", &export_benchmark_json, py::arg("results"), "Export benchmark results to JSON");
}

}  // namespace tarvex::python
