"""The user documents under docs/ against the engine they describe.

The netlist reference is written by hand; the names it must cover are taken from the
parser's own tables in the sources, so a component type, diagnostic code or simulation key
added to the parser without a line in the reference fails here. Every Python snippet of
the workflow guide runs as written, in order, in one namespace, as a reader would paste
them into one session.
"""

import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PARSER = ROOT / "src" / "tarvex" / "parser"


def parser_component_types():
    table = (PARSER / "component_types.cpp").read_text()
    return set(re.findall(r'\{"([a-z_]+)", \{\d+, (?:\d+|open)\}', table))


def diagnostic_codes():
    codes = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        codes |= set(re.findall(r"TARVEX_YAML_[EW]_[A-Z][A-Z_]*[A-Z]", source.read_text()))
    return codes


def simulation_section_keys():
    keys = set()
    for name in ("simulation_section.cpp", "solver_settings.cpp", "loss_block.cpp", "thermal_block.cpp"):
        text = (PARSER / name).read_text()
        for body in re.findall(r"_keys\s*=\s*std::to_array<std::string_view>\(\s*\{(.*?)\}\s*\)", text, re.S):
            keys |= set(re.findall(r'"([a-z_]+)"', body))
        for body in re.findall(r"_keys\(\) \{\s*static const std::unordered_set<std::string> keys\{(.*?)\};", text, re.S):
            keys |= set(re.findall(r'"([a-z_]+)"', body))
    return keys


def test_netlist_reference_names_every_type_code_and_key():
    text = (DOCS / "netlist.md").read_text()
    in_backticks = set(re.findall(r"`([^`\n]+)`", text))
    types = parser_component_types()
    codes = diagnostic_codes()
    keys = simulation_section_keys()
    # The extraction itself must have found the tables, or this test would pass on nothing.
    assert len(types) >= 47 and len(codes) >= 20 and len(keys) >= 80
    missing_types = sorted(t for t in types if t not in in_backticks)
    missing_codes = sorted(c for c in codes if c not in in_backticks)
    missing_keys = sorted(k for k in keys if not re.search(rf"(?<![A-Za-z_]){k}(?![A-Za-z_])", text))
    assert (missing_types, missing_codes, missing_keys) == ([], [], [])


def python_snippets():
    text = (DOCS / "python.md").read_text()
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def test_python_guide_snippets_run_as_written(monkeypatch, capsys):
    snippets = python_snippets()
    assert len(snippets) >= 10
    monkeypatch.chdir(ROOT)
    namespace = {"__name__": "__docs__"}
    for number, code in enumerate(snippets, 1):
        try:
            exec(compile(code, f"docs/python.md snippet {number}", "exec"), namespace)
        except Exception as error:  # noqa: BLE001 - name the snippet that failed
            pytest.fail(f"snippet {number} raised {error!r}:\n{code}")
