"""Runs that start from absurd states end cleanly and leave their circuit as usable as a
new one."""

import math

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_TAU, RC_V, rc_charge


def charge_from_rest(c):
    """The RC charge over 2 ms from a consistent rest state, checked against its closed form."""
    o = tv.SimulationOptions()
    o.tstop, o.dt = 2e-3, 1e-5
    result = tv.Simulator(c, o).run_transient(np.array([RC_V, 0.0, -RC_V / 1e3]))
    assert result.success, result.message
    exact = RC_V * (1.0 - math.exp(-result.time[-1] / RC_TAU))
    assert result.states[-1][1] == pytest.approx(exact, rel=2e-3)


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
