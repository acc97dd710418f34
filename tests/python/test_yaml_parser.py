"""YamlParser from Python: paths, and diagnostics for whatever the netlist holds."""

import os
import pathlib
import threading

import pytest

import tarvex.v2 as tv

DIVIDER = """schema: tarvex-v1
version: 1
simulation: {tstop: 2m, dt: 1u}
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 10}
  - {type: resistor, name: R1, nodes: [in, mid], value: 1k}
  - {type: resistor, name: R2, nodes: [mid, 0], value: 4k}
"""


# The divider with an unknown key (an error in strict mode) and a deprecated one (a warning).
FLAWED = DIVIDER.replace("simulation: {tstop: 2m, dt: 1u}", "simulation: {tstop: 2m, dt: 1u, adaptive_timestep: true}") + "extra: 1\n"
FLAWED_ERROR = "[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'root.extra'"
FLAWED_WARNING = ("[TARVEX_YAML_W_DEPRECATED_FIELD] Deprecated field 'simulation.adaptive_timestep' remains accepted "
                  "in schema v1 migration window; use 'simulation.step_mode: fixed|variable' instead.")


@pytest.fixture
def divider_file(tmp_path):
    path = tmp_path / "divider.yaml"
    path.write_text(DIVIDER)
    return path


def test_options_and_defaults():
    o = tv.YamlParserOptions()
    assert (o.strict, o.validate_nodes) == (True, True)
    parser = tv.YamlParser()
    assert (parser.errors, parser.warnings) == ([], [])
    parser.errors.append("x")
    assert parser.errors == []
    with pytest.raises(AttributeError):
        parser.errors = []


def test_load_string_gives_the_divider_operating_point():
    parser = tv.YamlParser()
    circuit, options = parser.load_string(DIVIDER)
    assert parser.errors == [] and parser.warnings == []
    assert (options.tstop, options.dt) == pytest.approx((2e-3, 1e-6))
    result = tv.dc_operating_point(circuit)
    assert result.success
    # 10 V over 1 kOhm and 4 kOhm in series.
    assert result.newton_result.solution[circuit.get_node("mid")] == pytest.approx(8.0, abs=1e-9)


def test_str_bytes_and_path_load_the_same_circuit(divider_file):
    parser = tv.YamlParser()
    loaded = [parser.load(p) for p in (str(divider_file), bytes(divider_file), pathlib.Path(divider_file))]
    assert parser.errors == []
    for circuit, options in loaded:
        assert circuit.node_names() == ["in", "mid"] and circuit.num_devices() == 3
        assert options.tstop == pytest.approx(2e-3)
    with pytest.raises(TypeError):
        parser.load(123)


def test_a_missing_file_reports_only_itself(tmp_path):
    parser = tv.YamlParser()
    missing = tmp_path / "missing.yaml"
    for _ in range(2):
        circuit, options = parser.load(missing)
        assert circuit.num_nodes() == 0 and isinstance(options, tv.SimulationOptions)
        assert parser.errors == ["Cannot open file: " + str(missing)]
    parser.load_string(DIVIDER)
    assert parser.errors == []
    # A file name need not be UTF-8; the diagnostic stays readable.
    parser.load(bytes(tmp_path) + b"/R\xb5.yaml")
    assert parser.errors == ["Cannot open file: " + str(tmp_path) + "/R\\xb5.yaml"]


def fifo(tmp_path):
    path = tmp_path / "netlist.fifo"
    os.mkfifo(path)
    return path


def oversized(tmp_path):
    path = tmp_path / "huge.yaml"
    with open(path, "wb") as f:
        f.truncate((64 << 20) + 1)  # sparse: nothing is written
    return path


