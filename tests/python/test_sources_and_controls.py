import gc
import math
from fractions import Fraction

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import pwm_charge


def test_record_defaults():
    assert tv.PWMParams().frequency == 10000.0 and tv.PWMParams().duty == 0.5
    assert tv.PulseParams().t_rise == 1e-9 and tv.PulseParams().period == 0.0
    assert tv.RampParams().triangle is False
    assert tv.SineParams().frequency == 50.0


def test_waveform_objects():
    pwm = tv.PWMVoltageSource(5.0, 0.0, 1000.0, 0.25)
    assert pwm.params().phase == 0.0
    assert not hasattr(pwm, "name")
    assert pwm.voltage_at(1e-4) == 5.0 and pwm.voltage_at(3e-4) == 0.0
    pwm.params().frequency = 2000.0
    assert pwm.frequency() == 2000.0 and pwm.period() == 5e-4

    sine = tv.SineVoltageSource(2.0, 60.0)
    p = sine.params()
    assert (p.amplitude, p.frequency, p.offset, p.phase) == (2.0, 60.0, 0.0, 0.0)
    assert tv.PulseVoltageSource(tv.PulseParams()).voltage_at(5e-7) == 1.0

    r1, r2 = tv.RampGenerator(), tv.RampGenerator()
    assert r1.params().v_max == 1.0
    r1.params().v_max = 5.0
    assert r2.params().v_max == 1.0
    with pytest.raises(TypeError):
        tv.PWMVoltageSource(None)


def test_pwm_record_values_are_kept_and_callbacks_clamped():
    params = tv.PWMParams()
    params.duty = 1.7
    pwm = tv.PWMVoltageSource(params)
    assert pwm.duty_at(0.0) == 1.7  # stored unchanged by the constructor

    calls = []

    def duty(t):
        calls.append(t)
        return 2.0

    pwm.set_duty_callback(duty)
    assert pwm.duty_at(0.1) == 1.0
    assert pwm.duty_at(0.1) == 1.0 and len(calls) == 1
    pwm.duty_at(0.1 + 1e-9)
    assert len(calls) == 2
    pwm.set_duty_callback(lambda t: -1)
    assert pwm.duty_at(0.0) == 0.0
    pwm.set_duty_callback(lambda t: 1)
    assert pwm.duty_at(0.0) == 1.0

    attempts = []

    def failing(t):
        attempts.append(t)
        raise ValueError("nope")

    pwm.set_duty_callback(failing)
    for _ in range(2):
        with pytest.raises(ValueError):
            pwm.duty_at(0.5)
    assert len(attempts) == 2  # a failure is not cached

    pwm.set_duty_callback(None)
    with pytest.raises(RuntimeError):
        pwm.duty_at(0.0)
    pwm.clear_duty_callback()
    assert pwm.duty_at(0.0) == 1.7
    with pytest.raises(TypeError):
        pwm.set_duty_callback(5)


def test_control_blocks():
    pi = tv.PIController(1.0, 10.0)
    assert pi.output_max() == 1.0 and pi.integral() == 0.0
    pi.update(0.1, 0.0)  # error form
    pi.update(1.0, 0.9, 0.1)  # reference and feedback form
    assert tv.Comparator(-0.2).hysteresis() == -0.2
    comp = tv.Comparator()
    comp.set_hysteresis(-0.2)
    assert comp.hysteresis() == 0.2
    assert tv.RateLimiter(-3.0).falling_rate() == 3.0
    assert tv.HysteresisController(1.0, -0.5).band() == 0.5
    sh = tv.SampleHold(0.1)
    assert sh.last_sample_time() == -1.0 and sh.value() == 0.0
    table = tv.LookupTable1D()
    assert table.empty() and table.size() == 0 and table.interpolate(1.0) == 0.0
    assert tv.LookupTable1D([0.0, 1.0], [0.0, 10.0])(0.5) == 5.0
    assert tv.LookupTable1D([0.0, 1.0], [0.0, 10.0]).x_data() == [0.0, 1.0]


