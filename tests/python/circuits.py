"""Small circuits shared by the Python tests."""

import tarvex.v2 as tv


def divider():
    """10 V across 1 kOhm and 4 kOhm in series: 8 V at node "m" (index 1)."""
    c = tv.Circuit()
    a, m = c.add_node("a"), c.add_node("m")
    c.add_voltage_source("V1", a, -1, 10.0)
    c.add_resistor("R1", a, m, 1e3)
    c.add_resistor("R2", m, -1, 4e3)
    return c


def buck_cell(volts):
    """Source, closed ideal switch (default conductances), 100 uH, 100 uF and 5 Ohm; nodes in, sw, out."""
    c = tv.Circuit()
    vin, sw, out = c.add_node("in"), c.add_node("sw"), c.add_node("out")
    c.add_voltage_source("Vin", vin, -1, volts)
    c.add_switch("S1", vin, sw, True)
    c.add_inductor("L1", sw, out, 100e-6)
    c.add_capacitor("C1", out, -1, 100e-6)
    c.add_resistor("Rload", out, -1, 5.0)
    return c


RC_V, RC_R, RC_C = 5.0, 1e3, 1e-6
RC_TAU = RC_R * RC_C


def rc_charge(volts=RC_V, resistance=RC_R, capacitance=RC_C):
    """A 5 V source charging 1 uF through 1 kOhm (or the values given): node "in" (0), node
    "out" (1), the source current (2)."""
    c = tv.Circuit()
    a, out = c.add_node("in"), c.add_node("out")
    c.add_voltage_source("V1", a, -1, volts)
    c.add_resistor("R1", a, out, resistance)
    c.add_capacitor("C1", out, -1, capacitance)
    return c


def pwm_charge(frequency):
    """rc_charge with a 0/5 V PWM source P1 of duty 0.5 (high first) in place of V1."""
    c = tv.Circuit()
    a, out = c.add_node("in"), c.add_node("out")
    c.add_pwm_voltage_source("P1", a, -1, RC_V, 0.0, frequency, 0.5)
    c.add_resistor("R1", a, out, RC_R)
    c.add_capacitor("C1", out, -1, RC_C)
    return c


def clashing_sources():
    """Two ideal sources of different voltage on one node: no solution exists."""
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_voltage_source("V1", a, -1, 5.0)
    c.add_voltage_source("V2", a, -1, 3.0)
    c.add_resistor("R1", a, -1, 1e3)
    return c
