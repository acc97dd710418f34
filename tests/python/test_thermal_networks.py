"""Foster and Cauer thermal networks, the junction-temperature simulator, the limit monitor,
thermal results and the network factory functions."""

import gc
import math

import pytest

import tarvex.v2 as tv

RTH = [0.5, 1.0, 2.0]
TAU = [1e-3, 1e-2, 1e-1]


def foster_step_response(t, rth=RTH, tau=TAU):
    return sum(r * (1.0 - math.exp(-t / c)) for r, c in zip(rth, tau))


def test_foster_network_follows_its_closed_form():
    net = tv.FosterNetwork(RTH, TAU, "MOSFET")
    assert (net.num_stages(), net.total_Rth(), net.name()) == (3, 3.5, "MOSFET")
    for t in (0.0, 1e-4, 1e-3, 5e-2, 1.0):
        assert net.Zth(t) == pytest.approx(foster_step_response(t), rel=1e-14, abs=0.0)
        assert net.delta_T(40.0, t) == pytest.approx(40.0 * foster_step_response(t), rel=1e-14, abs=0.0)
    assert net.delta_T_ss(40.0) == 140.0
    assert net.Zth(-1.0) == 0.0
    curve = net.Zth_curve(0.0, 0.1, 11)
    assert len(curve) == 11 and curve[0] == (0.0, 0.0)
    assert curve[-1][0] == pytest.approx(0.1) and curve[-1][1] == pytest.approx(foster_step_response(0.1))


def test_foster_stage():
    s = tv.FosterStage(2.0, 0.5)
    assert s.Cth() == 0.25
    assert s.Zth(0.5) == pytest.approx(2.0 * (1 - math.exp(-1)), rel=1e-15)
    assert s.delta_T(P=10.0, t=0.5) == pytest.approx(20.0 * (1 - math.exp(-1)), rel=1e-15)
    s.Rth, s.tau = 4.0, 1.0
    assert (s.Rth, s.tau, s.Cth()) == (4.0, 1.0, 0.25)


def test_simulator_step_response_matches_the_network():
    net = tv.FosterNetwork(RTH, TAU, "MOSFET")
    sim = tv.ThermalSimulator(net, T_ambient=40.0)
    P, t = 25.0, 0.0
    for dt in [1e-4] * 10 + [2.5e-3] * 20 + [0.05] * 10:
        sim.step(P, dt)
        t += dt
        assert sim.Tj() == pytest.approx(40.0 + P * foster_step_response(t), rel=1e-12)
    assert sim.time() == pytest.approx(t, rel=1e-14)
    assert sum(sim.stage_temperatures()) == pytest.approx(sim.Tj() - 40.0, rel=1e-14)
    assert sim.junction_temperature() == sim.Tj()
    assert sim.steady_state_temperature(P) == 40.0 + 3.5 * P
    # Cooling: the response to the power step off is the same closed form, superposed.
    sim.step(0.0, 0.02)
    expected = 40.0 + P * (foster_step_response(t + 0.02) - foster_step_response(0.02))
    assert sim.Tj() == pytest.approx(expected, rel=1e-12)


def test_simulate_and_zth_curve_start_from_a_reset():
    sim = tv.ThermalSimulator(tv.create_simple_thermal_model(2.0, 1e-2), 25.0)
    sim.step(100.0, 1.0)
    temps = sim.simulate([0.0, 5e-3, 1e-2, 2e-2], [0.0, 10.0, 10.0, 10.0])
    assert temps[0] == 25.0
    for t, temp in zip([5e-3, 1e-2, 2e-2], temps[1:]):
        assert temp == pytest.approx(25.0 + 20.0 * (1 - math.exp(-t / 1e-2)), rel=1e-12)
    assert sim.time() == pytest.approx(2e-2)
    curve = sim.Zth_curve(5e-2, 6, P_step=3.0)
    assert len(curve) == 6 and curve[0] == (0.0, 0.0)
    for t, z in curve[1:]:
        assert z == pytest.approx(2.0 * (1 - math.exp(-t / 1e-2)), rel=1e-12)
    assert sim.Zth_curve(1.0, 0) == [(0.0, 0.0)] and sim.Zth_curve(1.0, 1) == [(0.0, 0.0)]
    before = (sim.Tj(), sim.time())
    assert sim.simulate([], []) == [] and (sim.Tj(), sim.time()) == before


