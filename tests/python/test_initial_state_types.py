"""Initial states and guesses take real numbers only: bools, complex numbers and text are refused."""

import numpy as np
import pytest

import tarvex.v2 as tv
from circuits import RC_V, rc_charge


def shared(c, x0):
    buffers = dict(time_buffer=np.zeros(20), states_buffer=np.zeros((20, 3)), status_buffer=np.zeros(3, np.int64))
    return tv.run_transient_shared(c, 0.0, 1e-4, 1e-5, x0, **buffers)


def periodic_options():
    options = tv.PeriodicSteadyStateOptions()
    options.period = 1e-4
    return options


def harmonic_options():
    options = tv.HarmonicBalanceOptions()
    options.period, options.num_samples = 1e-4, 8
    return options


# Each entry point with an initial state, and how its outcome reads as a success.
ENTRY_POINTS = {
    "Simulator.run_transient": (lambda c, x0: tv.Simulator(c).run_transient(x0), lambda r: r.success),
    "Simulator.run_periodic_shooting": (lambda c, x0: tv.Simulator(c).run_periodic_shooting(x0, periodic_options()),
                                        lambda r: r.success),
    "Simulator.run_harmonic_balance": (lambda c, x0: tv.Simulator(c).run_harmonic_balance(x0, harmonic_options()),
                                       lambda r: r.success),
    "run_transient": (lambda c, x0: tv.run_transient(c, 0.0, 1e-4, 1e-5, x0), lambda r: r[2]),
    "run_transient_streaming": (lambda c, x0: tv.run_transient_streaming(c, 0.0, 1e-4, 1e-5, x0), lambda r: r[2]),
    "run_transient_shared": (shared, lambda r: r[0]),
    "solve_dc": (lambda c, x0: tv.solve_dc(c, x0), lambda r: r.success()),
}

STEADY = [RC_V, RC_V, 0.0]
REFUSED = {
    "bool array": np.array([True, True, False]),
    "bool list": [True, True, False],
    "complex array": np.array(STEADY, dtype=complex),
    "complex list": [RC_V + 0j, RC_V, 0.0],
    "string array": np.array(["5", "5", "0"]),
    "string list": ["5", "5", "0"],
    "object array": np.array(STEADY, dtype=object),
}
ACCEPTED = {"float list": STEADY, "int array": np.array([5, 5, 0]), "float32 array": np.array(STEADY, np.float32),
            "column": np.array(STEADY).reshape(3, 1)}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("kind", REFUSED)
def test_an_initial_state_that_is_not_real_numbers_is_a_type_error(entry, kind):
    call, succeeded = ENTRY_POINTS[entry]
    c = rc_charge()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(c, REFUSED[kind])
    assert succeeded(call(c, np.array(STEADY)))


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("kind", ACCEPTED)
def test_real_numbers_in_any_numeric_form_are_taken(entry, kind):
    call, succeeded = ENTRY_POINTS[entry]
    assert succeeded(call(rc_charge(), ACCEPTED[kind]))


@pytest.mark.parametrize("entry", ["Simulator.run_transient", "run_transient", "run_transient_shared"])
def test_a_start_state_whose_losses_overflow_fails_saying_so(entry):
    # 1e200 V across a resistor: its loss is infinite. The run said the loss "mismatched";
    # the shared-buffer run, which keeps no samples to sum, said nothing.
    call, succeeded = ENTRY_POINTS[entry]
    result = call(rc_charge(), [0.0, 1e200, 0.0])
    message = result.message if entry.startswith("Simulator") else result[-1]
    assert not succeeded(result)
    assert message.endswith("loss of component 'R1' is not finite: its voltages or currents overflow")
