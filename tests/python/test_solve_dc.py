import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import divider




def diode_clamp():
    """5 V through 1 kOhm into a node clamped by a diode to a 2 V source."""
    c = tv.Circuit()
    vin, out, ref = c.add_node("in"), c.add_node("out"), c.add_node("ref")
    c.add_voltage_source("Vin", vin, -1, 5.0)
    c.add_voltage_source("Vref", ref, -1, 2.0)
    c.add_resistor("R1", vin, out, 1e3)
    c.add_diode("D1", out, ref)
    c.add_resistor("Rload", out, -1, 1e4)
    return c


def test_divider_agrees_with_dense_solve():
    c = divider()
    G, b = c.assemble_dc()
    expected = np.linalg.solve(G, b)
    result = tv.solve_dc(c)
    assert result.success() and result.status == tv.SolverStatus.Success
    np.testing.assert_allclose(result.solution, expected, rtol=1e-12, atol=1e-12)
    assert result.solution[1] == pytest.approx(8.0)
    with pytest.raises(ValueError):
        result.solution[0] = 1.0  # read-only view


def test_start_vector_overloads_agree_and_nothing_changes():
    c = divider()
    opts = tv.NewtonOptions()
    opts.num_nodes, opts.num_branches = 7, 9  # replaced by the circuit's counts
    from_zero = tv.solve_dc(c, opts)
    from_list = tv.solve_dc(c, [0.0, 0.0, 0.0], opts)
    from_array = tv.solve_dc(c, np.zeros(3))
    for other in (from_list, from_array):
        np.testing.assert_array_equal(other.solution, from_zero.solution)
        assert other.iterations == from_zero.iterations
    assert (opts.num_nodes, opts.num_branches) == (7, 9)
    assert c.timestep() == 1e-6
    with pytest.raises(ValueError):
        tv.solve_dc(c, [0.0, 0.0])
    with pytest.raises(TypeError):
        tv.solve_dc(None)
    with pytest.raises(TypeError):
        tv.solve_dc(c, None)


def test_diode_clamp_satisfies_kirchhoff():
    c = diode_clamp()
    result = tv.solve_dc(c)
    assert result.success(), result.error_message
    x = result.solution
    J, f = c.assemble_jacobian(x)
    np.testing.assert_allclose(f, 0.0, atol=1e-9)
    out = c.get_node("out")
    assert 2.0 < x[out] < 2.1  # clamped one diode drop (of an ideal diode: almost none) above 2 V

    history = result.history
    assert len(history) == result.iterations or len(history) <= 100
    records = list(history)  # iteration stops at the first IndexError
    assert [r.iteration for r in records] == list(range(len(records)))
    assert records[0].residual_norm > 0.0
    table = result.variable_convergence
    assert len(table) == c.system_size() and table.all_converged()


def test_failed_solve_reports_a_status():
    c = tv.Circuit()
    a = c.add_node("a")
    c.add_voltage_source("V1", a, -1, 1.0)
    c.add_voltage_source("V2", a, -1, 2.0)  # two sources in parallel: singular
    result = tv.solve_dc(c)
    assert not result.success()
    assert result.status == tv.SolverStatus.SingularMatrix
    assert result.error_message == "Jacobian is singular"