@pytest.mark.parametrize("make, message", [
    (lambda tmp_path: tmp_path / "missing.yaml", "Cannot open file: {}"),
    (lambda tmp_path: tmp_path, "Cannot open file: {}"),
    (fifo, "Cannot read file: {} (not a regular file)"),
    (lambda tmp_path: pathlib.Path("/dev/zero"), "Cannot read file: {} (not a regular file)"),
    (oversized, "Cannot read file: {} (larger than 67108864 bytes)"),
])
def test_only_regular_files_of_netlist_size_are_read(tmp_path, divider_file, make, message):
    path = make(tmp_path)
    parser = tv.YamlParser()
    # A netlist with an error and a warning first: a load that cannot read its file reports
    # that alone, not what the netlist before left.
    parser.load_string(FLAWED)
    assert parser.errors == [FLAWED_ERROR] and parser.warnings == [FLAWED_WARNING]
    outcome = []
    # On another thread, so that a load that blocked would fail the test instead of hanging it.
    done = threading.Event()

    def load():
        outcome.append(parser.load(path))
        done.set()

    threading.Thread(target=load, daemon=True).start()
    assert done.wait(timeout=60)
    circuit, options = outcome[0]
    assert circuit.num_nodes() == 0 and isinstance(options, tv.SimulationOptions)
    assert parser.errors == [message.format(path)] and parser.warnings == []
    circuit, _ = parser.load(divider_file)
    assert parser.errors == [] and circuit.node_names() == ["in", "mid"]


def replaced(old, new):
    """The divider with one text replaced, and where the new text begins: (line, column)."""
    text = DIVIDER.encode().replace(old, new)
    start = text.index(new)
    return text, (text.count(b"\n", 0, start) + 1, start - text.rfind(b"\n", 0, start))


@pytest.mark.parametrize("text, place", [
    replaced(b"R2", b"R\xff2"),                           # a stray byte in a name
    replaced(b"0], value: 4k", b"\xc0\xaf], value: 4k"),  # an overlong form in a node
    replaced(b"2m", b"\xed\xa0\x80"),                     # a surrogate in a value
    replaced(b"version", b"\xf4\x90\x80\x80"),             # past U+10FFFF in a key
])
def test_text_that_is_not_utf8_is_refused_before_anything_is_built(text, place):
    parser = tv.YamlParser()
    circuit, _ = parser.load_string(text)
    assert parser.errors == ["YAML parse error: text that is not valid UTF-8 at line %d, column %d" % place]
    assert circuit.num_nodes() == 0 and circuit.num_devices() == 0
    parser.load_string(DIVIDER.replace("R2", "Rµ2"))
    assert parser.errors == []


def test_a_comment_that_is_not_utf8_does_not_matter(tmp_path):
    path = tmp_path / "latin1.yaml"
    path.write_bytes(b"# Widerstand 4,7 k\xb5\n" + DIVIDER.encode())
    parser = tv.YamlParser()
    circuit, _ = parser.load(path)
    assert parser.errors == [] and circuit.signal_names()[:2] == ["V(in)", "V(mid)"]


def test_diagnostics_come_back_as_coded_strings():
    parser = tv.YamlParser()
    parser.load_string("schema: tarvex-v1\nversion: 1\nextra: 1\ncomponents: []\n")
    assert parser.errors == ["[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'root.extra'"]
    lenient = tv.YamlParserOptions()
    lenient.strict = False
    parser = tv.YamlParser(lenient)
    parser.load_string("schema: tarvex-v1\nversion: 1\nextra: 1\ncomponents: []\n")
    assert parser.errors == []


def mismatch(path, expected, got):
    return f"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '{path}' (expected {expected}, got {got})"


