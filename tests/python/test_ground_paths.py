"""Nodes without a path to ground: a current source driving them has no solution and is named
up front; nodes nothing drives are tied to ground and named in the run's events."""

import numpy as np
import pytest

import tarvex.v2 as tv

HEADER = "schema: tarvex-v1\nversion: 1\nsimulation: {tstart: 0, tstop: 1m, dt: 1u}\ncomponents:\n"


def load(body):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(HEADER + body)
    assert parser.errors == []
    return circuit, options


def column(circuit, result, name):
    return np.array([np.asarray(x) for x in result.states])[:, circuit.signal_names().index(name)]


DC_MESSAGE = "Current source 'I1' drives node '{}', which has no DC path to ground"
STEP_MESSAGE = "Current source 'I1' drives node '{}', which has no path to ground, not even through a capacitor"


@pytest.mark.parametrize("body, node, fix, fixed_voltage", [
    # 1 mA into a resistor whose other end touches nothing else; 2 kOhm from that end to
    # ground then carries it: V(b) = 2 V.
    ("  - {type: current_source, name: I1, nodes: [0, a], value: 1m}\n"
     "  - {type: resistor, name: R1, nodes: [a, b], value: 1k}\n", "a", "b", 2.0),
    # 1 mA out of a node a capacitor joins to an island of its own; 2 kOhm from that node to
    # ground then supplies it: V(x) = -2 V.
    ("  - {type: current_source, name: I1, nodes: [x, 0], value: 1m}\n"
     "  - {type: capacitor, name: C1, nodes: [x, y], value: 1u}\n"
     "  - {type: resistor, name: R1, nodes: [y, z], value: 1k}\n", "x", "x", -2.0),
])
def test_a_current_source_into_nodes_without_a_path_to_ground_fails_up_front(body, node, fix, fixed_voltage):
    circuit, options = load(body)
    simulator = tv.Simulator(circuit, options)
    dc = simulator.dc_operating_point()
    assert not dc.success and dc.message == DC_MESSAGE.format(node)
    # Refused before any Newton solve, not after the strategies ran out.
    assert dc.total_newton_iterations == 0 and dc.random_restarts == 0
    assert dc.newton_result.status == tv.SolverStatus.SingularMatrix

    # No step could satisfy Kirchhoff's law either: the start-up fallback stops at once.
    result = simulator.run_transient()
    assert not result.success
    assert result.message == ("DC operating point failed: " + DC_MESSAGE.format(node) +
                              "; startup fallback failed: " + STEP_MESSAGE.format(node))
    assert result.diagnostic == tv.SimulationDiagnosticCode.TransientStepFailure
    assert result.total_steps == 0 and len(result.time) == 0
    result = simulator.run_transient(np.zeros(len(circuit.signal_names())))
    assert not result.success and result.message == STEP_MESSAGE.format(node)

    # The circuit stays usable: given a path, the current has its operating point.
    circuit.add_resistor("Rg", circuit.get_node(fix), -1, 2e3)
    dc = tv.Simulator(circuit, options).dc_operating_point()
    assert dc.success, dc.message
    assert dc.newton_result.solution[circuit.get_node(fix)] == pytest.approx(fixed_voltage, rel=1e-9)


def test_a_current_source_into_a_capacitor_has_no_dc_point_but_charges_it():
    circuit, options = load("  - {type: current_source, name: I1, nodes: [0, a], value: 1m}\n"
                            "  - {type: capacitor, name: C1, nodes: [a, 0], value: 1u}\n")
    simulator = tv.Simulator(circuit, options)
    dc = simulator.dc_operating_point()
    assert not dc.success and dc.message == DC_MESSAGE.format("a")
    # From rest, as the start-up does without a DC point: V = I t / C.
    result = simulator.run_transient()
    assert result.success, result.message
    assert result.message == "Transient completed (startup fallback after DC operating point failure)"
    t = np.asarray(result.time)
    np.testing.assert_allclose(column(circuit, result, "V(a)"), 1e-3 * t / 1e-6, rtol=1e-9, atol=1e-12)


BUCK = open(__file__.rsplit("/tests/", 1)[0] + "/examples/buck.yaml").read().replace("tstop: 10m", "tstop: 1m")
PROBE = "  - {type: voltage_probe, name: Vout, nodes: [out, 0]}\n"


def buck_run(extra=""):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(BUCK.replace(PROBE, PROBE + extra))
    assert parser.errors == []
    return circuit, tv.Simulator(circuit, options).run_transient()


