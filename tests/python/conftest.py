import signal

import pytest


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt, as in an interactive session, also where the tests
    were started in the background: a background job ignores SIGINT, and then
    _thread.interrupt_main does nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
