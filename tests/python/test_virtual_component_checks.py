"""What a virtual component or a switch driver reads, checked whoever built the circuit: a
netlist reports a number that is not one, a name that points nowhere or a target that cannot
be driven as it loads, naming the component and the field; a circuit built from Python is
refused by every analysis, DC included, before its first step, with the same words."""

import math
import re

import numpy as np
import pytest

import tarvex.v2 as tv

GND = tv.Circuit.ground()
LIMITS = ["output_min", "output_max", "min", "max", "rail_low", "rail_high"]

# The numbers each block reads, as the netlist reference lists them.
FIELDS = {
    "gain": ["gain", "offset", *LIMITS],
    "sum": ["gain", "offset", *LIMITS],
    "subtraction": ["gain", "offset", *LIMITS],
    "op_amp": ["open_loop_gain", "gain", "offset", "rail_low", "rail_high"],
    "limiter": ["gain", *LIMITS],
    "integrator": LIMITS,
    "differentiator": ["alpha", *LIMITS],
    "comparator": ["threshold", "hysteresis", "high", "low"],
    "hysteresis": ["threshold", "hysteresis", "high", "low"],
    "rate_limiter": ["rising_rate", "falling_rate", "gain", *LIMITS],
    "lookup_table": LIMITS,
    "transfer_function": ["alpha", *LIMITS],
    "delay_block": ["delay"],
    "sample_hold": ["sample_period"],
    "state_machine": ["threshold", "high", "low"],
    "signal_mux": ["select_index"],
    "pi_controller": ["kp", "gain", "ki", "anti_windup", *LIMITS],
    "pid_controller": ["kp", "gain", "ki", "kd", "anti_windup", *LIMITS],
    "pwm_generator": ["frequency", "duty", "phase", "dead_time", "duty_min", "duty_max", "duty_from_input",
                      "duty_gain", "duty_offset"],
    "fuse": ["g_on", "rating", "blow_i2t", "initial_closed"],
    "circuit_breaker": ["g_on", "trip_current", "rating", "trip_time", "initial_closed"],
    "relay": ["pickup_current", "pickup_voltage", "dropout_current", "initial_closed"],
    "thyristor": ["gate_threshold", "holding_current", "latch_current", "g_on", "initial_closed"],
    "triac": ["gate_threshold", "holding_current", "latch_current", "g_on", "initial_closed"],
}
# A number each field takes: a switch is 0 or 1.
TAKEN = {"duty_from_input": 1.0, "anti_windup": 1.0}
# Blocks that need lists to pass their rules, and the node count they take.
NETLIST_EXTRA = {"lookup_table": ", x: [0, 1], y: [0, 2]"}
PYTHON_EXTRA = {"lookup_table": {"x": "[0, 1]", "y": "[0, 2]"}}
THREE_NODES = {"op_amp", "comparator", "pi_controller", "pid_controller"}
# Event devices are built from switches in a netlist, with the keys it reads; an event
# device's state on start is `initial_state` there.
NETLIST_ITEM = {
    "fuse": "{type: fuse, name: X, nodes: [in, f], %s}",
    "circuit_breaker": "{type: circuit_breaker, name: X, nodes: [in, f], %s}",
    "relay": "{type: relay, name: X, nodes: [in, 0, in, a, b], %s}",
    "thyristor": "{type: thyristor, name: X, nodes: [in, a, 0], %s}",
    "triac": "{type: triac, name: X, nodes: [in, a, 0], %s}",
}

HEADER = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 1}
  - {type: resistor, name: R1, nodes: [in, 0], value: 1k}
  - {type: switch, name: S1, nodes: [in, sw], g_on: 1k, g_off: 1n}
  - {type: resistor, name: R2, nodes: [sw, 0], value: 1k}
