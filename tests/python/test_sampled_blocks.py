"""Sampled blocks (a sample_hold, a PI controller with a control sample time) sample at
t0 + k * P whatever the steps do, and a period the run's steps cannot follow is refused
before the first step, naming the block, at every entry point."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

P = 100e-6
FREQUENCY, AMPLITUDE, OFFSET = 1.37e3, 1.0, 0.2  # no instant repeats a value of the sine

SAMPLE_HOLD = f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: V1, nodes: [a, 0],
     waveform: {{type: sine, amplitude: {AMPLITUDE}, offset: {OFFSET}, frequency: {FREQUENCY}}}}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1k}}
  - {{type: sample_hold, name: SH, nodes: [a, 0], sample_period: 100u}}
simulation: {{tstop: 5m}}
"""


def sine(t):
    return OFFSET + AMPLITUDE * np.sin(2.0 * math.pi * FREQUENCY * t)


STEPS = {
    "fixed 1 us": {"step_mode": tv.StepMode.Fixed, "dt": 1e-6},
    "fixed 7.3 us": {"step_mode": tv.StepMode.Fixed, "dt": 7.3e-6},  # instants between grid points
    "fixed 30 us": {"step_mode": tv.StepMode.Fixed, "dt": 30e-6},
    "default options": {},
    "variable 7 us": {"step_mode": tv.StepMode.Variable, "dt": 7e-6},
}


@pytest.mark.parametrize("steps", STEPS)
def test_a_sample_hold_holds_the_input_of_each_instant(steps):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(SAMPLE_HOLD)
    assert parser.errors == []
    for name, value in STEPS[steps].items():
        setattr(options, name, value)
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t, held = np.array(result.time), np.array(result.virtual_channels["SH"])
    # Over each period the channel holds the sine at the period's start. A block timed
    # from its previous sample's actual time drifts off the instants (2917 us for the 29th
    # at 1 us steps) and holds the sine elsewhere: 0.5 off and more.
    np.testing.assert_allclose(held, sine(np.floor(t / P + 1e-9) * P), rtol=0, atol=1e-12)
    if options.step_mode == tv.StepMode.Variable or STEPS[steps].get("dt") == 1e-6:
        # The instants themselves are samples: the steps end on them.
        instants = np.arange(1, 51) * P  # up to tstop
        nearest = np.abs(t[:, None] - instants[None, :]).min(axis=0)
        assert nearest.max() < 1e-15
        changes = t[1:][np.diff(held) != 0]
        np.testing.assert_allclose(changes, instants, rtol=0, atol=1e-15)



@pytest.mark.parametrize("steps", ["fixed 1 us", "default options"])
def test_a_second_run_samples_from_its_own_start(steps):
    # The block's last sample (near tstop) survives the first run; a second run from
    # t = 0 must sample at 0, P, 2P ... again instead of holding until after the old
    # instant.
    parser = tv.YamlParser()
    circuit, options = parser.load_string(SAMPLE_HOLD)
    for name, value in STEPS[steps].items():
        setattr(options, name, value)
    simulator = tv.Simulator(circuit, options)
    for _ in range(2):
        result = simulator.run_transient()
        assert result.success, result.message
        t, held = np.array(result.time), np.array(result.virtual_channels["SH"])
        np.testing.assert_allclose(held, sine(np.floor(t / P + 1e-9) * P), rtol=0, atol=1e-12)

def pi_circuit():
    c = tv.Circuit()
    a, ctl = c.add_node("a"), c.add_node("ctl")
    c.add_sine_voltage_source("V1", a, -1, 1.0, 1e3)
    c.add_resistor("R1", a, -1, 1e3)
    c.add_resistor("R2", ctl, -1, 1e3)
    c.add_virtual_component("pi_controller", "PI1", [a, -1, ctl], {"kp": 0.5, "ki": 100.0})
    return c


def sample_hold_circuit(period):
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_sine_voltage_source("V1", a, -1, 1.0, 1e3)
    c.add_resistor("R1", a, -1, 1e3)
    c.add_virtual_component("sample_hold", "SH1", [a, -1], {"sample_period": period})
    return c


