/*
 * Derives benchmark figures from a timing total and formats the records as a readable report, as
 * CSV and as JSON. average_ms turns total_ns into a per-iteration mean, and timesteps_per_second
 * builds on that mean. All three formats write the same figures through the report_text helpers:
 * milliseconds with three decimals and throughput with none. Both divisions return 0.0 instead of
 * dividing by zero.
 */
#include "drivers/benchmark.hpp"

#include "drivers/report_text.hpp"

namespace tarvex::v1 {

namespace {

// Shifting by 10 divides by 1024 and truncates: 1536 bytes print as 1.
std::string peak_memory_kb(const BenchmarkResult& r) { return std::to_string(r.peak_memory_bytes >> 10); }

void append_ms(std::string& out, double value) { append_fixed(out, value, 3); }

void append_throughput(std::string& out, const BenchmarkResult& r) { append_fixed(out, r.timesteps_per_second(), 0); }

}  // namespace

// For example, total_ns 5,000,000 over 4 iterations is 5 ms / 4 = 1.25 ms.
double BenchmarkTiming::average_ms() const {
    if (iterations == 0) {
        return 0.0;
    }
    return static_cast<double>(total_ns) / 1e6 / static_cast<double>(iterations);
}

// For example, 1000 steps at a 2 ms average give 1000 * 1000 / 2 = 500,000 steps per second.
double BenchmarkResult::timesteps_per_second() const {
    if (timing.iterations == 0) {
        return 0.0;
    }
    const double average = timing.average_ms();
    if (average <= 0.0) {
        return 0.0;
    }
    return static_cast<double>(num_timesteps) * 1000.0 / average;
}

std::string BenchmarkResult::to_string() const {
    std::string out = "Benchmark: " + circuit_name + "\n";
    out += "  Nodes: " + std::to_string(num_nodes) + ", Devices: " + std::to_string(num_devices) + "\n";
    out += "  Timesteps: " + std::to_string(num_timesteps) + "\n";
    out += "  Average: ";
    append_ms(out, timing.average_ms());
    out += " ms\n  Min: ";
    append_ms(out, timing.min_ms());
    out += " ms, Max: ";
    append_ms(out, timing.max_ms());
    out += " ms\n  Throughput: ";
    append_throughput(out, *this);
    out += " steps/s\n  Peak Memory: " + peak_memory_kb(*this) + " KB\n";
    return out;
}

std::string export_benchmark_csv(const std::vector<BenchmarkResult>& results) {
    // The header's column order must match the order of the appends below. An empty results vector
    // yields the header alone.
    std::string out = "circuit_name,num_nodes,num_devices,num_timesteps,avg_ms,min_ms,max_ms,peak_memory_kb,throughput\n";
    for (const BenchmarkResult& r : results) {
        // Only circuit_name goes through append_csv_field; the other columns are numbers.
        append_csv_field(out, r.circuit_name);
        out += ',' + std::to_string(r.num_nodes) + ',' + std::to_string(r.num_devices) + ',' +
               std::to_string(r.num_timesteps) + ',';
        append_ms(out, r.timing.average_ms());
        out += ',';
        append_ms(out, r.timing.min_ms());
        out += ',';
        append_ms(out, r.timing.max_ms());
        out += ',' + peak_memory_kb(r) + ',';
        append_throughput(out, r);
        out += '\n';
    }
    return out;
}

std::string export_benchmark_json(const std::vector<BenchmarkResult>& results) {
    std::string out = "{\n  \"benchmarks\": [\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const BenchmarkResult& r = results[i];
        out += "    {\n      \"circuit_name\": ";
        append_json_string(out, r.circuit_name);
        out += ",\n      \"num_nodes\": " + std::to_string(r.num_nodes);
        out += ",\n      \"num_devices\": " + std::to_string(r.num_devices);
        out += ",\n      \"num_timesteps\": " + std::to_string(r.num_timesteps);
        out += ",\n      \"avg_ms\": ";
        append_ms(out, r.timing.average_ms());
        out += ",\n      \"min_ms\": ";
        append_ms(out, r.timing.min_ms());
        out += ",\n      \"max_ms\": ";
        append_ms(out, r.timing.max_ms());
        out += ",\n      \"peak_memory_kb\": " + peak_memory_kb(r);
        out += ",\n      \"throughput\": ";
        append_throughput(out, r);
        // The last object has no trailing comma. With no results, the array is written as an
        // opening and a closing bracket with nothing between.
        out += i + 1 < results.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]\n}\n";
    return out;
}

}  // namespace tarvex::v1