"""


def python_circuit():
    """1 V across R1, and through the open switch S1 into R2."""
    circuit = tv.Circuit()
    node_in, node_sw = circuit.add_node("in"), circuit.add_node("sw")
    circuit.add_voltage_source("V1", node_in, GND, 1.0)
    circuit.add_resistor("R1", node_in, GND, 1e3)
    circuit.add_switch("S1", node_in, node_sw, False, 1e3, 1e-9)
    circuit.add_resistor("R2", node_sw, GND, 1e3)
    return circuit


def options():
    o = tv.SimulationOptions()
    o.tstop = 1e-4
    o.dt = 1e-6
    return o


def zeros(c):
    return np.zeros(c.system_size())


def shooting(c):
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period = 1e-5
    r = tv.Simulator(c, options()).run_periodic_shooting(zeros(c), periodic)
    return r.success, r.message


def harmonic_balance(c):
    hb = tv.HarmonicBalanceOptions()
    hb.period = 1e-5
    r = tv.Simulator(c, options()).run_harmonic_balance(zeros(c), hb)
    return r.success, r.message


def shared(c):
    rows = 101
    return tv.run_transient_shared(c, 0.0, 1e-4, 1e-6, zeros(c), time_buffer=np.zeros(rows),
                                   states_buffer=np.zeros((rows, c.system_size())),
                                   status_buffer=np.zeros(3, dtype=np.int64))


# Every analysis and driver, as (success, message).
ANALYSES = {
    "transient": lambda c: (lambda r: (r.success, r.message))(tv.Simulator(c, options()).run_transient()),
    "transient from x0": lambda c: (lambda r: (r.success, r.message))(
        tv.Simulator(c, options()).run_transient(zeros(c))),
    "run_transient": lambda c: tuple(tv.run_transient(c, 0.0, 1e-4, 1e-6, zeros(c))[2:]),
    "run_transient_streaming": lambda c: tuple(tv.run_transient_streaming(c, 0.0, 1e-4, 1e-6, zeros(c))[2:]),
    "run_transient_shared": shared,
    "Simulator.dc_operating_point": lambda c: (lambda r: (r.success, r.message))(
        tv.Simulator(c, options()).dc_operating_point()),
    "dc_operating_point": lambda c: (lambda r: (r.success, r.message))(tv.dc_operating_point(c)),
    "solve_dc": lambda c: (lambda r: (r.success(), r.error_message))(tv.solve_dc(c)),
    "periodic shooting": shooting,
    "harmonic balance": harmonic_balance,
}


def assert_refused_everywhere(circuit, message):
    """Every analysis refuses the circuit with a message that matches, before its first step."""
    for name, analysis in ANALYSES.items():
        success, text = analysis(circuit)
        assert not success, name
        assert re.fullmatch(r"(Shooting cycle failed: )?" + message, text), (name, text)
    assert circuit.current_time() == 0.0


CASES = [(block, field) for block, fields in FIELDS.items() for field in fields]


@pytest.mark.parametrize("block, field", CASES)
def test_a_number_that_is_not_one_is_refused_by_every_analysis(block, field):
    refusal = re.escape(field) + r" must be .+ for X"
    for value in (math.nan, math.inf, -math.inf):
        circuit = python_circuit()
        circuit.add_virtual_component(block, "X", [circuit.get_node("in"), GND, GND], {field: value})
        assert_refused_everywhere(circuit, refusal)
    # A word where the number goes would run as the default.
    circuit = python_circuit()
    circuit.add_virtual_component(block, "X", [circuit.get_node("in"), GND, GND], {}, {field: "double"})
    assert_refused_everywhere(circuit, re.escape(f"{field} must be a number for X"))
    # The same field with a number it takes runs.
    circuit = python_circuit()
    circuit.add_virtual_component(block, "X", [circuit.get_node("in"), GND, GND], {field: TAKEN.get(field, 0.5)},
                                  PYTHON_EXTRA.get(block, {}))
    result = tv.Simulator(circuit, options()).run_transient()
    assert result.success, result.message


@pytest.mark.parametrize("block, field", [(b, f) for b, f in CASES if f != "initial_closed"])
def test_a_netlist_number_that_is_not_one_is_reported_by_name(block, field):
    nodes = "[in, 0, 0]" if block in THREE_NODES else "[in, 0]"
    item = NETLIST_ITEM.get(block, "{type: %s, name: X, nodes: %s%s, %%s}" % (block, nodes,
                                                                            NETLIST_EXTRA.get(block, "")))
    parser = tv.YamlParser()
    # A number that is not finite fails the block's rules, and the block is not built.
    for value in ("nan", "inf", "-inf", "1e999"):
        circuit, _ = parser.load_string(HEADER + "  - " + item % f"params: {{{field}: {value}}}" + "\n")
        assert len(parser.errors) == 1 and parser.errors[0].startswith("[TARVEX_YAML_E_PARAM_INVALID] ") and \
            field in parser.errors[0] and "X" in parser.errors[0], (value, parser.errors)
        if block not in NETLIST_ITEM:
            assert "X" not in circuit.virtual_component_names()
    # A word (YAML's own spellings .nan and .inf are no netlist numbers) is no number at all;
    # a surrogate reports it where it looks the key up.
    path = f"X.{field}" if block in NETLIST_ITEM else f"X.params.{field}"
    for value in (".nan", "-.inf", "double"):
        parser.load_string(HEADER + "  - " + item % f"params: {{{field}: {value}}}" + "\n")
        assert parser.errors == [
            f"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '{path}' (expected number, got scalar)"], value
    circuit, _ = parser.load_string(HEADER + "  - " + item % f"params: {{{field}: {TAKEN.get(field, 0.5)}}}" + "\n")
    assert parser.errors == []


# Lists written as YAML text: every entry the block reads must be a finite number. A
# netlist reports an entry that is no number as a type mismatch at its path.
LISTS = [
    ("transfer_function", {"num": "[nan]", "den": "[1, 0.5]"}, "num[0] must be finite for X", None),
    ("transfer_function", {"num": "[1, abc]", "den": "[1, 0.5]"}, "num[1] must be a number for X", "X.num[1]"),
    ("transfer_function", {"num": "[1]", "den": "[1, -inf]"}, "den[1] must be finite for X", None),
    ("lookup_table", {"x": "[0, nan]", "y": "[0, 1]"}, "x[1] must be finite for X", None),
    ("lookup_table", {"x": "[0, 1]", "y": "[0, abc]"}, "y[1] must be a number for X", "X.y[1]"),
    ("lookup_table", {"table": "[[0, 0], [1, inf]]"}, "table[1][1] must be finite for X", None),
    ("lookup_table", {"table": "[[0, 0], {x: 1, y: .inf}]"}, "table[1].y must be a number for X", "X.table[1].y"),
    ("lookup_table", {"table": "[[0, 0], {x: 1}]"}, "table[1] must be a point [x, y] or {x:, y:} for X", None),
    # A third entry used to be dropped without a word.
    ("lookup_table", {"table": "[[0, 0], [1, 1, 9]]"}, "table[1] must be a point [x, y] or {x:, y:} for X", None),
    ("lookup_table", {"mapping": "{0: 0, 1: nan}"}, "mapping.1 must be finite for X", None),
    ("lookup_table", {"mapping": "{2: 0, one: 1}"}, "mapping.one must be a number for X", "X.mapping.one"),
]


@pytest.mark.parametrize("block, lists, message, mismatch", LISTS)
def test_a_list_entry_that_is_not_a_finite_number_is_refused(block, lists, message, mismatch):
    circuit = python_circuit()
    circuit.add_virtual_component(block, "X", [circuit.get_node("in"), GND], {}, lists)
    assert_refused_everywhere(circuit, re.escape(message))
    parser = tv.YamlParser()
    keys = ", ".join(f"{key}: {text}" for key, text in lists.items())
    parser.load_string(HEADER + f"  - {{type: {block}, name: X, nodes: [in, 0], {keys}}}\n")
    assert parser.errors == ([f"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at '{mismatch}' (expected number, got "
                              "scalar)"] if mismatch else ["[TARVEX_YAML_E_PARAM_INVALID] " + message])


# What a component names, from a netlist (items after the header) and from Python.
def add_python(circuit, *components):
    """Components as (type, name, nodes by name or index, numbers, words)."""
    for block, name, nodes, numbers, words in components:
        circuit.add_virtual_component(block, name, [circuit.get_node(n) if isinstance(n, str) else n for n in nodes],
                                      numbers, words)
    return circuit


NAMES = [
    ("voltage probe on a node no device connects",
     "  - {type: voltage_probe, name: X, nodes: [in, nowhere]}\n",
     lambda c: (c.add_node("nowhere"), add_python(c, ("voltage_probe", "X", ["in", "nowhere"], {}, {}))),
     "Node 'nowhere' of 'X' connects to no device"),
    ("power probe on a node no device connects",
     "  - {type: power_probe, name: X, nodes: [nowhere, 0], target: V1}\n",
     lambda c: (c.add_node("nowhere"), add_python(c, ("power_probe", "X", ["nowhere", GND], {}, {"target": "V1"}))),
     "Node 'nowhere' of 'X' connects to no device"),
    ("current probe naming no device",
     "  - {type: current_probe, name: X, nodes: [in, 0], target: L9}\n",
     lambda c: add_python(c, ("current_probe", "X", [], {}, {"target_component": "L9"})),
     "Target 'L9' of 'X' names no device"),
    ("power probe naming no device",
     "  - {type: power_probe, name: X, nodes: [in, 0], target: L9}\n",
     lambda c: add_python(c, ("power_probe", "X", ["in", GND], {}, {"target": "L9"})),
     "Target 'L9' of 'X' names no device"),
    ("duty channel naming no block",
     "  - {type: pwm_generator, name: X, nodes: [in], duty_from_channel: PI9, target: S1}\n",
     lambda c: add_python(c, ("pwm_generator", "X", ["in"], {}, {"duty_from_channel": "PI9", "target": "S1"})),
     "duty_from_channel 'PI9' of 'X' names no block"),
    # A channel of no name, or the generator's own output, is nothing a loop computes.
    ("duty channel of no name",
     "  - {type: pwm_generator, name: X, nodes: [in], duty_from_channel: '', target: S1}\n",
     lambda c: add_python(c, ("pwm_generator", "X", ["in"], {}, {"duty_from_channel": "", "target": "S1"})),
     "duty_from_channel '' of 'X' names no block"),
    ("duty channel naming the generator itself",
     "  - {type: pwm_generator, name: X, nodes: [in], duty_from_channel: X, target: S1}\n",
     lambda c: add_python(c, ("pwm_generator", "X", ["in"], {}, {"duty_from_channel": "X", "target": "S1"})),
     "duty_from_channel 'X' of 'X' names the generator itself"),
    ("duty channel given as a number",
     "  - {type: pwm_generator, name: X, nodes: [in], duty_from_channel: 5, target: S1}\n",
     lambda c: add_python(c, ("pwm_generator", "X", ["in"], {"duty_from_channel": 5.0}, {"target": "S1"})),
     "duty_from_channel must be a name for X"),
    ("sine source as a driver",
     "  - {type: voltage_source, name: X, nodes: [g, 0], target: S1, waveform: {type: sine}}\n"
     "  - {type: resistor, name: Rg, nodes: [g, 0], value: 1}\n",
     lambda c: (c.add_sine_voltage_source("X", c.add_node("g"), GND, 1.0, 50.0),
                c.add_resistor("Rg", c.get_node("g"), GND, 1.0), c.bind_switch_driver("X", "S1")),
     "Target 'S1' of 'X' cannot be driven: only a PWM or pulse source drives a switch"),
    ("DC source as a driver",
     "  - {type: voltage_source, name: X, nodes: [g, 0], target: S1, value: 5}\n"
     "  - {type: resistor, name: Rg, nodes: [g, 0], value: 1}\n",
     lambda c: (c.add_voltage_source("X", c.add_node("g"), GND, 5.0),
                c.add_resistor("Rg", c.get_node("g"), GND, 1.0), c.bind_switch_driver("X", "S1")),
     "Target 'S1' of 'X' cannot be driven: only a PWM or pulse source drives a switch"),
    ("two generators on one switch",
     "  - {type: pwm_generator, name: P1, nodes: [in], target: S1}\n"
     "  - {type: pwm_generator, name: X, nodes: [in], target: S1}\n",
     lambda c: (c.add_virtual_component("pwm_generator", "P1", [c.get_node("in")], {}, {"target": "S1"}),
                add_python(c, ("pwm_generator", "X", ["in"], {}, {"target": "S1"}))),
     "Target 'S1' of 'X' is driven by 'P1' too"),
    ("a source and a generator on one switch",
     "  - {type: voltage_source, name: Vg, nodes: [g, 0], target: S1, waveform: {type: pwm, frequency: 1k}}\n"
     "  - {type: resistor, name: Rg, nodes: [g, 0], value: 1}\n"
     "  - {type: pwm_generator, name: X, nodes: [in], target: S1}\n",
     lambda c: (c.add_pwm_voltage_source("Vg", c.add_node("g"), GND, 1.0, 0.0, 1e3, 0.5),
                c.add_resistor("Rg", c.get_node("g"), GND, 1.0), c.bind_switch_driver("Vg", "S1"),
                add_python(c, ("pwm_generator", "X", ["in"], {}, {"target": "S1"}))),
     "Target 'S1' of 'X' is driven by 'Vg' too"),
    ("a relay's own contact as a generator's target",
     "  - {type: relay, name: K1, nodes: [in, 0, in, a, b]}\n"
     "  - {type: resistor, name: Ra, nodes: [a, 0], value: 1}\n"
     "  - {type: resistor, name: Rb, nodes: [b, 0], value: 1}\n"
     "  - {type: pwm_generator, name: X, nodes: [in], target: K1__no}\n",
     lambda c: (c.add_node("a"), c.add_node("b"), c.add_switch("K1__no", c.get_node("in"), c.get_node("a")),
                c.add_switch("K1__nc", c.get_node("in"), c.get_node("b"), True),
                c.add_resistor("Ra", c.get_node("a"), GND, 1.0), c.add_resistor("Rb", c.get_node("b"), GND, 1.0),
                add_python(c, ("relay", "K1", ["in", GND], {},
                               {"target_component_no": "K1__no", "target_component_nc": "K1__nc"}),
                           ("pwm_generator", "X", ["in"], {}, {"target": "K1__no"}))),
     "Target 'K1__no' of 'X' is driven by 'K1' too"),
]


@pytest.mark.parametrize("case, netlist_items, build, message", NAMES, ids=[c[0] for c in NAMES])
def test_a_name_that_points_nowhere_or_a_driver_that_cannot_work_is_refused(case, netlist_items, build,
                                                                             message):
    parser = tv.YamlParser()
    parser.load_string(HEADER + netlist_items)
    assert parser.errors == ["[TARVEX_YAML_E_PARAM_INVALID] " + message]
    circuit = python_circuit()
    build(circuit)
    assert_refused_everywhere(circuit, re.escape(message))


PYTHON_ONLY = [
    ("a node index past the circuit", lambda c: add_python(c, ("voltage_probe", "X", ["in", 99], {}, {})),
     "Node 99 of 'X' is no node of the circuit"),
    ("a block's node index below ground", lambda c: add_python(c, ("gain", "X", [-2, GND], {}, {})),
     "Node -2 of 'X' is no node of the circuit"),
    ("a driver naming no source", lambda c: c.bind_switch_driver("V9", "S1"),
     "Source 'V9' that drives 'S1' names no device"),
    ("a bound source's target that is no switch",
     lambda c: (c.add_pwm_voltage_source("X", c.add_node("g"), GND, 1.0, 0.0, 1e3, 0.5),
                c.bind_switch_driver("X", "R1")),
     "Target 'R1' of 'X' names no switch"),
    ("a fuse's target that is no switch",
     lambda c: add_python(c, ("fuse", "X", ["in", GND], {}, {"target_component": "R1"})),
     "Target 'R1' of 'X' names no switch"),
    ("a relay's contact that is no switch",
     lambda c: add_python(c, ("relay", "K1", ["in", GND], {}, {"target_component_nc": "R2"})),
     "Target 'R2' of 'K1' names no switch"),
    ("a fuse and a generator on one switch",
     lambda c: add_python(c, ("pwm_generator", "X", ["in"], {}, {"target": "S1"}),
                          ("fuse", "F1", ["in", GND], {}, {"target_component": "S1"})),
     "Target 'S1' of 'X' is driven by 'F1' too"),
]


@pytest.mark.parametrize("case, build, message", PYTHON_ONLY, ids=[c[0] for c in PYTHON_ONLY])
def test_a_python_built_reference_that_points_nowhere_is_refused(case, build, message):
    circuit = python_circuit()
    build(circuit)
    assert_refused_everywhere(circuit, re.escape(message))


def test_a_duty_channel_may_name_a_state_kept_beside_a_block():
    # A controller's integral is a value a generator may follow. With kp 0 and ki 1 the
    # controller outputs its integral, that of 1 V: the time of its last sample.
    netlist = HEADER + ("  - {type: pi_controller, name: PI, nodes: [in, 0, 0], kp: 0, ki: 1}\n"
                        "  - {type: pwm_generator, name: PWM, nodes: [in], frequency: 100k,"
                        " duty_from_channel: PI.integral}\n")
    parser = tv.YamlParser()
    circuit, opts = parser.load_string(netlist)
    assert parser.errors == []
    opts.tstop = 2e-4
    result = tv.Simulator(circuit, opts).run_transient()
    assert result.success, result.message
    integral = np.asarray(result.virtual_channels["PI"])
    assert integral[-1] == pytest.approx(2e-4, rel=1e-9)
    np.testing.assert_array_equal(np.asarray(result.virtual_channels["PWM.duty"]), integral)


@pytest.mark.parametrize("value, text", [(math.nan, "nan"), (-1e-6, "-1u")], ids=["nan", "-1 us"])
def test_a_sample_period_that_is_not_a_period_is_refused(value, text):
    circuit = python_circuit()
    circuit.add_virtual_component("sample_hold", "X", [circuit.get_node("in"), GND], {"sample_period": value})
    assert_refused_everywhere(circuit, re.escape("sample_period must be >= 0 for X"))
    parser = tv.YamlParser()
    parser.load_string(HEADER + f"  - {{type: sample_hold, name: X, nodes: [in, 0], sample_period: {text}}}\n")
    assert parser.errors == ["[TARVEX_YAML_E_PARAM_INVALID] sample_period must be >= 0 for X"]


def test_a_sample_period_of_zero_samples_at_every_step_with_a_warning():
    # An RC charging: the block holds what it read at the end of each step, which is the
    # capacitor voltage of that sample.
    netlist = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 1}
  - {type: resistor, name: R1, nodes: [in, out], value: 1k}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 1u}
  - {type: sample_hold, name: SH, nodes: [out, 0], sample_period: 0}
simulation: {tstop: 3m, dt_max: 10u}
"""
    parser = tv.YamlParser()
    circuit, opts = parser.load_string(netlist)
    assert parser.errors == []
    assert "[TARVEX_YAML_W_PARAM_MEANING] sample_period 0 of 'SH' samples at every step" in parser.warnings
    result = tv.Simulator(circuit, opts).run_transient(circuit.initial_state())
    assert result.success, result.message
    t = np.asarray(result.time)
    out = np.asarray(result.states)[:, circuit.signal_names().index("V(out)")]
    held = np.asarray(result.virtual_channels["SH"])
    np.testing.assert_array_equal(held, out)
    np.testing.assert_allclose(out, 1.0 - np.exp(-t / 1e-3), rtol=0, atol=2e-3)


