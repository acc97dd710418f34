"""A run whose values overflow fails at the sample where they first do, and its message names
the block or channel they came from, whichever entry point runs it. Such runs once reported
success with infinite channels."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

DBL_MAX = np.finfo(float).max
AMPLITUDE, FREQUENCY = 1e10, 1e3


def netlist(block):
    return f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: Vs, nodes: [a, 0],
     waveform: {{type: sine, amplitude: {AMPLITUDE:g}, frequency: {FREQUENCY:g}}}}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1k}}
  - {block}
simulation:
  tstop: 1m
  dt: 1u
"""


# The transfer function is a discrete-time filter, one sample per evaluation: den [1e-14, 1]
# is y[n] = 1e14 * (d[n] - y[n - 1]), a pole at z = -1e14, which overflows within some twenty
# samples (it is no first-order lag of 1e-14 s). A gain of 1e300 overflows once the sine
# exceeds DBL_MAX / 1e300 = 1.8e8 V.
CASES = {
    "unstable transfer function": ("{type: transfer_function, name: TF1, nodes: [a, 0], num: [1], den: [1e-14, 1]}",
                                   "TF1", None),
    "gain beyond the doubles": ("{type: gain, name: G1, nodes: [a, 0], gain: 1e300}", "G1", DBL_MAX / 1e300),
}


def load(block):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist(block))
    assert parser.errors == []
    return circuit, options


def channel_after_failure(block, name, mode):
    circuit, options = load(block)
    options.step_mode = mode
    result = tv.Simulator(circuit, options).run_transient()
    return result, np.asarray(result.time), np.asarray(result.virtual_channels[name])


@pytest.mark.parametrize("mode", [tv.StepMode.Variable, tv.StepMode.Fixed], ids=["variable", "fixed"])
@pytest.mark.parametrize("case", CASES)
def test_a_run_fails_at_the_sample_where_a_channel_overflows(case, mode):
    block, name, limit = CASES[case]
    result, t, channel = channel_after_failure(block, name, mode)
    assert not result.success
    assert result.diagnostic == tv.SimulationDiagnosticCode.TransientStepFailure
    assert result.final_status == tv.SolverStatus.NumericalError
    assert result.backend_telemetry.failure_reason == "transient_step_failure"
    # It stops there: every sample before holds finite values, the last does not.
    assert t[-1] < 1e-3
    assert np.all(np.isfinite(channel[:-1])) and not np.isfinite(channel[-1])
    assert result.message == f"Transient failed at t={t[-1]:g}: output of '{name}' is not finite ({channel[-1]:g})"
    if limit is not None:
        # The closed form says where: the first sample at which |v(a)| exceeds the limit.
        v = AMPLITUDE * np.sin(2.0 * math.pi * FREQUENCY * t)
        assert np.all(np.abs(np.asarray([s[0] for s in result.states])[:-1]) <= limit)
        assert abs(v[-1]) > limit


def shared(circuit, t_stop, dt):
    rows = 5000
    time, states = np.zeros(rows), np.zeros((rows, circuit.system_size()))
    status = np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(circuit, 0.0, t_stop, dt, np.zeros(circuit.system_size()),
                                               time_buffer=time, states_buffer=states, status_buffer=status)
    return time[:status[0]], success, message


def tuple_run(function):
    def run(circuit, t_stop, dt):
        times, _, success, message = function(circuit, 0.0, t_stop, dt, np.zeros(circuit.system_size()))
        return np.asarray(times), success, message
    return run


ENTRY_POINTS = {
    "run_transient": tuple_run(tv.run_transient),
    "run_transient_streaming": tuple_run(tv.run_transient_streaming),
    "run_transient_shared": shared,
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("case", CASES)
def test_every_driver_reports_the_overflow_as_a_failure(case, entry):
    block, name, _ = CASES[case]
    circuit, _ = load(block)
    times, success, message = ENTRY_POINTS[entry](circuit, 1e-3, 1e-6)
    assert not success
    assert f"output of '{name}' is not finite" in message
    assert len(times) > 0 and times[-1] < 1e-3


def test_a_finite_run_of_the_same_blocks_succeeds():
    # A stable filter (pole at z = 0.5) and a gain the doubles hold: nothing to refuse.
    block = "{type: transfer_function, name: TF1, nodes: [a, 0], num: [1], den: [1, -0.5]}"
    result, t, channel = channel_after_failure(block, "TF1", tv.StepMode.Fixed)
    assert result.success, result.message
    assert t[-1] == pytest.approx(1e-3) and np.all(np.isfinite(channel))


@pytest.mark.parametrize("case", CASES)
def test_periodic_shooting_reports_the_overflow_of_its_cycle(case):
    # Its cycles are transient runs; harmonic balance solves the circuit's equations alone,
    # which the blocks here do not act on.
    block, name, _ = CASES[case]
    circuit, options = load(block)
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period = 1.0 / FREQUENCY
    result = tv.Simulator(circuit, options).run_periodic_shooting(np.zeros(circuit.system_size()), periodic)
    assert not result.success
    assert result.message.startswith("Shooting cycle failed: Transient failed at t=")
    assert f"output of '{name}' is not finite" in result.message
