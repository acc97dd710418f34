"""SimulationOptions: defaults, the coupled step-mode properties and the device tables."""

import gc
import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_TAU, RC_V, rc_charge


def test_defaults():
    o = tv.SimulationOptions()
    assert (o.tstart, o.tstop, o.dt, o.dt_min, o.dt_max) == (0.0, 1e-3, 1e-6, 1e-12, 1e-3)
    assert (o.adaptive_timestep, o.step_mode) == (True, tv.StepMode.Variable)
    assert (o.timestep_config.dt_min, o.timestep_config.dt_max, o.timestep_config.error_tolerance) == (1e-10, 1e-4,
                                                                                                         1e-3)
    assert o.timestep_config.newton_feedback_gain == 0.4
    assert (o.max_step_retries, o.thermal.enable, o.stiffness_config.stiff_integrator) == (6, False, tv.Integrator.BDF1)
    assert isinstance(o.timestep_config, tv.AdvancedTimestepConfig)


# Assignments in order, then (adaptive_timestep, step_mode) read afterwards.
COUPLING = [
    ([("adaptive_timestep", False)], (False, tv.StepMode.Fixed)),
    ([("adaptive_timestep", False), ("adaptive_timestep", True)], (True, tv.StepMode.Variable)),
    ([("step_mode", tv.StepMode.Fixed)], (False, tv.StepMode.Fixed)),
    ([("step_mode", tv.StepMode.Fixed), ("step_mode", tv.StepMode.Variable)], (True, tv.StepMode.Variable)),
    ([("step_mode", tv.StepMode.Variable), ("adaptive_timestep", False)], (False, tv.StepMode.Fixed)),
    ([("adaptive_timestep", False), ("step_mode", tv.StepMode.Variable)], (True, tv.StepMode.Variable)),
    ([("adaptive_timestep", 0)], (False, tv.StepMode.Fixed)),
    ([("adaptive_timestep", False), ("adaptive_timestep", 2)], (True, tv.StepMode.Variable)),
    ([("adaptive_timestep", False), ("adaptive_timestep", 0.5)], (True, tv.StepMode.Variable)),
    ([("adaptive_timestep", None)], (False, tv.StepMode.Fixed)),
    ([("adaptive_timestep", False), ("adaptive_timestep", np.bool_(True))], (True, tv.StepMode.Variable)),
]


@pytest.mark.parametrize("assignments, expected", COUPLING)
def test_step_mode_coupling(assignments, expected):
    o = tv.SimulationOptions()
    for name, value in assignments:
        setattr(o, name, value)
    assert (o.adaptive_timestep, o.step_mode) == expected


@pytest.mark.parametrize("name, value", [
    ("adaptive_timestep", "yes"), ("adaptive_timestep", [1]), ("adaptive_timestep", np.array([True, False])),
    ("step_mode", 1), ("step_mode", None), ("step_mode", tv.ControlUpdateMode.Continuous),
])
def test_refused_step_mode_values_leave_the_options_unchanged(name, value):
    o = tv.SimulationOptions()
    o.adaptive_timestep = False
    with pytest.raises(TypeError):
        setattr(o, name, value)
    assert (o.adaptive_timestep, o.step_mode) == (False, tv.StepMode.Fixed)


def test_record_properties_refer_into_the_options():
    o = tv.SimulationOptions()
    o.newton_options.max_iterations = 7
    assert o.newton_options.max_iterations == 7
    newton = o.newton_options
    del o
    gc.collect()
    assert newton.max_iterations == 7
    o = tv.SimulationOptions()
    replacement = tv.NewtonOptions()
    replacement.max_iterations = 3
    o.newton_options = replacement
    replacement.max_iterations = 4  # the assignment copied the record
    assert o.newton_options.max_iterations == 3


def energy(eon):
    e = tv.SwitchingEnergy()
    e.eon = eon
    return e


def test_table_reads_are_temporary_dicts():
    o = tv.SimulationOptions()
    o.switching_energy["Q"] = energy(1e-3)
    assert o.switching_energy == {}
    o.switching_energy = {"Q": energy(1e-3)}
    assert list(o.switching_energy) == ["Q"]
    o.switching_energy["Q"].eoff = 2e-3
    stored = o.switching_energy["Q"]
    assert (stored.eon, stored.eoff) == (1e-3, 2e-3)
    table = o.switching_energy
    del table["Q"]
    assert list(o.switching_energy) == ["Q"]