# The rules between a block's values, and its words, decide for a circuit built from Python
# as for a netlist: (block, numbers, words, the netlist's keys, the refusal).
RULES = [
    ("rate_limiter", {"rising_rate": -1.0}, {}, "rising_rate: -1", "rising_rate must be >= 0 for X"),
    ("rate_limiter", {"falling_rate": -1.0}, {}, "falling_rate: -1", "falling_rate must be >= 0 for X"),
    ("comparator", {"hysteresis": -0.1}, {}, "hysteresis: -0.1", "hysteresis must be >= 0 for X"),
    ("comparator", {"high": 0.0, "low": 1.0}, {}, "high: 0, low: 1", "high must be >= low for X"),
    ("hysteresis", {"low": 2.0}, {}, "low: 2", "high must be >= low for X"),
    ("delay_block", {"delay": -1e-6}, {}, "delay: -1u", "delay must be >= 0 for X"),
    ("differentiator", {"alpha": 2.0}, {}, "alpha: 2", "alpha must be in [0, 1] for X"),
    ("op_amp", {"rail_low": 5.0, "rail_high": -5.0}, {}, "rail_low: 5, rail_high: -5",
     "rail_low must be < rail_high for X"),
    ("gain", {"output_min": 2.0, "output_max": 1.0}, {}, "output_min: 2, output_max: 1",
     "output_min must be <= output_max for X"),
    ("pid_controller", {"output_min": 2.0, "output_max": 1.0}, {}, "output_min: 2, output_max: 1",
     "output_min must be <= output_max for X"),
    ("integrator", {"min": 2.0, "max": 1.0}, {}, "min: 2, max: 1", "min must be <= max for X"),
    # The limiter takes each bound from the first of its spellings given: a pair the wrong way
    # round is refused whichever spellings give it.
    ("gain", {"min": 3.0, "output_max": 1.0}, {}, "min: 3, output_max: 1", "min must be <= output_max for X"),
    ("limiter", {"min": 3.0, "output_max": 1.0}, {}, "min: 3, output_max: 1", "min must be <= output_max for X"),
    ("integrator", {"output_min": 3.0, "max": 1.0}, {}, "output_min: 3, max: 1",
     "output_min must be <= max for X"),
    ("pi_controller", {"min": 3.0, "output_max": 1.0}, {}, "min: 3, output_max: 1",
     "min must be <= output_max for X"),
    ("pi_controller", {"min": 3.0, "max": 1.0}, {}, "min: 3, max: 1", "min must be <= max for X"),
    ("sum", {"rail_low": 3.0, "rail_high": 1.0}, {}, "rail_low: 3, rail_high: 1",
     "rail_low must be <= rail_high for X"),
    ("subtraction", {"rail_low": 3.0, "output_max": 1.0}, {}, "rail_low: 3, output_max: 1",
     "rail_low must be <= output_max for X"),
    ("pid_controller", {"output_min": 3.0, "rail_high": 1.0}, {}, "output_min: 3, rail_high: 1",
     "output_min must be <= rail_high for X"),
    ("transfer_function", {}, {"num": "[1]", "den": "[1e-300, 1]"}, "num: [1], den: [1e-300, 1]",
     "transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for X"),
    ("transfer_function", {}, {"num": "[1]", "den": "[0, 1]"}, "num: [1], den: [0, 1]",
     "transfer_function den[0] must be non-zero (above 1e-15 in magnitude) for X"),
    ("transfer_function", {}, {"num": "[1]"}, "num: [1]", "transfer_function requires both num and den arrays for X"),
    ("lookup_table", {}, {"x": "[0, 1, 2]", "y": "[0, 1]"}, "x: [0, 1, 2], y: [0, 1]",
     "lookup_table requires x and y arrays with the same size >= 2 for X"),
    ("lookup_table", {}, {}, "", "lookup_table requires at least two points (x/y, table, or mapping) for X"),
    ("lookup_table", {}, {"mapping": "{0: 0, 1: 5, 1.0: 7}"}, "mapping: {0: 0, 1: 5, 1.0: 7}",
     "mapping.1.0 must not repeat the x of mapping.1 for X"),
    ("math_block", {}, {"operation": "pow"}, "operation: pow", "operation must be add/sub/mul/div for X"),
    ("state_machine", {}, {"mode": "latch"}, "mode: latch", "state_machine mode must be toggle/level/set_reset/sr for X"),
    ("pwm_generator", {"duty_from_input": 2.0}, {}, "duty_from_input: 2", "duty_from_input must be 0 or 1 for X"),
    ("pi_controller", {"anti_windup": 0.5}, {}, "anti_windup: 0.5", "anti_windup must be 0 or 1 for X"),
]


