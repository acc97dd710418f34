import pickle

import pytest

import tarvex.v2 as tv

ENUMS = {
    "DeviceType": ["Resistor", "Capacitor", "Inductor", "VoltageSource", "CurrentSource", "Diode", "Switch",
                   "MOSFET", "IGBT", "Transformer"],
    "SolverStatus": ["Success", "MaxIterationsReached", "SingularMatrix", "NumericalError", "ConvergenceStall",
                     "Diverging"],
    "DCStrategy": ["Direct", "GminStepping", "SourceStepping", "PseudoTransient", "Auto"],
    "RLCDamping": ["Underdamped", "Critical", "Overdamped"],
    "DeviceHint": ["None_", "DiodeAnode", "DiodeCathode", "MOSFETGate", "MOSFETDrain", "MOSFETSource", "BJTBase",
                   "BJTCollector", "BJTEmitter", "SupplyPositive", "SupplyNegative", "Ground"],
    "LinearSolverKind": ["SparseLU", "EnhancedSparseLU", "KLU", "GMRES", "BiCGSTAB", "CG"],
    "PreconditionerKind": ["None_", "Jacobi", "ILU0", "ILUT", "AMG"],
    "Integrator": ["Trapezoidal", "BDF1", "BDF2", "BDF3", "BDF4", "BDF5", "Gear", "TRBDF2", "RosenbrockW",
                   "SDIRK2"],
    "TimestepMethod": ["StepDoubling", "Richardson"],
    "SimulationEventType": ["SwitchOn", "SwitchOff", "ConvergenceWarning", "TimestepChange"],
    "FallbackReasonCode": ["NewtonFailure", "LTERejection", "EventSplit", "StiffnessBackoff",
                           "TransientGminEscalation", "MaxRetriesExceeded"],
    "ThermalCouplingPolicy": ["LossOnly", "LossWithTemperatureScaling"],
    "ThermalNetworkKind": ["SingleRC", "Foster", "Cauer"],
    "StepMode": ["Fixed", "Variable"],
    "ControlUpdateMode": ["Auto", "Continuous", "Discrete"],
    "FormulationMode": ["ProjectedWrapper", "Direct"],
    "SimulationDiagnosticCode": ["None", "DcOperatingPointFailure", "InvalidInitialState", "InvalidTimeWindow",
                                 "InvalidTimestep", "InvalidThermalConfiguration", "UserStopRequested",
                                 "TransientStepFailure", "PeriodicInvalidPeriod", "PeriodicInvalidInitialState",
                                 "PeriodicCycleFailure", "PeriodicNoConvergence", "HarmonicInvalidPeriod",
                                 "HarmonicInvalidInitialState", "HarmonicDifferentiationFailure",
                                 "HarmonicSolverFailure"],
    "SIMDLevel": ["None_", "SSE2", "SSE4", "AVX", "AVX2", "AVX512", "NEON"],
}

DOCS = {
    "DeviceType": "Device type enumeration",
    "SolverStatus": "Newton solver status",
    "DCStrategy": "DC analysis convergence strategy",
    "RLCDamping": "RLC circuit damping type",
    "DeviceHint": "Node initialization hints",
    "LinearSolverKind": "Linear solver types",
    "PreconditionerKind": "Iterative preconditioner types",
    "Integrator": "Transient integration method",
    "TimestepMethod": "LTE estimation method",
    "SimulationEventType": "Simulation event kind",
    "FallbackReasonCode": "Reason code for solver fallback/retry actions",
    "ThermalCouplingPolicy": "Electro-thermal coupling policy",
    "ThermalNetworkKind": "Per-device thermal network kind",
    "StepMode": "Canonical transient timestep mode",
    "ControlUpdateMode": "Global mixed-domain control scheduler mode",
    "FormulationMode": "Transient formulation mode for native runtime",
    "SimulationDiagnosticCode": "Typed simulation diagnostic code",
    "SIMDLevel": "SIMD capability level",
}


@pytest.mark.parametrize("enum_name, names", ENUMS.items())
def test_enum_names_values_and_docs(enum_name, names):
    enum = getattr(tv, enum_name)
    assert list(enum.__members__) == names
    for value, name in enumerate(names):
        member = enum(value)
        assert member.value == value and int(member) == value and member.name == name
        assert getattr(enum, name) is member or getattr(enum, name) == member
        assert str(member) == f"{enum_name}.{name}"
        assert repr(member) == f"<{enum_name}.{name}: {value}>"
        assert member != value  # strict equality: a plain integer is never equal
        exported = getattr(tv, name, None)
        if enum_name == "DeviceType":
            continue
        assert exported is not None
    members_doc = "".join(f"\n\n  {name}" for name in names)
    assert enum.__doc__ == f"{DOCS[enum_name]}\n\nMembers:{members_doc}"
    assert hasattr(enum, "_pybind11_conduit_v1_")


def test_module_scope_copies():
    assert tv.None_ == tv.SIMDLevel.None_
    assert tv.Auto == tv.ControlUpdateMode.Auto
    assert tv.Direct == tv.FormulationMode.Direct
    assert tv.DCStrategy.Auto.value == 4 and tv.DCStrategy.Direct.value == 0
    assert tv.SwitchOn == tv.SimulationEventType.SwitchOn
    assert getattr(tv, "None") == getattr(tv.SimulationDiagnosticCode, "None")
    assert not hasattr(tv, "Diode")
    assert not hasattr(tv, "Switch")


@pytest.mark.parametrize("enum_name, value", [("Integrator", 99), ("Integrator", 10), ("Integrator", -1),
                                              ("SolverStatus", 42), ("StepMode", 2), ("DeviceType", 2**31 - 1)])
def test_an_integer_outside_the_enumeration_is_refused(enum_name, value):
    enum = getattr(tv, enum_name)
    with pytest.raises(ValueError, match=f"^{value} is not a valid {enum_name}$"):
        enum(value)
    # Unpickling goes through the same check.
    restored = enum.__new__(enum)
    with pytest.raises(ValueError, match=f"^{value} is not a valid {enum_name}$"):
        restored.__setstate__(value)
    restored.__setstate__(1)
    assert restored == enum(1) and pickle.loads(pickle.dumps(enum(1))) == enum(1)


def test_an_enumeration_property_takes_only_members():
    options = tv.SimulationOptions()
    for value in (7, 99, 7.0):
        with pytest.raises(TypeError):
            options.integrator = value
    options.integrator = tv.Integrator(9)
    assert options.integrator == tv.Integrator.SDIRK2


def test_enum_construction_and_behaviour():
    assert tv.Integrator(7) == tv.Integrator.TRBDF2
    with pytest.raises(TypeError):
        tv.Integrator(2.0)
    assert tv.SimulationDiagnosticCode(0).name == "None"
    assert tv.SimulationDiagnosticCode.HarmonicSolverFailure.value == 15
    assert str(tv.SimulationDiagnosticCode(0)) == "SimulationDiagnosticCode.None"
    assert (tv.SIMDLevel.NEON == 6) is False
    assert tv.SIMDLevel.NEON.value == 6
    assert tv.SolverStatus.Success != tv.DCStrategy.Direct
    assert hash(tv.SolverStatus.Diverging) == 5
    assert [0, 1, 2][tv.RLCDamping.Overdamped] == 2
    assert tv.SolverStatus(3) == tv.SolverStatus.NumericalError