@pytest.mark.parametrize("text, error", [
    ("hello", mismatch("root", "map", "scalar")),
    (DIVIDER.replace("simulation: {tstop: 2m, dt: 1u}", "simulation: 5"), mismatch("simulation", "map", "scalar")),
    (DIVIDER.replace("dt: 1u}", "dt: 1u, fallback: {trace_retries: ~}}"),
     mismatch("simulation.fallback.trace_retries", "boolean", "null")),
    (DIVIDER.replace("dt: 1u}", "dt: 1u, thermal: {policy: [a]}}"),
     mismatch("simulation.thermal.policy", "string", "sequence")),
    (DIVIDER.replace("dt: 1u}", "dt: 1u, newton: {max_iterations: 1.5}}"),
     mismatch("newton.max_iterations", "integer", "scalar")),
    (DIVIDER + "  - {type: switch, name: S1, nodes: [mid, 0], initial_state: closed}\n",
     mismatch("S1.initial_state", "boolean", "scalar")),
    (DIVIDER + "  - {type: voltage_source, name: V2, nodes: [x, 0], waveform: {type: [pwm]}}\n",
     mismatch("V2.waveform.type", "string", "sequence")),
    (DIVIDER + "  - {type: resistor, name: R3, nodes: [[x], 0], value: 1}\n",
     mismatch("R3.nodes[0]", "string", "sequence")),
    (DIVIDER + "  - {type: gain, name: G1, nodes: [mid, 0], params: {? [k] : 2}}\n",
     mismatch("G1.params", "string key", "sequence")),
])
def test_values_yaml_cannot_convert_are_diagnostics(text, error):
    # Once raised as RuntimeError out of load_string; now reported with its code and path.
    parser = tv.YamlParser()
    parser.load_string(text)
    assert error in parser.errors
    assert not any("Type mismatch at line" in e for e in parser.errors)
    circuit, options = parser.load_string(DIVIDER)
    assert parser.errors == [] and circuit.node_names() == ["in", "mid"]


def test_buck_example_loads_cleanly():
    parser = tv.YamlParser()
    circuit, options = parser.load(pathlib.Path(__file__).parents[2] / "examples" / "buck.yaml")
    assert parser.errors == []
    # The output probe is a virtual component, which the parser notes.
    assert [w.split("]")[0] for w in parser.warnings] == ["[TARVEX_YAML_W_COMPONENT_VIRTUAL"]
    assert (options.tstop, options.dt) == (pytest.approx(1e-2), pytest.approx(1e-7))
    state = dict(zip(circuit.signal_names(), circuit.initial_state()))
    # It runs from rest.
    assert (state["V(out)"], state["I(L1)"]) == (0.0, 0.0)


def invalid(message):
    return f"[TARVEX_YAML_E_PARAM_INVALID] {message}"


# Values that meant nothing and loaded without a word: each is refused by name now.
@pytest.mark.parametrize("text, error", [
    pytest.param(DIVIDER + "  - {type: math_block, name: M1, nodes: [mid, 0], operation: [mul]}\n",
                 mismatch("M1.operation", "string", "sequence"), id="operation as a list"),
    pytest.param(DIVIDER.replace("dt: 1u}", "dt: 1u, timestep: {dt_min: 1m, dt_max: 1n}}"),
                 invalid("simulation.timestep.dt_min (0.001) must be <= simulation.timestep.dt_max (1e-09)"),
                 id="nested step bounds swapped"),
    pytest.param(DIVIDER + "  - {type: diode, name: D1, nodes: [mid, 0], loss: [{eon: 1u, eoff: 2u}]}\n",
                 mismatch("D1.loss", "map", "sequence"), id="loss block as a list"),
    pytest.param(DIVIDER + "  - {type: lookup_table, name: L1, nodes: [mid, 0], mapping: {0: 0, 1: 5, 1.0: 7}}\n",
                 invalid("mapping.1.0 must not repeat the x of mapping.1 for L1"), id="one x twice in a mapping"),
    pytest.param(DIVIDER + "  - {type: pwm_generator, name: G1, nodes: [mid], duty_from_input: 2}\n",
                 invalid("duty_from_input must be 0 or 1 for G1"), id="duty_from_input 2"),
    *[pytest.param(DIVIDER.replace("dt: 1u}", f"dt: 1u, shooting: {{period: 1m, {key}: {value}}}}}"),
                   invalid(f"simulation.shooting.{key} must be finite and {rule}"), id=f"shooting {key} {value}")
      for key, value, rule in [("tolerance", "inf", ">= 0"), ("tolerance", "nan", ">= 0"), ("tolerance", "-1", ">= 0"),
                               ("relaxation", "nan", "> 0")]],
])
def test_values_that_mean_nothing_are_refused_by_name(text, error):
    parser = tv.YamlParser()
    parser.load_string(text)
    assert parser.errors == [error]
