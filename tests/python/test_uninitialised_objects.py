"""Objects made with Cls.__new__(Cls) and never initialised: every use raises TypeError."""

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import rc_charge

NOT_INITIALISED = "is not initialised: its __init__ was never called"
TYPES = sorted(name for name, value in vars(tv).items() if isinstance(value, type) and not name.startswith("_"))
# Members that build or describe an object rather than use one.
NOT_USES = {"__init__", "__setstate__", "_pybind11_conduit_v1_"}


def blank(cls):
    return cls.__new__(cls)


def refuses(call):
    with pytest.raises(TypeError) as raised:
        call()
    return NOT_INITIALISED in str(raised.value)


def method_refuses(method, obj):
    # The object is converted before the other arguments, so any argument count that some
    # overload takes reaches the refusal; other counts are refused before any conversion.
    return any(refuses(lambda: method(obj, *[None] * count)) for count in range(12))


def setter_refuses(obj, attr):
    # A setter that takes its owner as a plain object converts it after the value.
    return any(refuses(lambda: setattr(obj, attr, value)) for value in (None, [], 0.0))


def test_the_table_covers_every_class_and_enumeration():
    assert len(TYPES) == 98 + 18


@pytest.mark.parametrize("name", TYPES)
def test_every_member_of_a_never_initialised_object_raises_type_error(name):
    cls = getattr(tv, name)
    obj = blank(cls)
    for attr, member in vars(cls).items():
        if attr in NOT_USES or type(member).__name__ == "pybind11_static_property":
            continue
        if isinstance(member, property):
            # The result accessors read the tuple they are given, not the object.
            if cls is not tv.TransientResult:
                assert refuses(lambda: getattr(obj, attr)), attr
            if member.fset is not None:
                assert setter_refuses(obj, attr), attr
        elif type(member).__name__ == "instancemethod":
            assert method_refuses(getattr(cls, attr), obj), attr


ARGUMENT_USES = [
    ("Simulator(circuit)", lambda: tv.Simulator(blank(tv.Circuit))),
    ("Simulator(options)", lambda: tv.Simulator(rc_charge(), blank(tv.SimulationOptions))),
    ("run_transient", lambda: tv.run_transient(blank(tv.Circuit), 0.0, 1e-3, 1e-5)),
    ("solve_dc", lambda: tv.solve_dc(rc_charge(), np.zeros(3), blank(tv.NewtonOptions))),
    ("FosterNetwork(stages)", lambda: tv.FosterNetwork([tv.FosterStage(1.0, 0.1), blank(tv.FosterStage)])),
    ("ThermalSimulator(network)", lambda: tv.ThermalSimulator(blank(tv.FosterNetwork))),
    ("YamlParser(options)", lambda: tv.YamlParser(blank(tv.YamlParserOptions))),
    ("options.integrator", lambda: setattr(tv.SimulationOptions(), "integrator", blank(tv.Integrator))),
    ("enumeration equality", lambda: tv.Integrator.BDF1 == blank(tv.Integrator)),
]


@pytest.mark.parametrize("use, call", ARGUMENT_USES, ids=[case[0] for case in ARGUMENT_USES])
def test_a_never_initialised_argument_raises_type_error(use, call):
    assert refuses(call)


def test_an_object_initialised_after_a_refusal_works():
    c = blank(tv.Circuit)
    assert refuses(lambda: c.add_node("a"))
    c.__init__()
    assert c.add_node("a") == 0 and c.system_size() == 1
    mode = blank(tv.Integrator)
    assert refuses(lambda: int(mode))
    mode.__init__(7)
    assert mode == tv.Integrator.TRBDF2
    options = blank(tv.SimulationOptions)
    assert refuses(lambda: options.tstop)
    options.__init__()
    options.tstop = 2e-3
    assert options.tstop == 2e-3
