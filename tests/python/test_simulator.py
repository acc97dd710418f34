"""Simulator from Python: construction, the analyses, options and lifetimes."""

import gc

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_TAU, RC_V, divider, rc_charge

R, C, V = 1e3, 1e-6, 5.0
TAU = R * C


def rc_step_circuit():
    """A 5 V step at t = 0 into R = 1 kOhm and C = 1 uF: v(t) = 5 (1 - exp(-t/RC)) at node "out"."""
    c = tv.Circuit()
    n_in, n_out = c.add_node("in"), c.add_node("out")
    step = tv.PulseParams()
    step.v_initial, step.v_pulse, step.t_delay, step.t_rise, step.t_width = 0.0, V, 0.0, 1e-9, 1.0
    c.add_pulse_voltage_source("V1", n_in, -1, step)
    c.add_resistor("R1", n_in, n_out, R)
    c.add_capacitor("C1", n_out, -1, C)
    return c


def rc_options():
    o = tv.SimulationOptions()
    o.tstop, o.dt, o.dt_max = 5 * TAU, 1e-6, 1e-5
    return o


def assert_rc_step(result, out_index):
    assert result.success, result.message
    t = np.asarray(result.time)
    v = np.array([state[out_index] for state in result.states])
    assert t[-1] == pytest.approx(5 * TAU)
    np.testing.assert_allclose(v, V * (1 - np.exp(-t / TAU)), atol=1e-2)


def test_rc_step_from_the_dc_point():
    c = rc_step_circuit()
    result = tv.Simulator(c, rc_options()).run_transient()
    assert_rc_step(result, c.get_node("out"))


def test_rc_step_through_the_parser():
    parser = tv.YamlParser()
    circuit, options = parser.load_string("""schema: tarvex-v1
version: 1
simulation: {tstop: 5m, dt: 1u, dt_max: 10u}
components:
  - name: V1
    type: voltage_source
    nodes: [in, 0]
    waveform: {type: pulse, v_initial: 0, v_pulse: 5, t_delay: 0, t_rise: 1n, t_fall: 1n, t_width: 1, period: 2}
  - {type: resistor, name: R1, nodes: [in, out], value: 1k}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 1u}
""")
    assert parser.errors == []
    assert_rc_step(tv.Simulator(circuit, options).run_transient(), circuit.get_node("out"))


def test_result_views_and_copies():
    c = rc_step_circuit()
    r = tv.Simulator(c, rc_options()).run_transient()
    times = r.time
    times.append(1.0)
    assert len(r.time) == len(times) - 1
    view = r.states[-1]
    assert not view.flags.writeable
    data = r.data
    data[-1][:] = 0.0
    assert np.array_equal(r.states[-1], view) and view[c.get_node("out")] > 4.9
    del r
    gc.collect()
    assert view[c.get_node("out")] == pytest.approx(V * (1 - np.exp(-5)), abs=1e-2)


def test_simulator_keeps_its_circuit_alive():
    sim = tv.Simulator(rc_step_circuit(), rc_options())
    gc.collect()
    assert sim.run_transient().success


def test_options_are_copies():
    o = rc_options()
    sim = tv.Simulator(rc_step_circuit(), o)
    o.tstop = 1.0
    sim.options.tstop = 2.0
    first, second = sim.options, sim.options
    assert first is not second and first.tstop == second.tstop == pytest.approx(5 * TAU)
    first.tstop = 2 * TAU
    sim.options = first
    assert sim.options.tstop == pytest.approx(2 * TAU)
    assert np.asarray(sim.run_transient().time)[-1] == pytest.approx(2 * TAU)
    with pytest.raises(TypeError):
        sim.options = None
    assert sim.options.tstop == pytest.approx(2 * TAU)


def test_default_options():
    assert tv.Simulator(divider()).options.tstop == tv.SimulationOptions().tstop
    with pytest.raises(TypeError):
        tv.Simulator(None)
    with pytest.raises(TypeError):
        tv.Simulator(divider(), None)


