// Loads a netlist with the C++ parser, solves its DC operating point, runs its transient
// from the devices' initial conditions and reads one waveform of the result.
//
//   tarvex_example_circuit NETLIST [SIGNAL]
//
// SIGNAL is a name of Circuit::signal_names(), such as "V(out)" or "I(L1)"; without it the
// last node voltage is read.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvex/parser/yaml_parser.hpp"
#include "tarvex/simulation/simulator/simulator.hpp"

namespace {

// The waveform at time t, interpolated linearly between the samples around it.
double value_at(const tarvex::v1::SimulationResult& result, std::size_t signal, double t) {
    const auto after = std::lower_bound(result.time.begin(), result.time.end(), t);
    if (after == result.time.begin()) {
        return result.states.front()[static_cast<Eigen::Index>(signal)];
    }
    if (after == result.time.end()) {
        return result.states.back()[static_cast<Eigen::Index>(signal)];
    }
    const std::size_t k = static_cast<std::size_t>(after - result.time.begin());
    const double t0 = result.time[k - 1];
    const double t1 = result.time[k];
    const double v0 = result.states[k - 1][static_cast<Eigen::Index>(signal)];
    const double v1 = result.states[k][static_cast<Eigen::Index>(signal)];
    return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvex::v1;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s NETLIST [SIGNAL]\n", argv[0]);
        return 2;
    }

    // Problems of the netlist are diagnostics, not exceptions: check them after the load.
    parser::YamlParser netlist;
    auto [circuit, options] = netlist.load(argv[1]);
    for (const std::string& warning : netlist.warnings()) {
        std::printf("warning: %s\n", warning.c_str());
    }
    if (!netlist.errors().empty()) {
        for (const std::string& error : netlist.errors()) {
            std::fprintf(stderr, "error: %s\n", error.c_str());
        }
        return 1;
    }

    const std::vector<std::string> names = circuit.signal_names();
    std::string wanted = argc == 3 ? argv[2] : "";
    if (wanted.empty() && circuit.num_nodes() > 0) {
        wanted = "V(" + circuit.node_name(circuit.num_nodes() - 1) + ")";
    }
    const auto found = std::find(names.begin(), names.end(), wanted);
    if (found == names.end()) {
        std::fprintf(stderr, "no signal %s in %s\n", wanted.c_str(), argv[1]);
        return 1;
    }
    const std::size_t signal = static_cast<std::size_t>(found - names.begin());

    // The simulator refers to the circuit, which must outlive it; it copies the options.
    Simulator simulator(circuit, options);
    const DCAnalysisResult dc = simulator.dc_operating_point();
    std::printf("DC operating point: %s\n", dc.success ? "solved" : dc.message.c_str());
    if (!dc.success) {
        return 1;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::printf("  %-12s %.6g\n", names[i].c_str(), dc.newton_result.solution[static_cast<Eigen::Index>(i)]);
    }

    const SimulationResult run = simulator.run_transient(circuit.initial_state());
    std::printf("transient from the initial conditions: %s, %d steps, %zu samples\n", run.message.c_str(),
                run.total_steps, run.time.size());
    if (!run.success || run.time.empty()) {
        return 1;
    }
    const double start = run.time.front();
    const double stop = run.time.back();
    for (int k = 0; k <= 4; ++k) {
        const double t = start + (stop - start) * k / 4.0;
        std::printf("  %s at t = %.6g s: %.6g\n", wanted.c_str(), t, value_at(run, signal, t));
    }
    return 0;
}
