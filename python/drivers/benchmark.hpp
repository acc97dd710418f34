#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvex::v1 {

// Durations of a repeated measurement, in nanoseconds; filled by the caller.
struct BenchmarkTiming {
    std::string name;
    std::int64_t total_ns = 0;
    std::int64_t min_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_ns = 0;
    std::uint64_t iterations = 0;

    double average_ms() const;
    double min_ms() const { return static_cast<double>(min_ns) / 1e6; }
    double max_ms() const { return static_cast<double>(max_ns) / 1e6; }
    double total_ms() const { return static_cast<double>(total_ns) / 1e6; }
};

// A circuit's size with the timing of its runs.
struct BenchmarkResult {
    std::string circuit_name;
    std::uint64_t num_nodes = 0;
    std::uint64_t num_devices = 0;
    std::uint64_t num_timesteps = 0;
    BenchmarkTiming timing;
    std::uint64_t peak_memory_bytes = 0;
    double simulation_time = 0.0;

    // 0 without iterations or with a non-positive average, so the reports never hold NaN
    // or an infinity.
    double timesteps_per_second() const;
    // Seven lines, each ending with a line feed.
    std::string to_string() const;
};

std::string export_benchmark_csv(const std::vector<BenchmarkResult>& results);
std::string export_benchmark_json(const std::vector<BenchmarkResult>& results);

}  // namespace tarvex::v1
