"""A run that cannot succeed says so within about the work a success takes, and names why.

A solution beyond the range of doubles once crawled through millions of steps, held up by
the transient shunt, and ended on a finite value the circuit cannot have; a DC point whose
only configured linear solver is iterative and cannot solve the circuit's system tried every
strategy for half a minute. The bounds below are counts of steps, retries and iterations."""

import numpy as np
import pytest

import tarvex.v2 as tv

DBL_MAX = np.finfo(float).max


def load(components, simulation):
    parser = tv.YamlParser()
    circuit, options = parser.load_string(
        "schema: tarvex-v1\nversion: 1\ncomponents:\n" + "\n".join(components) + f"\nsimulation: {simulation}\n")
    assert parser.errors == []
    return circuit, options


# Linear circuits whose exact solution overflows a double at once: V = I R = 1e310 V, or a
# current of 1e300 V / 1e-10 ohm = 1e310 A (named as that unknown, or as the currents at its
# node, whichever the solve meets first); the overflowing node is named, not the first one.
OVERFLOWS = {
    "current source into a resistor": (["  - {type: current_source, name: I1, nodes: [0, x], value: 1e300}",
                                        "  - {type: resistor, name: R1, nodes: [x, 0], value: 1e10}"],
                                       ["V(x) overflows"]),
    "voltage source across a small resistor": (["  - {type: voltage_source, name: V1, nodes: [a, 0], value: 1e300}",
                                                "  - {type: resistor, name: R1, nodes: [a, 0], value: 1e-10}"],
                                               ["I(V1) overflows", "the currents at node 'a' overflow"]),
    "a finite node beside the overflowing one": (["  - {type: voltage_source, name: V1, nodes: [a, 0], value: 1}",
                                                  "  - {type: resistor, name: R0, nodes: [a, 0], value: 1k}",
                                                  "  - {type: current_source, name: I1, nodes: [0, x], value: 1e300}",
                                                  "  - {type: resistor, name: R1, nodes: [x, 0], value: 1e10}",
                                                  "  - {type: capacitor, name: C1, nodes: [x, 0], value: 1e-30}"],
                                                 ["V(x) overflows"]),
}
MODES = {"variable": "{tstop: 10u}", "fixed": "{tstop: 10u, step_mode: fixed, dt: 1u}"}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", OVERFLOWS)
def test_a_solution_beyond_the_doubles_fails_at_once_naming_its_unknown(case, mode):
    components, causes = OVERFLOWS[case]
    circuit, options = load(components, MODES[mode])
    dc = tv.Simulator(circuit, options).dc_operating_point()
    assert not dc.success
    assert any(cause in dc.message for cause in causes)

    for start in ("dc", "initial state"):
        simulator = tv.Simulator(circuit, options)
        result = simulator.run_transient() if start == "dc" else simulator.run_transient(circuit.initial_state())
        assert not result.success, start
        assert result.message.startswith("Transient failed at t=") or "startup fallback failed" in result.message
        assert any(cause in result.message for cause in causes), start
        # No step is accepted, and the first step gives up within its retries, holding nothing.
        assert result.total_steps == 0, start
        assert result.timestep_rejections <= options.max_step_retries + 1, start
        assert all(e.description != "hold_advance" for e in result.events), start
        assert all(np.isfinite(np.asarray(result.states)).ravel()), start


# A capacitor charged by a constant current: V = I t / C exactly, whatever the integrator,
# until V passes the largest double at t = DBL_MAX C / I.
@pytest.mark.parametrize("mode", ["variable", "fixed"])
def test_a_capacitor_charging_past_the_doubles_fails_where_it_overflows(mode):
    current, capacitance, dt = 1e300, 1.0, 1e6
    overflow_time = DBL_MAX * capacitance / current
    simulation = f"{{tstop: 1e9, step_mode: {mode}, dt: {dt:g}}}"
    circuit, options = load(["  - {type: current_source, name: I1, nodes: [0, x], value: 1e300}",
                             "  - {type: capacitor, name: C1, nodes: [x, 0], value: 1}"], simulation)
    result = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert not result.success
    assert "V(x) overflows" in result.message
    t, v = np.asarray(result.time), np.asarray(result.states)[:, 0]
    assert t[-1] < overflow_time
    np.testing.assert_allclose(v, current * t / capacitance, rtol=1e-9)
    # As many steps as the run to the overflow takes at dt, not a crawl at ever shorter steps.
    assert result.total_steps <= 2 * overflow_time / dt


def ladder(sections):
    lines = ["  - {type: voltage_source, name: V1, nodes: [n0, 0], value: 1}"]
    for k in range(sections):
        lines.append(f"  - {{type: resistor, name: R{k}, nodes: [n{k}, n{k + 1}], value: 1}}")
        lines.append(f"  - {{type: capacitor, name: C{k}, nodes: [n{k + 1}, 0], value: 1u}}")
    return lines


def mesh(n):
    # Resistances spanning twelve decades: an ill-conditioned system for Jacobi-GMRES.
    rng = np.random.default_rng(7)
    lines = ["  - {type: voltage_source, name: V1, nodes: [m0_0, 0], value: 1}",
             f"  - {{type: resistor, name: RL, nodes: [m{n - 1}_{n - 1}, 0], value: 1}}"]
    for i in range(n):
        for j in range(n):
            for a, b in ((i + 1, j), (i, j + 1)):
                if a < n and b < n:
                    lines.append(f"  - {{type: resistor, name: R{i}_{j}_{a}_{b}, nodes: [m{i}_{j}, m{a}_{b}], "
                                 f"value: {10.0 ** rng.uniform(-6, 6):.6g}}}")
    return lines


KRYLOV_FAILURES = {"3000-section RC ladder": lambda: ladder(3000), "45 x 45 resistor mesh": lambda: mesh(45)}


@pytest.mark.parametrize("case", KRYLOV_FAILURES)
def test_a_dc_point_no_configured_solver_can_solve_fails_after_one_solve(case):
    components = KRYLOV_FAILURES[case]()
    circuit, options = load(components, "{tstop: 10u, dt: 1u, solver: {order: [gmres]}}")
    dc = tv.Simulator(circuit, options).dc_operating_point()
    assert not dc.success
    assert dc.message.startswith("Direct solve failed: GMRES solve failed")
    assert "iterative linear solvers configured cannot solve" in dc.message
    assert dc.total_newton_iterations == 1

    # The start-up fallback's direct solvers then run it from the initial state, to the answer
    # of a direct order from there.
    fallback = tv.Simulator(circuit, options).run_transient()
    assert fallback.success and "startup fallback" in fallback.message
    circuit, options = load(components, "{tstop: 10u, dt: 1u, solver: {order: [klu]}}")
    direct = tv.Simulator(circuit, options).run_transient(circuit.initial_state())
    assert direct.success
    np.testing.assert_allclose(np.asarray(fallback.states)[-1], np.asarray(direct.states)[-1], atol=1e-6)
