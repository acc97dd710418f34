import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import divider


def test_new_circuit_and_nodes():
    c = tv.Circuit()
    assert (c.num_nodes(), c.num_branches(), c.num_devices()) == (0, 0, 0)
    assert c.current_time() == 0.0 and c.timestep() == 1e-6
    assert tv.Circuit.ground() == -1
    for name in ("0", "gnd", "GND", "Gnd"):
        assert c.get_node(name) == -1
    a = c.add_node("a")
    assert c.add_node("a") == a and c.num_nodes() == 1
    assert c.node_name(-1) == "0" and c.node_name(a) == "a"
    with pytest.raises(IndexError):
        c.node_name(c.num_nodes())
    with pytest.raises(RuntimeError, match="^Node not found: zz$"):
        c.get_node("zz")


def test_builders_signal_names_and_initial_state():
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    c.add_voltage_source("V1", a, -1, 5.0)
    c.add_capacitor("C1", a, b, 1e-6, 2.0)
    c.add_transformer("T1", a, -1, b, -1)
    assert c.signal_names() == ["V(a)", "V(b)", "I(V1)", "I(T1)", "I(T1_2)"]
    x0 = c.initial_state()
    assert isinstance(x0, np.ndarray) and x0.shape == (5,)
    assert x0[a] == 5.0 and x0[b] == 3.0
    assert c.system_size() == 5


def test_builder_overloads_and_parameter_copies():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_pwm_voltage_source("P1", a, -1, tv.PWMParams())
    c.add_pwm_voltage_source("P2", a, -1, 5.0, 0.0, 1e3, 0.5)
    c.add_pwm_voltage_source("P3", a, -1, v_high=5.0, v_low=0.0, frequency=1e3, duty=0.25)
    c.add_sine_voltage_source("S1", a, -1, 1.0, 50.0)
    p = tv.MOSFETParams()
    c.add_mosfet("M1", a, a, -1, p)
    p.vth = 9.0  # copied at the call
    c.add_mosfet("M2", a, a, -1)
    c.add_igbt("Q1", a, a, -1)
    c.add_switch("S", a, -1)
    assert c.has_time_varying() and c.has_nonlinear()


def test_errors_translate():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_resistor("R1", a, -1, 10.0)
    with pytest.raises(RuntimeError, match="^Switch not found: R1$"):
        c.set_switch_state("R1", True)
    with pytest.raises(RuntimeError, match="^PWM source not found: R1$"):
        c.set_pwm_duty("R1", 0.5)
    with pytest.raises(RuntimeError, match="^PWM source not found: nope$"):
        c.set_pwm_duty_callback("nope", lambda t: 0.5)
    with pytest.raises(ValueError, match="^Driver source name must not be empty$"):
        c.bind_switch_driver("", "")
    with pytest.raises(ValueError, match="^Target switch name must not be empty$"):
        c.bind_switch_driver("P", "")
    for dt in (0.0, -1e-6, math.nan, math.inf):
        with pytest.raises(ValueError, match="^Timestep must be finite and > 0$"):
            c.set_timestep(dt)
    assert c.timestep() == 1e-6
    with pytest.raises(ValueError, match="^Resistance must be finite and non-zero$"):
        c.add_resistor("R0", a, -1, 0.0)
    with pytest.raises(IndexError):
        c.add_resistor("Rx", a, 5, 1.0)
    with pytest.raises(TypeError):
        c.add_resistor("Ry", "a", -1, 1.0)
    assert c.num_devices() == 1


def test_pwm_duty_callback_from_python():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_pwm_voltage_source("P", a, -1, 5.0, 0.0, 1e3, 0.1)
    calls = []

    def duty(t):
        calls.append(t)
        return 0.9

    c.set_pwm_duty_callback("P", duty)
    c.set_current_time(5e-4)
    assert c.get_pwm_state("P")
    assert c.get_pwm_state("P")
    assert calls == [5e-4]  # cached per time point
    c.clear_pwm_duty_callback("P")
    assert not c.get_pwm_state("P")

    def failing(t):
        raise ValueError("bad duty")

    c.set_pwm_duty_callback("P", failing)
    with pytest.raises(ValueError, match="bad duty"):
        c.get_pwm_state("P")
    c.set_pwm_duty_callback("P", lambda t: "not a number")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        c.get_pwm_state("P")
    with pytest.raises(TypeError):
        c.set_pwm_duty_callback("P", 5)


