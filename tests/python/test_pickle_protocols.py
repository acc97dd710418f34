"""Pickling below protocol 2 raises TypeError for every class and enumeration, instead of
aborting the interpreter; later protocols behave as before."""

import pickle

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import rc_charge

TYPES = sorted(name for name, value in vars(tv).items() if isinstance(value, type) and not name.startswith("_"))

# Instances of the classes whose constructors need arguments.
MADE_WITH_ARGUMENTS = {
    "Capacitor": lambda: tv.Capacitor(1e-6),
    "CauerStage": lambda: tv.CauerStage(1.0, 0.1),
    "CurrentSource": lambda: tv.CurrentSource(1.0),
    "FosterStage": lambda: tv.FosterStage(1.0, 0.1),
    "HysteresisController": lambda: tv.HysteresisController(1.0, 0.1),
    "Inductor": lambda: tv.Inductor(1e-3),
    "MovingAverageFilter": lambda: tv.MovingAverageFilter(1e-3),
    "PIController": lambda: tv.PIController(1.0, 10.0),
    "PIDController": lambda: tv.PIDController(1.0, 10.0, 0.1),
    "PWMVoltageSource": lambda: tv.PWMVoltageSource(5.0, 0.0, 1e3, 0.5),
    "PulseVoltageSource": lambda: tv.PulseVoltageSource(tv.PulseParams()),
    "RCAnalytical": lambda: tv.RCAnalytical(1e3, 1e-6, 0.0, 5.0),
    "RLAnalytical": lambda: tv.RLAnalytical(10.0, 1e-3, 5.0, 0.0),
    "RLCAnalytical": lambda: tv.RLCAnalytical(10.0, 1e-3, 1e-6, 5.0, 0.0, 0.0),
    "RateLimiter": lambda: tv.RateLimiter(1e3),
    "Resistor": lambda: tv.Resistor(1e3),
    "SampleHold": lambda: tv.SampleHold(1e-3),
    "Simulator": lambda: tv.Simulator(rc_charge()),
    "SineVoltageSource": lambda: tv.SineVoltageSource(1.0, 50.0),
    "ThermalSimulator": lambda: tv.ThermalSimulator(tv.FosterNetwork([tv.FosterStage(1.0, 0.1)])),
    "VoltageSource": lambda: tv.VoltageSource(5.0),
}
# Classes of static functions only, and the result accessors of the tuples the transient
# functions return: nothing makes an instance to pickle.
NO_INSTANCES = {"ConductionLoss", "EfficiencyCalculator", "SwitchingLoss", "TransientResult"}


def instance(name):
    cls = getattr(tv, name)
    if hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    make = MADE_WITH_ARGUMENTS.get(name)
    return make() if make else cls()


def test_the_table_covers_every_class_and_enumeration():
    for name in TYPES:
        if name in NO_INSTANCES:
            with pytest.raises(TypeError, match="No constructor defined"):
                getattr(tv, name)()
        else:
            assert isinstance(instance(name), getattr(tv, name)), name


PICKLINGS = {
    "dumps(0)": lambda obj: pickle.dumps(obj, 0),
    "dumps(1)": lambda obj: pickle.dumps(obj, 1),
    "__reduce_ex__(0)": lambda obj: obj.__reduce_ex__(0),
    "__reduce_ex__(1)": lambda obj: obj.__reduce_ex__(1),
    "__reduce_ex__(-1)": lambda obj: obj.__reduce_ex__(-1),
    # object.__reduce__ is the protocol 0 reduction, through copyreg as well.
    "__reduce__()": lambda obj: obj.__reduce__(),
}


@pytest.mark.parametrize("name", sorted(set(TYPES) - NO_INSTANCES))
def test_old_protocols_raise_type_error(name):
    obj = instance(name)
    before = repr(obj) if hasattr(type(obj), "__members__") else None
    for call in PICKLINGS.values():
        with pytest.raises(TypeError, match=f"^cannot pickle 'tarvex._tarvex.{name}' object$"):
            call(obj)
    # The object is as it was: an enumeration keeps its value and still pickles with the
    # later protocols; a class still refuses them, as it always did.
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        if before is not None:
            assert repr(pickle.loads(pickle.dumps(obj, protocol))) == before
        else:
            with pytest.raises(TypeError, match="cannot pickle"):
                pickle.dumps(obj, protocol)


def test_a_refused_circuit_still_simulates():
    c = rc_charge()
    with pytest.raises(TypeError):
        pickle.dumps(c, 0)
    options = tv.SimulationOptions()
    options.tstop, options.dt, options.step_mode = 1e-3, 1e-5, tv.StepMode.Fixed
    result = tv.Simulator(c, options).run_transient(np.zeros(3))
    assert result.success
    # The capacitor charges towards 5 V with tau = 1 ms.
    assert result.states[-1][1] == pytest.approx(5.0 * (1.0 - np.exp(-1.0)), rel=1e-3)


class Stored(tv.PWMParams):
    def __reduce__(self):
        return (Stored, ())


def test_a_subclass_with_its_own_reduce_keeps_it():
    assert isinstance(pickle.loads(pickle.dumps(Stored(), 0)), Stored)
