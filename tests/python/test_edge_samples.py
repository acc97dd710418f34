"""Where a sample falls on a source edge a run records the state just after it as well, a
moment later, whatever the step mode, the integrator and the source of the edge; on that
sample, as on every other, each channel holds its own value at the sample's state."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

REGULATED_BUCK = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: Vin, nodes: [in, 0], value: 48}
  - {type: voltage_source, name: Vref, nodes: [ref, 0], value: 12}
  - {type: switch, name: S1, nodes: [in, sw], ron: 50m, g_off: 1n}
  - {type: diode, name: D1, nodes: [0, sw], ron: 50m}
  - {type: inductor, name: L1, nodes: [sw, out], value: 100u}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 100u}
  - {type: resistor, name: Rload, nodes: [out, 0], value: 3}
  - {type: pid_controller, name: PID, nodes: [ref, out, 0], kp: 0.01, ki: 40, kd: 1e-7, output_min: 0.12,
     output_max: 0.9}
  - {type: pwm_generator, name: PWM, nodes: [0], frequency: 100k, duty_from_channel: PID, target: S1}
  - {type: voltage_probe, name: Vsw, nodes: [sw, out]}
  - {type: current_probe, name: IL, nodes: [sw, out], target: L1}
  - {type: power_probe, name: PL, nodes: [sw, out], target: L1}
  - {type: electrical_scope, name: Scope, nodes: [sw, out]}
  - {type: gain, name: G, nodes: [sw, out], gain: 2, offset: 1}
simulation:
  tstop: 200u
"""


def after_edge(t):
    """Samples a micro step (1e-15 s) or a probe step (at most a nanosecond) after the sample
    before, as the axis holds it: the states just after an edge. A step that ends on an edge,
    however short, is not one."""
    return np.r_[False, np.diff(t) <= 1e-9 + 2.0 * np.spacing(t[1:])]


