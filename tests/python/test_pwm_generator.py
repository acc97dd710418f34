"""A pwm_generator driving a buck's switch, open and closed around a PI controller, against the
exact solution of the piecewise-linear buck under the same switching law: the output is on
while the triangle carrier (0 at the period's start, 1 at its middle) lies below the duty,
so it turns off at duty T / 2 and on at (1 - duty / 2) T, the turn-on delayed by the dead
time, the carrier shifted earlier by phase / 2 pi periods; a PI controller is sampled once a
carrier period, at the period's start."""

import functools
import math

import numpy as np
import pytest

import tarvex.v2 as tv
from piecewise_buck import Buck

VIN, L, C, R = 48.0, 100e-6, 100e-6, 5.0
G_ON, G_OFF = 1e3, 1e-9
PERIOD = 1e-5
BUCK = Buck(VIN, L, C, R, G_ON, G_OFF)
KP, KI, V_REF = 0.01, 20.0, 20.0

BUCK_COMPONENTS = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 48}
  - {type: switch, name: S1, nodes: [in, sw], g_on: 1k, g_off: 1n}
  - {type: diode, name: D1, nodes: [0, sw]}
  - {type: inductor, name: L1, nodes: [sw, out], value: 100u}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 100u}
  - {type: resistor, name: Rload, nodes: [out, 0], value: 5}
  - {type: resistor, name: Rctl, nodes: [ctl, 0], value: 1k}
"""

MODES = {
    "default options": {},
    "fixed 0.1 us": {"step_mode": tv.StepMode.Fixed, "dt": 1e-7},
}


def load(generator_lines, stop, **settings):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(BUCK_COMPONENTS + generator_lines)
    assert parser.errors == []
    options.tstop = stop
    for name, value in settings.items():
        setattr(options, name, value)
    return circuit, options


def on_segments(duty, dead_time=0.0, phase=0.0):
    """(closed, length) of the switch over the period from t = 0."""
    turn_on = ((1.0 - duty / 2.0) * PERIOD + dead_time - PERIOD * phase / (2.0 * math.pi)) % PERIOD
    width = duty * PERIOD - dead_time
    if turn_on + width <= PERIOD:
        segments = [(False, turn_on), (True, width), (False, PERIOD - turn_on - width)]
    else:
        segments = [(True, turn_on + width - PERIOD), (False, PERIOD - width), (True, PERIOD - turn_on)]
    return [(closed, length) for closed, length in segments if length > 0.0]


def exact_at(start, segments, t):
    """The periodic state at t."""
    tau = t - np.floor(t / PERIOD + 1e-9) * PERIOD
    x = start
    for closed, length in segments:
        if tau <= length:
            return BUCK.step(closed, not closed, tau) @ x
        x = BUCK.step(closed, not closed, length) @ x
        tau -= length
    return x


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("duty, dead_time, phase", [(0.3, 0.0, 0.0), (0.8, 0.0, 0.0), (0.5, 1e-6, math.pi / 2)])
def test_open_generator_switches_where_its_carrier_crosses_the_duty(mode, duty, dead_time, phase):
    # From the exact periodic state: a switch that changes state anywhere else moves the
    # inductor current and the output away from it within a few periods.
    periods = 20
    circuit, options = load(
        f"  - {{type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty: {duty}, target: S1,"
        f" params: {{dead_time: {dead_time}, phase: {phase}}}}}\n", periods * PERIOD, **MODES[mode])
    segments = on_segments(duty, dead_time, phase)
    start = BUCK.periodic_start(segments)
    names = circuit.signal_names()
    x0 = np.zeros(circuit.system_size())
    x0[names.index("I(L1)")], x0[names.index("V(out)")] = start[0], start[1]
    result = tv.Simulator(circuit, options).run_transient(x0)
    assert result.success, result.message

    t, x = np.array(result.time), np.array(result.states)
    last = t >= t[-1] - PERIOD - 1e-12
    out, current = x[last, names.index("V(out)")], x[last, names.index("I(L1)")]
    end = start
    for closed, length in segments:
        end = BUCK.step(closed, not closed, length) @ end
    exact_average = end[2] / PERIOD
    assert np.trapezoid(out, t[last]) / (t[last][-1] - t[last][0]) == pytest.approx(exact_average, rel=2e-3)
    exact_current = np.array([exact_at(start, segments, time)[0] for time in t[last]])
    assert np.abs(current - exact_current).max() < 2e-3 * start[0]


@functools.lru_cache(maxsize=None)
def closed_loop_reference(periods):
    """Output at the start of each period, from rest, the controller limited to [0, 1]."""
    return BUCK.closed_loop(PERIOD, KP, KI, V_REF, 1.0, periods)


def open_loop_ripple(duty):
    segments = on_segments(duty)
    start = BUCK.periodic_start(segments)
    v = [exact_at(start, segments, t)[1] for t in np.linspace(0.0, PERIOD, 2001)]
    return max(v) - min(v)


@pytest.mark.parametrize("mode", MODES)
def test_generator_closed_around_a_pi_controller(mode):
    stop = 12e-3
    circuit, options = load(
        "  - {type: voltage_source, name: Vref, nodes: [ref, 0], value: 20}\n"
        "  - {type: pi_controller, name: PI1, nodes: [ref, out, ctl], kp: 0.01, ki: 20, output_min: 0, output_max: 1}\n"
        "  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty_from_channel: PI1, target: S1}\n",
        stop, **MODES[mode])
    # From the DC operating point: the switch open, the filter at rest.
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t, out = np.array(result.time), np.array(result.states)[:, circuit.signal_names().index("V(out)")]

    # The controller is sampled once a carrier period, at the period's start, whatever the
    # steps between.
    controller = np.array(result.virtual_channels["PI1"])
    updates = t[1:][np.diff(controller) != 0.0] / PERIOD
    assert len(updates) > 1000
    assert np.abs(updates - np.round(updates)).max() < 1e-6

    # Start-up: the output at 1, 2 and 3 ms (the loop settles over about 10 ms).
    reference = closed_loop_reference(300)
    for periods in (100, 200, 300):
        assert np.interp(periods * PERIOD, t, out) == pytest.approx(reference[periods], rel=5e-3)

    # Steady state: the average on the reference, the ripple of each period that of the
    # open loop at the duty that gives it (no limit cycle).
    last = t >= stop - 1e-3
    assert np.trapezoid(out[last], t[last]) / 1e-3 == pytest.approx(V_REF, rel=2e-3)
    ripples = []
    for k in range(10):
        period = (t >= stop - (k + 1) * PERIOD - 1e-12) & (t <= stop - k * PERIOD + 1e-12)
        ripples.append(out[period].max() - out[period].min())
    assert np.mean(ripples) == pytest.approx(open_loop_ripple(V_REF / VIN), rel=0.2)


def python_generator(numbers, metadata, stop=20 * PERIOD, **settings):
    """The netlist's buck with the generator added from Python."""
    circuit, options = load("", stop, **settings)
    circuit.add_virtual_component("pwm_generator", "PWM1", [circuit.get_node("ctl")], numbers, metadata)
    return circuit, options


