"""Runs that cannot fit, cannot advance or start from absurd states end cleanly and leave
their circuit as usable as a new one."""

import math
import os
import resource

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_TAU, RC_V, rc_charge


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def default_output_limit():
    """Half the memory the process may use: the machine's, or its control group's where lower."""
    usable = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path) as f:
                text = f.read().strip()
        except OSError:
            continue
        if text.isdigit() and int(text) > 0:
            usable = min(usable, int(text))
    return usable // 2


def charge_from_rest(c):
    """The RC charge over 2 ms from a consistent rest state, checked against its closed form."""
    o = tv.SimulationOptions()
    o.tstop, o.dt = 2e-3, 1e-5
    result = tv.Simulator(c, o).run_transient(np.array([RC_V, 0.0, -RC_V / 1e3]))
    assert result.success, result.message
    exact = RC_V * (1.0 - math.exp(-result.time[-1] / RC_TAU))
    assert result.states[-1][1] == pytest.approx(exact, rel=2e-3)


def simulator_run(c, t_stop, dt):
    o = tv.SimulationOptions()
    o.tstop, o.dt = t_stop, dt
    r = tv.Simulator(c, o).run_transient(np.zeros(3))
    return r.time, r.states, r.success, r.message


DRIVERS = {
    "Simulator": simulator_run,
    "run_transient": lambda c, t_stop, dt: tv.run_transient(c, 0.0, t_stop, dt, np.zeros(3)),
    "run_transient_streaming": lambda c, t_stop, dt: tv.run_transient_streaming(c, 0.0, t_stop, dt, np.zeros(3)),
}


@pytest.mark.parametrize("driver", DRIVERS)
def test_a_window_whose_output_cannot_fit_is_refused_at_once(driver):
    c = rc_charge()
    before = peak_rss_mb()
    times, states, success, message = DRIVERS[driver](c, 1e9, 1e-6)
    assert (times, states, success) == ([], [], False)
    assert message.startswith("Transient output cannot fit in memory: tstop - tstart = 1e+09 s at steps of at most ")
    # Each sample holds the three unknowns and the five loss channels of each of the three devices.
    assert message.endswith(f" samples of 3 unknowns and 15 channels, more than {default_output_limit()} bytes")
    assert peak_rss_mb() - before < 100
    charge_from_rest(c)


def test_a_window_past_a_gibibyte_that_half_the_memory_holds_is_not_refused():
    # At the drivers' step ceiling of 1 ms, 4e4 s store at least 4e7 samples of 64 bytes and
    # 15 loss channels: 7.36 GB, which a fixed limit of a gibibyte refused before the run.
    if 4e7 * (64 + 15 * 8) > default_output_limit():
        pytest.skip("half of this machine's memory holds less than the window")
    c = rc_charge()
    before = peak_rss_mb()
    times, states, success, message = tv.run_transient_streaming(c, 0.0, 4e4, 1e-6, np.zeros(3),
                                                                 cancel_check=lambda: True)
    assert (times, success, message) == ([0.0], False, "Cancelled by user")
    np.testing.assert_array_equal(states, [np.zeros(3)])
    assert peak_rss_mb() - before < 100
    charge_from_rest(c)


def test_a_step_that_cannot_advance_time_is_refused_before_the_run():
    c = rc_charge()
    o = tv.SimulationOptions()
    o.tstart, o.tstop, o.dt, o.dt_max = 1e20, 2e20, 1.0, 1e20
    result = tv.Simulator(c, o).run_transient(np.zeros(3))
    assert not result.success and result.diagnostic == tv.SimulationDiagnosticCode.InvalidTimestep
    assert result.message == ("Timestep dt=1 s is too short for the run from tstart=1e+20 s to tstop=2e+20 s: "
                              "times that large are held only to 32768 s, so a step must be at least 3.2768e+06 s")
    assert result.time == []
    charge_from_rest(c)


def test_a_shared_run_whose_step_cannot_advance_time_is_refused():
    c = rc_charge()
    time, states, status = np.zeros(2000), np.zeros((2000, 3)), np.zeros(3, dtype=np.int64)
    success, message = tv.run_transient_shared(c, 1e20, 1e20 + 1e6, 1e-6, np.zeros(3), time_buffer=time,
                                               states_buffer=states, status_buffer=status)
    assert (success, message) == (False, "Timestep dt=1e-06 s is too short for the run from tstart=1e+20 s to "
                                         "tstop=1e+20 s: times that large are held only to 16384 s, so a step must "
                                         "be at least 1.6384e+06 s")
    assert status.tolist() == [0, 2, 5]
    assert not time.any()
    # The same circuit runs from t = 0 as before.
    assert tv.run_transient_shared(c, 0.0, 1e-4, 1e-5, np.zeros(3), time_buffer=time, states_buffer=states,
                                   status_buffer=status) == (True, "Transient completed")
    assert status.tolist() == [11, 1, 0]
    charge_from_rest(c)


def test_an_absurd_start_leaves_nothing_for_the_next_analysis():
    c = rc_charge()
    failed = tv.Simulator(c).run_transient(np.array([5.0, 1e308, 0.0]))
    assert not failed.success
    for dc in (tv.Simulator(c).dc_operating_point(), tv.dc_operating_point(c)):
        assert dc.success, dc.message
        # DC: the capacitor is open, the source's 5 V reach the output.
        np.testing.assert_allclose(dc.newton_result.solution, [RC_V, RC_V, 0.0], atol=1e-6)
    np.testing.assert_array_equal(c.initial_state(), rc_charge().initial_state())
    from_dc = tv.Simulator(c).run_transient()
    assert from_dc.success and from_dc.message == "Transient completed"
    assert max(abs(s[1] - RC_V) for s in from_dc.states) < 1e-6
    charge_from_rest(c)