@pytest.mark.parametrize("mode", ["fixed 100 ns", "variable"])
def test_every_channel_is_its_definition_at_every_sample(mode):
    # The controller's first output, 0.12 (kp times the 12 V error, its lower limit too),
    # puts the generator's first edges at 0.6 us and 9.4 us, on grid points of the fixed run.
    # On the sample just after such an edge the channels repeated the values of the sample
    # before: the probe across the switch node 48 V off the state it stood beside.
    parser = tv.YamlParser()
    circuit, options = parser.load_string(REGULATED_BUCK)
    assert parser.errors == []
    if mode == "fixed 100 ns":
        options.step_mode, options.dt = tv.StepMode.Fixed, 100e-9
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t = np.asarray(result.time)
    names = circuit.signal_names()
    x = np.array(result.states)
    sw, out, il = (x[:, names.index(n)] for n in ("V(sw)", "V(out)", "I(L1)"))
    channel = {name: np.asarray(values) for name, values in result.virtual_channels.items()}

    edge_after = after_edge(t)
    jumps = np.abs(sw[edge_after] - sw[np.r_[edge_after[1:], False]])
    assert edge_after.sum() >= 2 and jumps.max() > 40.0
    np.testing.assert_allclose(channel["Vsw"], sw - out, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(channel["IL"], il, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(channel["PL"], (sw - out) * il, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(channel["Scope"], 0.5 * (sw + out), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(channel["G"], 2.0 * (sw - out) + 1.0, rtol=1e-12, atol=1e-12)
    # The generator is on while its duty lies above its triangle carrier (away from the edge
    # instants themselves, where the two meet).
    duty, carrier = channel["PWM.duty"], channel["PWM.carrier"]
    clear = np.abs(duty - carrier) > 1e-6
    np.testing.assert_array_equal(channel["PWM"][clear], (duty > carrier)[clear].astype(float))
    np.testing.assert_allclose(carrier, 1.0 - np.abs(1.0 - 2.0 * np.mod(1e5 * t, 1.0)), rtol=0, atol=1e-9)
    # The controller samples once a period: just after an edge it holds what it took.
    np.testing.assert_array_equal(channel["PID"][edge_after], channel["PID"][np.r_[edge_after[1:], False]])
    # The load's loss on that sample is its power there, and the energy it covers is not
    # counted again by the next sample: the samples' energy is the account's.
    np.testing.assert_allclose(channel["Pcond(Rload)"][edge_after], out[edge_after] ** 2 / 3.0, rtol=1e-12)
    energy = np.sum(channel["Pcond(Rload)"][1:] * np.diff(t))
    load = next(row for row in result.loss_summary.device_losses if row.device_name == "Rload")
    assert energy == pytest.approx(load.total_energy, rel=1e-9)


# A 10 V, 1 kHz source of duty 0.3 into 100 Ohm, then 10 uF with 100 Ohm across it: the
# current it delivers jumps at each of its edges.
V, R1, R2, C, F, D, PERIODS = 10.0, 100.0, 100.0, 10e-6, 1e3, 0.3, 5
T = 1.0 / F


def exact_average(intervals, source_drives_when_off):
    """The exact average over the intervals of the current the source delivers, from rest:
    exponentials between the edges. Off, a PWM or pulse source sits at 0 V; an open switch
    leaves the capacitor to its load alone."""
    v, charge = 0.0, 0.0
    for start, end, on in intervals:
        length = end - start
        if on or source_drives_when_off:
            level = V if on else 0.0
            v_end, tau = level * R2 / (R1 + R2), C * R1 * R2 / (R1 + R2)
            charge += (level * length - v_end * length - (v - v_end) * tau * (1.0 - math.exp(-length / tau))) / R1
        else:
            v_end, tau = 0.0, C * R2
        v = v_end + (v - v_end) * math.exp(-length / tau)
    return charge / (intervals[-1][1] - intervals[0][0])


def rc_load(c, a):
    b = c.add_node("b")
    c.add_resistor("R1", a, b, R1)
    c.add_capacitor("C1", b, -1, C)
    c.add_resistor("R2", b, -1, R2)


def high_first():
    return [iv for k in range(PERIODS) for iv in ((k * T, (k + D) * T, True), ((k + D) * T, (k + 1) * T, False))]


def pwm_source():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_pwm_voltage_source("P1", a, -1, V, 0.0, F, D)
    rc_load(c, a)
    return c, "P1", exact_average(high_first(), True)


def pulse_source():
    c = tv.Circuit()
    a = c.add_node("a")
    pulse = tv.PulseParams()
    pulse.v_initial, pulse.v_pulse, pulse.t_delay = 0.0, V, 0.0
    pulse.t_rise, pulse.t_fall, pulse.t_width, pulse.period = 0.0, 0.0, D * T, T
    c.add_pulse_voltage_source("P1", a, -1, pulse)
    rc_load(c, a)
    return c, "P1", exact_average(high_first(), True)


def generator():
    # A switch from a 10 V source, closed while the generator's triangle carrier lies below
    # its duty: the 30 % of each period about the period's start.
    c = tv.Circuit()
    s, a = c.add_node("s"), c.add_node("a")
    c.add_voltage_source("V1", s, -1, V)
    c.add_switch("S1", s, a, True, 1e9, 0.0)
    c.add_resistor("Rleak", a, -1, 1e12)
    c.add_virtual_component("pwm_generator", "G1", [-1], {"frequency": F, "duty": D}, {"target_component": "S1"})
    rc_load(c, a)
    intervals = [iv for k in range(PERIODS) for iv in (
        (k * T, (k + D / 2) * T, True), ((k + D / 2) * T, (k + 1 - D / 2) * T, False),
        ((k + 1 - D / 2) * T, (k + 1) * T, True))]
    return c, "V1", exact_average(intervals, False)


RUNS = {
    "variable steps": (tv.StepMode.Variable, tv.Integrator.Trapezoidal),
    "variable backward Euler": (tv.StepMode.Variable, tv.Integrator.BDF1),
    "fixed trapezoidal": (tv.StepMode.Fixed, tv.Integrator.Trapezoidal),
    "fixed TR-BDF2": (tv.StepMode.Fixed, tv.Integrator.TRBDF2),
    "fixed backward Euler": (tv.StepMode.Fixed, tv.Integrator.BDF1),
}


@pytest.mark.parametrize("source", [pwm_source, pulse_source, generator])
@pytest.mark.parametrize("run", RUNS)
def test_a_trapezoid_over_the_samples_is_the_exact_average(source, run):
    # The fixed step of 10 us puts every edge on a grid point; variable steps end on each.
    # Without the state after each edge the trapezoid spreads its jump over the next step:
    # 1.8 % low at variable steps, 0.7 % high for backward Euler on the grid.
    c, name, exact = source()
    options = tv.SimulationOptions()
    options.tstop, options.dt = PERIODS * T, 10e-6
    options.step_mode, options.integrator = RUNS[run]
    x0 = np.zeros(c.system_size())
    names = c.signal_names()
    for node in ("V(a)", "V(s)"):
        if node in names:
            x0[names.index(node)] = V
    x0[names.index(f"I({name})")] = -V / R1
    result = tv.Simulator(c, options).run_transient(x0)
    assert result.success, result.message
    t = np.asarray(result.time)
    current = -np.array(result.states)[:, names.index(f"I({name})")]
    assert after_edge(t).sum() >= 2 * PERIODS - 1
    assert np.trapezoid(current, t) / (t[-1] - t[0]) == pytest.approx(exact, rel=5e-3)


# 10 V through 10 Ohm into a thyristor's anode (or a triac's first terminal), its gate
# pulsed for 50 us. A state channel says what the device does over the step that follows its
# sample: it conducts, 10 V / (10 Ohm + 1/g_on), over the steps after its samples at 1 and
# blocks, 10 V * g_off, after those at 0. On the sample just after the gate's edge the
# channel read 1 while the device stayed open for the whole next step.
def gated_device(kind, gate_level, t_delay):
    return f"""schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: V1, nodes: [a, 0], value: 10}}
  - {{type: resistor, name: RL, nodes: [a, b], value: 10}}
  - {{type: {kind}, name: X1, nodes: [g, b, 0]}}
  - {{type: voltage_source, name: Vg, nodes: [g, 0], waveform: {{type: pulse, v_initial: 0, v_pulse: {gate_level},
     t_delay: {t_delay}, t_rise: 0, t_fall: 0, t_width: 50u, period: 1}}}}
  - {{type: resistor, name: Rg, nodes: [g, 0], value: 1k}}
simulation: {{tstop: 400u, dt: 10u}}
"""


@pytest.mark.parametrize("kind, gate_level, t_delay, run", [
    ("thyristor", 5, "203u", "variable steps"),
    ("triac", -5, "203u", "variable backward Euler"),
    ("thyristor", 5, "200u", "fixed TR-BDF2"),  # the edge on a grid point
])
def test_a_state_channel_says_what_the_device_does_over_the_next_step(kind, gate_level, t_delay, run):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(gated_device(kind, gate_level, t_delay))
    options.step_mode, options.integrator = RUNS[run]
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success, result.message
    t = np.asarray(result.time)
    current = (10.0 - np.array(result.states)[:, circuit.signal_names().index("V(b)")]) / 10.0
    state = np.asarray(result.virtual_channels["X1.state"])
    trigger = np.asarray(result.virtual_channels["X1.trigger"])
    # The gate's edge has its sample just after it, where the gate already reads high.
    fired = np.flatnonzero(trigger)[0]
    assert after_edge(t)[fired] and state[fired - 1] == 0.0
    on, off = 10.0 / (10.0 + 1e-4), 10.0 * 1e-9
    np.testing.assert_allclose(current[1:], np.where(state[:-1] == 1.0, on, off), rtol=1e-6)
    # Latched: on after the gate pulse, to the end.
    assert state[-1] == 1.0 and t[-1] == pytest.approx(400e-6)


# From 16 s on, the time axis holds nothing closer than 3.6e-15 s, more than the micro step a
# restart takes across an edge (1e-15 s at the default step floor): the sample just after an
# edge repeated the edge's time there, with the state after it. It takes the next time the
# axis holds instead; nearer zero it keeps the micro step's own. Either way it holds the
# source's level after the edge, the edge's sample the level before.
@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("t_start", [0.0, 20.0, 1000.0])
def test_the_sample_just_after_an_edge_is_later_than_the_edge(run, t_start):
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_pwm_voltage_source("P1", a, -1, V, 0.0, F, D)  # F * t_start whole: edges at t_start + k T, + D T
    rc_load(c, a)
    options = tv.SimulationOptions()
    options.tstart, options.tstop, options.dt = t_start, t_start + PERIODS * T, 10e-6
    options.step_mode, options.integrator = RUNS[run]
    result = tv.Simulator(c, options).run_transient(np.zeros(c.system_size()))
    assert result.success, result.message
    t = np.asarray(result.time)
    assert np.all(np.diff(t) > 0.0)
    after = after_edge(t)
    assert after.sum() == 2 * PERIODS - 1  # every edge inside the window
    # A micro step (1e-15 s) or a probe step (1e-4 of the step) after the edge, as the axis
    # holds it.
    gaps = (t - np.r_[t[0], t[:-1]])[after]
    assert np.all(gaps <= 1e-9 + 2.0 * np.spacing(t[-1]))
    edge_level = np.array(result.states)[:, c.signal_names().index("V(a)")]
    np.testing.assert_allclose(np.abs(edge_level[after] - edge_level[np.r_[after[1:], False]]), V, rtol=1e-9)


# A two-switch forward converter: 48 V, both switches driven together at 100 kHz for 40 % of
# each period; 200 uH of magnetizing inductance returns its current to the input through the
# two reset diodes once the switches open; an ideal 2:1 transformer, a secondary and a
# freewheeling diode, 100 uH and 10 uF into 20 Ohm. At each turn-off every diode commutes at
# once and the input current jumps from about -1.8 A (drawn) to +0.9 A (returned). From
# rest, so that the states are known exactly without an operating point.
FORWARD_PERIOD, FORWARD_ON, FORWARD_RATIO = 10e-6, 4e-6, 2.0


def forward_converter(circuit):
    """Builds the converter on circuit (a tv.Circuit or a Network): node names, parts."""
    exact = not isinstance(circuit, tv.Circuit)
    closed = lambda t: t % FORWARD_PERIOD < FORWARD_ON  # noqa: E731
    if exact:
        circuit.source("in", "0", offset=48.0)
        for a, b in (("in", "p"), ("q", "0")):
            circuit.switch(a, b, closed)
        circuit.inductor("p", "q", 200e-6)
        circuit.transformer("p", "q", "s", "0", FORWARD_RATIO)
        for anode, cathode in (("q", "in"), ("0", "p"), ("s", "m"), ("0", "m")):
            circuit.diode(anode, cathode)
        circuit.inductor("m", "out", 100e-6)
        circuit.capacitor("out", "0", 10e-6)
        circuit.resistor("out", "0", 20.0)
        return circuit
    i, p, q, s, m, out = (circuit.add_node(name) for name in ("in", "p", "q", "s", "m", "out"))
    circuit.add_voltage_source("Vin", i, -1, 48.0)
    for k, (a, b) in enumerate(((i, p), (q, -1)), start=1):
        gate = circuit.add_node(f"g{k}")
        circuit.add_pwm_voltage_source(f"Vg{k}", gate, -1, 1.0, 0.0, 1.0 / FORWARD_PERIOD,
                                       FORWARD_ON / FORWARD_PERIOD)
        circuit.add_resistor(f"Rg{k}", gate, -1, 1e3)
        circuit.add_switch(f"S{k}", a, b, False, 1e6, 1e-12)
        circuit.bind_switch_driver(f"Vg{k}", f"S{k}")
    circuit.add_inductor("Lm", p, q, 200e-6)
    circuit.add_transformer("T1", p, q, s, -1, FORWARD_RATIO)
    for name, anode, cathode in (("Da", q, i), ("Db", -1, p), ("Ds", s, m), ("Df", -1, m)):
        circuit.add_diode(name, anode, cathode, 1e3, 1e-9)
    circuit.add_inductor("Lo", m, out, 100e-6)
    circuit.add_capacitor("Co", out, -1, 10e-6)
    circuit.add_resistor("Rl", out, -1, 20.0)
    return circuit


@pytest.mark.parametrize("mode, dt, integrator", [
    ("fixed", 100e-9, None), ("fixed", 500e-9, None), ("fixed", 100e-9, tv.Integrator.BDF1),
    ("fixed", 100e-9, tv.Integrator.Trapezoidal), ("variable", 1e-6, None),
])
def test_every_edge_of_a_forward_converter_holds_two_samples(mode, dt, integrator):
    # Every diode commutes at the turn-offs. The short step just after them could not be
    # solved, so those edges kept no second sample, and at default options the first sample
    # after a turn-off came nanoseconds late.
    circuit = forward_converter(tv.Circuit())
    options = tv.SimulationOptions()
    options.tstop, options.dt = 200e-6, dt
    options.step_mode = tv.StepMode.Fixed if mode == "fixed" else tv.StepMode.Variable
    if integrator is not None:
        options.integrator = integrator
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert result.success, result.message
    t = np.asarray(result.time)
    names = circuit.signal_names()
    states = np.array(result.states)
    drawn, magnetizing, output = (states[:, names.index(name)] for name in ("I(Vin)", "I(Lm)", "I(Lo)"))
    # The charge the input takes back over the window, in closed form from the inductor
    # currents at the edges (continuous states, whatever the samples between): while the
    # switches conduct, 48 V across the magnetizing inductance and some 24 V less the output
    # across the output inductance move both currents along straight lines, and the input
    # delivers the one and the other through the transformer; after a turn-off the reset
    # diodes put -48 V across the magnetizing inductance, whose current flows back into the
    # input until it is spent: L i^2 / (2 * 48 V).
    returned = 0.0
    for k in range(20):
        edges = [k * FORWARD_PERIOD + offset for offset in (0.0, FORWARD_ON)]
        at = [np.searchsorted(t, edge - 1e-12) for edge in edges]
        for edge, index in zip(edges, at):
            if edge == 0.0:
                continue  # the start: no second sample
            assert abs(t[index] - edge) <= 1e-12 and 0.0 < t[index + 1] - t[index] <= 1e-9, edge
        if k >= 10:
            through = magnetizing[at] + output[at] / FORWARD_RATIO
            returned -= 0.5 * FORWARD_ON * through.sum()
            returned += 200e-6 * magnetizing[at[1]] ** 2 / (2.0 * 48.0)
    # The straight lines neglect how the output voltage bends over an on-time, a few tenths of
    # a percent of this net charge; a turn-off without its second sample would spread the
    # 2.7 A jump over the step after it: 30 % at 100 ns.
    window = t >= 100e-6
    assert np.trapezoid(drawn[window], t[window]) == pytest.approx(returned, rel=1e-2)
