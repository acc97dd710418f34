"""Closed-form RC, RL and series-RLC step responses and their sampled waveforms."""

import math

import pytest

import tarvex.v2 as tv


def test_rc_charging_follows_the_exponential():
    rc = tv.RCAnalytical(1e3, 1e-6, 0, 5)
    assert rc.tau() == pytest.approx(1e-3, rel=1e-15)
    assert rc.voltage(0.0) == 0.0
    assert rc.voltage(1e-3) == pytest.approx(5 * (1 - math.exp(-1)), abs=1e-12)
    assert rc.voltage(1e-3) == pytest.approx(3.160602794, abs=1e-9)
    assert rc.current(0.0) == pytest.approx(5e-3, rel=1e-15)
    # Charge balance: C dv/dt equals the resistor current.
    t, h = 4e-4, 1e-9
    assert 1e-6 * (rc.voltage(t + h) - rc.voltage(t - h)) / (2 * h) == pytest.approx(rc.current(t), rel=1e-6)
    discharging = tv.RCAnalytical(R=2e3, C=1e-6, V_initial=10.0, V_final=0.0)
    assert discharging.voltage(2e-3) == pytest.approx(10 * math.exp(-1), rel=1e-14)
    assert discharging.current(0.0) == pytest.approx(-5e-3, rel=1e-14)


def test_rl_current_rises_to_the_final_value():
    rl = tv.RLAnalytical(10, 1e-3, 5, 0)
    assert rl.I_final() == 0.5
    assert rl.tau() == pytest.approx(1e-4, rel=1e-15)
    assert rl.current(0.0) == 0.0
    assert rl.current(1.0) == pytest.approx(0.5, rel=1e-15)
    slow = tv.RLAnalytical(10, 0.01, 5, 0)
    assert slow.current(1e-3) == pytest.approx(0.5 * (1 - math.exp(-1)), rel=1e-14)
    # Kirchhoff's voltage law around the loop.
    for t in (0.0, 3e-4, 1e-3, 5e-3):
        assert slow.voltage_R(t) + slow.voltage_L(t) == pytest.approx(5.0, rel=1e-14)
    assert slow.voltage_R(1e-3) == pytest.approx(3.160603, abs=1e-6)
    assert slow.voltage_L(1e-3) == pytest.approx(1.839397, abs=1e-6)


def test_underdamped_rlc_overshoot():
    rlc = tv.RLCAnalytical(10, 1e-3, 1e-6, 5, 0, 0)
    assert rlc.omega_0() == pytest.approx(31622.7766, abs=1e-4)
    assert rlc.zeta() == pytest.approx(0.158114, abs=1e-6)
    assert rlc.alpha() == pytest.approx(5000.0, rel=1e-15)
    assert rlc.damping_type() == tv.RLCDamping.Underdamped
    peak = max(v for _, v in rlc.waveform(0.0, 1e-3, 1e-7))
    zeta = rlc.zeta()
    overshoot = math.exp(-math.pi * zeta / math.sqrt(1 - zeta * zeta))
    assert peak == pytest.approx(5 * (1 + overshoot), abs=1e-3)
    assert peak == pytest.approx(8.02, abs=1e-2)
    assert rlc.voltage(0.0) == pytest.approx(0.0, abs=1e-15)
    # A forward difference over 1 ns: i(0) = 0 plus C v''(0) h / 2 with v''(0) = V / (L C).
    assert rlc.current(0.0) == pytest.approx(5 / 1e-3 * 1e-9 / 2, rel=1e-4)


@pytest.mark.parametrize("R, damping", [(200, "Overdamped"), (63.2456, "Critical"), (10, "Underdamped")])
def test_rlc_damping_classes(R, damping):
    rlc = tv.RLCAnalytical(R, 1e-3, 1e-6, 5, 0, 0)
    assert rlc.damping_type() == getattr(tv.RLCDamping, damping)
    assert rlc.damping() == rlc.damping_type()


