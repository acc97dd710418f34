/*
 * Compares a simulated waveform with a reference by taking, for each simulated sample, the nearest
 * reference sample in time. It records the largest, RMS and mean absolute error, the largest
 * relative error and a pass verdict. It also formats results as text, CSV or JSON. Both exports
 * take their measure columns from exported_measures, so their order and scaling match.
 */
#include "drivers/validation.hpp"

#include <array>
#include <cmath>

#include "drivers/nearest_sample.hpp"
#include "drivers/report_text.hpp"

namespace tarvex::v1 {

namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

struct ExportedMeasure {
    const char* key;
    double value;
};

// The measures both exports write after the count, in column order; mean_error is not one.
std::array<ExportedMeasure, 4> exported_measures(const ValidationResult& r) {
    // Relative values are stored as fractions and exported as percentages: a max_relative_error of
    // 0.002 is written as 0.2.
    return {{{"max_error", r.max_error},
             {"rms_error", r.rms_error},
             {"max_relative_pct", r.max_relative_error * 100.0},
             {"threshold_pct", r.error_threshold * 100.0}}};
}

}  // namespace

ValidationResult compare_waveforms(const std::string& name, const std::vector<std::pair<double, double>>& simulated,
                                   const std::vector<std::pair<double, double>>& analytical, double threshold) {
    ValidationResult result;
    result.test_name = name;
    result.error_threshold = threshold;
    // With either list empty, num_points and every error stay zero, and the early return keeps the
    // division by n below from seeing zero.
    if (simulated.empty() || analytical.empty()) {
        result.passed = false;
        return result;
    }
    double max_error = 0.0;
    double max_relative = 0.0;
    double sum = 0.0;
    double sum_squares = 0.0;
    bool first = true;
    const NearestSample nearest(analytical);
    for (const auto& [ts, vs] : simulated) {
        const double reference = nearest.value_near(ts);
        const double error = std::abs(vs - reference);
        const double magnitude = std::abs(reference);
        // A reference at or below 1e-12 in magnitude would give a huge or infinite ratio, so the
        // absolute error stands in. For example, simulated 0.5 against reference 0 gives relative
        // 0.5.
        const double relative = magnitude > 1e-12 ? error / magnitude : error / 1.0;
        // A NaN error anywhere makes its maximum NaN, which fails the pass rule: a sample
        // that could not be compared must not let the comparison pass.
        // Once NaN, a maximum stays NaN: nothing compares greater.
        if (first || std::isnan(error) || error > max_error) {
            max_error = error;
        }
        if (first || std::isnan(relative) || relative > max_relative) {
            max_relative = relative;
        }
        first = false;
        sum += error;
        sum_squares += error * error;
    }
    // n is at least 1 here, because empty input returned above.
    const auto n = static_cast<double>(simulated.size());
    result.num_points = simulated.size();
    result.max_error = max_error;
    result.max_relative_error = max_relative;
    // For example, errors 3 and 4 give an RMS of sqrt((9 + 16) / 2), about 3.54, and a mean of
    // 3.5.
    result.rms_error = std::sqrt(sum_squares / n);
    result.mean_error = sum / n;
    // The bound is inclusive: a relative error of exactly 0.001 passes a threshold of 0.001.
    result.passed = result.max_relative_error <= threshold;
    return result;
}

std::string ValidationResult::to_string() const {
    std::string out = "Test: " + test_name + "\n";
    out += "  Status: ";
    out += passed ? "PASSED" : "FAILED";
    out += "\n  Points: " + std::to_string(num_points) + "\n";
    out += "  Max Error: ";
    // Each value is printed in fixed notation with six decimals; the relative error and the
    // threshold are shown in percent.
    append_fixed(out, max_error, 6);
    out += "\n  RMS Error: ";
    append_fixed(out, rms_error, 6);
    out += "\n  Max Relative: ";
    append_fixed(out, max_relative_error * 100.0, 6);
    out += "%\n  Threshold: ";
    append_fixed(out, error_threshold * 100.0, 6);
    out += "%\n";
    return out;
}

std::string export_validation_csv(const std::vector<ValidationResult>& results) {
    // The last four header names follow the order of exported_measures; mean_error has no column.
    std::string out = "test_name,passed,num_points,max_error,rms_error,max_relative_pct,threshold_pct\n";
    for (const ValidationResult& r : results) {
        append_csv_field(out, r.test_name);
        out += ',';
        out += bool_text(r.passed);
        out += ',' + std::to_string(r.num_points);
        for (const ExportedMeasure& m : exported_measures(r)) {
            out += ',';
            append_scientific(out, m.value);
        }
        out += '\n';
    }
    return out;
}

std::string export_validation_json(const std::vector<ValidationResult>& results) {
    std::string out = "{\n  \"validation_results\": [\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ValidationResult& r = results[i];
        out += "    {\n      \"test_name\": ";
        append_json_string(out, r.test_name);
        out += ",\n      \"passed\": ";
        out += bool_text(r.passed);
        out += ",\n      \"num_points\": " + std::to_string(r.num_points);
        for (const ExportedMeasure& m : exported_measures(r)) {
            out += ",\n      \"";
            out += m.key;
            out += "\": ";
            append_json_number(out, m.value);
        }
        // Every object but the last is followed by a comma, and an empty list yields an empty
        // array.
        out += i + 1 < results.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]\n}\n";
    return out;
}

}  // namespace tarvex::v1
