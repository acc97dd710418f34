#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::v1 {

// Error statistics of a simulated waveform against a reference, with the pass verdict.
struct ValidationResult {
    std::string test_name;
    bool passed = false;
    double max_error = 0.0;
    double rms_error = 0.0;
    double max_relative_error = 0.0;  // fraction, 0.01 is one percent
    double mean_error = 0.0;
    std::uint64_t num_points = 0;
    double error_threshold = 0.001;   // largest relative error that passes, fraction

    // Seven lines, each ending with a line feed.
    std::string to_string() const;
};

// Each simulated (time, value) sample is compared with the analytical sample nearest in
// time (the first one on ties); passes when the largest relative error is within threshold.
ValidationResult compare_waveforms(const std::string& name, const std::vector<std::pair<double, double>>& simulated,
                                   const std::vector<std::pair<double, double>>& analytical, double threshold = 0.001);

std::string export_validation_csv(const std::vector<ValidationResult>& results);
std::string export_validation_json(const std::vector<ValidationResult>& results);

}  // namespace tarvex::v1
