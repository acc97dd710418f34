"""The user documents under docs/ against the engine they describe.

The netlist reference is written by hand; the names it must cover are taken from the
parser's own tables in the sources, so a component type, diagnostic code or simulation key
added to the parser without a line in the reference fails here, and what it says a few
components and keys do is checked by runs against closed forms. Every Python snippet of
the workflow guide runs as written, in order, in one namespace, as a reader would paste
them into one session. The C++ guide quotes the C++ example, which a CTest entry builds
against the installed package and runs, so its excerpts must be the example's own lines.
"""

import os
import pathlib
import re

import numpy as np
import pytest

import tarvex.v2 as tv

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PARSER = ROOT / "src" / "tarvex" / "parser"


def parser_component_types():
    table = (PARSER / "component_types.cpp").read_text()
    return set(re.findall(r'\{"([a-z_]+)", \{\d+, (?:\d+|open)\}', table))


def diagnostic_codes():
    codes = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        codes |= set(re.findall(r"TARVEX_YAML_[EW]_[A-Z][A-Z_]*[A-Z]", source.read_text()))
    return codes


def simulation_section_keys():
    keys = set()
    for name in ("simulation_section.cpp", "solver_settings.cpp", "loss_block.cpp", "thermal_block.cpp"):
        text = (PARSER / name).read_text()
        for body in re.findall(r"_keys\s*=\s*std::to_array<std::string_view>\(\s*\{(.*?)\}\s*\)", text, re.S):
            keys |= set(re.findall(r'"([a-z_]+)"', body))
        for body in re.findall(r"_keys\(\) \{\s*static const std::unordered_set<std::string> keys\{(.*?)\};", text, re.S):
            keys |= set(re.findall(r'"([a-z_]+)"', body))
    return keys


def test_netlist_reference_names_every_type_code_and_key():
    text = (DOCS / "netlist.md").read_text()
    in_backticks = set(re.findall(r"`([^`\n]+)`", text))
    types = parser_component_types()
    codes = diagnostic_codes()
    keys = simulation_section_keys()
    # The extraction itself must have found the tables, or this test would pass on nothing.
    assert len(types) >= 47 and len(codes) >= 20 and len(keys) >= 80
    missing_types = sorted(t for t in types if t not in in_backticks)
    missing_codes = sorted(c for c in codes if c not in in_backticks)
    missing_keys = sorted(k for k in keys if not re.search(rf"(?<![A-Za-z_]){k}(?![A-Za-z_])", text))
    assert (missing_types, missing_codes, missing_keys) == ([], [], [])


def python_snippets():
    text = (DOCS / "python.md").read_text()
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def test_python_guide_snippets_run_as_written(monkeypatch, capsys):
    snippets = python_snippets()
    assert len(snippets) >= 10
    monkeypatch.chdir(ROOT)
    namespace = {"__name__": "__docs__"}
    for number, code in enumerate(snippets, 1):
        try:
            exec(compile(code, f"docs/python.md snippet {number}", "exec"), namespace)
        except Exception as error:  # noqa: BLE001 - name the snippet that failed
            pytest.fail(f"snippet {number} raised {error!r}:\n{code}")


def test_cpp_guide_quotes_the_example_it_names():
    example = (ROOT / "examples" / "example_circuit.cpp").read_text()
    excerpts = re.findall(r"^```cpp\n(.*?)^```$", (DOCS / "cpp.md").read_text(), re.S | re.M)
    assert excerpts
    assert [e for e in excerpts if e not in example] == []


def load_netlist(components, simulation):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(
        f"schema: tarvex-v1\nversion: 1\ncomponents:\n{components}\nsimulation:\n{simulation}\n")
    assert parser.errors == []
    return circuit, options, parser.warnings