@pytest.mark.parametrize("extra, groups", [
    # A control block's pin left on a node of its own.
    ("  - {type: gain, name: G1, nodes: [lonely, 0], gain: 2}\n", [["lonely"]]),
    # A scope over two nodes nothing else touches: two groups.
    ("  - {type: electrical_scope, name: Spq, nodes: [p, q]}\n", [["p"], ["q"]]),
    # A capacitor between two such nodes: one group, held at its first node.
    ("  - {type: capacitor, name: Cx, nodes: [x, y], value: 1n, ic: 3}\n", [["x", "y"]]),
])
def test_a_floating_node_is_tied_to_ground_and_named(extra, groups):
    plain, reference = buck_run()
    circuit, result = buck_run(extra)
    assert reference.success and result.success, result.message
    assert result.message == "Transient completed"

    warnings = [e for e in result.events if e.type == tv.SimulationEventType.ConvergenceWarning]
    assert [w.component for w in warnings] == [g[0] for g in groups]
    for warning, group in zip(warnings, groups):
        assert all(f"'{node}'" in warning.description for node in group)
        assert warning.time == 0.0
    # Handled once, up front: no step needed a transient Gmin, and the rest of the circuit
    # runs as without the loose nodes, to the rounding of its solves (a probe past each edge
    # may leave the linear solver pivoting otherwise where the matrix has another row).
    assert not any(e.reason == tv.FallbackReasonCode.TransientGminEscalation for e in result.fallback_trace)
    assert result.total_steps == reference.total_steps
    for name in ("V(out)", "I(L1)"):
        expected = column(plain, reference, name)
        np.testing.assert_allclose(column(circuit, result, name), expected, rtol=1e-12,
                                   atol=1e-15 * np.abs(expected).max())
    # The loose nodes sit at 0 V, a capacitor's second plate at minus its initial voltage.
    assert np.all(column(circuit, result, f"V({groups[0][0]})") == 0.0)
    if len(groups[0]) == 2:
        np.testing.assert_allclose(column(circuit, result, "V(y)"), -3.0, rtol=1e-12)


# A diode or switch that conducts nothing when off is no path to ground: off, it leaves the
# current nowhere to go.
@pytest.mark.parametrize("body", [
    # 1 mA pulled out of x against a diode.
    "  - {type: current_source, name: I1, nodes: [x, 0], value: 1m}\n"
    "  - {type: diode, name: D1, nodes: [x, 0], g_off: 0}\n",
    # 1 mA into x, whose only exit is an open switch.
    "  - {type: current_source, name: I1, nodes: [0, x], value: 1m}\n"
    "  - {type: switch, name: S1, nodes: [x, 0], g_off: 0}\n",
], ids=["reverse diode", "open switch"])
def test_a_device_without_off_conductance_is_no_path_to_ground(body):
    circuit, options = load(body)
    simulator = tv.Simulator(circuit, options)
    dc = simulator.dc_operating_point()
    assert not dc.success and dc.message == DC_MESSAGE.format("x")
    assert dc.total_newton_iterations == 0
    result = simulator.run_transient(np.zeros(len(circuit.signal_names())))
    assert not result.success and result.message == STEP_MESSAGE.format("x")
    assert result.total_steps == 0 and len(result.time) == 0