@pytest.mark.parametrize("block, numbers, words, keys, message", RULES,
                         ids=[f"{r[0]} {r[3] or 'without points'}" for r in RULES])
def test_a_blocks_rules_decide_for_python_and_netlists_alike(block, numbers, words, keys, message):
    circuit = python_circuit()
    circuit.add_virtual_component(block, "X", [circuit.get_node("in"), GND, GND], numbers, words)
    assert_refused_everywhere(circuit, re.escape(message))
    nodes = "[in, 0, 0]" if block in THREE_NODES else "[in, 0]"
    parser = tv.YamlParser()
    circuit, _ = parser.load_string(HEADER + f"  - {{type: {block}, name: X, nodes: {nodes}"
                                    + (f", {keys}" if keys else "") + "}\n")
    assert parser.errors == ["[TARVEX_YAML_E_PARAM_INVALID] " + message]
    assert "X" not in circuit.virtual_component_names()


def test_a_python_word_is_read_as_the_block_reads_it():
    # The block compares its operation as written: "MUL" would add. A netlist stores the word
    # it accepts in the block's spelling; from Python it is refused.
    circuit = python_circuit()
    circuit.add_virtual_component("math_block", "X", [circuit.get_node("in"), GND], {}, {"operation": "MUL"})
    assert_refused_everywhere(circuit, re.escape("operation must be add/sub/mul/div for X"))
    # A state machine reads its mode in any case, with blanks or hyphens.
    circuit = python_circuit()
    circuit.add_virtual_component("state_machine", "X", [circuit.get_node("in")], {}, {"mode": "Set-Reset"})
    assert tv.Simulator(circuit, options()).run_transient().success