@pytest.mark.parametrize("name, value_class", [
    ("switching_energy", tv.SwitchingEnergy), ("switching_energy_surfaces", tv.SwitchingEnergySurface3D),
    ("thermal_devices", tv.ThermalDeviceConfig),
])
def test_table_assignment_replaces_the_table_and_checks_types(name, value_class):
    o = tv.SimulationOptions()
    setattr(o, name, {"A": value_class(), "B": value_class()})
    assert sorted(getattr(o, name)) == ["A", "B"]
    for bad in [{1: value_class()}, {"A": 1.0}, {"A": tv.NewtonOptions()}]:
        with pytest.raises(TypeError):
            setattr(o, name, bad)
    assert sorted(getattr(o, name)) == ["A", "B"]


def test_table_values_stay_readable_after_the_table_is_replaced():
    o = tv.SimulationOptions()
    config = tv.ThermalDeviceConfig()
    config.stage_rth = [0.1, 0.2]
    o.thermal_devices = {"Q1": config}
    read = o.thermal_devices["Q1"]
    read.rth = 2.5
    o.thermal_devices = {f"D{k}": tv.ThermalDeviceConfig() for k in range(64)}
    assert "Q1" not in o.thermal_devices
    del o
    gc.collect()
    assert (read.rth, read.stage_rth) == (2.5, [0.1, 0.2])


def rc_options():
    o = tv.SimulationOptions()
    o.tstop, o.dt = 2e-3, 1e-5
    return o


@pytest.mark.parametrize("path, value, shown, rule", [
    # Above the controller's ceiling (1e-4 by default): every proposal would clamp to one of the two.
    ("timestep_config.dt_min", 1e-3, "0.001", "must be <= timestep_config.dt_max (1e-04)"),
    ("timestep_config.safety_factor", -1.0, "-1", "must be finite and > 0"),
    ("timestep_config.error_tolerance", math.nan, "nan", "must be finite and > 0"),
    ("timestep_config.growth_factor", math.inf, "inf", "must be finite and >= 1"),
    ("timestep_config.shrink_factor", -1.0, "-1", "must be finite, > 0 and <= 1"),
    ("timestep_config.max_newton_iterations", -1, "-1", "must be >= 1"),
    ("timestep_config.max_growth_rate", math.inf, "inf", "must be finite and >= 1"),
    ("lte_config.current_tolerance", math.nan, "nan", "must be finite and > 0"),
    ("bdf_config.max_order", -2, "-2", "must be between 1 and 5"),
    ("stiffness_config.cooldown_steps", -1, "-1", "must be >= 0"),
    ("newton_options.tolerances.voltage_reltol", math.nan, "nan", "must be finite and >= 0"),
    ("newton_options.max_iterations", -5, "-5", "must be >= 1"),
    ("newton_options.trust_radius", math.nan, "nan", "must be finite and > 0"),
    ("max_step_retries", -1, "-1", "must be >= 0"),
    ("fallback_policy.gmin_max", math.inf, "inf", "must be finite and > 0"),
    ("model_regularization.max_escalations", -1, "-1", "must be >= 0"),
    ("linear_solver.size_threshold", -1, "-1", "must be >= 0"),
])
def test_an_unusable_option_fails_the_run_naming_field_and_value(path, value, shown, rule):
    c = rc_charge()
    o = rc_options()
    *records, field = path.split(".")
    target = o
    for name in records:
        target = getattr(target, name)
    setattr(target, field, value)
    result = tv.Simulator(c, o).run_transient(np.zeros(3))
    assert not result.success and result.diagnostic == tv.SimulationDiagnosticCode.InvalidTimestep
    assert result.message == f"Invalid option {path} = {shown}: {rule}"
    assert len(result.time) == 0
    # The same circuit runs the charge of its capacitor once the option is sound.
    good = tv.Simulator(c, rc_options()).run_transient(np.zeros(3))
    assert good.success
    assert good.states[-1][1] == pytest.approx(RC_V * (1 - math.exp(-2e-3 / RC_TAU)), rel=1e-2)