@pytest.mark.parametrize("R, t, expected", [
    (1.0, 1.0, None),       # zeta 0.5: closed form below
    (2.0, 1.0, 1 - 2 / math.e),
    (3.0, 1.0, None),       # zeta 1.5
])
def test_rlc_branches_meet_the_closed_forms(R, t, expected):
    rlc = tv.RLCAnalytical(R, 1, 1, 1, 0, 0)
    a = R / 2
    if R < 2:
        wd = math.sqrt(1 - a * a)
        expected = 1 - math.exp(-a * t) * (math.cos(wd * t) + a / wd * math.sin(wd * t))
    elif R > 2:
        b = math.sqrt(a * a - 1)
        s1, s2 = -a + b, -a - b
        expected = 1 + (s2 * math.exp(s1 * t) - s1 * math.exp(s2 * t)) / (s1 - s2)
    assert rlc.voltage(t) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("R, damping", [(1.999, "Critical"), (1.998, "Critical"), (2.002, "Critical"),
                                        (1.99, "Underdamped"), (2.01, "Overdamped")])
def test_rlc_critical_band(R, damping):
    assert tv.RLCAnalytical(R, 1, 1, 1, 0, 0).damping_type() == getattr(tv.RLCDamping, damping)


def test_rlc_current_is_the_capacitor_current():
    rlc = tv.RLCAnalytical(10, 1e-3, 1e-6, 5, 1, 0.2)
    assert rlc.voltage(0.0) == pytest.approx(1.0, rel=1e-15)
    assert rlc.current(0.0) == pytest.approx(0.2, rel=1e-4)


@pytest.mark.parametrize("args, count, last", [
    ((0.0, 0.001, 0.0001), 10, 0.0009),
    ((0.0, 1.0, 0.25), 5, 1.0),
    ((0.5, 0.5, 0.1), 1, 0.5),
    ((1.0, 0.0, 0.1), 0, None),
    ((1.0, 0.0, -1.0), 0, None),
    ((1.0, 0.0, math.nan), 0, None),
])
def test_waveform_sampling(args, count, last):
    rc = tv.RCAnalytical(1e3, 1e-6, 0, 5)
    samples = rc.waveform(*args)
    assert isinstance(samples, list) and len(samples) == count
    if count:
        assert samples[0][0] == args[0]
        assert samples[-1][0] == pytest.approx(last, rel=1e-12)
        assert all(v == rc.voltage(t) for t, v in samples)


@pytest.mark.parametrize("cls, ctor", [(tv.RCAnalytical, (1e3, 1e-6, 0, 5)), (tv.RLAnalytical, (10, 1e-3, 5, 0)),
                                       (tv.RLCAnalytical, (10, 1e-3, 1e-6, 5, 0, 0))])
@pytest.mark.parametrize("t_start, t_end, dt", [
    (0.0, 1.0, 0.0), (0.0, 1.0, -1e-3), (0.0, 1.0, math.nan), (0.0, 1.0, math.inf),
    (1.0, 1.0, 0.0), (1e20, 1e20 + 1e6, 1.0), (0.0, math.inf, 1.0), (-math.inf, 0.0, 1.0),
])
def test_waveform_that_could_not_end_is_refused(cls, ctor, t_start, t_end, dt):
    with pytest.raises(ValueError):
        cls(*ctor).waveform(t_start, t_end, dt)


@pytest.mark.parametrize("t_start, t_end, dt", [(0.0, 1.0, 1e-300), (0.0, 1e300, 1.0), (-1e18, 1e18, 1e-3)])
def test_waveform_with_more_samples_than_memory_holds_is_refused(t_start, t_end, dt):
    rc = tv.RCAnalytical(1e3, 1e-6, 0, 5)
    refused = "^waveform: .* samples from t_start to t_end at this dt do not fit in memory$"
    with pytest.raises(ValueError, match=refused):
        rc.waveform(t_start, t_end, dt)
    assert rc.waveform(0.0, 1.0, 0.5) == [(0.0, 0.0), (0.5, rc.voltage(0.5)), (1.0, rc.voltage(1.0))]


def test_rl_waveform_samples_the_current():
    rl = tv.RLAnalytical(10, 1e-3, 5, 0)
    assert rl.waveform(0.0, 2e-4, 1e-4) == [(0.0, 0.0), (1e-4, rl.current(1e-4)), (2e-4, rl.current(2e-4))]


def test_analytical_objects_expose_no_fields():
    with pytest.raises(AttributeError):
        tv.RCAnalytical(1, 1, 0, 1).R
    with pytest.raises(AttributeError):
        tv.RLCAnalytical(1, 1, 1, 1, 0, 0).L = 2.0
    with pytest.raises(TypeError):
        tv.RCAnalytical(1, 1, 0, "5")
