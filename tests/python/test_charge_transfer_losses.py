"""A switch or diode closing onto a capacitor dissipates the charge-redistribution energy
½·C·ΔV² whatever its on-resistance, also where a step is far longer than the transfer. The
figures are checked against the exact solution of the switched RC circuit: in each half-period
the capacitor relaxes exponentially towards the divider's level, and the squared current over
it has a closed-form integral."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

V, PERIOD, DUTY = 5.0, 1e-3, 0.5
G_ON_DEFAULT, G_OFF = 1e6, 1e-12  # add_switch's default on-state and the off-state conductance
INTEGRATORS = [tv.Integrator.Trapezoidal, tv.Integrator.TRBDF2, tv.Integrator.BDF1]


def exact_losses(g_on, capacitance, load, tstop, series=0.0):
    """Average powers (closing device, series resistor) over [0, tstop] from rest, with the
    device conducting g_on in the first half of each period and G_OFF in the second."""
    v, t, device, resistor = 0.0, 0.0, 0.0, 0.0
    closed = True
    while t < tstop * (1 - 1e-12):
        span = min(DUTY * PERIOD, tstop - t)
        g = g_on if closed else G_OFF
        g_path = 1.0 / (1.0 / g + series)
        g_total = g_path + 1.0 / load
        v_end, tau = g_path * V / g_total, capacitance / g_total
        # The drive across the path, V - v, relaxes from V - v to V - v_end.
        level, step = V - v_end, v_end - v
        squared = (level**2 * span + 2 * level * step * tau * -math.expm1(-span / tau)
                   + step**2 * tau / 2 * -math.expm1(-2 * span / tau))
        device += g_path**2 / g * squared
        resistor += g_path**2 * series * squared
        v = v_end + (v - v_end) * math.exp(-span / tau)
        t += span
        closed = not closed
    return device / tstop, resistor / tstop


def run(circuit, integrator, dt, tstop):
    options = tv.SimulationOptions()
    options.tstop, options.dt, options.step_mode, options.integrator = tstop, dt, tv.StepMode.Fixed, integrator
    result = tv.Simulator(circuit, options).run_transient(np.zeros(circuit.system_size()))
    assert result.success, result.message
    losses = {row.device_name: row.average_power for row in result.loss_summary.device_losses}
    out = np.asarray(result.states)[:, circuit.signal_names().index("V(out)")]
    return losses, out


def driven_switch(g_on, capacitance, load, series=0.0):
    """5 V, a switch driven by a 1 kHz PWM source (closed first), then a resistor of `series`
    (none at 0) to node "out", which holds capacitance || load."""
    c = tv.Circuit()
    vin, gate, out = c.add_node("in"), c.add_node("gate"), c.add_node("out")
    c.add_voltage_source("V1", vin, -1, V)
    c.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1 / PERIOD, DUTY)
    end = c.add_node("mid") if series else out
    if g_on is None:
        c.add_switch("S1", vin, end, False)
    else:
        c.add_switch("S1", vin, end, False, g_on, G_OFF)
    if series:
        c.add_resistor("Rs", end, out, series)
    c.add_capacitor("C1", out, -1, capacitance)
    c.add_resistor("Rload", out, -1, load)
    c.bind_switch_driver("Vg", "S1")
    return c


# Each turn-on of 3 ms from rest: ½·C·(5 V)², then twice ½·C·(5 V·(1 - exp(-T/2RC)))², about
# 5.46 mW for 1 uF || 1 kOhm and 1.24 W for 100 uF || 1 Ohm, whether the transfer takes 1 ns,
# 0.1 ns or 0.1 ns again: far shorter than the 1 us steps.
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=lambda i: i.name)
@pytest.mark.parametrize("g_on, capacitance, load", [
    pytest.param(1e3, 1e-6, 1e3, id="1e3 S onto 1 uF"),
    pytest.param(1e4, 1e-6, 1e3, id="1e4 S onto 1 uF"),
    pytest.param(None, 100e-6, 1.0, id="default switch onto 100 uF"),
])
def test_a_switch_closing_onto_a_capacitor_dissipates_the_charge_transfer_energy(g_on, capacitance, load,
                                                                                   integrator):
    losses, out = run(driven_switch(g_on, capacitance, load), integrator, 1e-6, 3e-3)
    expected, _ = exact_losses(g_on or G_ON_DEFAULT, capacitance, load, 3e-3)
    assert losses["S1"] == pytest.approx(expected, rel=0.01)
    # The step across the transfer damps it: the capacitor does not ring past the rail.
    assert out.max() < V * (1 + 1e-3)


# The same turn-on where the steps follow it: 0.1 ns steps over 20 ns from rest, the transfer's
# time constant 1 ns. Backward Euler's states fall by 1/(1 + h/tau) a step, slower than the
# exponential, and hold about 5 % more energy over the transient at h = tau/10.
@pytest.mark.parametrize("integrator, tolerance", [
    pytest.param(tv.Integrator.Trapezoidal, 0.01, id="Trapezoidal"),
    pytest.param(tv.Integrator.TRBDF2, 0.01, id="TRBDF2"),
    pytest.param(tv.Integrator.BDF1, 0.06, id="BDF1"),
])
def test_a_transfer_the_steps_resolve_books_its_energy(integrator, tolerance):
    losses, _ = run(driven_switch(1e3, 1e-6, 1e3), integrator, 1e-10, 2e-8)
    expected, _ = exact_losses(1e3, 1e-6, 1e3, 2e-8)
    assert expected == pytest.approx(0.5 * 1e-6 * V**2 / 2e-8, rel=1e-5)
    assert losses["S1"] == pytest.approx(expected, rel=tolerance)


# A 10 mOhm resistor between the switch and the capacitor takes the transfer's energy, the
# switch its share 1 uOhm / 10 mOhm. The voltage across the open switch (5 V less the
# capacitor's) does not hold once it closes, where the resistor takes nearly all of it: read
# at the switch's closed conductance it would stand for megawatts.
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=lambda i: i.name)
def test_the_transfer_energy_divides_by_resistance_along_its_path(integrator):
    losses, _ = run(driven_switch(None, 1e-6, 1e3, series=10e-3), integrator, 1e-6, 3e-3)
    switch, resistor = exact_losses(G_ON_DEFAULT, 1e-6, 1e3, 3e-3, series=10e-3)
    assert losses["Rs"] == pytest.approx(resistor, rel=0.02)
    assert losses["S1"] == pytest.approx(switch, rel=0.02)


# A diode fed by a 0/5 V PWM source conducts while the source is high, as the switch is closed,
# and blocks while the capacitor discharges into the load: the same transfer, the source's
# edge the discontinuity (its leak while blocking, at 1e-12 S, weighs nothing).
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=lambda i: i.name)
def test_a_diode_taking_a_capacitor_charge_dissipates_the_transfer_energy(integrator):
    c = tv.Circuit()
    source, out = c.add_node("src"), c.add_node("out")
    c.add_pwm_voltage_source("Vp", source, -1, V, 0.0, 1 / PERIOD, DUTY)
    c.add_diode("D1", source, out, 1e3, G_OFF)
    c.add_capacitor("C1", out, -1, 1e-6)
    c.add_resistor("Rload", out, -1, 1e3)
    losses, out_voltage = run(c, integrator, 1e-6, 3e-3)
    expected, _ = exact_losses(1e3, 1e-6, 1e3, 3e-3)
    assert losses["D1"] == pytest.approx(expected, rel=0.01)
    assert out_voltage.max() < V * (1 + 1e-3)


# A transistor whose gate a 0/10 V PWM source drives, across 1 uF charged through 1 kOhm from
# 5 V: each turn-on but the first, from rest, dumps the 5 V·(1 - exp(-T/2RC)) the capacitor
# reached while it was off, ½·C·v² whatever the transistor's law of conduction (a MOSFET's
# square law, an IGBT's conductance); its conduction of the 5 mA while on weighs nothing.
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=lambda i: i.name)
@pytest.mark.parametrize("kind", ["mosfet", "igbt"])
def test_a_transistor_discharging_a_capacitor_dissipates_its_stored_energy(kind, integrator):
    c = tv.Circuit()
    vin, gate, out = c.add_node("in"), c.add_node("gate"), c.add_node("out")
    c.add_voltage_source("V1", vin, -1, V)
    c.add_pwm_voltage_source("Vg", gate, -1, 10.0, 0.0, 1 / PERIOD, DUTY)
    c.add_resistor("R1", vin, out, 1e3)
    c.add_capacitor("C1", out, -1, 1e-6)
    if kind == "mosfet":
        params = tv.MOSFETParams()
        params.kp = 50.0
        c.add_mosfet("Q1", gate, out, -1, params)
    else:
        c.add_igbt("Q1", gate, out, -1, tv.IGBTParams())
    losses, _ = run(c, integrator, 1e-6, 3e-3)
    charged = V * -math.expm1(-(1 - DUTY) * PERIOD / (1e3 * 1e-6))
    assert losses["Q1"] == pytest.approx(2 * 0.5 * 1e-6 * charged**2 / 3e-3, rel=0.01)