def pi_options(sample_time, fixed):
    o = tv.SimulationOptions()
    o.tstop = 100e-6
    o.control_mode = tv.ControlUpdateMode.Discrete
    o.control_sample_time = sample_time
    if fixed:
        o.step_mode = tv.StepMode.Fixed
    return o


def simulator(c, options):
    r = tv.Simulator(c, options).run_transient()
    return r.success, r.message, len(r.time)


def shooting(c, options):
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period, periodic.max_iterations = 1e-3, 3
    r = tv.Simulator(c, options).run_periodic_shooting(np.zeros(c.system_size()), periodic)
    return r.success, r.message, 0


def shared(c):
    rows = 200
    status = np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(c, 0.0, 1e-4, 1e-6, np.zeros(c.system_size()),
                                               time_buffer=np.zeros(rows),
                                               states_buffer=np.zeros((rows, c.system_size())), status_buffer=status)
    assert status.tolist() == [0, 2, 5]
    return success, message, 0


def module(run):
    def call(c):
        times, states, success, message = run(c, 0.0, 1e-4, 1e-6, np.zeros(c.system_size()))
        return success, message, len(times) + len(states)
    return call


DENORMAL = 5e-324
# (entry, block, period as the refusal writes it, shortest step as it writes it, call).
# The simulator's shortest piece is dt_min (1e-12 s) in variable steps and a thousandth of
# the 1 us step on the fixed grid, the shared-buffer run's too; the other module-level runs
# take 1 % of dt as their floor.
REFUSALS = [
    ("variable, 1e-12 s", "PI1", "1e-12", "1e-12", lambda: simulator(pi_circuit(), pi_options(1e-12, False))),
    ("variable, 1e-15 s", "PI1", "1e-15", "1e-12", lambda: simulator(pi_circuit(), pi_options(1e-15, False))),
    ("fixed, denormal", "PI1", "4.94066e-324", "1e-09", lambda: simulator(pi_circuit(), pi_options(DENORMAL, True))),
    ("shooting", "PI1", "1e-15", "1e-12", lambda: shooting(pi_circuit(), pi_options(1e-15, False))),
    ("sample_hold, variable", "SH1", "1e-12", "1e-12",
     lambda: simulator(sample_hold_circuit(1e-12), tv.SimulationOptions())),
    ("sample_hold, run_transient", "SH1", "5e-09", "1e-08", lambda: module(tv.run_transient)(sample_hold_circuit(5e-9))),
    ("sample_hold, run_transient_streaming", "SH1", "4.94066e-324", "1e-08",
     lambda: module(tv.run_transient_streaming)(sample_hold_circuit(DENORMAL))),
    ("sample_hold, run_transient_shared", "SH1", "1e-15", "1e-09", lambda: shared(sample_hold_circuit(1e-15))),
]


@pytest.mark.parametrize("label, block, period, shortest, call", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_sample_period_the_steps_cannot_follow_is_refused_by_name(label, block, period, shortest, call):
    success, message, stored = call()
    assert not success and stored == 0
    # Sampled at every step end, the loop ran continuous (or, above the floor, the run
    # ended a step on every instant until memory ran out).
    assert message.endswith(f"Block '{block}' has samples {period} s apart, too close for the shortest step this "
                            f"run can take ({shortest} s): they cannot be followed")


def test_a_refused_sample_period_leaves_the_circuit_usable():
    c = pi_circuit()
    assert not tv.Simulator(c, pi_options(1e-15, False)).run_transient().success
    r = tv.Simulator(c, pi_options(10e-6, False)).run_transient()
    assert r.success, r.message
    # The controller read the sine at 0, 10 us, 20 us ... : kp e_k + ki sum_(j <= k) e_j P.
    t, out = np.array(r.time), np.array(r.virtual_channels["PI1"])
    k = np.floor(t / 10e-6 + 1e-9)
    e = np.sin(2.0 * math.pi * 1e3 * np.arange(k.max() + 1) * 10e-6)
    law = 0.5 * e + 100.0 * np.cumsum(np.r_[0.0, e[1:] * 10e-6])
    np.testing.assert_allclose(out, law[k.astype(int)], rtol=0, atol=1e-12)
