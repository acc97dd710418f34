"""Finds the periodic steady state of the bridge rectifier by shooting and compares it
with the last cycle of a long transient from rest.

Shooting runs one 20 ms supply cycle per iteration and corrects the start state until a
cycle ends where it began; the transient gets there by running forty cycles. Both give the
same output waveform: the printed differences are a fraction of a millivolt on some 300 V.
"""

import pathlib

import numpy as np

import tarvex.v2 as tv

NETLIST = pathlib.Path(__file__).with_name("bridge_rectifier.yaml")
PERIOD = 20e-3  # s: one cycle of the 50 Hz supply
CYCLES = 40


def output_voltage(circuit: tv.Circuit, states) -> np.ndarray:
    names = circuit.signal_names()
    x = np.asarray(states)
    return x[:, names.index("V(pos)")] - x[:, names.index("V(neg)")]


def steady_state_by_shooting():
    """(time from the cycle's start, output voltage) of the shooting's last cycle."""
    parser = tv.YamlParser()
    circuit, options = parser.load(NETLIST)
    if parser.errors:
        raise SystemExit("\n".join(parser.errors))
    shooting = tv.PeriodicSteadyStateOptions()
    shooting.period = PERIOD
    shooting.max_iterations = 50
    result = tv.Simulator(circuit, options).run_periodic_shooting(circuit.initial_state(), shooting)
    if not result.success:
        raise SystemExit(f"shooting failed: {result.message}")
    cycle = result.last_cycle
    t = np.asarray(cycle.time)
    return t - t[0], output_voltage(circuit, cycle.states), result.iterations


def steady_state_by_transient():
    """(time from the cycle's start, output voltage) of the last of CYCLES cycles from rest."""
    parser = tv.YamlParser()
    circuit, options = parser.load(NETLIST)
    if parser.errors:
        raise SystemExit("\n".join(parser.errors))
    options.tstop = CYCLES * PERIOD
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    if not result.success:
        raise SystemExit(f"transient failed: {result.message}")
    t = np.asarray(result.time)
    start = options.tstop - PERIOD
    last = t >= start - 1e-9
    return t[last] - start, output_voltage(circuit, result.states)[last]


def main() -> dict:
    t_shoot, v_shoot, iterations = steady_state_by_shooting()
    t_long, v_long = steady_state_by_transient()
    # Both runs step at the netlist's fixed 10 us, so the samples line up; interpolating
    # keeps the comparison honest if they did not.
    difference = np.interp(t_long, t_shoot, v_shoot) - v_long
    figures = {
        "shooting_iterations": iterations,
        "shooting_average": np.trapezoid(v_shoot, t_shoot) / (t_shoot[-1] - t_shoot[0]),
        "transient_average": np.trapezoid(v_long, t_long) / (t_long[-1] - t_long[0]),
        "largest_difference": float(np.max(np.abs(difference))),
    }
    print(f"tarvex {tv.__version__}: bridge rectifier, periodic steady state")
    print(f"  shooting, {iterations} iterations: average {figures['shooting_average']:.4f} V, "
          f"{v_shoot.min():.3f} V to {v_shoot.max():.3f} V")
    print(f"  transient, {CYCLES} cycles from rest: average {figures['transient_average']:.4f} V, "
          f"{v_long.min():.3f} V to {v_long.max():.3f} V")
    print(f"  largest difference over the cycle: {figures['largest_difference'] * 1e3:.3f} mV")
    return figures


if __name__ == "__main__":
    main()
