"""YamlParser from Python: paths, diagnostics and the two YAML errors that escape."""

import pathlib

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


def test_missing_files_accumulate_errors(tmp_path):
    parser = tv.YamlParser()
    missing = tmp_path / "missing.yaml"
    for _ in range(2):
        circuit, options = parser.load(missing)
        assert circuit.num_nodes() == 0 and isinstance(options, tv.SimulationOptions)
    assert parser.errors == ["Cannot open file: " + str(missing)] * 2
    parser.load_string(DIVIDER)
    assert parser.errors == []


def test_diagnostics_come_back_as_coded_strings():
    parser = tv.YamlParser()
    parser.load_string("schema: tarvex-v1\nversion: 1\nextra: 1\ncomponents: []\n")
    assert parser.errors == ["[TARVEX_YAML_E_UNKNOWN_FIELD] Unknown field at 'root.extra'"]
    lenient = tv.YamlParserOptions()
    lenient.strict = False
    parser = tv.YamlParser(lenient)
    parser.load_string("schema: tarvex-v1\nversion: 1\nextra: 1\ncomponents: []\n")
    assert parser.errors == []


@pytest.mark.parametrize("simulation", [" 5", "\n  fallback: {trace_retries: ~}", "\n  thermal: {policy: [a]}"])
def test_malformed_yaml_raises_runtime_error(simulation):
    with pytest.raises(RuntimeError):
        tv.YamlParser().load_string(f"schema: tarvex-v1\nversion: 1\nsimulation:{simulation}\ncomponents: []\n")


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