def test_virtual_components_round_trip():
    c = tv.Circuit()
    a, b = c.add_node("a"), c.add_node("b")
    c.add_virtual_component("gain", "G1", [a, b], {"gain": 2})
    c.add_virtual_component("relay", "K1", [a, b])
    assert c.num_virtual_components() == 2
    assert c.virtual_component_names() == ["G1", "K1"]
    comps = c.virtual_components()
    assert comps[0].numeric_params == {"gain": 2.0} and comps[1].metadata == {}
    comps[0].name = "changed"
    assert c.virtual_component_names()[0] == "G1"
    meta = c.virtual_channel_metadata()
    assert sorted(meta) == ["G1", "K1", "K1.nc_state", "K1.no_state", "K1.state"]
    assert meta["K1.state"].domain == "events" and meta["G1"].domain == "control"
    assert tv.Circuit.mixed_domain_phase_order() == ["electrical", "control", "events", "instrumentation"]
    with pytest.raises(TypeError):
        c.add_virtual_component("gain", "G2", [0.5])
    with pytest.raises(TypeError):
        c.add_virtual_component("gain", "G3", [a], {"gain": "x"})

    step = c.execute_mixed_domain_step(np.array([3.0, 1.0]), 0.0)
    assert step.phase_order == ["electrical", "control", "events", "instrumentation"]
    assert step.channel_values["G1"] == pytest.approx(4.0)
    with pytest.raises(ValueError):
        c.execute_mixed_domain_step(np.array([3.0]), 0.0)
    with pytest.raises(TypeError):
        c.execute_mixed_domain_step(np.zeros((2, 2)), 0.0)


def test_records_have_no_dict_and_copy_lists():
    vc = tv.VirtualComponent()
    vc.nodes = [1, 2]
    vc.nodes.append(3)
    assert vc.nodes == [1, 2]
    with pytest.raises(AttributeError):
        vc.other = 1
    assert tv.MixedDomainStepResult().phase_order == []
    assert tv.VirtualChannelMetadata().unit == ""




def test_assemble_dc_matches_a_divider():
    c = divider()
    m = c.get_node("m")
    G, b = c.assemble_dc()
    assert G.shape == (3, 3) and b.shape == (3,)
    assert G.flags.f_contiguous and G.flags.writeable
    x = np.linalg.solve(G, b)
    assert x[m] == pytest.approx(8.0, rel=1e-12)
    G[0, 0] = 123.0
    assert c.assemble_dc()[0][0, 0] != 123.0
    empty_G, empty_b = tv.Circuit().assemble_dc()
    assert empty_G.shape == (0, 0) and empty_b.shape == (0,)


def test_assemble_jacobian_accepts_vectors_and_checks_length():
    c = divider()
    m = c.get_node("m")
    for x in ([0.0, 0.0, 0.0], np.zeros(3), np.zeros((3, 1))):
        J, f = c.assemble_jacobian(x)
        assert J.shape == (3, 3) and f.shape == (3,)
    J, f = c.assemble_jacobian([0.0, 0.0, 0.0])
    assert f[2] == pytest.approx(-10.0)
    with pytest.raises(TypeError):
        c.assemble_jacobian(np.zeros((3, 2)))
    with pytest.raises(ValueError):
        c.assemble_jacobian([0.0, 0.0])


def test_current_source_sense_is_the_same_in_dc_and_newton():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_current_source("I1", -1, a, 1e-3)  # flows from ground through the source into a
    c.add_resistor("R1", a, -1, 1e3)
    G, b = c.assemble_dc()
    assert np.linalg.solve(G, b)[a] == pytest.approx(1.0)
    J, f = c.assemble_jacobian([0.0])
    assert (-np.linalg.solve(J, f))[a] == pytest.approx(1.0)


def test_numerical_regularization_counts_adjustments():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_switch("S1", a, -1, g_on=1e6, g_off=1e-12)
    c.add_diode("D1", a, -1)
    assert c.apply_numerical_regularization() == 2
    # the diode is rebuilt and counted on every call; the bounded switch is left alone
    assert c.apply_numerical_regularization(diode_g_on_max=300.0) == 1


@pytest.mark.parametrize("call", [
    lambda c, x: c.assemble_jacobian(x),
    lambda c, x: c.execute_mixed_domain_step(x, 0.0),
    lambda c, x: c.evaluate_virtual_signals(x),
    lambda c, x: tv.solve_dc(c, x),
])
def test_state_vectors_must_match_the_system_size(call):
    c = divider()
    for wrong in (np.zeros(2), np.zeros(4)):
        with pytest.raises(ValueError, match="has .* entries but the circuit has 3 unknowns"):
            call(c, wrong)


