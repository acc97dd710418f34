"""Result classes: copies for lists, read-only views for vectors, references for records."""

import gc

import numpy as np
import pytest

import tarvex.v2 as tv


def result_with_states(*vectors):
    r = tv.SimulationResult()
    r.time = [float(k) for k in range(len(vectors))]
    r.states = [np.asarray(v, dtype=float) for v in vectors]
    return r


def test_defaults():
    assert tv.SimulationResult().success
    assert not tv.PeriodicSteadyStateResult().success and not tv.HarmonicBalanceResult().success
    assert tv.PeriodicSteadyStateResult().last_cycle.success
    assert tv.SimulationResult().data == []


def test_lists_are_new_on_every_read():
    r = result_with_states([1.0], [2.0])
    r.time.append(5.0)
    assert len(r.time) == 2
    with pytest.raises(TypeError):
        r.time = [0.0, "x"]
    with pytest.raises(TypeError):
        r.total_steps = "3"
    assert r.time == [0.0, 1.0] and r.total_steps == 0


def test_states_are_read_only_views_and_data_writable_copies():
    r = result_with_states([1.0, 2.0], [3.0, 4.0])
    states, data = r.states, r.data
    assert len(states) == len(data) == 2
    assert all(np.array_equal(s, d) for s, d in zip(states, data))
    assert not states[0].flags.writeable and data[0].flags.writeable
    with pytest.raises(ValueError):
        states[0][0] = 9.0
    data[0][0] = 9.0
    assert r.states[0][0] == 1.0 and r.data[0][0] == 1.0
    again = r.data
    assert again is not data and again[0] is not data[0]
    # Two reads of states view the same storage: nothing is copied.
    assert np.shares_memory(r.states[1], states[1])
    with pytest.raises(AttributeError):
        r.data = []


def test_views_outlive_the_result():
    r = result_with_states([1.0, 2.0, 3.0])
    view = r.states[0]
    del r
    gc.collect()
    assert view.tolist() == [1.0, 2.0, 3.0]
    p = tv.PeriodicSteadyStateResult()
    p.steady_state = [1.0, 2.0]
    steady = p.steady_state
    del p
    gc.collect()
    assert steady.tolist() == [1.0, 2.0]


def test_views_taken_before_a_reassignment_keep_their_values():
    r = result_with_states([1.0, 2.0])
    view = r.states[0]
    r.states = [np.full(2, 7.0) for _ in range(64)]
    copies = r.data  # allocations the size of the replaced vector, which must not land on it
    assert view.tolist() == [1.0, 2.0]
    assert copies[0].tolist() == [7.0, 7.0]
    h = tv.HarmonicBalanceResult()
    h.solution = np.arange(3.0)
    solution = h.solution
    h.solution = np.arange(1000.0)
    assert solution.tolist() == [0.0, 1.0, 2.0] and not solution.flags.writeable


def test_record_lists_refer_to_the_stored_entries():
    r = tv.SimulationResult()
    first = tv.SimulationEvent()
    first.component = "S1"
    r.events = [first, tv.SimulationEvent()]
    r.events[0].value1 = 12.0
    assert r.events[0].value1 == 12.0 and first.value1 == 0.0
    event = r.events[0]
    r.events = [tv.SimulationEvent() for _ in range(100)]
    trace = tv.FallbackTraceEntry()
    trace.action = "gmin_escalation"
    r.fallback_trace = [trace]
    entry = r.fallback_trace[0]
    row = tv.ComponentElectrothermalTelemetry()
    row.component_name = "Q1"
    r.component_electrothermal = [row]
    component = r.component_electrothermal[0]
    metadata = tv.VirtualChannelMetadata()
    metadata.unit = "V"
    r.virtual_channel_metadata = {"probe": metadata}
    r.virtual_channel_metadata["probe"].domain = "electrical"
    channel = r.virtual_channel_metadata["probe"]
    del r
    gc.collect()
    assert (event.component, event.value1) == ("S1", 12.0)
    assert (entry.action, component.component_name, channel.unit, channel.domain) == ("gmin_escalation", "Q1", "V",
                                                                                       "electrical")


def test_nested_records_refer_into_the_result():
    p = tv.PeriodicSteadyStateResult()
    cycle = tv.SimulationResult()
    cycle.states = [np.array([5.0, 6.0])]
    cycle.message = "one period"
    p.last_cycle = cycle
    p.last_cycle.total_steps = 40
    assert (p.last_cycle.total_steps, cycle.total_steps) == (40, 0)
    state = p.last_cycle.states[0]
    p.last_cycle = tv.SimulationResult()
    assert state.tolist() == [5.0, 6.0] and p.last_cycle.message == ""
    r = tv.SimulationResult()
    summary = r.thermal_summary
    summary.max_temperature = 60.0
    row = tv.DeviceThermalTelemetry()
    row.device_name = "Q1"
    summary.device_temperatures = [row]
    device = r.thermal_summary.device_temperatures[0]
    r.thermal_summary = tv.ThermalSummary()
    assert r.thermal_summary.max_temperature == 25.0
    del r, summary
    gc.collect()
    assert device.device_name == "Q1"
    r = tv.SimulationResult()
    r.backend_telemetry.failure_reason = "step_failure"
    r.linear_solver_telemetry.total_solve_calls = 3
    assert (r.backend_telemetry.failure_reason, r.linear_solver_telemetry.total_solve_calls) == ("step_failure", 3)


@pytest.mark.parametrize("value, expected", [
    ([1, 2, 3], [1.0, 2.0, 3.0]), (np.ones((4, 1)), [1.0] * 4), ([], []),
    (np.arange(3, dtype=np.int32), [0.0, 1.0, 2.0]),
])
def test_steady_state_assignment(value, expected):
    for result, name in [(tv.PeriodicSteadyStateResult(), "steady_state"), (tv.HarmonicBalanceResult(), "solution")]:
        setattr(result, name, value)
        assert getattr(result, name).tolist() == expected


@pytest.mark.parametrize("value", [np.ones((4, 2)), np.ones((1, 3)), 5.0, "abc"])
def test_refused_steady_state_keeps_the_previous_vector(value):
    for result, name in [(tv.PeriodicSteadyStateResult(), "steady_state"), (tv.HarmonicBalanceResult(), "solution")]:
        setattr(result, name, [1.0, 2.0])
        with pytest.raises(TypeError):
            setattr(result, name, value)
        assert getattr(result, name).tolist() == [1.0, 2.0]