@pytest.mark.parametrize("make_x0", [
    lambda n: [0.0] * n, lambda n: np.zeros(n), lambda n: np.zeros((n, 1)), lambda n: np.zeros(n, dtype=np.int64),
    lambda n: np.zeros(n, dtype=np.float32),
])
def test_initial_state_shapes_accepted(make_x0):
    c = rc_step_circuit()
    o = rc_options()
    o.tstop = TAU
    result = tv.Simulator(c, o).run_transient(make_x0(c.system_size()))
    assert result.success, result.message


@pytest.mark.parametrize("shape", [lambda n: (1, n), lambda n: (n, 2)])
def test_initial_state_shapes_refused(shape):
    c = rc_step_circuit()
    with pytest.raises(TypeError):
        tv.Simulator(c, rc_options()).run_transient(np.zeros(shape(c.system_size())))


def test_empty_initial_state_fails_in_the_result():
    result = tv.Simulator(rc_step_circuit(), rc_options()).run_transient(np.zeros(0))
    assert not result.success and result.message
    assert result.diagnostic == tv.SimulationDiagnosticCode.InvalidInitialState


def test_dc_operating_point_agrees_with_the_module_function():
    config = tv.DCConvergenceConfig()
    config.strategy = tv.DCStrategy.PseudoTransient
    options = tv.SimulationOptions()
    options.dc_config = config
    from_simulator = tv.Simulator(divider(), options).dc_operating_point()
    from_function = tv.dc_operating_point(divider(), config)
    for field in ["success", "message", "strategy_used", "random_restarts", "total_newton_iterations"]:
        assert getattr(from_simulator, field) == getattr(from_function, field), field
    np.testing.assert_array_equal(from_simulator.newton_result.solution, from_function.newton_result.solution)
    assert from_simulator.newton_result.iterations == from_function.newton_result.iterations
    assert from_simulator.newton_result.status == from_function.newton_result.status
    assert from_simulator.success
    assert from_simulator.newton_result.solution[1] == pytest.approx(8.0, abs=1e-6)


def test_steady_state_overloads():
    sim = tv.Simulator(divider())
    n = divider().system_size()
    # No period: both overloads report the invalid period in their results.
    shooting = sim.run_periodic_shooting(np.zeros(n))
    assert not shooting.success and shooting.diagnostic == tv.SimulationDiagnosticCode.PeriodicInvalidPeriod
    assert not sim.run_periodic_shooting(options=tv.PeriodicSteadyStateOptions()).success
    harmonic = sim.run_harmonic_balance(np.zeros(n))
    assert not harmonic.success and harmonic.diagnostic == tv.SimulationDiagnosticCode.HarmonicInvalidPeriod
    assert sim.run_harmonic_balance() is not sim.run_harmonic_balance()


@pytest.mark.parametrize("samples", [2, 1, 0, -1])
def test_harmonic_balance_takes_three_samples_at_least_and_says_so(samples):
    # Three samples hold a sine: 1 V at 1 kHz into 1 kOhm and 1 uF comes out on its phasor,
    # V(out) = sin(wt - atan(wRC)) / sqrt(1 + (wRC)^2), at 0, T/3 and 2T/3.
    period, w = 1e-3, 2e3 * np.pi
    c = tv.Circuit()
    a, out = c.add_node("in"), c.add_node("out")
    c.add_sine_voltage_source("V1", a, -1, 1.0, 1e3)
    c.add_resistor("R1", a, out, R)
    c.add_capacitor("C1", out, -1, C)
    hb = tv.HarmonicBalanceOptions()
    hb.period, hb.num_samples = period, samples
    meaning = f"num_samples {samples} is below 3: harmonic balance takes 3 samples"
    with pytest.warns(UserWarning, match=meaning):
        result = tv.Simulator(c).run_harmonic_balance(np.zeros(3), hb)
    assert result.success, result.message
    t = np.asarray(result.sample_times)
    np.testing.assert_allclose(t, [0.0, period / 3, 2 * period / 3], rtol=0, atol=1e-18)
    expected = np.sin(w * t - np.arctan(w * TAU)) / np.sqrt(1 + (w * TAU) ** 2)
    np.testing.assert_allclose(np.asarray(result.solution).reshape(3, -1)[:, 1], expected, rtol=0, atol=1e-6)
    parser = tv.YamlParser()
    _, options = parser.load_string("schema: tarvex-v1\nversion: 1\ncomponents: []\n"
                                    f"simulation: {{hb: {{period: 1m, num_samples: {samples}}}}}\n")
    assert parser.errors == []
    assert parser.warnings == ["[TARVEX_YAML_W_PARAM_MEANING] simulation.harmonic_balance." + meaning]
    assert options.harmonic_balance.num_samples == samples


