import pytest

import tarvex.v2 as tv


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
