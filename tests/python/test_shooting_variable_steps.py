"""Shooting on steps the error control sizes converges to the circuit's periodic state, as a
closed form or a settled transient on a fine fixed grid gives it."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

HEADER = "schema: tarvex-v1\nversion: 1\ncomponents:\n"


def netlist(components, tstop, step_mode):
    extra = f", step_mode: {step_mode}" if step_mode else ""
    return HEADER + "\n".join(f"  - {c}" for c in components) + f"\nsimulation: {{tstop: {tstop}{extra}}}\n"


# 1 V, 100 kHz driving 1 Ohm and 1 uF: tau = 1 us, a tenth of the period.
RC = [
    "{type: voltage_source, name: Vs, nodes: [s, 0], waveform: {type: sine, amplitude: 1, frequency: 100k}}",
    "{type: resistor, name: R, nodes: [s, out], value: 1}",
    "{type: capacitor, name: C, nodes: [out, 0], value: 1u}",
]

# A half-wave doubler: 10 V, 1 kHz into 10 uF, 10 uF and 1 kOhm.
GREINACHER = [
    "{type: voltage_source, name: Vs, nodes: [s, 0], waveform: {type: sine, amplitude: 10, frequency: 1k}}",
    "{type: capacitor, name: C1, nodes: [s, a], value: 10u}",
    "{type: diode, name: D1, nodes: [0, a]}",
    "{type: diode, name: D2, nodes: [a, out]}",
    "{type: capacitor, name: C2, nodes: [out, 0], value: 10u}",
    "{type: resistor, name: R, nodes: [out, 0], value: 1k}",
]


def cockcroft_walton(stages=3):
    """100 V, 1 kHz into a ladder of 10 uF stages (pump column a, smoothing column b) and
    330 Ohm across the top of the smoothing column, out."""
    parts = ["{type: voltage_source, name: Vs, nodes: [s, 0], waveform: {type: sine, amplitude: 100, frequency: 1k}}"]
    pump, smooth = "s", "0"
    for k in range(1, stages + 1):
        a, b = f"a{k}", f"b{k}" if k < stages else "out"
        parts += [
            f"{{type: capacitor, name: CA{k}, nodes: [{pump}, {a}], value: 10u}}",
            f"{{type: diode, name: DA{k}, nodes: [{smooth}, {a}]}}",
            f"{{type: diode, name: DB{k}, nodes: [{a}, {b}]}}",
            f"{{type: capacitor, name: CB{k}, nodes: [{b}, {smooth}], value: 10u}}",
        ]
        pump, smooth = a, b
    return parts + ["{type: resistor, name: RL, nodes: [out, 0], value: 330}"]


# name: (components, period, periods a plain run from rest takes to settle, relaxation)
CIRCUITS = {
    "rc": (RC, 1e-5, None, 0.5),
    "greinacher": (GREINACHER, 1e-3, 150, 0.5),
    "cockcroft_walton": (cockcroft_walton(), 1e-3, 80, 1.0),
}


def load(components, tstop, step_mode=""):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist(components, tstop, step_mode))
    assert not parser.errors, parser.errors
    return circuit, options


def rc_periodic_out():
    """V(out) where the source's sine starts: the steady state of a first-order lag."""
    wt = 2.0 * math.pi * 1e5 * 1e-6
    return math.sin(-math.atan(wt)) / math.sqrt(1.0 + wt * wt)


@pytest.fixture(scope="module")
def settled_out():
    """V(out) at a whole number of periods of a plain run from rest on a fixed grid of 2 us,
    long enough that the last ten periods no longer move it."""
    values = {"rc": rc_periodic_out()}
    for name, (components, period, periods, _) in CIRCUITS.items():
        if periods is None:
            continue
        circuit, options = load(components, f"{periods * period}", "fixed, dt: 2u")
        run = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
        assert run.success, run.message
        out = np.asarray(run.states)[:, circuit.signal_names().index("V(out)")]
        time = np.asarray(run.time)
        ten_before = out[np.argmin(np.abs(time - (periods - 10) * period))]
        assert abs(out[-1] - ten_before) < 1e-6 * abs(out[-1]), name
        values[name] = out[-1]
    return values


@pytest.mark.parametrize("step_mode", ["", "variable"], ids=["default steps", "variable steps"])
@pytest.mark.parametrize("name", list(CIRCUITS))
def test_shooting_on_error_controlled_steps_converges_to_the_periodic_state(name, step_mode, settled_out):
    # Each cycle sized its steps by the error of its own start, so that nearby starts ended
    # the period up to the steps' own error apart: on variable steps the RC stalled with its
    # residual above 3.4e-6 and the doubler above 1.6e-6, the multiplier on either steps
    # above 1.05e-6, the tolerance being 1e-6.
    components, period, _, relaxation = CIRCUITS[name]
    circuit, options = load(components, f"{period}", step_mode)
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period, periodic.relaxation, periodic.max_iterations = period, relaxation, 300
    shooting = tv.Simulator(circuit, options).run_periodic_shooting(circuit.initial_state(), periodic)
    assert shooting.success, shooting.message
    assert shooting.residual_norm <= periodic.tolerance
    out = shooting.steady_state[circuit.signal_names().index("V(out)")]
    # Within what the error control lets the steps gather over a run.
    reference = settled_out[name]
    accuracy = options.lte_config.voltage_tolerance + options.timestep_config.error_tolerance * abs(reference)
    assert out == pytest.approx(reference, abs=accuracy)