# The same devices while they conduct are the path: 1 mA through each one's on resistance,
# V(x) = I R_on (a closed switch of 1 MOhm^-1, a MOSFET held on, whose channel is then 1/kp,
# a forward diode of 1/g_on), at the operating point and in a run from rest. A generator
# turns its MOSFET on only once a run evaluates it: the operating point has it off.
@pytest.mark.parametrize("body, r_on, dc_conducts", [
    ("  - {type: current_source, name: I1, nodes: [0, x], value: 1m}\n"
     "  - {type: switch, name: S1, nodes: [x, 0], g_on: 1meg, g_off: 0, initial_state: true}\n", 1e-6, True),
    ("  - {type: current_source, name: I1, nodes: [0, x], value: 1m}\n"
     "  - {type: mosfet, name: M1, nodes: [g, x, 0], kp: 0.5, g_off: 0}\n"
     "  - {type: voltage_source, name: Vg, nodes: [g, 0], target: M1,"
     " waveform: {type: pwm, v_high: 10, v_low: 0, frequency: 1k, duty: 1}}\n", 2.0, True),
    ("  - {type: current_source, name: I1, nodes: [0, x], value: 1m}\n"
     "  - {type: mosfet, name: M1, nodes: [g, x, 0], kp: 0.5, g_off: 0}\n"
     "  - {type: pwm_generator, name: PWM1, nodes: [0], frequency: 1k, duty: 1, target: M1}\n", 2.0, False),
    ("  - {type: current_source, name: I1, nodes: [0, x], value: 1m}\n"
     "  - {type: diode, name: D1, nodes: [x, 0], g_on: 1k, g_off: 0}\n", 1e-3, True),
], ids=["closed switch", "MOSFET driven on", "MOSFET a generator holds on", "forward diode"])
def test_a_device_without_off_conductance_is_a_path_while_it_conducts(body, r_on, dc_conducts):
    circuit, options = load(body)
    x = circuit.get_node("x")
    simulator = tv.Simulator(circuit, options)
    dc = simulator.dc_operating_point()
    if dc_conducts:
        assert dc.success, dc.message
        assert dc.newton_result.solution[x] == pytest.approx(1e-3 * r_on, rel=1e-9)
    else:
        assert not dc.success and dc.message == DC_MESSAGE.format("x")
    result = simulator.run_transient(np.zeros(circuit.system_size()))
    assert result.success, result.message
    np.testing.assert_allclose(column(circuit, result, "V(x)")[1:], 1e-3 * r_on, rtol=1e-9)
    if dc_conducts:
        result = simulator.run_transient()
        assert result.success, result.message
        np.testing.assert_allclose(column(circuit, result, "V(x)"), 1e-3 * r_on, rtol=1e-9)


def test_nodes_behind_a_switch_without_off_conductance_are_tied_to_ground():
    # 10 V through 1 kOhm; an open switch of no off conductance in front of an inductor whose
    # far end touches nothing; two islands of their own. Each loose group is held at 0 V by
    # its shunt, and the rest runs as a resistor on a source does.
    circuit, options = load(
        "  - {type: voltage_source, name: V1, nodes: [a, 0], value: 10}\n"
        "  - {type: resistor, name: R1, nodes: [a, 0], value: 1k}\n"
        "  - {type: switch, name: S1, nodes: [a, b], g_off: 0}\n"
        "  - {type: inductor, name: L1, nodes: [b, c], value: 1m}\n"
        "  - {type: resistor, name: R2, nodes: [p, q], value: 1k}\n"
        "  - {type: capacitor, name: C2, nodes: [r, s], value: 1n}\n")
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    warnings = [e for e in result.events if e.type == tv.SimulationEventType.ConvergenceWarning]
    assert [w.component for w in warnings] == ["b", "p", "r"]
    assert result.timestep_rejections == 0
    for node in ("b", "c", "p", "q", "r", "s"):
        assert np.all(column(circuit, result, f"V({node})") == 0.0), node
    np.testing.assert_allclose(column(circuit, result, "I(V1)"), -10e-3, rtol=1e-9)


def test_a_switch_without_off_conductance_beside_other_paths_runs():
    # The buck example with ideal switches that conduct nothing when off: every node keeps a
    # path to ground through the inductor and the load, and the run matches the one with the
    # default off conductances to within what those conductances carry.
    reference_circuit, reference = buck_run()
    ideal = BUCK.replace("g_off: 1n}", "g_off: 0}").replace("nodes: [0, sw]}", "nodes: [0, sw], g_off: 0}")
    assert ideal.count("g_off: 0}") == 2
    parser = tv.YamlParser()
    circuit, options = parser.load_string(ideal)
    assert parser.errors == []
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    assert not any(e.type == tv.SimulationEventType.ConvergenceWarning for e in result.events)
    np.testing.assert_allclose(column(circuit, result, "V(out)")[-1], column(reference_circuit, reference, "V(out)")[-1],
                               rtol=1e-3)


# A device that conducts nothing when off, opened during a run in which a current source
# drives its node: no step can satisfy Kirchhoff's law from then on (a run went on through a
# recovery shunt to V(x) = 1e5 V, or 1e15 V past a MOSFET, and passed). The run fails at
# the switching, naming the source, the node and the devices around it, with the samples
# before it, where the 1 mA flows through the closed devices: V(x) = I R_on.
SOURCE = "  - {type: current_source, name: I1, nodes: [0, x], value: 1m}\n"


def gate(name, width):
    return (f"  - {{type: voltage_source, name: V{name}, nodes: [d{name}, 0], target: {name}, waveform: {{type: pulse,"
            f" v_initial: 0, v_pulse: 10, t_delay: 0, t_rise: 0, t_fall: 0, t_width: {width}, period: 1}}}}\n")