def test_snubber_rc_is_r_parallel_c():
    # 5 A held in a closed switch; when the switch opens at 1 us the current charges the
    # snubber. In parallel, V = 5 A * 10 ohm * (1 - exp(-t' / 1 us)) from 0 V; a series RC
    # would jump to 50 V and then rise by 5 A / 100 nF without end.
    circuit, options, _ = load_netlist("""
  - {type: current_source, name: I1, nodes: [0, a], value: 5}
  - {type: switch, name: S1, nodes: [a, 0], g_on: 1e6, g_off: 1e-12}
  - {type: voltage_source, name: Vd, nodes: [d, 0], target: S1,
     waveform: {type: pulse, v_initial: 0, v_pulse: 1, t_rise: 0, t_fall: 0, t_width: 1u}}
  - {type: resistor, name: Rd, nodes: [d, 0], value: 1k}
  - {type: snubber_rc, name: SN, nodes: [a, 0], resistance: 10, capacitance: 100n}""",
                                       "  {tstop: 4u, dt: 10n, step_mode: fixed}")
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t = np.asarray(result.time)
    v = np.asarray(result.states)[:, circuit.signal_names().index("V(a)")]
    after = np.array([1.5e-6, 2e-6, 3e-6, 4e-6])
    assert np.interp(after, t, v) == pytest.approx(50.0 * (1.0 - np.exp(-(after - 1e-6) / 1e-6)), rel=1e-3)
    assert abs(np.interp(0.5e-6, t, v)) < 1e-3


RC_NETLIST = """
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 10}
  - {type: resistor, name: R1, nodes: [in, out], value: 1k}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 1u}"""


@pytest.mark.parametrize("keys, step_mode, integrator, dt_min, dt_max, deprecated", [
    # The older key picks fixed steps and nothing else; the step mode still reads Variable.
    ("adaptive_timestep: false", tv.StepMode.Variable, tv.Integrator.Trapezoidal, 1e-12, 1e-3, True),
    ("advanced: {adaptive_timestep: false}", tv.StepMode.Variable, tv.Integrator.Trapezoidal, 1e-12, 1e-3, True),
    # step_mode also picks TR-BDF2 and bounds of dt / 1000 and 20 dt, and wins over the older key.
    ("step_mode: fixed", tv.StepMode.Fixed, tv.Integrator.TRBDF2, 1e-8, 2e-4, False),
    ("step_mode: fixed, adaptive_timestep: true", tv.StepMode.Fixed, tv.Integrator.TRBDF2, 1e-8, 2e-4, False),
])
def test_step_settings_as_the_reference_describes(keys, step_mode, integrator, dt_min, dt_max, deprecated):
    simulation = f"  {{tstop: 1m, dt: 10u, {keys}}}"
    circuit, options, warnings = load_netlist(RC_NETLIST, simulation)
    assert (options.step_mode, options.integrator) == (step_mode, integrator)
    assert (options.dt_min, options.dt_max) == (pytest.approx(dt_min), pytest.approx(dt_max))
    assert any("TARVEX_YAML_W_DEPRECATED_FIELD" in w for w in warnings) == deprecated
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    assert np.diff(result.time) == pytest.approx(np.full(100, 1e-5), rel=1e-9)  # fixed steps of dt


def test_fuse_opens_at_the_first_step_end_past_its_i2t():
    # 10 V across the fuse (1e-4 ohm) and 10 ohm: i = 0.99999 A reaches i2t = 1e-3 A^2 s at
    # 1.00002 ms; fixed steps of 7 us end there first at 143 * 7 us = 1.001 ms.
    circuit, options, _ = load_netlist("""
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 10}
  - {type: fuse, name: F1, nodes: [in, a], rating: 1}
  - {type: resistor, name: R1, nodes: [a, 0], value: 10}""", "  {tstop: 2m, dt: 7u, step_mode: fixed}")
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t = np.asarray(result.time)
    opened = int(np.argmax(np.asarray(result.virtual_channels["F1.state"]) < 0.5))
    assert t[opened] == pytest.approx(1.001e-3, abs=1e-12)
    current = np.abs(np.asarray(result.states)[:, circuit.signal_names().index("I(V1)")])
    assert current[opened] == pytest.approx(10.0 / (10.0 + 1e-4), rel=1e-9)  # still closed during that step
    assert np.all(current[opened + 1:] < 1e-6)
