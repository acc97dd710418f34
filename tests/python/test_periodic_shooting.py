"""A state periodic shooting reports as converged is one that a plain transient period maps
back onto itself, sampled blocks and all."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv

# A 5 V, 1 kHz PWM source of duty 0.5 charging 1 uF through 1 kOhm.
V, R, C, F, D = 5.0, 1e3, 1e-6, 1e3, 0.5
T, TAU = 1.0 / F, R * C


def pwm_rc(sample_hold):
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    c.add_pwm_voltage_source("P1", a, -1, V, 0.0, F, D)
    c.add_resistor("R1", a, b, R)
    c.add_capacitor("C1", b, -1, C)
    if sample_hold:
        # It only watches the capacitor, but its sample instants end steps.
        c.add_virtual_component("sample_hold", "SH", [b, -1], {"sample_period": T / 4})
    return c


def period_options(fixed):
    o = tv.SimulationOptions()
    o.tstart, o.tstop = 0.0, T
    if fixed:
        o.step_mode, o.dt = tv.StepMode.Fixed, 1e-6
    return o


def exact_periodic_start():
    """The capacitor's voltage where the source rises: the fixed point of one period's two
    exponentials."""
    rise, fall = math.exp(-D * T / TAU), math.exp(-(1.0 - D) * T / TAU)
    return V * (1.0 - rise) * fall / (1.0 - rise * fall)


@pytest.mark.parametrize("sample_hold", [False, True], ids=["plain", "sample_hold"])
@pytest.mark.parametrize("fixed", [False, True], ids=["default steps", "fixed 1 us"])
def test_the_converged_state_reproduces_itself_over_a_plain_period(fixed, sample_hold):
    # With the sample_hold, shooting called a state converged (residual 7.5e-10) that one
    # plain period moved by 4.9e-6; at fixed steps it did not converge at all.
    c = pwm_rc(sample_hold)
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period, periodic.tolerance, periodic.relaxation, periodic.max_iterations = T, 1e-9, 1.0, 200
    shooting = tv.Simulator(c, period_options(fixed)).run_periodic_shooting(np.zeros(3), periodic)
    assert shooting.success, shooting.message
    x = np.asarray(shooting.steady_state)
    plain = tv.Simulator(c, period_options(fixed)).run_transient(x)
    assert plain.success, plain.message
    assert np.max(np.abs(np.asarray(plain.states[-1]) - x)) <= periodic.tolerance
    assert x[1] == pytest.approx(exact_periodic_start(), rel=1e-7 if fixed else 1e-4)
    if sample_hold:
        # The block holds the capacitor's voltage it took at the period's last instant.
        assert plain.virtual_channels["SH"][-1] == pytest.approx(x[1], abs=1e-9)


def test_one_period_is_a_smooth_map_of_its_start():
    # Each edge restarts the integration. The capacitor current the restart left was its
    # voltage change over a micro step of a femtosecond divided by that step: a rounding of
    # the voltage's last place weighed 1e-7 V in the step after it, so that states 1e-12 V
    # apart ended a period up to 1e-7 V apart, and no state reproduced itself closer.
    c = pwm_rc(False)
    start = np.array([V, exact_periodic_start(), -(V - exact_periodic_start()) / R])
    ends = []
    for shift in (0.0, 1e-10, 1e-9, 1e-8):
        x = start.copy()
        x[1] += shift
        r = tv.Simulator(c, period_options(True)).run_transient(x)
        assert r.success, r.message
        ends.append(r.states[-1][1])
    # A linear circuit: the end moves by the period's decay exp(-T / tau) times the start.
    decay = math.exp(-T / TAU)
    for shift, end in zip((1e-10, 1e-9, 1e-8), ends[1:]):
        assert end - ends[0] == pytest.approx(decay * shift, rel=0, abs=1e-11), shift


def test_a_block_that_still_moves_keeps_the_state_from_being_periodic():
    # A PI controller sampled every 0.1 ms integrates a constant error of 1 V: the circuit is
    # at rest, but the controller's output grows by 1 V a period, and a plain period from
    # any state moves it on. Counted with the unknowns alone the residual was 0 at once.
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_voltage_source("V1", a, -1, 1.0)
    c.add_resistor("R1", a, -1, 1e3)
    c.add_virtual_component("pi_controller", "PI", [a, -1], {"kp": 0.0, "ki": 1.0 / T})
    options = period_options(True)
    options.control_mode = tv.ControlUpdateMode.Discrete
    options.control_sample_time = T / 10
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period, periodic.tolerance, periodic.relaxation, periodic.max_iterations = T, 1e-6, 1.0, 5
    shooting = tv.Simulator(c, options).run_periodic_shooting(np.zeros(c.system_size()), periodic)
    assert not shooting.success
    assert shooting.diagnostic == tv.SimulationDiagnosticCode.PeriodicNoConvergence
    assert shooting.iterations == 5
    # Of the six values (two unknowns; the controller's output, integral, held sample and
    # last error) the output moved by 1 and the integral by 1 V times the period.
    assert shooting.residual_norm == pytest.approx(math.sqrt((1.0 + T**2) / 6.0), rel=1e-9)


@pytest.mark.parametrize("field, value, text, rule", [
    ("tolerance", math.inf, "inf", "must be finite and >= 0"),   # once: success after one cycle
    ("tolerance", math.nan, "nan", "must be finite and >= 0"),   # once: ran to max_iterations
    ("tolerance", -1.0, "-1", "must be finite and >= 0"),
    ("relaxation", math.nan, "nan", "must be finite and > 0"),   # once: "Initial state contains non-finite values"
    ("relaxation", 0.0, "0", "must be finite and > 0"),
])
def test_settings_with_which_the_search_could_not_end_are_refused(field, value, text, rule):
    c = pwm_rc(False)
    periodic = tv.PeriodicSteadyStateOptions()
    periodic.period = T
    setattr(periodic, field, value)
    shooting = tv.Simulator(c, period_options(False)).run_periodic_shooting(np.zeros(3), periodic)
    assert not shooting.success
    assert shooting.diagnostic == tv.SimulationDiagnosticCode.PeriodicInvalidPeriod
    assert shooting.message == f"Invalid option periodic_options.{field} = {text}: {rule}"
    assert shooting.iterations == 0 and c.current_time() == 0.0