# A switching circuit's simulator gives the options a profile of its own (at least 12 step
# retries, Newton options hardened, BDF orders 1 to 2, the step controller's own error
# tolerance), which once put sound values in place
# of these: they are refused by their own values all the same, from Python and from a
# netlist, which says where it wrote them as it loads.
SWITCHED_RC = """schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 5}
  - {type: switch, name: S1, nodes: [in, a], initial_state: true, g_on: 1e9}
  - {type: resistor, name: R1, nodes: [a, out], value: 1k}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 1u}
simulation: {tstop: 2m, dt: 10u%s}
"""


@pytest.mark.parametrize("keys, settings, run_message, load_message", [
    ("max_step_retries: -1", {"max_step_retries": -1},
     "Invalid option max_step_retries = -1: must be >= 0", "simulation.max_step_retries must be >= 0"),
    ("newton: {max_iterations: -5}", {"newton_options.max_iterations": -5},
     "Invalid option newton_options.max_iterations = -5: must be >= 1",
     "simulation.newton.max_iterations must be >= 1"),
    ("bdf: {min_order: 3, max_order: 2}", {"bdf_config.min_order": 3, "bdf_config.max_order": 2},
     "Invalid option bdf_config.min_order = 3: must be <= bdf_config.max_order (2)",
     "simulation.bdf.min_order must be <= simulation.bdf.max_order (2)"),
    ("timestep: {error_tolerance: 0}", {"timestep_config.error_tolerance": 0.0},
     "Invalid option timestep_config.error_tolerance = 0: must be finite and > 0",
     "simulation.timestep.error_tolerance must be finite and > 0"),
])
def test_a_switching_circuits_profile_hides_no_unusable_option(keys, settings, run_message, load_message):
    parser = tv.YamlParser()
    loaded, loaded_options = parser.load_string(SWITCHED_RC % (", " + keys))
    assert parser.errors == ["[TARVEX_YAML_E_PARAM_INVALID] " + load_message]
    built, _ = tv.YamlParser().load_string(SWITCHED_RC % "")
    built_options = rc_options()
    for path, value in settings.items():
        *records, field = path.split(".")
        target = built_options
        for name in records:
            target = getattr(target, name)
        setattr(target, field, value)
    for circuit, o in ((loaded, loaded_options), (built, built_options)):
        result = tv.Simulator(circuit, o).run_transient(circuit.initial_state())
        assert (result.success, result.message) == (False, run_message)
        periodic = tv.PeriodicSteadyStateOptions()
        periodic.period = 1e-3
        cycles = tv.Simulator(circuit, o).run_periodic_shooting(circuit.initial_state(), periodic)
        assert (cycles.success, cycles.message) == (False, "Shooting cycle failed: " + run_message)
    # Sound options charge the capacitor through the closed switch.
    circuit, _ = tv.YamlParser().load_string(SWITCHED_RC % "")
    result = tv.Simulator(circuit, rc_options()).run_transient(circuit.initial_state())
    assert result.success, result.message
    assert result.states[-1][circuit.signal_names().index("V(out)")] == pytest.approx(
        RC_V * (1 - math.exp(-2e-3 / RC_TAU)), rel=1e-3)


def test_the_module_drivers_check_the_callers_newton_options():
    newton = tv.NewtonOptions()
    newton.tolerances.residual_tol = math.nan
    for run in (tv.run_transient, tv.run_transient_streaming):
        times, states, success, message = run(rc_charge(), 0.0, 1e-3, 1e-5, np.zeros(3), newton)
        assert (times, states, success) == ([], [], False)
        assert message == "Invalid option newton_options.tolerances.residual_tol = nan: must be finite and >= 0"


def test_a_dc_point_checks_its_strategy_settings():
    config = tv.DCConvergenceConfig()
    config.max_strategy_attempts = -1
    result = tv.dc_operating_point(rc_charge(), config)
    assert not result.success
    assert result.message == "Invalid option dc_config.max_strategy_attempts = -1: must be >= 0"
