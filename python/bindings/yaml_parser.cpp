// The YAML netlist parser. A netlist's problems come back in errors and warnings, values the
// YAML library cannot convert included.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "bindings/registration.hpp"
#include "tarvex/parser/yaml_parser.hpp"

namespace py = pybind11;

namespace tarvex::python {

using v1::parser::YamlParser;
using v1::parser::YamlParserOptions;

// The options go to the parser's constructor; omitting them passes a default-constructed
// YamlParserOptions.
void register_yaml_parser(py::module_& m) {
    py::class_<YamlParserOptions>(m, "YamlParserOptions", "YAML parser options")
        .def(py::init<>())
        .def_readwrite("strict", &YamlParserOptions::strict)
        .def_readwrite("validate_nodes", &YamlParserOptions::validate_nodes);

    // load and load_string return the (Circuit, SimulationOptions) pair. A netlist's problems are
    // read afterwards from errors and warnings, which have no setters.
    py::class_<YamlParser>(m, "YamlParser", "v1 YAML netlist parser")
        .def(py::init<YamlParserOptions>(), py::arg("options") = YamlParserOptions())
        .def("load", &YamlParser::load, py::arg("path"),
             "Parse YAML netlist file and return (Circuit, SimulationOptions)")
        .def("load_string", &YamlParser::load_string, py::arg("content"),
             "Parse YAML netlist string and return (Circuit, SimulationOptions)")
        .def_property_readonly("errors", &YamlParser::errors)
        .def_property_readonly("warnings", &YamlParser::warnings);
}

}  // namespace tarvex::python
