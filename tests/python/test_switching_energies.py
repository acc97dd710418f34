"""Switching energies a run books for the switch events it records."""

import pytest

import tarvex.v2 as tv

EON, EOFF = 1e-7, 1.5e-7  # J per A V
CURRENTS, VOLTAGES = [0.0, 5.0, 10.0], [0.0, 30.0, 60.0]


def surface_block():
    def table(k):
        return [k * i * v for i in CURRENTS for v in VOLTAGES]

    axes = f"{{current: {CURRENTS}, voltage: {VOLTAGES}, temperature: [25]}}"
    return f"{{axes: {axes}, eon: {table(EON)}, eoff: {table(EOFF)}}}"


# A 48 V half-bridge at 20 kHz into 100 uH, 100 uF and 4 Ohm, from rest. Its start-up current
# rings up to about 22 A, beyond the datasheet's 10 A; in the steady state it stays within.
HALF_BRIDGE = f"""schema: tarvex-v1
version: 1
simulation: {{tstop: 10m}}
components:
  - {{type: voltage_source, name: Vin, nodes: [in, 0], value: 48}}
  - {{type: voltage_source, name: Vgh, nodes: [gh, 0], target: M1,
     waveform: {{type: pwm, v_high: 10, v_low: 0, frequency: 20k, duty: 0.5}}}}
  - {{type: voltage_source, name: Vgl, nodes: [gl, 0], target: M2,
     waveform: {{type: pwm, v_high: 10, v_low: 0, frequency: 20k, duty: 0.5, phase: 3.141592653589793}}}}
  - {{type: mosfet, name: M1, nodes: [gh, in, sw], kp: 50, loss: {surface_block()}}}
  - {{type: mosfet, name: M2, nodes: [gl, sw, 0], kp: 50, loss: {surface_block()}}}
  - {{type: inductor, name: L1, nodes: [sw, out], value: 100u}}
  - {{type: capacitor, name: C1, nodes: [out, 0], value: 100u}}
  - {{type: resistor, name: R1, nodes: [out, 0], value: 4}}
"""


def test_half_bridge_books_the_datasheet_energy_of_every_event():
    parser = tv.YamlParser()
    circuit, options = parser.load_string(HALF_BRIDGE)
    assert parser.errors == []
    result = tv.Simulator(circuit, options).run_transient()
    assert result.success
    kinds = {tv.SimulationEventType.SwitchOn: ("turn_on", EON), tv.SimulationEventType.SwitchOff: ("turn_off", EOFF)}
    events = [e for e in result.events if e.type in kinds]
    assert len(events) > 700  # two edges a period for each device
    # The start-up takes the devices past the datasheet's range; the steady state does not.
    assert max(abs(e.value2) for e in events) > 2 * CURRENTS[-1]
    assert max(abs(e.value2) for e in events if e.time > 5e-3) < CURRENTS[-1]
    duration = result.time[-1] - result.time[0]
    rows = {row.device_name: row for row in result.loss_summary.device_losses}
    for device in ("M1", "M2"):
        for kind, (field, per_amp_volt) in kinds.items():
            expected = sum(per_amp_volt * abs(e.value1) * abs(e.value2)
                           for e in events if e.component == device and e.type == kind)
            booked = getattr(rows[device].breakdown, field) * duration
            assert booked == pytest.approx(expected, rel=1e-9), (device, field)