@pytest.mark.parametrize("body, step_mode, opened_at, r_on, opened", [
    # A switch its pulse source holds closed for 400 us.
    (SOURCE + "  - {type: switch, name: S1, nodes: [x, 0], g_on: 1meg, g_off: 0}\n" + gate("S1", "400u"),
     tv.StepMode.Variable, 400e-6, lambda t: 1e-6, "'S1' is off"),
    # A MOSFET its generator holds on for the first quarter period (duty 0.5 about the start
    # of each 1 kHz period), its channel 1/kp.
    (SOURCE + "  - {type: mosfet, name: M1, nodes: [g, x, 0], kp: 0.5, g_off: 0}\n"
     "  - {type: pwm_generator, name: PWM1, nodes: [0], frequency: 1k, duty: 0.5, target: M1}\n",
     tv.StepMode.Fixed, 250e-6, lambda t: 2.0, "'M1' is off"),
    # Two switches side by side, 0.5 uOhm together: the first to open leaves the other as the
    # path.
    (SOURCE + "  - {type: switch, name: S1, nodes: [x, 0], g_on: 1meg, g_off: 0}\n"
     "  - {type: switch, name: S2, nodes: [0, x], g_on: 1meg, g_off: 0}\n" + gate("S1", "300u") + gate("S2", "600u"),
     tv.StepMode.Variable, 600e-6, lambda t: np.where(t > 300e-6, 1e-6, 0.5e-6), "'S1' and 'S2' are off"),
], ids=["switch", "MOSFET", "two switches"])
def test_a_switching_that_strands_a_current_source_fails_the_run(body, step_mode, opened_at, r_on, opened):
    circuit, options = load(body)
    options.step_mode = step_mode
    result = tv.Simulator(circuit, options).run_transient(np.zeros(circuit.system_size()))
    assert not result.success
    assert result.diagnostic == tv.SimulationDiagnosticCode.TransientStepFailure
    assert result.backend_telemetry.failure_reason == "transient_step_failure"
    assert result.message == (f"Transient failed at t={opened_at:.6f}: " + STEP_MESSAGE.format("x") +
                              ", now that " + opened)
    assert result.time[-1] == pytest.approx(opened_at, rel=1e-12)
    t = np.asarray(result.time)[1:]
    np.testing.assert_allclose(column(circuit, result, "V(x)")[1:], 1e-3 * r_on(t), rtol=1e-6)


def test_a_capacitor_takes_the_current_a_switching_leaves_it():
    # As the switch above, with 1 uF beside it: from the opening on, the capacitor charges
    # at I / C = 1 V/us.
    circuit, options = load(SOURCE + "  - {type: switch, name: S1, nodes: [x, 0], g_on: 1meg, g_off: 0}\n" +
                            gate("S1", "400u") + "  - {type: capacitor, name: C1, nodes: [x, 0], value: 1u}\n")
    result = tv.Simulator(circuit, options).run_transient(np.zeros(circuit.system_size()))
    assert result.success, result.message
    t = np.asarray(result.time)
    later = t > 400e-6
    np.testing.assert_allclose(column(circuit, result, "V(x)")[later], 1e-3 * (t[later] - 400e-6) / 1e-6,
                               rtol=1e-6, atol=1e-6)


def test_the_module_drivers_fail_a_run_that_strands_a_current_source():
    body = SOURCE + "  - {type: switch, name: S1, nodes: [x, 0], g_on: 1meg, g_off: 0}\n" + gate("S1", "400u")
    message = "Transient failed at t=0.000400: " + STEP_MESSAGE.format("x") + ", now that 'S1' is off"
    circuit, _ = load(body)
    x0 = np.zeros(circuit.system_size())
    for run in (tv.run_transient, tv.run_transient_streaming):
        circuit, _ = load(body)
        times, states, ok, text = run(circuit, 0.0, 1e-3, 1e-6, x0)
        assert (ok, text) == (False, message)
        assert times[-1] == pytest.approx(400e-6, rel=1e-12)
    circuit, _ = load(body)
    rows = 1001
    status = np.zeros(3, dtype=np.int64)
    time_buffer, states_buffer = np.zeros(rows), np.zeros((rows, circuit.system_size()))
    ok, text = tv.run_transient_shared(circuit, 0.0, 1e-3, 1e-6, x0, time_buffer=time_buffer,
                                       states_buffer=states_buffer, status_buffer=status)
    assert (ok, text) == (False, message)
    assert list(status) == [401, 2, 1]
    assert time_buffer[400] == pytest.approx(400e-6, rel=1e-12)