def _with(record, field, value):
    setattr(record, field, value)
    return record


# (message, builder of one device whose named value is v) for every value a builder takes.
NOT_FINITE_CASES = [
    ("Resistance must be finite and non-zero", lambda c, v: c.add_resistor("R", 0, -1, v)),
    ("Capacitance must be finite", lambda c, v: c.add_capacitor("C", 0, -1, v)),
    ("Initial condition must be finite", lambda c, v: c.add_capacitor("C", 0, -1, 1e-6, v)),
    ("Inductance must be finite", lambda c, v: c.add_inductor("L", 0, -1, v)),
    ("Initial condition must be finite", lambda c, v: c.add_inductor("L", 0, -1, 1e-3, ic=v)),
    ("Capacitance must be finite", lambda c, v: c.add_snubber_rc("SN", 0, -1, 10.0, v)),
    ("Voltage must be finite", lambda c, v: c.add_voltage_source("V", 0, -1, v)),
    ("Current must be finite", lambda c, v: c.add_current_source("I", 0, -1, v)),
    ("g_on must be finite", lambda c, v: c.add_diode("D", 0, -1, g_on=v)),
    ("g_off must be finite", lambda c, v: c.add_diode("D", 0, -1, g_off=v)),
    ("g_on must be finite", lambda c, v: c.add_switch("S", 0, -1, g_on=v)),
    ("g_off must be finite", lambda c, v: c.add_switch("S", 0, -1, g_off=v)),
    ("v_threshold must be finite", lambda c, v: c.add_vcswitch("S", 0, 1, -1, v_threshold=v)),
    ("kp must be finite", lambda c, v: c.add_mosfet("M", 0, 1, -1, _with(tv.MOSFETParams(), "kp", v))),
    ("g_on must be finite", lambda c, v: c.add_igbt("Q", 0, 1, -1, _with(tv.IGBTParams(), "g_on", v))),
    ("Turns ratio must be finite and non-zero", lambda c, v: c.add_transformer("T", 0, -1, 1, -1, v)),
    ("frequency must be finite", lambda c, v: c.add_pwm_voltage_source("P", 0, -1, 5.0, 0.0, v, 0.5)),
    ("duty must be finite", lambda c, v: c.add_pwm_voltage_source("P", 0, -1, 5.0, 0.0, 1e3, v)),
    ("v_high must be finite", lambda c, v: c.add_pwm_voltage_source("P", 0, -1, _with(tv.PWMParams(), "v_high", v))),
    ("amplitude must be finite", lambda c, v: c.add_sine_voltage_source("S", 0, -1, v, 50.0)),
    ("period must be finite",
     lambda c, v: c.add_pulse_voltage_source("P", 0, -1, _with(tv.PulseParams(), "period", v))),
]


@pytest.mark.parametrize("message, add", NOT_FINITE_CASES)
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, float("1e999")])
def test_builders_refuse_values_that_are_not_finite(message, add, value):
    c = tv.Circuit()
    c.add_node("a"), c.add_node("b")
    with pytest.raises(ValueError, match=f"^{message}$"):
        add(c, value)
    assert (c.num_devices(), c.num_branches()) == (0, 0)


# A waveform's frequency and times take no negative value either (test_sources_and_controls).
@pytest.mark.parametrize("message, add", [case for case in NOT_FINITE_CASES
                                          if case[0] not in ("frequency must be finite", "period must be finite")])
def test_builders_keep_accepting_negative_values(message, add):
    c = tv.Circuit()
    c.add_node("a"), c.add_node("b")
    add(c, -2.0)
    assert c.num_devices() >= 1


@pytest.mark.parametrize("value", [0.0, 1e-320, -1e-320])
def test_a_resistance_or_turns_ratio_without_a_finite_reciprocal_is_refused(value):
    c = tv.Circuit()
    a = c.add_node("a")
    with pytest.raises(ValueError, match="^Resistance must be finite and non-zero$"):
        c.add_resistor("R", a, -1, value)
    with pytest.raises(ValueError, match="^Turns ratio must be finite and non-zero$"):
        c.add_transformer("T", a, -1, a, -1, value)
    assert c.num_devices() == 0
