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
