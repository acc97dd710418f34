"""Benchmark timing and result records and their text, CSV and JSON reports."""

import csv
import io
import json

import pytest

import tarvex.v2 as tv

INT64_MAX_MS = 9223372036854775807 / 1e6
CSV_HEADER = "circuit_name,num_nodes,num_devices,num_timesteps,avg_ms,min_ms,max_ms,peak_memory_kb,throughput\n"


def test_default_timing():
    t = tv.BenchmarkTiming()
    assert (t.name, t.iterations) == ("", 0)
    assert (t.average_ms(), t.total_ms(), t.max_ms()) == (0.0, 0.0, 0.0)
    assert t.min_ms() == INT64_MAX_MS
    assert t.min_ms() == pytest.approx(9223372036854.775, abs=1e-3)
    t.iterations = 5
    assert t.average_ms() == 0.0
    with pytest.raises(TypeError):
        t.iterations = -1


def test_default_result():
    r = tv.BenchmarkResult()
    assert (r.circuit_name, r.num_nodes, r.num_devices, r.num_timesteps, r.simulation_time) == ("", 0, 0, 0, 0.0)
    assert r.timesteps_per_second() == 0.0
    assert r.to_string() == ("Benchmark: \n  Nodes: 0, Devices: 0\n  Timesteps: 0\n  Average: 0.000 ms\n"
                             "  Min: 9223372036854.775 ms, Max: 0.000 ms\n  Throughput: 0 steps/s\n"
                             "  Peak Memory: 0 KB\n")
    r.timing.iterations = 5
    assert r.timesteps_per_second() == 0.0


def test_timing_is_a_reference_and_assignment_copies():
    r = tv.BenchmarkResult()
    r.timing.iterations = 7
    r.timing.name = "inner"
    assert (r.timing.iterations, r.timing.name) == (7, "inner")
    separate = tv.BenchmarkTiming()
    separate.iterations = 3
    r.timing = separate
    separate.iterations = 9
    assert r.timing.iterations == 3
    held = r.timing
    del r
    assert held.iterations == 3


def test_reports_of_records_filled_from_python():
    r = tv.BenchmarkResult()
    r.circuit_name, r.num_nodes, r.num_devices, r.num_timesteps = "buck", 4, 6, 1000
    line = "buck,4,6,1000,0.000,9223372036854.775,0.000,0,0\n"
    assert tv.export_benchmark_csv([r]) == CSV_HEADER + line
    assert tv.export_benchmark_csv([]) == CSV_HEADER
    assert tv.export_benchmark_csv(x for x in [r]) == CSV_HEADER + line
    assert tv.export_benchmark_csv((r, r)) == CSV_HEADER + line + line
    record = json.loads(tv.export_benchmark_json([r]))["benchmarks"][0]
    assert record == {"circuit_name": "buck", "num_nodes": 4, "num_devices": 6, "num_timesteps": 1000,
                      "avg_ms": 0.0, "min_ms": pytest.approx(INT64_MAX_MS, abs=1e-3), "max_ms": 0.0,
                      "peak_memory_kb": 0, "throughput": 0}
    default_line = tv.export_benchmark_csv([tv.BenchmarkResult()]).split("\n")[1]
    assert default_line == ",0,0,0,0.000,9223372036854.775,0.000,0,0"


def test_json_layout():
    assert tv.export_benchmark_json([]) == '{\n  "benchmarks": [\n  ]\n}\n'
    text = tv.export_benchmark_json([tv.BenchmarkResult(), tv.BenchmarkResult()])
    assert text.count("    },\n") == 1 and text.endswith("    }\n  ]\n}\n")
    assert '      "avg_ms": 0.000,\n' in text and '      "throughput": 0\n' in text
    assert len(json.loads(text)["benchmarks"]) == 2


@pytest.mark.parametrize("name", ['quote " inside', "back\\slash", "line\nbreak", "a,b", "ctl\x1f"])
def test_names_never_break_the_reports(name):
    r = tv.BenchmarkResult()
    r.circuit_name = name
    assert json.loads(tv.export_benchmark_json([r]))["benchmarks"][0]["circuit_name"] == name
    rows = list(csv.reader(io.StringIO(tv.export_benchmark_csv([r]), newline="")))
    assert len(rows) == 2 and len(rows[1]) == 9 and rows[1][0] == name
    assert r.to_string().startswith("Benchmark: " + name + "\n")


def test_reports_refuse_other_items():
    for bad in ("abc", b"abc", 3, [None], [tv.ValidationResult_v2()]):
        with pytest.raises(TypeError):
            tv.export_benchmark_csv(bad)
        with pytest.raises(TypeError):
            tv.export_benchmark_json(bad)