def test_switching_energy_setters_accept_any_name():
    sim = tv.Simulator(divider())
    energy = tv.SwitchingEnergy()
    energy.eon = 1e-6
    sim.set_switching_energy("nobody", energy)
    assert sim.options.switching_energy["nobody"].eon == 1e-6
    sim.set_switching_energy_surface(device_name="nobody", surface=tv.SwitchingEnergySurface3D())
    assert "nobody" not in sim.options.switching_energy and "nobody" in sim.options.switching_energy_surfaces


def test_variable_step_bridge_rectifier_settles_to_the_fine_run():
    # 20 V, 50 Hz through four diodes into 470 uF and 50 Ohm. A fixed backward-Euler run at
    # 0.2 us (and a general SPICE) put the output's average over the last period at 17.46096 V.
    c = tv.Circuit()
    a, p, n = c.add_node("a"), c.add_node("p"), c.add_node("n")
    c.add_sine_voltage_source("V1", a, -1, 20.0, 50.0, 0.0)
    c.add_diode("D1", a, p)
    c.add_diode("D2", -1, p)
    c.add_diode("D3", n, a)
    c.add_diode("D4", n, -1)
    c.add_capacitor("C1", p, n, 470e-6)
    c.add_resistor("RL", p, n, 50.0)
    o = tv.SimulationOptions()
    o.tstop, o.dt = 0.1, 10e-6
    r = tv.Simulator(c, o).run_transient(np.zeros(c.system_size()))
    assert r.success, r.message
    assert r.total_steps < 20_000
    t = np.asarray(r.time)
    states = np.array([np.asarray(s).ravel() for s in r.states])
    vout = states[:, p] - states[:, n]
    last = t >= 0.08
    average = np.trapezoid(vout[last], t[last]) / (t[last][-1] - t[last][0])
    assert average == pytest.approx(17.46096, rel=2e-3)


def rc_charge_run(integrator, step_mode, dt=1e-5, order_control=False):
    """rc_charge over 2 ms from rest."""
    options = tv.SimulationOptions()
    options.tstop, options.dt, options.step_mode = 2e-3, dt, step_mode
    options.integrator = integrator
    options.enable_bdf_order_control = order_control
    return tv.Simulator(rc_charge(), options).run_transient(np.zeros(3))


def charge_error(result):
    """The largest distance of rc_charge's output from the closed form over the samples."""
    t = np.asarray(result.time)
    return np.abs(np.asarray(result.states)[:, 1] - RC_V * (1.0 - np.exp(-t / RC_TAU))).max()