@pytest.mark.parametrize("key", ["target", "target_device", "target_component"])
@pytest.mark.parametrize("mode", MODES)
def test_a_generator_from_python_drives_its_target_as_a_netlist_one_does(key, mode):
    stop = 20 * PERIOD
    netlist_circuit, options = load(
        "  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, duty: 0.3, target: S1}\n", stop,
        **MODES[mode])
    expected = tv.Simulator(netlist_circuit, options).run_transient()
    assert expected.success, expected.message
    circuit, options = python_generator({"frequency": 1e5, "duty": 0.3}, {key: "S1"}, stop, **MODES[mode])
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    # A generator that bound nothing leaves the switch open: the output stays at 0.
    out = np.array(result.states)[:, circuit.signal_names().index("V(out)")]
    assert out[-1] > 1.0
    assert result.time == expected.time
    np.testing.assert_array_equal(np.array(result.states), np.array(expected.states))


def shared_run(circuit, options):
    rows = 1000
    status = np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(circuit, 0.0, options.tstop, 1e-7, np.zeros(circuit.system_size()),
                                               time_buffer=np.zeros(rows),
                                               states_buffer=np.zeros((rows, circuit.system_size())),
                                               status_buffer=status)
    assert status.tolist() == [0, 2, 5]
    return success, message


GENERATOR_RUNS = {
    "Simulator": lambda c, o: (lambda r: (r.success, r.message))(tv.Simulator(c, o).run_transient()),
    "Simulator, fixed": lambda c, o: (lambda r: (r.success, r.message))(
        tv.Simulator(c, o).run_transient(np.zeros(c.system_size()))),
    "run_transient": lambda c, o: tv.run_transient(c, 0.0, o.tstop, 1e-7, np.zeros(c.system_size()))[2:],
    "run_transient_streaming":
        lambda c, o: tv.run_transient_streaming(c, 0.0, o.tstop, 1e-7, np.zeros(c.system_size()))[2:],
    "run_transient_shared": shared_run,
}


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("field", ["frequency", "duty", "phase", "dead_time"])
def test_a_generator_number_from_python_that_is_not_finite_fails_the_run_by_name(field, value):
    numbers = {"frequency": 1e5, "duty": 0.3}
    numbers[field] = value
    circuit, options = python_generator(numbers, {"target": "S1"})
    success, message = GENERATOR_RUNS["Simulator"](circuit, options)
    # Run as given, the switch never closed (or never opened), and the run said it completed.
    assert not success
    rule = "must be in [0, 1]" if field == "duty" else (
        "must be > 0" if field == "frequency" and not value > 0 else "must be finite")
    assert message == f"{field} {rule} for PWM1"
    # The netlist refuses the same values as it reads them (YAML's spellings, .nan and .inf,
    # are no netlist numbers).
    parser = tv.YamlParser()
    text = str(value).replace("nan", ".nan").replace("inf", ".inf")
    parser.load_string(BUCK_COMPONENTS + "  - {type: pwm_generator, name: PWM1, nodes: [ctl], frequency: 100k, "
                       f"duty: 0.3, target: S1, params: {{{field}: {text}}}}}\n")
    assert parser.errors == [
        f"[TARVEX_YAML_E_TYPE_MISMATCH] Type mismatch at 'PWM1.params.{field}' (expected number, got scalar)"]


@pytest.mark.parametrize("entry", GENERATOR_RUNS)
def test_every_entry_point_refuses_a_generator_number_that_cannot_run(entry):
    circuit, options = python_generator({"frequency": 1e5, "phase": math.nan}, {"target": "S1"},
                                        **({"step_mode": tv.StepMode.Fixed, "dt": 1e-7} if "fixed" in entry else {}))
    assert GENERATOR_RUNS[entry](circuit, options) == (False, "phase must be finite for PWM1")
    # Refused before the run touched the circuit: it is free, and the same call says the same.
    assert circuit.current_time() == 0.0
    circuit.add_resistor("R2", circuit.get_node("ctl"), -1, 1e3)
    assert GENERATOR_RUNS[entry](circuit, options) == (False, "phase must be finite for PWM1")
    # A DC point meets the same check.
    dc = tv.solve_dc(circuit)
    assert (dc.success(), dc.error_message) == (False, "phase must be finite for PWM1")