@pytest.mark.parametrize("num_points", [10**9, 2**31 - 1, 2**64 - 1])
def test_a_curve_with_more_points_than_memory_holds_is_refused(num_points):
    network = tv.create_simple_thermal_model(2.0, 1e-2)
    refused = f"^Zth_curve: num_points = {num_points} does not fit in memory$"
    with pytest.raises(ValueError, match=refused):
        network.Zth_curve(0.0, 1.0, num_points)
    sim = tv.ThermalSimulator(network, 25.0)
    sim.step(100.0, 1e-2)
    before = (sim.Tj(), sim.time())
    with pytest.raises(ValueError, match=refused):
        sim.Zth_curve(1.0, num_points)
    # Refused before the curve's reset: the simulator keeps its state and still works.
    assert (sim.Tj(), sim.time()) == before
    for t, z in network.Zth_curve(0.0, 5e-2, 6) + sim.Zth_curve(5e-2, 6)[1:]:
        assert z == pytest.approx(2.0 * (1 - math.exp(-t / 1e-2)), rel=1e-12)


def test_simulator_state():
    sim = tv.ThermalSimulator(tv.FosterNetwork(RTH, TAU))
    assert (sim.ambient(), sim.Tj(), sim.time(), sim.stage_temperatures()) == (25.0, 25.0, 0.0, [0.0] * 3)
    sim.step(10.0, 1e-3)
    sim.set_ambient(50.0)
    assert sim.ambient() == 50.0 and sim.Tj() < 50.0
    sim.reset()
    assert (sim.Tj(), sim.time(), sim.stage_temperatures()) == (50.0, 0.0, [0.0] * 3)


def test_single_stage_cauer_and_foster_agree():
    R, C = 2.0, 0.05
    cauer = tv.CauerNetwork([R], [C], "layer")
    foster = tv.FosterNetwork([tv.FosterStage(R, cauer.stage(0).tau())], "layer")
    assert cauer.stage(0).tau() == pytest.approx(R * C)
    assert foster.stage(0).Cth() == pytest.approx(cauer.stage(0).Cth, rel=1e-15)
    assert cauer.total_Rth() == foster.total_Rth() == R
    assert cauer.total_Cth() == C
    assert cauer.delta_T_ss(7.0) == foster.delta_T_ss(7.0) == 14.0
    # One RC layer heated by P: T(t) = P R (1 - exp(-t / RC)).
    sim = tv.ThermalSimulator(foster, 0.0)
    sim.step(7.0, R * C)
    assert sim.Tj() == pytest.approx(14.0 * (1 - math.exp(-1)), rel=1e-14)


def test_cauer_network():
    ladder = tv.CauerNetwork([tv.CauerStage(0.2, 0.01), tv.CauerStage(0.8, 0.5)], "module")
    assert (ladder.num_stages(), ladder.total_Rth(), ladder.total_Cth(), ladder.name()) == (2, 1.0, 0.51, "module")
    ladder.add_stage(Rth=1.0, Cth=10.0)
    assert ladder.num_stages() == 3 and ladder.total_Rth() == 2.0
    assert [(s.Rth, s.Cth) for s in ladder.stages()] == [(0.2, 0.01), (0.8, 0.5), (1.0, 10.0)]
    assert (tv.CauerNetwork().num_stages(), tv.CauerNetwork().name()) == (0, "")