# A component named like another's channel, or like a device's loss or temperature channel:
# the two would write one series (a generator's duty channel reading a gain's 70, a loss
# channel whose length no longer matches). Refused as it is added, naming both.
CLASHES = [
    ("a gain named like a generator's duty", [("pwm_generator", "P1", ["in"], {}, {}),
                                              ("gain", "P1.duty", ["in", GND], {"gain": 70.0}, {})],
     "  - {type: pwm_generator, name: P1, nodes: [in]}\n  - {type: gain, name: P1.duty, nodes: [in, 0], gain: 70}\n",
     "Component 'P1.duty' is named like a channel of 'P1'"),
    ("a generator added after a block of its duty's name", [("gain", "P1.duty", ["in", GND], {}, {}),
                                                            ("pwm_generator", "P1", ["in"], {}, {})],
     "  - {type: gain, name: P1.duty, nodes: [in, 0]}\n  - {type: pwm_generator, name: P1, nodes: [in]}\n",
     "Component 'P1.duty' is named like a channel of 'P1'"),
    ("a probe named like a controller's integral", [("pi_controller", "PI", ["in", GND, GND], {}, {}),
                                                    ("voltage_probe", "PI.integral", ["in", GND], {}, {})],
     "  - {type: pi_controller, name: PI, nodes: [in, 0, 0]}\n"
     "  - {type: voltage_probe, name: PI.integral, nodes: [in, 0]}\n",
     "Component 'PI.integral' is named like a channel of 'PI'"),
    ("a block named like a loss channel", [("gain", "Ploss(R1)", ["in", GND], {}, {})],
     "  - {type: gain, name: Ploss(R1), nodes: [in, 0]}\n", "Component 'Ploss(R1)' is named like the loss channel of 'R1'"),
    ("a scope named like a temperature channel", [("electrical_scope", "T(R2)", ["sw"], {}, {})],
     "  - {type: electrical_scope, name: T(R2), nodes: [sw]}\n",
     "Component 'T(R2)' is named like the temperature channel of 'R2'"),
]


