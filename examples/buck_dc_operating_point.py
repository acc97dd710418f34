"""Builds a buck converter cell from Python and prints its DC operating point."""

import tarvex.v2 as tv


def build_buck_cell() -> tv.Circuit:
    circuit = tv.Circuit()
    vin = circuit.add_node("in")
    sw = circuit.add_node("sw")
    out = circuit.add_node("out")
    circuit.add_voltage_source("Vin", vin, tv.Circuit.ground(), 24.0)
    circuit.add_switch("S1", vin, sw, closed=True, g_on=1e3)  # high-side switch, 1 mOhm on
    circuit.add_diode("D1", tv.Circuit.ground(), sw)  # freewheeling diode
    circuit.add_inductor("L1", sw, out, 100e-6)
    circuit.add_capacitor("C1", out, tv.Circuit.ground(), 47e-6)
    circuit.add_resistor("Rload", out, tv.Circuit.ground(), 6.0)
    return circuit


def main() -> None:
    circuit = build_buck_cell()
    result = tv.dc_operating_point(circuit)
    print(f"tarvex {tv.__version__}: DC operating point of a buck cell with the switch closed")
    print(f"  {result.message} (strategy {result.strategy_used.name}, "
          f"{result.total_newton_iterations} Newton iterations)")
    for name, value in zip(circuit.signal_names(), result.newton_result.solution):
        print(f"  {name:10s} {value:12.6f}")


if __name__ == "__main__":
    main()
