"""A result too large for the memory left raises MemoryError and leaves its owner usable."""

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
except MemoryError:
    print("MemoryError")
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
    ("sample times", RUN, "result.time", 1 << 20, 200001),
    ("state vectors", RUN, "result.states", 1 << 20, 200001),
    ("state copies", RUN, "result.data", 1 << 20, 200001),
    # Ten million samples: 160 MB natively fit the cap, their Python list does not.
    ("reference waveform", "rc = tv.RCAnalytical(1e3, 1e-6, 0.0, 5.0)", "rc.waveform(0.0, 1.0, 1e-7)", 400 << 20,
     10000001),
]


@pytest.mark.parametrize("setup, expression, margin, length", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_conversion_that_runs_out_of_memory_raises_memory_error(setup, expression, margin, length):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = SCRIPT.format(setup=setup, expression=expression, margin=margin)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", str(length)]