@pytest.mark.parametrize("case, components, netlist_items, message", CLASHES, ids=[c[0] for c in CLASHES])
def test_a_name_that_is_another_channel_is_refused_when_added(case, components, netlist_items, message):
    circuit = python_circuit()
    add_python(circuit, *components[:-1])
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        add_python(circuit, components[-1])
    assert circuit.num_virtual_components() == len(components) - 1
    parser = tv.YamlParser()
    parser.load_string(HEADER + netlist_items)
    assert parser.errors == ["[TARVEX_YAML_E_PARAM_INVALID] " + message]


def test_a_device_added_after_a_block_of_its_channel_name_is_refused_by_every_analysis():
    circuit = python_circuit()
    circuit.add_virtual_component("gain", "Ploss(RL)", [circuit.get_node("in"), GND])
    circuit.add_resistor("RL", circuit.get_node("in"), GND, 10.0)
    assert_refused_everywhere(circuit, re.escape("Component 'Ploss(RL)' is named like the loss channel of 'RL'"))


def test_a_target_beside_target_component_is_ignored_with_a_warning():
    # The netlist reference's order: target_component, else target_device, else target.
    warning = "target 'NOPE' of 'G' is ignored: its target_component 'S1' names the target"
    circuit = python_circuit()
    with pytest.warns(UserWarning, match="^" + re.escape(warning) + "$"):
        circuit.add_virtual_component("pwm_generator", "G", [circuit.get_node("in")], {"frequency": 1e4, "duty": 0.5},
                                      {"target_component": "S1", "target": "NOPE"})
    parser = tv.YamlParser()
    netlist, opts = parser.load_string(HEADER + "  - {type: pwm_generator, name: G, nodes: [in], frequency: 10k,"
                                                " duty: 0.5, target: NOPE, target_component: S1}\n")
    assert parser.errors == []
    assert "[TARVEX_YAML_W_PARAM_MEANING] " + warning in parser.warnings
    # Both drive S1: R2 sees the source's 1 V while the switch is on, half of the period.
    for built in (circuit, netlist):
        assert [c.metadata["target_component"] for c in built.virtual_components()] == ["S1"]
        result = tv.Simulator(built, options()).run_transient()
        assert result.success, result.message
        t = np.asarray(result.time)
        v_sw = np.asarray(result.states)[:, built.signal_names().index("V(sw)")]
        average = np.sum(np.diff(t) * (v_sw[1:] + v_sw[:-1]) / 2) / (t[-1] - t[0])
        assert average == pytest.approx(0.5, abs=0.01)


