"""Option and telemetry records of a run: presets, conversions and the switching-energy surface."""

import gc

import pytest

import tarvex.v2 as tv


def properties(obj):
    return {name: getattr(obj, name) for name in vars(type(obj))
            if isinstance(vars(type(obj))[name], property)}


@pytest.mark.parametrize("cls", [tv.AdvancedTimestepConfig, tv.RichardsonLTEConfig])
def test_defaults_preset_equals_the_constructor(cls):
    assert properties(cls.defaults()) == properties(cls())


def test_presets():
    doubling, richardson = properties(tv.RichardsonLTEConfig.step_doubling()), properties(tv.RichardsonLTEConfig())
    assert {k for k in doubling if doubling[k] != richardson[k]} == {"method"}
    assert doubling["method"] == tv.TimestepMethod.StepDoubling
    switching = tv.AdvancedTimestepConfig.for_switching()
    assert (switching.dt_min, switching.dt_max, switching.safety_factor, switching.target_newton_iterations,
            switching.max_growth_rate) == (1e-12, 1e-5, 0.85, 4, 1.5)
    power = tv.AdvancedTimestepConfig.for_power_electronics()
    assert (power.dt_min, power.dt_max, power.error_tolerance, power.newton_feedback_gain) == (1e-10, 1e-4, 1e-3, 0.4)


def test_each_preset_call_is_a_new_object():
    first = tv.AdvancedTimestepConfig.for_switching()
    first.dt_max = 1.0
    assert tv.AdvancedTimestepConfig.for_switching().dt_max == 1e-5
    with pytest.raises(TypeError):
        tv.AdvancedTimestepConfig.defaults(1)


def test_conversions_keep_the_previous_value():
    cfg = tv.AdvancedTimestepConfig()
    cfg.dt_min = 1
    assert cfg.dt_min == 1.0 and isinstance(cfg.dt_min, float)
    with pytest.raises(TypeError):
        cfg.max_rejections = 2.0
    assert cfg.max_rejections == 10
    stiffness = tv.StiffnessConfig()
    stiffness.stiff_integrator = tv.Integrator.BDF2
    assert stiffness.stiff_integrator == tv.Integrator.BDF2
    with pytest.raises(TypeError):
        stiffness.stiff_integrator = 2
    cfg.dt_min = -1.0  # no range checks: a run reads the value as it stands
    assert cfg.dt_min == -1.0


def test_optional_solver_kinds():
    telemetry = tv.LinearSolverTelemetry()
    telemetry.last_solver = tv.LinearSolverKind.KLU
    telemetry.last_preconditioner = tv.PreconditionerKind.ILUT
    assert telemetry.last_solver == tv.LinearSolverKind.KLU
    assert telemetry.last_preconditioner == tv.PreconditionerKind.ILUT
    telemetry.last_solver = None
    assert telemetry.last_solver is None
    with pytest.raises(TypeError):
        telemetry.last_preconditioner = 1
    assert telemetry.last_preconditioner == tv.PreconditionerKind.ILUT


def test_event_and_trace_fields():
    event = tv.SimulationEvent()
    with pytest.raises(TypeError):
        event.type = 1
    event.type = tv.SimulationEventType.SwitchOff
    assert event.type == tv.SimulationEventType.SwitchOff
    entry = tv.FallbackTraceEntry()
    entry.action = "réessai Ω"
    assert entry.action == "réessai Ω"
    with pytest.raises(TypeError):
        tv.ThermalDeviceConfig().network_kind = 1
    config = tv.ThermalDeviceConfig()
    config.network_kind = tv.ThermalNetworkKind.Foster
    assert config.network_kind == tv.ThermalNetworkKind.Foster


def surface(shape, table=None):
    s = tv.SwitchingEnergySurface3D()
    s.current_axis = [10.0 * (i + 1) for i in range(shape[0])]
    s.voltage_axis = [100.0 * (j + 1) for j in range(shape[1])]
    s.temperature_axis = [25.0 + 50.0 * k for k in range(shape[2])]
    if table is not None:
        s.eon_table = table
    return s


def multilinear(i, v, t):
    return 1e-3 + 2e-5 * i + 3e-6 * v + 4e-6 * t + 1e-8 * i * v * t / 1e3


def grid_table(s, f):
    return [f(i, v, t) for i in s.current_axis for v in s.voltage_axis for t in s.temperature_axis]


def test_empty_surface():
    s = tv.SwitchingEnergySurface3D()
    assert (s.expected_table_size(), s.valid_shape(), s.has_eon(), s.has_eoff(), s.has_err()) == (0, False, False,
                                                                                                   False, False)
    assert (s.evaluate_eon(1, 2, 3), s.evaluate_eoff(1, 2, 3), s.evaluate_err(1, 2, 3)) == (0.0, 0.0, 0.0)


def test_surface_shape():
    s = surface((2, 3, 2), [1.0] * 12)
    assert s.expected_table_size() == 12 and s.valid_shape() and s.has_eon() and not s.has_eoff()
    s.eon_table = [1.0] * 11
    assert not s.valid_shape() and s.evaluate_eon(10.0, 100.0, 25.0) == 0.0


def test_surface_interpolates_a_multilinear_function_exactly():
    s = surface((3, 2, 2))
    s.eon_table = grid_table(s, multilinear)
    for point in [(10.0, 100.0, 25.0), (30.0, 200.0, 75.0), (17.0, 130.0, 40.0), (25.0, 199.0, 26.0)]:
        assert s.evaluate_eon(*point) == pytest.approx(multilinear(*point), rel=1e-12)
    assert s.evaluate_eon(current=5.0, voltage=1e4, temperature=-40.0) == pytest.approx(multilinear(10.0, 200.0, 25.0))
    with pytest.raises(TypeError):
        s.evaluate_eon(1.0, 2.0)
    with pytest.raises(TypeError):
        s.evaluate_eon(1.0, 2.0, temp=3.0)


def test_single_point_axis_ignores_its_coordinate():
    s = surface((2, 1, 2))
    s.eoff_table = grid_table(s, multilinear)
    assert s.evaluate_eoff(15.0, 999.0, 50.0) == pytest.approx(multilinear(15.0, 100.0, 50.0), rel=1e-12)


def test_list_properties_are_copies_until_assigned():
    s = tv.SwitchingEnergySurface3D()
    s.current_axis.append(1.0)
    assert s.current_axis == []
    s.current_axis = (1, 2.5)
    assert s.current_axis == [1.0, 2.5]
    with pytest.raises(TypeError):
        s.voltage_axis = [1.0, "x"]
    assert s.voltage_axis == []


def test_thermal_summary_rows_are_references_that_survive_reassignment():
    summary = tv.ThermalSummary()
    rows = [tv.DeviceThermalTelemetry(), tv.DeviceThermalTelemetry()]
    rows[0].device_name, rows[1].device_name, rows[1].peak_temperature = "Q1", "D1", 80.0
    summary.device_temperatures = rows
    read = summary.device_temperatures
    assert [(r.device_name, r.peak_temperature) for r in read] == [("Q1", 25.0), ("D1", 80.0)]
    read[1].peak_temperature = 90.0
    assert summary.device_temperatures[1].peak_temperature == 90.0
    summary.device_temperatures = [tv.DeviceThermalTelemetry()] * 100
    del summary
    gc.collect()
    assert (read[1].device_name, read[1].peak_temperature) == ("D1", 90.0)
