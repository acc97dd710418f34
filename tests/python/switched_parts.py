"""Switched circuits written once, as lists of parts, from which both the netlist the engine
loads and their exact piecewise-linear solution are built.

Parts: ("dc", name, a, b, volts), ("sine", name, a, b, amplitude, frequency, phase),
("square", name, a, b, high, frequency), ("switch", name, a, b, frequency, dead_time, phase)
(closed for the first half period less the dead time), ("pwm", name, a, b, frequency, duty,
dead_time, phase, g_on) (closed for the first duty period less the dead time; g_on None keeps
the default), ("transformer", name, p1, p2, s1, s2, ratio), ("d" or "ideal d", name, anode,
cathode), ("r", name, a, b, ohms), ("c" or "l", name, a, b, value[, initial condition]) and
("ref r", name, a, b, ohms), a resistor of the exact solution alone: where inductors alone
meet at a node, its nodal equations need a path there that the engine does not."""

import math

import numpy as np

import tarvex.v2 as tv
from piecewise_network import Network

DIODE_ON, DIODE_OFF = 1e3, 1e-9  # the netlist diode's defaults
SWITCH_ON, SWITCH_OFF = 1e6, 1e-12


def netlist(parts, simulation):
    lines = ["schema: tarvex-v1", "version: 1", "components:"]
    for kind, name, *rest in parts:
        if kind == "dc":
            a, b, volts = rest
            lines.append(f"  - {{type: voltage_source, name: {name}, nodes: [{a}, {b}], value: {volts!r}}}")
        elif kind == "sine":
            a, b, amplitude, frequency, phase = rest
            lines.append(f"  - {{type: voltage_source, name: {name}, nodes: [{a}, {b}], waveform: {{type: sine, "
                         f"amplitude: {amplitude!r}, frequency: {frequency!r}, phase: {phase!r}}}}}")
        elif kind == "square":
            a, b, high, frequency = rest
            lines.append(f"  - {{type: voltage_source, name: {name}, nodes: [{a}, {b}], waveform: {{type: pwm, "
                         f"v_high: {high!r}, v_low: 0, frequency: {frequency!r}, duty: 0.5}}}}")
        elif kind == "switch":
            a, b, frequency, dead_time, phase = rest
            lines.append(f"  - {{type: switch, name: {name}, nodes: [{a}, {b}]}}")
            lines.append(f"  - {{type: voltage_source, name: G{name}, nodes: [g{name}, 0], target: {name}, "
                         f"waveform: {{type: pwm, v_high: 1, v_low: 0, frequency: {frequency!r}, duty: 0.5, "
                         f"dead_time: {dead_time!r}, phase: {phase!r}}}}}")
        elif kind == "pwm":
            a, b, frequency, duty, dead_time, phase, g_on = rest
            g = "" if g_on is None else f", g_on: {g_on!r}"
            lines.append(f"  - {{type: switch, name: {name}, nodes: [{a}, {b}]{g}}}")
            lines.append(f"  - {{type: voltage_source, name: G{name}, nodes: [g{name}, 0], target: {name}, "
                         f"waveform: {{type: pwm, v_high: 1, v_low: 0, frequency: {frequency!r}, duty: {duty!r}, "
                         f"dead_time: {dead_time!r}, phase: {phase!r}}}}}")
        elif kind == "ref r":
            continue
        elif kind == "transformer":
            *nodes, ratio = rest
            lines.append(f"  - {{type: transformer, name: {name}, nodes: [{', '.join(nodes)}], turns_ratio: {ratio!r}}}")
        elif kind == "ideal d":
            a, b = rest
            lines.append(f"  - {{type: diode, name: {name}, nodes: [{a}, {b}], g_off: 0}}")
        else:
            a, b, *value = rest
            kinds = {"r": "resistor", "c": "capacitor", "l": "inductor", "d": "diode"}
            text = f"  - {{type: {kinds[kind]}, name: {name}, nodes: [{a}, {b}]"
            text += f", value: {value[0]!r}" if value else ""
            text += f", ic: {value[1]!r}" if len(value) > 1 else ""
            lines.append(text + "}")
    lines.append("simulation:")
    lines += [f"  {line}" for line in simulation]
    return "\n".join(lines) + "\n"


def reference(parts):
    """The exact solution of the parts, and the times at which their sources switch over
    [0, stop]."""
    network = Network()
    schedules = []
    for kind, name, *rest in parts:
        if kind == "dc":
            network.source(rest[0], rest[1], offset=rest[2])
        elif kind == "sine":
            a, b, amplitude, frequency, phase = rest
            if frequency < 0.0:  # sin(-w t + p) = sin(w t + pi - p)
                frequency, phase = -frequency, math.pi - phase
            network.source(a, b, amplitude=amplitude, frequency=frequency, phase=phase)
        elif kind == "square":
            a, b, high, frequency = rest
            period = 1.0 / frequency
            network.source(a, b, level=lambda t, h=high, p=period: h if t % p < 0.5 * p else 0.0)
            schedules.append((period, (0.0, 0.5 * period)))
        elif kind == "switch":
            a, b, frequency, dead_time, phase = rest
            period = 1.0 / frequency
            on = 0.5 * period - dead_time
            shift = phase / (2 * math.pi) * period
            network.switch(a, b, lambda t, p=period, s=shift, o=on: (t + s) % p < o, SWITCH_ON, SWITCH_OFF)
            schedules.append((period, ((-shift) % period, (on - shift) % period)))
        elif kind == "pwm":
            a, b, frequency, duty, dead_time, phase, g_on = rest
            period = 1.0 / frequency
            on = max(duty * period - dead_time, 0.0)
            shift = phase / (2 * math.pi) * period
            network.switch(a, b, lambda t, p=period, s=shift, o=on: (t + s) % p < o,
                           SWITCH_ON if g_on is None else g_on, SWITCH_OFF)
            schedules.append((period, ((-shift) % period, (on - shift) % period)))
        elif kind == "ref r":
            network.resistor(*rest)
        elif kind == "transformer":
            network.transformer(*rest)
        elif kind in ("d", "ideal d"):
            # An ideal diode's missing leakage is the default's 1 nS, far below what the
            # circuits here carry.
            network.diode(rest[0], rest[1], DIODE_ON, DIODE_OFF)
        else:
            add = {"r": network.resistor, "c": network.capacitor, "l": network.inductor}[kind]
            add(*rest)

    def edges(stop):
        times = []
        for period, offsets in schedules:
            for k in range(int(stop / period) + 2):
                times += [k * period + offset for offset in offsets]
        return sorted(e for e in times if 0.0 < e <= stop)

    return network, edges


def run(parts, simulation, x0=None):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(netlist(parts, simulation))
    assert not parser.errors, parser.errors
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state() if x0 is None else x0)
    assert result.success, result.message
    return circuit, np.asarray(result.time), np.asarray(result.states)
