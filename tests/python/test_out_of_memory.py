"""A result too large for the memory left raises MemoryError (or is refused up front) and
leaves its owner usable."""

import os
import subprocess
import sys

import pytest

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limits are Linux's"),
    # The sanitizer's runtime maps its own shadow memory and stops the process when a cap refuses it.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="AddressSanitizer needs the address space"),
]

# Runs in a child process: the address space is capped a little above what the process
# already maps, the conversion is tried, then the cap is lifted and the same value is read
# again.
SCRIPT = """
import resource, sys
import numpy
import tarvex.v2 as tv
from circuits import rc_charge
{setup}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + {margin}, hard))
try:
    {expression}
    print("converted")
except (MemoryError, ValueError) as refusal:
    print(type(refusal).__name__)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(len({expression}))
"""

RUN = """
options = tv.SimulationOptions()
options.tstop, options.dt, options.step_mode = 0.2, 1e-6, tv.StepMode.Fixed
result = tv.Simulator(rc_charge(), options).run_transient()
assert result.success
"""

CASES = [
    ("sample times", RUN, "result.time", 1 << 20, "MemoryError", 200001),
    ("state vectors", RUN, "result.states", 1 << 20, "MemoryError", 200001),
    ("state copies", RUN, "result.data", 1 << 20, "MemoryError", 200001),
    # Ten million samples: 160 MB natively fit the cap, their Python list does not, which
    # the waveform knows before it starts.
    ("reference waveform", "rc = tv.RCAnalytical(1e3, 1e-6, 0.0, 5.0)", "rc.waveform(0.0, 1.0, 1e-7)", 400 << 20,
     "ValueError", 10000001),
]


@pytest.mark.parametrize("setup, expression, margin, refusal, length", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_conversion_that_runs_out_of_memory_is_refused(setup, expression, margin, refusal, length):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = SCRIPT.format(setup=setup, expression=expression, margin=margin)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [refusal, str(length)]


# A cap on the address space set before the engine first looks is part of the memory the
# process may use: a run whose output would pass half of it is refused, or cut short as a
# failed run once its steps show that they cannot reach its stop within what the output
# holds, instead of running into std::bad_alloc.
CAPPED_RUN = """
import resource
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
cap = mapped + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
import numpy as np
import tarvex.v2 as tv
from circuits import rc_charge
options = tv.SimulationOptions()
options.tstop, options.dt, options.step_mode = {tstop}, {dt}, {mode}
options.enable_losses = False
# A controller that shrinks every step to the floor: the run is cut short, not refused.
steps = options.timestep_config
steps.safety_factor = {safety}
options.timestep_config = steps
c = rc_charge()
result = tv.Simulator(c, options).run_transient(np.zeros(3))
print(result.success, cap // 2, result.message)
options.tstop = 1e-8
print(tv.Simulator(c, options).run_transient(np.zeros(3)).success)
"""


@pytest.mark.parametrize("run, refused_up_front", [
    (dict(tstop=1.0, dt=1e-11, mode="tv.StepMode.Fixed", safety=0.9), True),
    (dict(tstop=1e-3, dt=1e-5, mode="tv.StepMode.Variable", safety=1e-300), False),
], ids=["window", "steps"])
def test_an_address_space_cap_bounds_the_output(run, refused_up_front):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CAPPED_RUN.format(**run)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    success, half_cap, message = first.split(" ", 2)
    assert success == "False" and second == "True"
    if refused_up_front:
        assert message.startswith("Transient output cannot fit in memory") and message.endswith(f"more than {half_cap} bytes")
    else:
        assert message.startswith("Transient stopped advancing at t=") and "its last 100000 steps" in message


# 400 probes over a million fixed steps store 3.2 GB of channels beside 80 MB of states:
# under a cap of a gibibyte more than the process maps, refused before the first step.
PROBED_RUN = """
import resource
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
cap = mapped + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
import numpy as np
import tarvex.v2 as tv
from circuits import rc_charge
c = rc_charge()
for k in range(400):
    c.add_virtual_component("voltage_probe", f"P{k}", [1, -1])
options = tv.SimulationOptions()
options.tstop, options.dt, options.step_mode = 1.0, 1e-6, tv.StepMode.Fixed
options.enable_losses = False
result = tv.Simulator(c, options).run_transient(np.zeros(3))
print(result.success, cap // 2, result.total_steps, len(result.time), result.message)
options.tstop = 1e-3
result = tv.Simulator(c, options).run_transient(np.zeros(3))
print(result.success, len(result.virtual_channels))
"""


def test_channels_that_cannot_fit_are_refused_before_the_run():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", PROBED_RUN], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    success, half_cap, steps, samples, message = first.split(" ", 4)
    assert (success, steps, samples) == ("False", "0", "0")
    assert message == ("Transient output cannot fit in memory: tstop - tstart = 1 s at steps of at most 1e-06 s "
                       f"stores at least 1e+06 samples of 3 unknowns and 400 channels, more than {half_cap} bytes")
    # A window that fits runs, every probe stored.
    assert second == "True 400"