@pytest.mark.parametrize("make, stages, total, name", [
    (lambda: tv.create_mosfet_thermal_model(0.5, 0.2, 1.0), [(0.5, 0.005), (0.2, 0.05), (1.0, 2.0)], 1.7, ""),
    (lambda: tv.create_mosfet_thermal_model(0.5, 0.2, 1.0, name="Q1"), [(0.5, 0.005), (0.2, 0.05), (1.0, 2.0)], 1.7,
     "Q1"),
    (lambda: tv.create_from_datasheet_4param(0.1, 1e-4, 0.2, 1e-3, 0.3, 1e-2, 0.4, 1e-1, "D1"),
     [(0.1, 1e-4), (0.2, 1e-3), (0.3, 1e-2), (0.4, 1e-1)], 1.0, "D1"),
    (lambda: tv.create_simple_thermal_model(2.0), [(2.0, 1.0)], 2.0, ""),
    (lambda: tv.create_simple_thermal_model(2.0, tau=0.3, name="ja"), [(2.0, 0.3)], 2.0, "ja"),
])
def test_factory_networks(make, stages, total, name):
    net = make()
    assert [(s.Rth, s.tau) for s in net.stages()] == stages
    assert net.total_Rth() == pytest.approx(total, rel=1e-15) and net.name() == name


@pytest.mark.parametrize("Tj, status, ok, warning, exceeded", [
    (25.0, 0, True, False, False), (124.9, 0, True, False, False), (125.0, 1, False, True, False),
    (149.9, 1, False, True, False), (150.0, 2, False, False, True), (200.0, 2, False, False, True),
])
def test_limit_monitor(Tj, status, ok, warning, exceeded):
    monitor = tv.ThermalLimitMonitor()
    assert (monitor.T_warning(), monitor.T_max()) == (125.0, 150.0)
    assert (monitor.check(Tj), monitor.is_ok(Tj), monitor.is_warning(Tj), monitor.is_exceeded(Tj)) == (
        status, ok, warning, exceeded)


def test_limit_monitor_thresholds():
    monitor = tv.ThermalLimitMonitor(T_warning=80.0, T_max=100.0)
    assert monitor.check(90.0) == 1
    monitor.set_limits(T_warn=95.0, T_max=110.0)
    assert (monitor.T_warning(), monitor.T_max(), monitor.check(90.0), monitor.check(110.0)) == (95.0, 110.0, 0, 2)


def test_network_constructor_overloads():
    assert tv.FosterNetwork().num_stages() == 0 and tv.FosterNetwork().total_Rth() == 0.0
    from_stages = tv.FosterNetwork([tv.FosterStage(0.5, 0.001), tv.FosterStage(1.0, 0.01)], "IGBT")
    assert (from_stages.num_stages(), from_stages.total_Rth(), from_stages.name()) == (2, 1.5, "IGBT")
    net = tv.FosterNetwork(Rth_values=[1.0], tau_values=[2.0], name="kw")
    assert (net.stage(0).Rth, net.stage(0).tau, net.name()) == (1.0, 2.0, "kw")


def test_stage_references_change_the_network():
    net = tv.FosterNetwork(RTH, TAU)
    stage = net.stage(0)
    stage.Rth = 5.0
    assert net.stage(0).Rth == 5.0
    assert net.total_Rth() == 3.5  # cached when the stages were built
    copies = net.stages()
    copies[1].Rth = 100.0
    assert net.stage(1).Rth == 1.0


@pytest.mark.parametrize("make", [
    lambda: tv.FosterNetwork(RTH, TAU),
    lambda: tv.CauerNetwork([1.0, 2.0], [0.1, 0.2]),
    lambda: tv.ThermalSimulator(tv.FosterNetwork(RTH, TAU)).network(),
])
def test_stages_are_new_objects_even_for_a_stage_held_by_reference(make):
    net = make()
    live = net.stage(0)
    first = net.stages()[0]
    assert first is not live and first.Rth == live.Rth
    first.Rth = 100.0
    assert live.Rth == net.stage(0).Rth != 100.0