def test_moving_average_closed_form():
    f = tv.MovingAverageFilter(1e-3)
    f.update(0.0, 0.0)  # the first update takes its input
    for k in range(1, 11):
        value = f.update(1.0, k * 1e-4)
    assert value == pytest.approx(1.0 - (1.0 / 1.1) ** 10, rel=1e-12)


def _record(kind, field, value):
    record = tv.PWMParams() if kind == "pwm" else tv.PulseParams()
    setattr(record, field, value)
    return record


NETLIST_SOURCE = """schema: tarvex-v1
version: 1
components:
  - {{type: voltage_source, name: P1, nodes: [a, 0], waveform: {{type: {kind}, {field}: {value!r}}}}}
  - {{type: resistor, name: R1, nodes: [a, 0], value: 1k}}
"""


# (kind, field, value, rule, read from a netlist): values no source can use.
UNUSABLE_TIMINGS = [
    ("pwm", "frequency", 0.0, "must be > 0", True),
    ("pwm", "frequency", -1e3, "must be > 0", True),
    ("pwm", "frequency", 1e-320, "must be large enough for a finite period", True),
    ("pwm", "dead_time", -1e-6, "must be >= 0", True),
    ("pwm", "rise_time", -1e-9, "must be >= 0", False),
    ("pwm", "fall_time", -1e-9, "must be >= 0", False),
    ("pulse", "t_width", -1e-6, "must be >= 0", True),
    ("pulse", "period", -1e-3, "must be >= 0", True),
    ("pulse", "t_delay", -1e300, "is too far below zero to place the pulse's edges", True),
    ("pulse", "t_rise", -1e-9, "must be >= 0", True),
    ("pulse", "t_fall", -1e-9, "must be >= 0", True),
]


@pytest.mark.parametrize("kind, field, value, rule, in_netlist", UNUSABLE_TIMINGS)
def test_unusable_source_timings_are_refused_naming_the_field(kind, field, value, rule, in_netlist):
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_resistor("R1", a, -1, 1e3)
    add = c.add_pwm_voltage_source if kind == "pwm" else c.add_pulse_voltage_source
    with pytest.raises(ValueError, match=f"^{field} {rule}$"):
        add("P1", a, -1, _record(kind, field, value))
    source = tv.PWMVoltageSource if kind == "pwm" else tv.PulseVoltageSource
    with pytest.raises(ValueError, match=f"^{field} {rule}$"):
        source(_record(kind, field, value))
    # Nothing was added: the name is free and the circuit runs with a usable source.
    assert c.num_devices() == 1
    add("P1", a, -1, _record(kind, "v_initial" if kind == "pulse" else "v_high", 5.0))
    times, states, success, message = tv.run_transient(c, 0.0, 1e-4, 1e-6, np.zeros(c.system_size()))
    assert success, message

    if in_netlist:
        parser = tv.YamlParser()
        circuit, _ = parser.load_string(NETLIST_SOURCE.format(kind=kind, field=field, value=value))
        assert parser.errors == [f"[TARVEX_YAML_E_PARAM_INVALID] P1.waveform.{field} {rule}"]
        assert circuit.num_devices() == 1
        circuit, _ = parser.load_string(NETLIST_SOURCE.format(kind=kind, field="v_high", value=5.0))
        assert parser.errors == [] and circuit.num_devices() == 2


