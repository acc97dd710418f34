"""Waveform comparison against references, and the validation reports as text, CSV and JSON."""

import csv
import io
import json
import math
import sys

import numpy as np
import pytest

import tarvex.v2 as tv

NAN = float("nan")
CSV_HEADER = "test_name,passed,num_points,max_error,rms_error,max_relative_pct,threshold_pct\n"


def rc_reference():
    return tv.RCAnalytical(1e3, 1e-6, 1.0, 5.0).waveform(0.0, 5e-3, 1e-4)


def test_default_record():
    r = tv.ValidationResult_v2()
    assert (r.test_name, r.passed, r.num_points, r.error_threshold) == ("", False, 0, 0.001)
    assert (r.max_error, r.rms_error, r.max_relative_error, r.mean_error) == (0.0, 0.0, 0.0, 0.0)
    assert r.to_string() == ("Test: \n  Status: FAILED\n  Points: 0\n  Max Error: 0.000000\n"
                             "  RMS Error: 0.000000\n  Max Relative: 0.000000%\n  Threshold: 0.100000%\n")


def test_waveform_against_itself_passes_with_zero_error():
    ref = rc_reference()
    r = tv.compare_waveforms("rc", ref, ref)
    assert r.passed and r.num_points == len(ref) == 51
    assert (r.max_error, r.rms_error, r.max_relative_error, r.mean_error) == (0.0, 0.0, 0.0, 0.0)
    assert r.test_name == "rc" and r.error_threshold == 0.001
    assert tv.compare_waveforms("rc", ref, ref, threshold=0.0).passed


def test_constant_offset_gives_that_error_everywhere():
    ref = rc_reference()
    shifted = [(t, v + 0.01) for t, v in ref]
    r = tv.compare_waveforms("offset", shifted, ref, 0.02)
    assert r.max_error == pytest.approx(0.01, rel=1e-12)
    assert r.rms_error == pytest.approx(0.01, rel=1e-12)
    assert r.mean_error == pytest.approx(0.01, rel=1e-12)
    # The reference is smallest (1 V) at t = 0, so the largest relative error is 1 %.
    assert r.max_relative_error == pytest.approx(0.01, rel=1e-12)
    assert r.passed
    assert not tv.compare_waveforms("offset", shifted, ref, 0.005).passed


def test_statistics_of_known_errors():
    analytical = [(0.0, 2.0), (1.0, 4.0), (2.0, 0.0)]
    simulated = [(0.1, 2.5), (0.9, 3.0), (2.0, 0.5)]
    r = tv.compare_waveforms("errors", simulated, analytical, 1.0)
    assert r.max_error == 1.0
    assert r.mean_error == pytest.approx(2.0 / 3.0)
    assert r.rms_error == pytest.approx(((0.25 + 1.0 + 0.25) / 3) ** 0.5)
    # A zero reference makes the relative error the absolute one.
    assert r.max_relative_error == 0.5
    assert r.passed


def test_equal_distances_take_the_first_reference_in_the_list():
    r = tv.compare_waveforms("tie", [(1.0, 5.0)], [(2.0, 5.0), (0.0, 1.0)])
    assert r.max_error == 0.0 and r.passed


@pytest.mark.parametrize("simulated, analytical", [([], [(0.0, 1.0)]), ([(0.0, 1.0)], []), ([], [])])
def test_empty_waveform_fails(simulated, analytical):
    r = tv.compare_waveforms("empty", simulated, analytical, 0.5)
    assert (r.test_name, r.passed, r.num_points, r.error_threshold) == ("empty", False, 0, 0.5)
    assert r.max_error == r.rms_error == r.max_relative_error == r.mean_error == 0.0


def test_relative_error_equal_to_threshold_passes():
    threshold = 0.25
    r = tv.compare_waveforms("edge", [(0.0, 5.0)], [(0.0, 4.0)], threshold)
    assert r.max_relative_error == threshold and r.passed
    import math
    assert not tv.compare_waveforms("edge", [(0.0, 5.0)], [(0.0, 4.0)], math.nextafter(threshold, 0.0)).passed


