import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import buck_cell, divider




def test_dc_config_records():
    cfg = tv.DCConvergenceConfig()
    assert cfg.strategy == tv.DCStrategy.Auto and cfg.max_strategy_attempts == 3
    assert cfg.init_config.random_seed == 42
    cfg.gmin_config.initial_gmin = 1e-3  # a reference into the configuration
    assert cfg.gmin_config.initial_gmin == 1e-3
    assert tv.GminConfig().required_steps() == 10
    g = tv.GminConfig()
    g.initial_gmin = g.final_gmin
    assert g.required_steps() == 1
    g = tv.GminConfig()
    g.reduction_factor = 1.0
    assert g.required_steps() == g.max_steps
    with pytest.raises(TypeError):
        cfg.init_config.random_seed = -1
    result = tv.DCAnalysisResult()
    assert (result.success, result.strategy_used, result.message) == (False, tv.DCStrategy.Direct, "")
    with pytest.raises(AttributeError):
        result.success = True


def test_divider_operating_point():
    c = divider()
    result = tv.dc_operating_point(c)
    assert result.success and result.message == "Direct solve succeeded"
    assert result.strategy_used == tv.DCStrategy.Direct
    G, b = tv.Circuit.assemble_dc(divider())
    np.testing.assert_allclose(result.newton_result.solution, np.linalg.solve(G, b), rtol=1e-9, atol=1e-12)
    assert c.timestep() == 1000000.0


def test_strategy_messages_and_arguments():
    cfg = tv.DCConvergenceConfig()
    cfg.strategy = tv.DCStrategy.SourceStepping
    result = tv.dc_operating_point(divider(), cfg)
    assert not result.success
    assert result.message == "Source stepping requires scaled system function"
    assert cfg.strategy == tv.DCStrategy.SourceStepping  # the caller's object is unchanged
    with pytest.raises(TypeError):
        tv.dc_operating_point(None)


def test_converter_cell_operating_point_satisfies_kirchhoff():
    c = tv.Circuit()
    vin, sw, out = c.add_node("in"), c.add_node("sw"), c.add_node("out")
    c.add_voltage_source("Vin", vin, -1, 24.0)
    c.add_switch("S1", vin, sw, closed=True)
    c.add_diode("D1", -1, sw)
    c.add_inductor("L1", sw, out, 100e-6)
    c.add_capacitor("C1", out, -1, 47e-6)
    c.add_resistor("Rload", out, -1, 6.0)
    result = tv.dc_operating_point(c)
    assert result.success, result.message
    x = result.newton_result.solution
    assert x[out] == pytest.approx(24.0, rel=1e-4)  # switch closed: the load sees the input
    # At DC the capacitor carries nothing and the inductor drops nothing: the inductor
    # current is the load current, and the switch carries it and the reverse-biased diode's.
    i_l = x[c.signal_names().index("I(L1)")]
    assert x[sw] == x[out]
    assert i_l == pytest.approx(x[out] / 6.0, rel=1e-12)
    i_diode = 1e-9 * (0.0 - x[sw])
    assert 1e6 * (x[vin] - x[sw]) == pytest.approx(i_l - i_diode, rel=1e-9)


@pytest.mark.parametrize("volts", [24.0, 48.0, 400.0])
def test_buck_cell_with_default_ideal_switch(volts):
    """A closed ideal switch at its default 1 MS: the first Newton step solves the cell."""
    c = buck_cell(volts)
    expected = volts * 5.0 / (5.0 + 1e-6)  # the switch's 1 uOhm in series with the load
    solved = tv.solve_dc(c)
    assert solved.success() and solved.iterations <= 3
    point = tv.dc_operating_point(c)
    assert point.success and point.strategy_used == tv.DCStrategy.Direct
    assert point.total_newton_iterations <= 3
    assert point.newton_result.solution[2] == pytest.approx(expected, rel=1e-9)
