"""A circuit run with only Krylov solvers and no fallback takes the steps a direct solver takes
and gives its answer. A source and one resistor to a node nothing else touches used to crawl
at the step floor under BiCGSTAB alone: from a zero start, the source row's right-hand side
broke BiCGSTAB down at its first iteration, every step failed its Newton solve, and the run
"stopped advancing" after 100,000 steps."""

import numpy as np
import pytest

import tarvex.v2 as tv

OMEGA = 2e3 * np.pi  # 1 kHz
TAU = 1e-3  # R2 C1

DEAD_END = ("  - {type: voltage_source, name: V1, nodes: [n1, 0], value: 1}\n"
            "  - {type: resistor, name: R1, nodes: [n1, n2], value: 1k}\n")
# The dead end beside an RC low-pass, both on a 1 V, 1 kHz sine.
DEAD_END_AND_RC = ("  - {type: voltage_source, name: V1, nodes: [n1, 0],"
                   " waveform: {type: sine, amplitude: 1, frequency: 1k}}\n"
                   "  - {type: resistor, name: R1, nodes: [n1, n2], value: 1k}\n"
                   "  - {type: resistor, name: R2, nodes: [n1, n3], value: 1k}\n"
                   "  - {type: capacitor, name: C1, nodes: [n3, 0], value: 1u}\n")


def rc_output(t):
    """The low-pass's output from its DC point at t = 0 (0 V), driven by sin(wt)."""
    wt = OMEGA * TAU
    return (np.sin(OMEGA * t) - wt * np.cos(OMEGA * t) + wt * np.exp(-t / TAU)) / (1 + wt**2)


CIRCUITS = {
    # no current flows into the dead end: n2 follows n1
    "dead end": (DEAD_END, "1m", lambda t: {"V(n1)": np.ones_like(t), "V(n2)": np.ones_like(t)}),
    "dead end and RC": (DEAD_END_AND_RC, "2m", lambda t: {"V(n1)": np.sin(OMEGA * t), "V(n2)": np.sin(OMEGA * t),
                                                          "V(n3)": rc_output(t)}),
}
MODES = {"default": "", "variable": ", step_mode: variable", "fixed": ", step_mode: fixed, dt: 10u"}


def run(circuit, order, mode):
    components, tstop, _ = CIRCUITS[circuit]
    parser = tv.YamlParser()
    netlist, options = parser.load_string(
        "schema: tarvex-v1\nversion: 1\n"
        f"simulation: {{tstop: {tstop}, solver: {{order: [{order}], allow_fallback: false}}{MODES[mode]}}}\n"
        "components:\n" + components)
    assert parser.errors == []
    result = tv.Simulator(netlist, options).run_transient()
    assert result.success, result.message
    states = np.array([np.asarray(x) for x in result.states])
    names = netlist.signal_names()
    return result, np.asarray(result.time), {name: states[:, names.index(name)] for name in names}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("order", ["bicgstab", "gmres", "bicgstab, gmres"])
@pytest.mark.parametrize("circuit", CIRCUITS)
def test_krylov_only_runs_take_the_direct_solvers_steps_and_answer(circuit, order, mode):
    direct, direct_time, direct_values = run(circuit, "klu", mode)
    result, time, values = run(circuit, order, mode)
    assert result.total_steps <= 2 * direct.total_steps
    exact = CIRCUITS[circuit][2]
    for name, expected in exact(time).items():
        # V(n3) carries the integration error of the direct run too, no more
        direct_error = np.max(np.abs(direct_values[name] - exact(direct_time)[name]))
        assert np.max(np.abs(values[name] - expected)) <= direct_error + 1e-6, name
