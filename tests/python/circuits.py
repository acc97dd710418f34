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
