import pytest

import tarvex.v2 as tv


def test_option_defaults_and_nested_references():
    opts = tv.NewtonOptions()
    assert (opts.enable_limiting, opts.max_iterations, opts.tolerances.residual_tol) == (False, 50, 1e-9)
    opts.tolerances.voltage_abstol = 1e-6  # a reference into the options
    assert opts.tolerances.voltage_abstol == 1e-6
    tol = opts.tolerances
    opts.tolerances = tv.Tolerances()  # replacing the field keeps the old handle valid
    assert tol.voltage_abstol == 1e-9
    del opts
    assert tol.residual_tol == 1e-9
    fresh, defaults = tv.Tolerances(), tv.Tolerances.defaults()
    assert all(getattr(fresh, f) == getattr(defaults, f)
               for f in ("voltage_abstol", "voltage_reltol", "current_abstol", "current_reltol", "residual_tol"))
    with pytest.raises(TypeError):
        tv.NewtonOptions().max_iterations = 1.5


def test_linear_solver_stack_config():
    cfg = tv.LinearSolverStackConfig()
    assert cfg.order == [tv.LinearSolverKind.SparseLU] and cfg.fallback_order == []
    cfg.order = [tv.KLU, tv.SparseLU]
    assert cfg.order == [tv.LinearSolverKind.KLU, tv.LinearSolverKind.SparseLU]
    cfg.order.append(tv.GMRES)  # a new list on each read
    assert len(cfg.order) == 2
    with pytest.raises(TypeError):
        cfg.order = [0]
    assert tv.LinearSolverStackConfig.defaults().size_threshold == 2000
    assert tv.IterativeSolverConfig.defaults().preconditioner == tv.PreconditionerKind.Jacobi
    with pytest.raises(TypeError):
        cfg.iterative_config.preconditioner = 1
    cfg.direct_config.reuse_symbolic = False
    assert cfg.direct_config.reuse_symbolic is False


def test_empty_history_and_tables():
    h = tv.ConvergenceHistory()
    assert len(h) == 0 and h.empty() and h.final_status() == tv.SolverStatus.Success
    assert h.convergence_rate() == 0.0
    assert not h.is_stalling() and not h.is_diverging()
    with pytest.raises(IndexError) as info:
        h[0]
    assert str(info.value) == ""
    for container in (h, tv.PerVariableConvergence()):
        with pytest.raises(IndexError):
            container.__getitem__(index=0)
    with pytest.raises(TypeError):
        h[-1]
    with pytest.raises(IndexError):
        h.last()
    with pytest.raises(TypeError):
        h.is_diverging(-1)
    table = tv.PerVariableConvergence()
    assert table.worst() is None and table.max_error() == 0.0
    assert table.all_converged() and table.non_converged_count() == 0
    result = tv.NewtonResult()
    assert not result.success() and result.status == tv.SolverStatus.NumericalError
    assert len(result.solution) == 0
    with pytest.raises(AttributeError):
        result.iterations = 3
    with pytest.raises(AttributeError):
        tv.IterationRecord().damping = 0.5
    assert tv.IterationRecord().damping == 1.0 and tv.VariableConvergence().is_voltage