# Integrators that run as another method: the run carries one warning at its start that says
# which, and its steps are exactly those of the method it runs.
@pytest.mark.parametrize("integrator, runs_as, description", [
    (tv.Integrator.BDF2, tv.Integrator.Trapezoidal, "integrator 'bdf2' runs with trapezoidal companions"),
    (tv.Integrator.BDF3, tv.Integrator.Trapezoidal, "integrator 'bdf3' runs with trapezoidal companions"),
    (tv.Integrator.BDF4, tv.Integrator.Trapezoidal, "integrator 'bdf4' runs with trapezoidal companions"),
    (tv.Integrator.BDF5, tv.Integrator.Trapezoidal, "integrator 'bdf5' runs with trapezoidal companions"),
    (tv.Integrator.Gear, tv.Integrator.Trapezoidal, "integrator 'gear' runs with trapezoidal companions"),
    (tv.Integrator.RosenbrockW, tv.Integrator.SDIRK2, "integrator 'rosenbrock' runs as SDIRK2"),
])
def test_a_substituted_integrator_says_so(integrator, runs_as, description):
    result, reference = rc_charge_run(integrator, tv.StepMode.Fixed), rc_charge_run(runs_as, tv.StepMode.Fixed)
    assert result.success, result.message
    warnings = [e for e in result.events if e.type == tv.SimulationEventType.ConvergenceWarning]
    assert [(w.time, w.component, w.description) for w in warnings] == [(0.0, "integrator", description)]
    assert not any(e.type == tv.SimulationEventType.ConvergenceWarning for e in reference.events)
    np.testing.assert_array_equal(np.asarray(result.states), np.asarray(reference.states))
    # The method it runs as charges the capacitor as the closed form does.
    t = np.asarray(result.time)
    np.testing.assert_allclose(np.asarray(result.states)[:, 1], RC_V * (1.0 - np.exp(-t / RC_TAU)), atol=1e-3)


# Under BDF order control the controller's companions run whatever the integrator, so an
# integrator that is none of them is named as set aside, and the steps are the default's.
@pytest.mark.parametrize("integrator", [tv.Integrator.BDF3, tv.Integrator.Gear, tv.Integrator.RosenbrockW])
def test_order_control_says_which_integrator_it_sets_aside(integrator):
    result = rc_charge_run(integrator, tv.StepMode.Variable, order_control=True)
    reference = rc_charge_run(tv.Integrator.Trapezoidal, tv.StepMode.Variable, order_control=True)
    assert result.success, result.message
    name = {tv.Integrator.BDF3: "bdf3", tv.Integrator.Gear: "gear", tv.Integrator.RosenbrockW: "rosenbrock"}[integrator]
    warnings = [e.description for e in result.events if e.type == tv.SimulationEventType.ConvergenceWarning]
    assert warnings == [f"integrator '{name}' gives way to BDF order control (backward Euler and trapezoidal companions)"]
    np.testing.assert_array_equal(np.asarray(result.states), np.asarray(reference.states))


# Order control picks the order from the error of variable steps. A fixed run judges no
# error: it keeps the integrator asked for (and says nothing of order control), rather than
# the first order throughout, which left every method with backward Euler's error, some 50
# times the trapezoidal rule's on this charge.
@pytest.mark.parametrize("integrator", [tv.Integrator.Trapezoidal, tv.Integrator.TRBDF2, tv.Integrator.SDIRK2,
                                        tv.Integrator.BDF2, tv.Integrator.BDF1])
def test_fixed_steps_under_order_control_keep_the_integrator_asked_for(integrator):
    result = rc_charge_run(integrator, tv.StepMode.Fixed, dt=2e-5, order_control=True)
    reference = rc_charge_run(integrator, tv.StepMode.Fixed, dt=2e-5)
    assert result.success, result.message
    error = charge_error(result)
    assert error <= 2.0 * charge_error(reference)
    # Backward Euler's error here is about (dt / 2 RC) V / e: 18 mV; the second-order
    # methods stay within (dt / RC)^2 V / 2 of the closed form (TR-BDF2's damped first step
    # takes most of that).
    bound = 0.02 if integrator == tv.Integrator.BDF1 else 0.5 * (2e-5 / RC_TAU) ** 2 * RC_V
    assert error < bound
    assert [e.description for e in result.events] == [e.description for e in reference.events]
