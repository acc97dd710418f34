"""Loads the buck converter netlist, runs its transient and prints a short summary."""

import pathlib
import time

import numpy as np

import tarvex.v2 as tv

NETLIST = pathlib.Path(__file__).with_name("buck.yaml")
SWITCHING_PERIOD = 1e-5  # s: the 100 kHz PWM of the netlist


def main() -> None:
    parser = tv.YamlParser()
    circuit, options = parser.load(NETLIST)
    if parser.errors:
        raise SystemExit("\n".join(parser.errors))
    simulator = tv.Simulator(circuit, options)
    start = time.perf_counter()
    # From rest: the netlist gives no initial conditions, so every state starts at zero.
    result = simulator.run_transient(circuit.initial_state())
    wall = time.perf_counter() - start
    if not result.success:
        raise SystemExit(f"transient failed: {result.message}")

    names = circuit.signal_names()
    t = np.asarray(result.time)
    last = t >= t[-1] - SWITCHING_PERIOD
    v_out = np.array([s[names.index("V(out)")] for s in result.states])[last]
    i_l = np.array([s[names.index("I(L1)")] for s in result.states])[last]
    t_last = t[last]
    average = np.sum(0.5 * (v_out[1:] + v_out[:-1]) * np.diff(t_last)) / (t_last[-1] - t_last[0])

    print(f"tarvex {tv.__version__}: buck converter, {NETLIST.name}, {t[-1] * 1e3:.3g} ms")
    print(f"  output voltage   {average:8.4f} V average, {np.ptp(v_out) * 1e3:.2f} mV ripple over the last period")
    print(f"  inductor current {i_l.min():8.4f} A to {i_l.max():.4f} A over the last period")
    print(f"  {result.total_steps} steps, {result.timestep_rejections} rejected, "
          f"{result.newton_iterations_total} Newton iterations, {wall * 1e3:.1f} ms wall time")
    if options.enable_losses:
        losses = result.loss_summary
        print(f"  losses           {losses.total_loss:8.4f} W "
              f"({losses.total_conduction:.4f} W conduction, {losses.total_switching:.4f} W switching)")
        for device in losses.device_losses:
            print(f"    {device.device_name:8s} {device.breakdown.total():8.4f} W")


if __name__ == "__main__":
    main()
