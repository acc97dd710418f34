import platform

import pytest

import tarvex.v2 as tv


def test_simd_level_is_a_property_of_the_build():
    level = tv.detect_simd_level()
    assert level == tv.detect_simd_level()
    if platform.machine() in ("x86_64", "AMD64"):
        # built with the compiler's default flags: no AVX
        assert level == tv.SIMDLevel.SSE2
        assert tv.simd_vector_width() == 2
    elif platform.machine() in ("arm64", "aarch64"):
        assert level == tv.SIMDLevel.NEON
        assert tv.simd_vector_width() == 2


def test_backend_capabilities_is_a_fresh_dict():
    first = tv.backend_capabilities()
    assert list(first.items()) == [("klu", True), ("hypre_amg", False)]
    del first["klu"]
    second = tv.backend_capabilities()
    assert second == {"klu": True, "hypre_amg": False} and second is not first


@pytest.mark.parametrize("value, name", [(0, "Success"), (1, "MaxIterationsReached"), (2, "SingularMatrix"),
                                         (3, "NumericalError"), (4, "ConvergenceStall"), (5, "Diverging")])
def test_solver_status_to_string(value, name):
    assert tv.solver_status_to_string(tv.SolverStatus(value)) == name


def test_solver_status_to_string_refuses_other_types():
    with pytest.raises(TypeError):
        tv.solver_status_to_string(0)
    with pytest.raises(TypeError):
        tv.solver_status_to_string(None)


def test_controller_config_records():
    assert all(getattr(tv.TimestepConfig(), f) == getattr(tv.TimestepConfig.defaults(), f)
               for f in ("dt_min", "dt_max", "dt_initial", "safety_factor", "error_tolerance", "growth_factor",
                         "shrink_factor", "max_rejections", "k_p", "k_i"))
    first = tv.TimestepConfig.conservative()
    first.safety_factor = 0.1
    assert tv.TimestepConfig.conservative().safety_factor == 0.8
    assert tv.TimestepConfig.aggressive().growth_factor == 3.0
    cfg = tv.LinearSolverConfig()
    assert cfg.reuse_symbolic and cfg.detect_pattern_change and cfg.deterministic_pivoting
    assert cfg.pivot_tolerance == 1e-10
    bdf = tv.BDFOrderConfig()
    assert (bdf.min_order, bdf.max_order, bdf.steps_before_increase, bdf.enable_auto_order) == (1, 5, 3, True)
    with pytest.raises(TypeError):
        bdf.max_order = 2 ** 40
    with pytest.raises(TypeError):
        bdf.order_increase_threshold = "x"