def test_stage_references_survive_growth_and_the_owner():
    net = tv.FosterNetwork([1.0], [1.0])
    first = net.stage(0)
    for k in range(200):
        net.add_stage(0.01, 0.1 + k)
    first.tau = 3.0
    assert net.stage(0).tau == 3.0 and net.num_stages() == 201
    del net
    gc.collect()
    assert (first.Rth, first.tau) == (1.0, 3.0)
    ladder = tv.CauerNetwork([1.0], [1.0])
    layer = ladder.stage(0)
    for _ in range(200):
        ladder.add_stage(1.0, 1.0)
    del ladder
    gc.collect()
    assert layer.tau() == 1.0


def test_simulator_owns_its_network():
    net = tv.FosterNetwork([1.0], [1e-3])
    sim = tv.ThermalSimulator(net, 0.0)
    net.add_stage(1.0, 1.0)
    assert sim.network().num_stages() == 1
    inner = sim.network()
    inner.stage(0).Rth = 3.0
    sim.step(1.0, 1.0)
    assert sim.Tj() == pytest.approx(3.0, rel=1e-12)
    stage = inner.stage(0)
    del sim, inner
    gc.collect()
    assert stage.Rth == 3.0


def test_stages_added_through_the_network_getter_join_the_next_step():
    sim = tv.ThermalSimulator(tv.FosterNetwork([1.0], [1e-3]), 0.0)
    sim.step(1.0, 1.0)
    network = sim.network()
    for _ in range(3):
        network.add_stage(2.0, 1e-3)
    assert len(sim.stage_temperatures()) == 1
    sim.step(1.0, 1.0)
    # New stages start from no rise; one second is a thousand time constants.
    assert len(sim.stage_temperatures()) == 4
    assert sim.Tj() == pytest.approx(7.0, rel=1e-12)
    sim.reset()
    assert sim.stage_temperatures() == [0.0] * 4
    network = tv.ThermalSimulator(tv.FosterNetwork([1.0], [1e-3]), 0.0).network()
    gc.collect()
    network.add_stage(1.0, 1.0)
    assert network.num_stages() == 2


def test_thermal_result():
    r = tv.ThermalResult()
    assert (r.times, r.temperatures, r.powers, r.T_max, r.T_avg, r.t_max, r.exceeded_limit, r.message) == (
        [], [], [], 0.0, 0.0, 0.0, False, "")
    r.compute_stats()
    assert (r.T_max, r.T_avg, r.t_max) == (0.0, 0.0, 0.0)
    r.times = [0.0, 1.0, 2.0]
    r.temperatures = [30.0, 60.0, 45.0]
    r.times.append(3.0)
    assert r.times == [0.0, 1.0, 2.0]
    r.compute_stats()
    assert (r.T_max, r.T_avg, r.t_max) == (60.0, 45.0, 1.0)
    r.times = []
    r.compute_stats()
    assert math.isnan(r.t_max) and r.T_max == 60.0


def test_failures():
    with pytest.raises(ValueError, match="^Rth and tau vectors must have same size$"):
        tv.FosterNetwork([1.0, 2.0], [1.0])
    with pytest.raises(ValueError, match="^Rth and Cth vectors must have same size$"):
        tv.CauerNetwork([1.0], [])
    sim = tv.ThermalSimulator(tv.FosterNetwork([1.0], [1.0]))
    sim.step(5.0, 0.5)
    before = (sim.Tj(), sim.time())
    with pytest.raises(ValueError, match="^times and powers must have same size$"):
        sim.simulate([0.0, 1.0], [1.0])
    assert (sim.Tj(), sim.time()) == before
    for net in (tv.FosterNetwork([1.0], [1.0]), tv.CauerNetwork([1.0], [1.0])):
        with pytest.raises(IndexError, match="^vector$"):
            net.stage(1)
        with pytest.raises(TypeError):
            net.stage(-1)
    # The binding library turns the missing network into the next overload, and so TypeError.
    with pytest.raises(TypeError):
        tv.ThermalSimulator(None)
    with pytest.raises(TypeError):
        tv.FosterNetwork([1.0], [1.0]).Zth_curve(0.0, 1.0, -1)
