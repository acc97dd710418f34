#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "parser_test_support.hpp"
#include "tarvex/parser/netlist_document.hpp"

using namespace tarvex::v1;
using namespace tarvex::v1::parser;
using namespace tarvex::v1::parser::testing;

namespace {

// Everything a parse leaves behind, in one text: the diagnostics, the nodes and terminals,
// the device kinds, the DC and transient systems the devices stamp (their values), the
// virtual components with all their parameters, and the run settings the sections set.
std::string outcome(const std::string& text) {
    std::ostringstream out;
    Parsed parsed;
    try {
        parsed = parse(text);
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
    for (const std::string& e : parsed.errors) {
        out << "error " << e << "\n";
    }
    for (const std::string& w : parsed.warnings) {
        out << "warning " << w << "\n";
    }
    Circuit& circuit = parsed.circuit;
    for (const std::string& name : circuit.signal_names()) {
        out << name << " ";
    }
    out << "\n";
    for (std::size_t d = 0; d < circuit.devices.size(); ++d) {
        const DeviceConnection& c = circuit.connections[d];
        out << circuit.devices[d].index() << " " << c.name << " [";
        for (int node : c.nodes) {
            out << node << " ";
        }
        out << "] " << c.branch_index << " " << c.branch_index2 << "\n";
    }
    out.precision(17);
    if (circuit.system_size() > 0) {
        Circuit::SparseMatrix G;
        Eigen::VectorXd b;
        circuit.assemble_dc(G, b);
        out << Eigen::MatrixXd(G) << "\n" << b.transpose() << "\n";
        circuit.set_timestep(1e-6);
        Eigen::VectorXd f;
        circuit.assemble_jacobian(G, f, Eigen::VectorXd::LinSpaced(circuit.system_size(), -1.0, 2.0));
        out << Eigen::MatrixXd(G) << "\n" << f.transpose() << "\n";
    }
    for (const VirtualComponent& v : circuit.virtual_components()) {
        out << v.type << " " << v.name << " [";
        for (int node : v.nodes) {
            out << node << " ";
        }
        out << "]";
        for (const auto& [key, value] : std::map<std::string, double>(v.numeric_params.begin(), v.numeric_params.end())) {
            out << " " << key << "=" << value;
        }
        for (const auto& [key, value] : std::map<std::string, std::string>(v.metadata.begin(), v.metadata.end())) {
            out << " " << key << "='" << value << "'";
        }
        out << "\n";
    }
    const SimulationOptions& o = parsed.options;
    out << o.tstart << " " << o.tstop << " " << o.dt << " " << o.dt_min << " " << o.dt_max << " "
        << static_cast<int>(o.integrator) << " " << static_cast<int>(o.step_mode) << " " << o.enable_losses << " "
        << o.newton_options.max_iterations << " " << o.switching_energy.size() << " " << o.thermal_devices.size()
        << "\n";
    return out.str();
}

// yaml-cpp reads a text whole when it holds a tab, even in a comment; one at the end of
// the first line keeps the lines and columns of its messages.
std::string read_by_yaml_cpp(std::string text) {
    text.insert(std::min(text.find('\n'), text.size()), " #\t");
    return text;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Texts the compact tree keeps, then texts it leaves to yaml-cpp: each must parse to the same
// outcome either way.
constexpr std::size_t kept_bodies = 12;
const std::vector<std::string> bodies{
    "components:\n  - {type: resistor, name: R1, nodes: [a, 0], value: 1k}\n"
    "  - {type: voltage_source, name: V1, nodes: [a, gnd], value: 5}\n",
    // Block style, quoted scalars and keys, comments, CRLF line ends.
    "components:\r\n  - type: \"resistor\"   # a comment\r\n    'name': R1\r\n    nodes:\r\n      - a\r\n"
    "      - '0'\r\n    value: '2.2k'\r\n  - {type: capacitor, name: C1, nodes: [a, 0], value: 1u, ic: 0.5}\r\n",
    // Nulls in every spelling, empty values, booleans, hex and octal integers.
    "simulation: {tstop: 1m, dt: ~, newton: {max_iterations: 0x10}}\ncomponents:\n"
    "  - {type: resistor, name: R1, nodes: [a, 0], value: 1k, ic: null, params: {value: 2k}}\n"
    "  - {type: switch, name: S1, nodes: [a, b], initial_state: yes}\n"
    "  - type: diode\n    name: D1\n    nodes: [b, 0]\n    g_on:\n    g_off: NULL\n",
    // Models with inheritance, a use, parameters in params.
    "models:\n  base: {type: resistor, value: 10}\n  derived: {extends: base, value: 20}\n"
    "components:\n  - {use: derived, name: R1, nodes: [a, 0]}\n  - {use: base, name: R2, nodes: [a, b], "
    "params: {resistance: 30}}\n  - {type: current_source, name: I1, nodes: [0, b], value: 1m}\n",
    // Virtual components whose parameters are lists and maps, written back as text.
    "components:\n  - {type: lookup_table, name: L1, nodes: [a, b], x: [0, 1, 2], y: [0, 2, 4]}\n"
    "  - type: transfer_function\n    name: T1\n    nodes: [a, b]\n    num: [1]\n    den: [1, 1e-3]\n"
    "    extra: {k: [1, {m: n}], 'q': \"text # not a comment\"}\n",
    // Errors: unknown keys, a bad type, a missing node list, a value that is no number.
    "extra: 1\ncomponents:\n  - {type: resistor, name: R1, nodes: [a, 0], value: abc, bogus: 1}\n"
    "  - {type: flux_capacitor, name: F1, nodes: [a, 0]}\n  - {type: resistor, name: R2}\n  - 7\n  - [a, b]\n",
    "components: {type: resistor}\n",
    "components: plain text\n",
    "simulation: 5\ncomponents: []\n",
    "schema2: x\n",
    // Components of the shape built straight from their texts, read cleanly or not.
    "components:\n  - {type: R, name: R1, nodes: [a, 0], value: 1k}\n  - {name: C1, value: -2.2 u, type: Cap, "
    "nodes: [a, b]}\n  - {type: inductor, name: L1, nodes: [b, GND], value: 10uH}\n"
    "  - {type: resistor, name: R2, nodes: [a, b], value: 0}\n  - {type: resistor, name: R3, nodes: [a, b], "
    "value: abc}\n  - {type: capacitor, name: C2, nodes: [a, b], value: 1e999}\n  - {type: inductor, name: L2, "
    "nodes: [a, b], value: nan}\n  - {type: resistor, name: '', nodes: [a, b], value: 1}\n"
    "  - {type: resistor, name: R1, nodes: [b, b], value: 5}\n  - {type: resistor, name: R4, nodes: [a, b, c], "
    "value: 5}\n  - {type: voltage_source, name: V1, nodes: [a, 0], value: 5}\n  - {type: diode, name: D1, "
    "nodes: [a, 0], value: 5}\n  - {type: resistor, name: R5, nodes: [~, 0], value: 5}\n"
    "  - {type: resistor, name: R6, nodes: [a, 0], value: 1e-320}\n  - {type: capacitor, name: C3, nodes: [x, y], "
    "value: '3p'}\n  - type: Resistor\n    name: R7\n    nodes:\n      - y\n      - z\n    value: 2meg\n",
    // A flow collection over several lines.
    "components:\n  - {type: resistor, name: R1, nodes: [a,\n      0], value: 1k\n      }\n",
    // What the compact tree leaves to yaml-cpp.
    "components:\n  - &r {type: resistor, name: R1, nodes: [a, 0], value: 1k}\n  - *r\n",
    "components:\n  - !!map {type: resistor, name: R1, nodes: [a, 0], value: !!str 1k}\n",
    "components:\n  - {type: resistor, name: R1, nodes: [a, 0], value: 1k, value: 2k}\n",
    "components:\n  - {type: resistor, name: \"R\\x31\", nodes: [a, 0], value: 1k}\n",
    "components:\n  - type: resistor\n    name: |\n      R1\n    nodes: [a, 0]\n    value: 1k\n",
    "components:\n  - {type: resistor, name: R 1\n      long, nodes: [a, 0], value: 1k}\n",
    "components:\n  - {? [a, b] : c, type: resistor, name: R1, nodes: [a, 0], value: 1k}\n",
    "components: []\n---\nschema: other\n",
    "components:\n  - {type: resistor, name: R\xc3\xa9, nodes: [a, 0], value: 1k}\n",
    // Malformed YAML: yaml-cpp's message either way.
    "components:\n  - {type: resistor, name: R1, nodes: [a, 0]\n",
    "components:\n  - type: resistor\n   name: R1\n",
    "components: [\n",
};

}  // namespace

TEST(NetlistDocument, ParsesAsYamlCppReadsTheWholeText) {
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        const std::string text = netlist(bodies[k]);
        EXPECT_EQ(NetlistDocument::read(text).has_value(), k < kept_bodies) << text;
        EXPECT_FALSE(NetlistDocument::read(read_by_yaml_cpp(text)).has_value()) << text;
        EXPECT_EQ(outcome(text), outcome(read_by_yaml_cpp(text))) << text;
    }
}

TEST(NetlistDocument, ExamplesParseAsYamlCppReadsThem) {
    for (const auto& entry : std::filesystem::directory_iterator(TARVEX_EXAMPLES_DIR)) {
        if (entry.path().extension() == ".yaml") {
            const std::string text = file_text(entry.path());
            ASSERT_TRUE(NetlistDocument::read(text).has_value()) << entry.path();
            EXPECT_EQ(outcome(text), outcome(read_by_yaml_cpp(text))) << entry.path();
        }
    }
}

TEST(NetlistDocument, KeepsOnlyWhatYamlCppReadsAlike) {
    struct Case {
        const char* text;
        bool kept;
    };
    for (const Case c : {Case{"a: {b: [1, '2', \"3\"], c: ~}\n", true},
                         {"a: 1\r\nb: 2\r\n", true},
                         {"- a\n- b\n", false},  // not a mapping
                         {"just text\n", false},
                         {"", false},
                         {"a: &x 1\nb: *x\n", false},
                         {"a: !!int 1\n", false},
                         {"%YAML 1.1\n---\na: 1\n", false},
                         {"a: 1\n---\nb: 2\n", false},
                         {"a: |\n  text\n", false},
                         {"a: \"tab\\there\"\n", false},
                         {"a: 1\na: 2\n", false},
                         {"a:\tb\n", false},
                         {"a: 1\rb: 2\n", false},
                         {"a: \xc3\xa9\n", false},
                         {"a: [1, 2\n", false}}) {
        EXPECT_EQ(NetlistDocument::read(c.text).has_value(), c.kept) << c.text;
    }
    std::string deep = "a: ";
    for (int k = 0; k < NetlistDocument::max_depth; ++k) {
        deep += "[";
    }
    deep += std::string(NetlistDocument::max_depth, ']') + "\n";
    EXPECT_FALSE(NetlistDocument::read(deep).has_value());
}