def scanned_comparison(simulated, analytical, threshold):
    """compare_waveforms written out plainly: each simulated sample against every analytical
    one in list order, the first strictly nearest in time taken."""
    times = np.array([ta for ta, _ in analytical])
    errors, relatives = [], []
    for ts, vs in simulated:
        # The first of the least distances below the largest double, one that is not a number
        # never nearer; 0 where there is none.
        reference = 0.0
        if times.size:
            with np.errstate(invalid="ignore", over="ignore"):  # infinite and huge times
                distances = np.abs(ts - times)
            distances[np.isnan(distances)] = np.inf
            nearest = int(np.argmin(distances))
            if distances[nearest] < sys.float_info.max:
                reference = analytical[nearest][1]
        error = abs(vs - reference)
        errors.append(error)
        relatives.append(error / abs(reference) if abs(reference) > 1e-12 else error)

    def largest(values):
        # Any NaN makes the maximum NaN.
        top = values[0]
        for v in values[1:]:
            if not math.isnan(top) and (math.isnan(v) or v > top):
                top = v
        return top

    total, squares = 0.0, 0.0
    for e in errors:
        total += e
        squares += e * e
    n = len(simulated)
    return (largest(errors), math.sqrt(squares / n), largest(relatives), total / n, n,
            largest(relatives) <= threshold)


