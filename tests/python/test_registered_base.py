"""The common base of the module's classes cannot be instantiated on its own, and says so."""

import pytest

import tarvex.v2 as tv

BASE = tv.Circuit.__mro__[1]


class PlainSubclass(BASE):
    pass


@pytest.mark.parametrize("make", [
    lambda: BASE(),
    lambda: BASE.__new__(BASE),
    lambda: PlainSubclass(),
    lambda: tv.Circuit.__new__(BASE),
], ids=["call", "__new__", "subclass", "registered __new__"])
def test_instantiating_the_base_raises_type_error(make):
    # It aborted the interpreter.
    with pytest.raises(TypeError, match="no pybind11-registered base types"):
        make()
    assert tv.Circuit().num_nodes() == 0