# The bounds a limiter reads: the first present of output_min, min, rail_low below, and of
# output_max, max, rail_high above. In order, in any spellings, they clamp the output; 1 V
# in times a gain of 1 lies above each upper bound here.
@pytest.mark.parametrize("block, bounds, output", [
    ("gain", {"min": 0.2, "output_max": 0.5}, 0.5),
    ("limiter", {"output_min": -1.0, "max": 0.25}, 0.25),
    ("pi_controller", {"rail_low": 0.0, "output_max": 0.75}, 0.75),
    # A bound a later spelling gives is not read when an earlier one is given.
    ("gain", {"output_min": 0.0, "min": 3.0, "output_max": 0.5}, 0.5),
    # Other blocks that clamp put a pair given the wrong way round back in order.
    ("rate_limiter", {"output_min": 0.5, "output_max": 0.25}, 0.5),
])
def test_bounds_in_order_clamp_the_output_whichever_spellings_give_them(block, bounds, output):
    circuit = python_circuit()
    circuit.add_virtual_component(block, "X", [circuit.get_node("in"), GND, GND], bounds)
    result = tv.Simulator(circuit, options()).run_transient()
    assert result.success, result.message
    assert result.virtual_channels["X"][-1] == pytest.approx(output, rel=1e-12)


# A type is written as the netlist's canonical name, exactly: any other word would be kept
# as a component that is never evaluated. A netlist also takes aliases, in any case.
@pytest.mark.parametrize("written, netlist_type, nodes, python_refusal", [
    ("pi", "pi_controller", "[in, 0, 0]", "Unsupported component type 'pi' of 'X'"),
    ("lut", "lookup_table", "[in, 0]", "Unsupported component type 'lut' of 'X'"),
    ("GAIN", "gain", "[in, 0]", "Unsupported component type 'GAIN' of 'X': write 'gain'"),
    ("Pi-Controller", "pi_controller", "[in, 0, 0]",
     "Unsupported component type 'Pi-Controller' of 'X': write 'pi_controller'"),
    ("nonsense", None, "[in, 0]", "Unsupported component type 'nonsense' of 'X'"),
    ("", None, "[in, 0]", "Unsupported component type '' of 'X'"),
])
def test_a_type_the_engine_does_not_know_is_refused_by_name(written, netlist_type, nodes, python_refusal):
    circuit = python_circuit()
    circuit.add_virtual_component(written, "X", [circuit.get_node("in"), GND, GND])
    assert_refused_everywhere(circuit, re.escape(python_refusal))
    parser = tv.YamlParser()
    extra = ", x: [0, 1], y: [0, 1]" if netlist_type == "lookup_table" else ""
    circuit, _ = parser.load_string(HEADER + f"  - {{type: '{written}', name: X, nodes: {nodes}{extra}}}\n")
    if netlist_type is None:
        assert parser.errors == [f"[TARVEX_YAML_E_COMPONENT_UNSUPPORTED] Unsupported component type: {written}"]
        assert "X" not in circuit.virtual_component_names()
    else:
        assert parser.errors == []
        assert [c.type for c in circuit.virtual_components()] == [netlist_type]
