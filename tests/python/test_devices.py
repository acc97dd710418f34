import pytest

import tarvex.v2 as tv


def test_value_devices_take_the_name_last():
    assert tv.Resistor(1000.0, "R1").resistance() == 1000.0
    assert tv.Resistor(1000.0).name() == ""
    c = tv.Capacitor(1e-6, 0.0, "C1")
    assert (c.capacitance(), c.name()) == (1e-6, "C1")
    assert tv.Capacitor(1e-6, initial_voltage=2.0).capacitance() == 1e-6
    assert tv.Capacitor(1e-6).set_timestep(1e-7) is None
    assert tv.Inductor(1e-3, 0.5, "L1").inductance() == 1e-3
    assert tv.VoltageSource(5.0, "V1").voltage() == 5.0
    assert tv.CurrentSource(1e-3).current() == 1e-3
    with pytest.raises(TypeError):
        tv.Resistor()


def test_timestep_argument_is_positional_only():
    c = tv.Capacitor(1e-6)
    with pytest.raises(TypeError):
        c.set_timestep(dt=1e-7)
    c.set_timestep(1e-7)


def test_switch_and_diode_states():
    s = tv.IdealSwitch()
    assert not s.is_closed()
    s.close()
    assert s.is_closed()
    s.set_state(False)
    assert not s.is_closed()
    assert tv.IdealSwitch(closed=True).is_closed()
    assert not tv.IdealDiode().is_conducting()


def test_mosfet_constructors_and_params_reference():
    p = tv.MOSFETParams()
    assert p.lambda_ == 0.01 and p.is_nmos
    m = tv.MOSFET(3.0, 0.2, False)
    q = m.params()
    assert (q.vth, q.kp, q.lambda_, q.g_off, q.is_nmos) == (3.0, 0.2, 0.01, 1e-12, False)
    assert tv.MOSFET(2.0, 0.1).name() == ""
    assert tv.MOSFET("M1").name() == "M1"

    handle = m.params()
    handle.vth = 3.5
    assert m.params().vth == 3.5
    del m  # the record keeps its device alive
    assert handle.vth == 3.5

    record = tv.MOSFETParams()
    m2 = tv.MOSFET(record)
    record.vth = 9.0
    assert m2.params().vth == 2.0


def test_igbt_constructors():
    assert tv.IGBT(4.0).params().g_on == 10000.0
    assert tv.IGBT(4.0).params().v_ce_sat == 1.5
    assert tv.IGBT("Q1").params().vth == 5.0
    assert not tv.IGBT().is_conducting()


def test_no_instance_dictionary():
    with pytest.raises(AttributeError):
        tv.Resistor(1.0).anything = 1
    with pytest.raises(AttributeError):
        tv.MOSFETParams().unknown = 1
    assert hasattr(tv.Resistor, "_pybind11_conduit_v1_")
    assert tv.Resistor.__doc__ == "CRTP Resistor device"