def _standalone(kind):
    """A stand-alone source and the levels it gives at a few times, in closed form."""
    if kind == "pwm":  # 10 V at 1 kHz, on for the first quarter of each period
        return tv.PWMVoltageSource(10.0, 0.0, 1e3, 0.25), {1e-4: 10.0, 3e-4: 0.0, 1.1e-3: 10.0, 1.5e-3: 0.0}
    if kind == "pulse":  # 0 to 5 V after 1 us, 10 ns edges, 2 us wide, every 10 us
        p = tv.PulseParams()
        p.v_initial, p.v_pulse, p.t_delay, p.t_rise, p.t_fall, p.t_width, p.period = 0, 5, 1e-6, 1e-8, 1e-8, 2e-6, 1e-5
        return tv.PulseVoltageSource(p), {5e-7: 0.0, 2e-6: 5.0, 5e-6: 0.0, 1.2e-5: 5.0}
    # 1 V + 2 V sin(2 pi 60 t)
    return tv.SineVoltageSource(2.0, 60.0, 1.0), {0.0: 1.0, 1 / 240: 3.0, 3 / 240: -1.0}


def _set_duty(source, value):
    source.set_duty(value)


# (kind, field set through params(), or a method, value, message)
SOURCE_CHANGES = [
    ("pwm", "frequency", 0.0, "frequency must be > 0"),
    ("pwm", "frequency", math.nan, "frequency must be finite"),
    ("pwm", "frequency", 1e-320, "frequency must be large enough for a finite period"),
    ("pwm", "duty", math.nan, "duty must be finite"),
    ("pwm", "v_high", math.inf, "v_high must be finite"),
    ("pwm", "dead_time", -1e-6, "dead_time must be >= 0"),
    ("pwm", _set_duty, math.nan, "duty must not be NaN"),
    ("pulse", "t_width", -1e-6, "t_width must be >= 0"),
    ("pulse", "period", math.inf, "period must be finite"),
    ("pulse", "v_pulse", math.nan, "v_pulse must be finite"),
    ("pulse", "t_delay", -1e300, "t_delay is too far below zero to place the pulse's edges"),
    ("sine", "amplitude", math.nan, "amplitude must be finite"),
    ("sine", "offset", -math.inf, "offset must be finite"),
    ("sine", "frequency", math.inf, "frequency must be finite"),
    ("sine", "phase", math.nan, "phase must be finite"),
]


@pytest.mark.parametrize("kind, change, value, message", SOURCE_CHANGES)
def test_a_change_to_a_standalone_source_is_checked_as_its_construction(kind, change, value, message):
    source, levels = _standalone(kind)
    record = source.params()
    fields = [name for name in dir(record) if not name.startswith("_")]
    before = {name: getattr(record, name) for name in fields}
    with pytest.raises(ValueError, match=f"^{message}$"):
        if callable(change):
            change(source, value)
        else:
            setattr(record, change, value)
    # Unchanged, through the record held and a fresh one, and still giving its waveform.
    assert {name: getattr(record, name) for name in fields} == before
    assert {name: getattr(source.params(), name) for name in fields} == before
    for t, level in levels.items():
        assert source.voltage_at(t) == pytest.approx(level, abs=1e-12), t


def test_source_records_and_records_of_their_own():
    # A record of its own takes any number; a source built from it refuses it.
    record = tv.PWMParams()
    record.frequency = 0.0
    with pytest.raises(ValueError, match="^frequency must be > 0$"):
        tv.PWMVoltageSource(record)
    with pytest.raises(ValueError, match="^amplitude must be finite$"):
        tv.SineVoltageSource(math.nan, 50.0)

    # A source's record keeps its source, and its checks, after the source's name is gone.
    held = tv.PWMVoltageSource(10.0, 0.0, 1e3, 0.25).params()
    gc.collect()
    with pytest.raises(ValueError, match="^frequency must be > 0$"):
        held.frequency = 0.0
    held.frequency = 2e3
    assert held.frequency == 2e3
    # Once a source is gone, records that come after it are their own.
    for _ in range(200):
        source = tv.PWMVoltageSource(10.0, 0.0, 1e3, 0.25)
        source.params()
        del source
        plain = tv.PWMParams()
        plain.frequency = 0.0