def grid(rng, n, span):
    """n unsorted, non-uniform times within span, with repeats."""
    t = np.sort(rng.uniform(0.0, span, n)) ** 1.5 / span ** 0.5
    t[rng.integers(0, n, n // 10)] = t[rng.integers(0, n, n // 10)]
    return rng.permutation(t)


def awkward_waveforms():
    rng = np.random.default_rng(38)
    cases = []
    for size_a, size_s in [(1, 7), (2, 2), (50, 400), (400, 50), (3000, 3000)]:
        ta = grid(rng, size_a, 1e-3)
        # Simulated times reach past both ends of the reference and hit its own times exactly.
        ts = np.concatenate([rng.uniform(-2e-4, 1.2e-3, size_s), ta[: size_s // 4]])
        analytical = [(float(t), float(np.sin(3e3 * t) + rng.choice([0.0, 1e-13, 2.0]))) for t in ta]
        simulated = [(float(t), float(np.sin(3e3 * t) + 1e-3 * rng.standard_normal())) for t in ts]
        cases.append((simulated, analytical))
    inf = float("inf")
    # Times that are not finite, halfway ties in either list order, equal times with other
    # values, and magnitudes at which every distance rounds to the same double.
    cases.append(([(NAN, 1.0), (inf, 2.0), (-inf, 3.0), (1.0, 5.0), (0.5, 1.0), (3.0, 0.0)],
                  [(2.0, 5.0), (0.0, 1.0), (1.0, 4.0), (1.0, 6.0), (NAN, 9.0), (inf, 8.0), (-inf, 7.0)]))
    cases.append(([(1e20, 1.0), (-1e20, 2.0), (1e308, 3.0), (-1e308, 4.0)],
                  [(3.0, 1.5), (1.0, 2.5), (2.0, 3.5), (-1e308, 4.5), (1e308, 5.5)]))
    cases.append(([(0.0, 1.0), (-0.0, 2.0), (5e-324, 3.0)], [(-0.0, 1.0), (0.0, 2.0), (-5e-324, 3.0)]))
    cases.append(([(1.0, 1.0)], [(NAN, 1.0), (inf, 2.0)]))
    return cases


@pytest.mark.parametrize("simulated, analytical", awkward_waveforms())
def test_comparison_equals_the_plain_scan(simulated, analytical):
    r = tv.compare_waveforms("scan", simulated, analytical, 0.05)
    got = (r.max_error, r.rms_error, r.max_relative_error, r.mean_error, r.num_points, r.passed)
    expected = scanned_comparison(simulated, analytical, 0.05)
    # To the bit: the same reference value for every sample, summed in the same order.
    assert [repr(v) for v in got] == [repr(v) for v in expected]


@pytest.mark.parametrize("simulated, analytical", [
    ([(0.0, 1.0), (1.0, NAN), (2.0, 3.0)], [(0.0, 1.0), (1.0, 2.0), (2.0, 3.0)]),
    ([(0.0, NAN), (1.0, 2.0)], [(0.0, 1.0), (1.0, 2.0)]),
    ([(0.0, 1.0), (1.0, 2.0)], [(0.0, 1.0), (1.0, NAN)]),
    ([(0.0, 1.0), (1.0, float("inf"))], [(0.0, 1.0), (1.0, float("inf"))]),
])
def test_an_error_that_is_not_a_number_fails_the_comparison(simulated, analytical):
    r = tv.compare_waveforms("nan", simulated, analytical, threshold=1e9)
    assert not r.passed and r.num_points == len(simulated)
    assert math.isnan(r.max_error) and math.isnan(r.max_relative_error)
    # The same record compares clean waveforms again.
    assert tv.compare_waveforms("clean", analytical[:1], analytical[:1]).passed


def test_numbers_that_are_not_finite_are_null_in_json_and_text_in_csv():
    r = tv.ValidationResult_v2()
    r.test_name, r.max_error, r.rms_error, r.max_relative_error = "odd", NAN, float("inf"), float("-inf")
    record = json.loads(tv.export_validation_json([r, tv.ValidationResult_v2()]))["validation_results"][0]
    assert (record["max_error"], record["rms_error"], record["max_relative_pct"]) == (None, None, None)
    assert record["threshold_pct"] == 0.1
    assert tv.export_validation_csv([r]).split("\n")[1] == "odd,false,0,nan,inf,-inf,1.000000e-01"


def test_to_string_of_a_comparison():
    r = tv.compare_waveforms("step", [(0.0, 1.01), (1.0, 2.0)], [(0.0, 1.0), (1.0, 2.0)])
    lines = r.to_string().split("\n")
    assert lines[0] == "Test: step" and lines[1] == "  Status: FAILED" and lines[2] == "  Points: 2"
    assert lines[3] == "  Max Error: 0.010000" and lines[5] == "  Max Relative: 1.000000%"
    assert lines[6] == "  Threshold: 0.100000%" and lines[7] == ""


def test_csv_export():
    assert tv.export_validation_csv([]) == CSV_HEADER
    r = tv.compare_waveforms("rc", [(0.0, 1.1)], [(0.0, 1.0)], 0.2)
    text = tv.export_validation_csv([r, tv.ValidationResult_v2()])
    assert text == (CSV_HEADER
                    + "rc,true,1,1.000000e-01,1.000000e-01,1.000000e+01,2.000000e+01\n"
                    + ",false,0,0.000000e+00,0.000000e+00,0.000000e+00,1.000000e-01\n")


@pytest.mark.parametrize("name", ["a,b", 'say "hi"', "line\nbreak", "cr\rname", "back\\slash", "plain"])
def test_csv_names_keep_their_column(name):
    r = tv.ValidationResult_v2()
    r.test_name = name
    rows = list(csv.reader(io.StringIO(tv.export_validation_csv([r]), newline="")))
    assert len(rows) == 2 and len(rows[1]) == 7
    assert rows[1][0] == name
    if name in ("plain", "back\\slash"):
        assert tv.export_validation_csv([r]).split("\n")[1].startswith(name + ",")


def test_json_export():
    empty = tv.export_validation_json([])
    assert empty == '{\n  "validation_results": [\n  ]\n}\n'
    assert json.loads(empty) == {"validation_results": []}
    first = tv.compare_waveforms("rc", [(0.0, 1.1)], [(0.0, 1.0)], 0.2)
    text = tv.export_validation_json([first, tv.ValidationResult_v2()])
    assert text.count("\n    },\n") == 1 and text.endswith("    }\n  ]\n}\n")
    assert '      "threshold_pct": 2.000000e+01\n' in text
    records = json.loads(text)["validation_results"]
    assert records[0] == {"test_name": "rc", "passed": True, "num_points": 1, "max_error": pytest.approx(0.1),
                          "rms_error": pytest.approx(0.1), "max_relative_pct": pytest.approx(10.0),
                          "threshold_pct": 20.0}
    assert records[1]["threshold_pct"] == 0.1 and records[1]["passed"] is False


@pytest.mark.parametrize("name", ['quote " inside', "back\\slash", "line\nbreak", "tab\tand\x01ctl", "a,b", "Ω"])
def test_json_names_are_escaped(name):
    r = tv.ValidationResult_v2()
    r.test_name = name
    assert json.loads(tv.export_validation_json([r]))["validation_results"][0]["test_name"] == name


def test_exports_copy_the_records():
    r = tv.ValidationResult_v2()
    r.test_name = "before"
    results = [r]
    text = tv.export_validation_csv(results)
    r.test_name = "after"
    assert "before" in text and tv.export_validation_csv(results).split("\n")[1].startswith("after,")


def test_wrong_arguments_are_type_errors():
    with pytest.raises(TypeError):
        tv.compare_waveforms("x", [(0.0,)], [(0.0, 1.0)])
    with pytest.raises(TypeError):
        tv.export_validation_csv([tv.BenchmarkResult()])
    with pytest.raises(TypeError):
        tv.ValidationResult_v2().num_points = -1
