/*
 * Checks the benchmark records: the millisecond and throughput values derived from the nanosecond
 * timing, the text report, and the CSV and JSON exports. The buck fixture supplies numbers whose
 * derived values are exact, so each output can be compared as a whole string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "drivers/benchmark.hpp"

using namespace tarvex::v1;

namespace {

// 1000 steps timed four times for 10 ms in all: 2.5 ms a run, 400000 steps per second.
BenchmarkResult buck_result() {
    BenchmarkResult r;
    r.circuit_name = "buck";
    r.num_nodes = 4;
    r.num_devices = 6;
    r.num_timesteps = 1000;
    r.timing.total_ns = 10'000'000;
    r.timing.min_ns = 2'000'000;
    r.timing.max_ns = 3'250'000;
    r.timing.iterations = 4;
    // One byte short of 1 MiB, so the reports show it truncated to 1023 KB and not rounded up to
    // 1024.
    r.peak_memory_bytes = 1048575;
    return r;
}

}  // namespace

TEST(BenchmarkRecords, DerivedValues) {
    const BenchmarkResult r = buck_result();
    EXPECT_DOUBLE_EQ(r.timing.average_ms(), 2.5);
    EXPECT_DOUBLE_EQ(r.timing.total_ms(), 10.0);
    EXPECT_DOUBLE_EQ(r.timing.min_ms(), 2.0);
    EXPECT_DOUBLE_EQ(r.timing.max_ms(), 3.25);
    EXPECT_DOUBLE_EQ(r.timesteps_per_second(), 400000.0);

    BenchmarkTiming fresh;
    // A fresh timing starts min_ns at the int64 maximum so that any first sample lowers it. The
    // conversion to milliseconds applies no special case to it.
    EXPECT_EQ(fresh.min_ns, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fresh.min_ms(), static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e6);
    // With total_ns still at zero, the average is 0 whatever the iteration count.
    fresh.iterations = 5;
    EXPECT_EQ(fresh.average_ms(), 0.0);

    BenchmarkResult negative = buck_result();
    // A negative total yields a throughput of 0 and not a negative rate.
    negative.timing.total_ns = -5;
    EXPECT_EQ(negative.timesteps_per_second(), 0.0);
}

TEST(BenchmarkRecords, TextReport) {
    EXPECT_EQ(buck_result().to_string(),
              "Benchmark: buck\n"
              "  Nodes: 4, Devices: 6\n"
              "  Timesteps: 1000\n"
              "  Average: 2.500 ms\n"
              "  Min: 2.000 ms, Max: 3.250 ms\n"
              "  Throughput: 400000 steps/s\n"
              "  Peak Memory: 1023 KB\n");
}

TEST(BenchmarkRecords, CsvAndJsonReports) {
    BenchmarkResult second = buck_result();
    // The comma and quotes force CSV quoting, with each inner quote doubled, and force JSON
    // backslash escapes.
    second.circuit_name = "a,\"b\"";
    // Exactly 1 MiB, which shows as 1024 KB.
    second.peak_memory_bytes = 1048576;
    second.timing.total_ns = 1;  // rounds to 0.000 ms and a throughput far above a whole number
    // 1 ns over 3 runs gives a third of a nanosecond a run, and 1000 steps at that rate is 3e12
    // steps per second.
    second.timing.iterations = 3;
    const std::vector<BenchmarkResult> results{buck_result(), second};

    EXPECT_EQ(export_benchmark_csv(results),
              "circuit_name,num_nodes,num_devices,num_timesteps,avg_ms,min_ms,max_ms,peak_memory_kb,throughput\n"
              "buck,4,6,1000,2.500,2.000,3.250,1023,400000\n"
              "\"a,\"\"b\"\"\",4,6,1000,0.000,2.000,3.250,1024,3000000000000\n");
    EXPECT_EQ(export_benchmark_json({buck_result()}),
              "{\n"
              "  \"benchmarks\": [\n"
              "    {\n"
              "      \"circuit_name\": \"buck\",\n"
              "      \"num_nodes\": 4,\n"
              "      \"num_devices\": 6,\n"
              "      \"num_timesteps\": 1000,\n"
              "      \"avg_ms\": 2.500,\n"
              "      \"min_ms\": 2.000,\n"
              "      \"max_ms\": 3.250,\n"
              "      \"peak_memory_kb\": 1023,\n"
              "      \"throughput\": 400000\n"
              "    }\n"
              "  ]\n"
              "}\n");
    const std::string two = export_benchmark_json(results);
    // Consecutive JSON records are joined by a comma after the closing brace.
    EXPECT_NE(two.find("    },\n    {\n      \"circuit_name\": \"a,\\\"b\\\"\",\n"), std::string::npos);
    EXPECT_NE(two.find("\"peak_memory_kb\": 1024,"), std::string::npos);
}
