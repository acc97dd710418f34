import importlib
import sys

import pytest

import tarvex
import tarvex.v2 as tv
from tarvex import _tarvex


def test_version_and_package_alias():
    assert tv.__version__ == "2.0.0"
    assert tarvex.__version__ == "2.0.0"
    assert tv is _tarvex


def test_module_docstring():
    doc = tv.__doc__
    assert doc.startswith("\n        TarvexCore v2 - High-Performance Circuit Simulation API\n\n")
    assert doc.endswith("\n    ")
    assert "        This module provides the new v2 API with:\n" in doc
    assert "        - Policy-based solver configuration\n" in doc
    assert "            import tarvex.v2 as tv\n" in doc
    assert "            dc_config.strategy = tv.DCStrategy.Auto\n" in doc


def test_reimport_and_reload_keep_the_same_module():
    name = _tarvex.__name__
    first = sys.modules[name]
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is first
    assert importlib.reload(again) is first
    assert again.__version__ == "2.0.0"
