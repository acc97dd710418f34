"""Fixed-step runs end their steps on t_start + k * dt and the last on t_stop itself."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_C, RC_R, RC_V, rc_charge


def simulator_times(t_start, t_stop, dt):
    options = tv.SimulationOptions()
    options.tstart, options.tstop, options.dt, options.step_mode = t_start, t_stop, dt, tv.StepMode.Fixed
    result = tv.Simulator(rc_charge(), options).run_transient(np.zeros(3))
    assert result.success, result.message
    return np.array(result.time), np.array(result.states)


def shared_times(t_start, t_stop, dt):
    rows = 1000
    time, states, status = np.zeros(rows), np.zeros((rows, 3)), np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(rc_charge(), t_start, t_stop, dt, np.zeros(3), time_buffer=time,
                                               states_buffer=states, status_buffer=status)
    assert (success, message) == (True, "Transient completed")
    assert status.tolist()[1:] == [1, 0]
    return time[:status[0]], states[:status[0]]


def trapezoidal_rows(times, states, dt):
    """Each step, the shortened last one too, is a trapezoidal step over its own length: the
    recurrence below, written from the rule alone, gives the rows (a last step of a whole dt
    would put the last row 9 mV off for dt 3 us)."""
    lengths = np.r_[np.full(len(times) - 2, dt), times[-1] - times[-2]]
    a = lengths / (2.0 * RC_R * RC_C)
    gap = RC_V * np.cumprod(np.r_[1.0, (1.0 - a) / (1.0 + a)])
    np.testing.assert_allclose(states[:, 1], RC_V - gap, rtol=0, atol=1e-8)


def tr_bdf2_rows(times, states, dt):
    """TR-BDF2 steps, each over its own length: within half of (dt / RC)^2 of the source
    voltage of the exact charge, the error of the damped first step (a last step of a whole
    dt would put the last row 9 mV off for dt 3 us, against 2e-5 V allowed)."""
    exact = RC_V * (1.0 - np.exp(-(times - times[0]) / (RC_R * RC_C)))
    bound = 0.5 * (dt / (RC_R * RC_C)) ** 2 * RC_V + 1e-12
    np.testing.assert_allclose(states[:, 1], exact, rtol=0, atol=bound)


RUNS = {"Simulator": (simulator_times, trapezoidal_rows), "run_transient_shared": (shared_times, tr_bdf2_rows)}


@pytest.mark.parametrize("driver", RUNS)
@pytest.mark.parametrize("t_start, t_stop, dt", [
    (0.0, 1e-4, 1e-6),
    (0.0, 1e-4, 3e-6),  # t_stop off the grid: the last step is 1 us
    (0.0, 1e-4, 7e-7),
    (0.0, 3e-4, 1e-4),
    (1.0, 1.0 + 1e-4, 1e-6),
    (1e3, 1e3 + 1e-4, 1e-6),  # far from zero: a running sum t + dt drifts by ulps of 1000 s
    (1e3, 1e3 + 1e-4, 7e-7),
    (0.0, 2.5e-10, 1e-12),  # below the module-level step floor of a variable-step run
])
def test_steps_end_on_the_grid_and_the_last_on_t_stop(driver, t_start, t_stop, dt):
    run, rows_follow_the_method = RUNS[driver]
    times, states = run(t_start, t_stop, dt)
    # Steps of dt up to the last grid point short of t_stop (points within rounding of it are it).
    steps = math.ceil((t_stop - t_start) / dt - 1e-9)
    assert len(times) == steps + 1
    np.testing.assert_array_equal(times[:-1], t_start + np.arange(steps) * dt)
    assert times[-1] == t_stop
    rows_follow_the_method(times, states, dt)
