"""run_transient and the TransientResult accessors."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_TAU, RC_V, clashing_sources, rc_charge


def rc_exact(t):
    return RC_V * (1.0 - math.exp(-t / RC_TAU))


def test_rc_charge_follows_the_closed_form():
    c = rc_charge()
    result = tv.run_transient(c, 0.0, 5e-3, 1e-5, np.zeros(c.system_size()))
    assert type(result) is tuple and len(result) == 4
    times, states, success, message = result
    assert (success, message) == (True, "Transient completed")
    assert times[0] == 0.0 and times[-1] == pytest.approx(5e-3, abs=1e-12)
    assert len(states) == len(times) and all(s.shape == (3,) for s in states)
    assert max(abs(s[1] - rc_exact(t)) for t, s in zip(times, states)) < 0.05
    assert states[-1][1] == pytest.approx(4.96631, abs=0.02)


def short_window_run(kind, t_stop):
    """A window far shorter than the step floor: dt_min of 10 us for the simulator, 1 % of a
    1 ms dt for the module functions."""
    c = rc_charge()
    x0 = np.zeros(c.system_size())
    if kind in ("fixed", "variable"):
        options = tv.SimulationOptions()
        options.tstop, options.dt, options.dt_min, options.dt_max = t_stop, 1e-3, 1e-5, 1e-3
        options.step_mode = tv.StepMode.Fixed if kind == "fixed" else tv.StepMode.Variable
        result = tv.Simulator(c, options).run_transient(x0)
        return result.time, result.states, result.success, result.message
    run = tv.run_transient if kind == "run_transient" else tv.run_transient_streaming
    return run(c, 0.0, t_stop, 1e-3, x0)


@pytest.mark.parametrize("kind", ["fixed", "variable", "run_transient", "run_transient_streaming"])
@pytest.mark.parametrize("t_stop", [1e-6, 1e-9])
def test_a_window_shorter_than_the_step_floor_takes_one_step(kind, t_stop):
    # Such a window used to count as reached at its start: success with the start alone.
    times, states, success, message = short_window_run(kind, t_stop)
    assert (success, message) == (True, "Transient completed")
    assert times[0] == 0.0 and times[-1] == t_stop
    assert states[-1][1] == pytest.approx(rc_exact(t_stop), rel=1e-3)


def test_without_x0_the_run_starts_from_the_dc_point():
    c = rc_charge()
    times, states, success, message = tv.run_transient(c, 0.0, 1e-3, 1e-5)
    assert (success, message) == (True, "Transient completed")
    # At DC the capacitor is open: the output sits at the source voltage from the start.
    assert states[0][:2] == pytest.approx([RC_V, RC_V], abs=1e-6)
    assert states[-1][1] == pytest.approx(RC_V, abs=1e-6)


@pytest.mark.parametrize("t_stop, dt, x0, message", [
    (1e-3, 1e-5, [0.0, 0.0], "Initial state size mismatch: expected 3, got 2"),
    (1e-3, 1e-5, [], "Transient simulation requires a non-empty initial state"),
    (1e-3, 1e-5, [0.0, math.nan, 0.0], "Initial state contains non-finite values"),
    (-1e-3, 1e-5, [0.0] * 3, "Invalid simulation time window: tstop must be finite and >= tstart"),
    (math.inf, 1e-5, [0.0] * 3, "Invalid simulation time window: tstop must be finite and >= tstart"),
    (1e-3, 0.0, [0.0] * 3, "Invalid timestep bounds: require dt > 0, dt_min > 0, and dt_max >= dt_min"),
    (1e-3, math.nan, [0.0] * 3, "Invalid timestep configuration: dt, dt_min, and dt_max must be finite"),
])
def test_bad_inputs_come_back_as_a_failed_tuple(t_stop, dt, x0, message):
    times, states, success, text = tv.run_transient(rc_charge(), 0.0, t_stop, dt, np.array(x0, dtype=float))
    assert (times, states, success, text) == ([], [], False, message)


@pytest.mark.parametrize("run", [
    lambda c: tv.run_transient(c, 0.0, 1e-4, 1e-6, np.zeros(c.system_size())),
    lambda c: tv.run_transient(c, 0.0, 1e-4, 1e-6),
    lambda c: tv.run_transient_streaming(c, 0.0, 1e-4, 1e-6, np.zeros(c.system_size())),
    lambda c: tv.run_transient_streaming(c, 0.0, 1e-4, 1e-6),
], ids=["plain", "plain from the DC point", "streaming", "streaming from zero"])
def test_a_circuit_without_a_solution_fails_and_keeps_its_samples(run):
    times, states, success, message = run(clashing_sources())
    assert success is False
    # No step converged: each was held, and the message counts every one.
    assert len(times) == len(states) == 101
    assert f"Transient failed: {len(times) - 1} steps held without a converged solve" in message


@pytest.mark.parametrize("call", [
    lambda c: tv.run_transient(None, 0.0, 1e-3, 1e-5, np.zeros(3)),
    lambda c: tv.run_transient(c, 0.0, 1e-3, 1e-5, np.zeros(3), newton_options=None),
    lambda c: tv.run_transient(c, 0.0, 1e-3, 1e-5, np.zeros(3), linear_solver=None),
    lambda c: tv.run_transient(c, 0.0, 1e-3, 1e-5, None),
])
def test_none_for_a_record_matches_no_overload(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(rc_charge())


def newton_snapshot(options):
    names = ["max_iterations", "min_damping", "auto_damping", "enable_limiting", "max_voltage_step",
             "max_current_step", "enable_trust_region", "trust_radius", "trust_shrink", "trust_expand",
             "num_nodes", "num_branches"]
    return {name: getattr(options, name) for name in names}


def stack_snapshot(stack):
    it = stack.iterative_config
    return (list(stack.order), list(stack.fallback_order), stack.allow_fallback, stack.auto_select,
            stack.size_threshold, stack.nnz_threshold, it.max_iterations, it.tolerance, it.preconditioner)


def shared_call(c, newton, stack):
    n = c.system_size()
    return tv.run_transient_shared(c, 0.0, 1e-4, 1e-5, np.zeros(n), newton, stack, np.zeros(20),
                                   np.zeros((20, n)), np.zeros(3, dtype=np.int64))


@pytest.mark.parametrize("run", [
    lambda c, newton, stack: tv.run_transient(c, 0.0, 1e-4, 1e-5, np.zeros(3), newton, stack),
    lambda c, newton, stack: tv.run_transient(c, 0.0, 1e-4, 1e-5, newton, stack),
    lambda c, newton, stack: tv.run_transient_streaming(c, 0.0, 1e-4, 1e-5, np.zeros(3), newton, stack),
    shared_call,
], ids=["plain", "plain-dc", "streaming", "shared"])
def test_the_callers_records_are_not_changed(run):
    newton, stack = tv.NewtonOptions(), tv.LinearSolverStackConfig()
    newton.max_iterations, newton.trust_radius = 30, 4.0
    stack.iterative_config.max_iterations = 10
    before = (newton_snapshot(newton), stack_snapshot(stack))
    result = run(rc_charge(), newton, stack)
    assert result[2] if len(result) == 4 else result[0]
    assert (newton_snapshot(newton), stack_snapshot(stack)) == before


ITEMS = ([0.0, 1e-3], [np.array([1.0, 2.0]), np.array([3.0, 4.0])], True, "Transient completed")


@pytest.mark.parametrize("name, index", [("time", 0), ("success", 2), ("message", 3)])
def test_result_properties_read_the_items_of_a_tuple(name, index):
    assert getattr(tv.TransientResult, name).fget(ITEMS) == ITEMS[index]


def test_result_states_are_new_arrays_on_every_read():
    first = tv.TransientResult.states.fget(ITEMS)
    assert [a.tolist() for a in first] == [[1.0, 2.0], [3.0, 4.0]]
    first[0][0] = 9.0
    assert ITEMS[1][0][0] == 1.0 and tv.TransientResult.states.fget(ITEMS)[0][0] == 1.0


@pytest.mark.parametrize("items", [ITEMS[:3], ITEMS + (0,), "abcd", (1.0, [], True, "x")])
def test_result_properties_refuse_anything_but_a_four_item_result(items):
    with pytest.raises(TypeError):
        tv.TransientResult.time.fget(items)


def test_result_class_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined!$"):
        tv.TransientResult()


def test_the_returned_states_are_independent_writable_arrays():
    c = rc_charge()
    _, states, _, _ = tv.run_transient(c, 0.0, 1e-4, 1e-5, np.zeros(3))
    states[0][0] = 42.0
    assert states[0].flags.writeable and not np.shares_memory(states[0], states[1])
    assert tv.run_transient(c, 0.0, 1e-4, 1e-5, np.zeros(3))[1][0][0] == 0.0