def test_a_negative_pulse_delay_shifts_the_waveform_back():
    def pulse(delay):
        p = tv.PulseParams()
        p.v_initial, p.v_pulse, p.t_rise, p.t_fall, p.t_width, p.period = 0.0, 1.0, 1e-7, 1e-7, 4e-6, 1e-5
        p.t_delay = delay
        return tv.PulseVoltageSource(p)

    early, late = pulse(-2.5e-6), pulse(7.5e-6)
    for t in np.linspace(7.5e-6, 4e-5, 301):
        assert early.voltage_at(t) == pytest.approx(late.voltage_at(t), abs=1e-6)


def _pwm_rc(duty):
    c = pwm_charge(1e4)
    c.set_pwm_duty_callback("P1", duty)
    return c


def _shared(c, t_stop, dt):
    rows = 200
    return tv.run_transient_shared(c, 0.0, t_stop, dt, np.zeros(3), time_buffer=np.zeros(rows),
                                   states_buffer=np.zeros((rows, 3)), status_buffer=np.zeros(3, dtype=np.int64))


NAN_DUTY_RUNS = {
    "Simulator": lambda c: tv.Simulator(c, tv.SimulationOptions()).run_transient(np.zeros(3)).success,
    "run_transient": lambda c: tv.run_transient(c, 0.0, 1e-3, 1e-6, np.zeros(3))[2],
    "run_transient_streaming": lambda c: tv.run_transient_streaming(c, 0.0, 1e-3, 1e-6, np.zeros(3))[2],
    "run_transient_shared": lambda c: _shared(c, 1e-3, 1e-5)[0],
}


class InterruptedNumber:
    """A number whose conversion is cut short by Ctrl-C."""

    def __float__(self):
        raise KeyboardInterrupt


# (what the callback returns after 0.2 ms, the error that names the source)
BAD_DUTIES = {
    # A Ctrl-C stays a Ctrl-C, whether it comes inside the callback or inside the reading
    # of what it returned.
    "interrupted": (InterruptedNumber(), KeyboardInterrupt, None),
    "NaN": (math.nan, ValueError, r"^Duty callback of PWM source 'P1' returned NaN at t=0\.000[23]"),
    "str": ("0.5", RuntimeError,
            r"^Unable to cast Python instance of type <class 'str'>.*: the duty callback of PWM source 'P1' at t=0\.000[23]"),
    "None": (None, RuntimeError,
             r"^Unable to cast Python instance of type <class 'NoneType'>.*: the duty callback of PWM source 'P1' at t=0\.000[23]"),
}


@pytest.mark.parametrize("bad", BAD_DUTIES)
@pytest.mark.parametrize("entry", NAN_DUTY_RUNS)
def test_a_bad_duty_from_a_callback_fails_the_run_naming_the_source(entry, bad):
    value, error, message = BAD_DUTIES[bad]
    c = _pwm_rc(lambda t: value if t > 2e-4 else 0.5)
    with pytest.raises(error, match=message):
        NAN_DUTY_RUNS[entry](c)
    # The circuit runs again once the callback gives numbers.
    c.set_pwm_duty_callback("P1", lambda t: 0.5)
    assert NAN_DUTY_RUNS[entry](c)


@pytest.mark.parametrize("duty", [0.25, 1, np.float32(0.25), np.float64(1.0), Fraction(1, 4), True],
                         ids=["float", "int", "float32", "float64", "Fraction", "bool"])
def test_a_callback_may_return_any_real_number(duty):
    source = tv.PWMVoltageSource(1.0, 0.0, 1e4, 0.5, "P")
    source.set_duty_callback(lambda t: duty)
    assert source.duty_at(1e-5) == float(duty)


def test_a_nan_duty_is_refused_and_infinite_ones_clamped():
    c = _pwm_rc(lambda t: 0.5)
    with pytest.raises(ValueError, match="^duty must not be NaN$"):
        c.set_pwm_duty("P1", math.nan)
    c.set_pwm_duty("P1", math.inf)
    c.set_current_time(1e-5)
    assert c.get_pwm_state("P1")
