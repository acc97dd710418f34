#include <gtest/gtest.h>

#include <limits>

#include "tarvex/solvers/dc/dc_config.hpp"

using namespace tarvex::v1;

struct GminStepsCase {
    double initial;
    double final_gmin;
    double factor;
    int expected;
};

TEST(GminConfig, RequiredSteps) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto c : {GminStepsCase{1e-2, 1e-12, 10.0, 10}, {1e-3, 1e-12, 10.0, 9}, {1e-2, 1e-12, 100.0, 5},
                   {1e-12, 1e-12, 10.0, 1}, {1e-13, 1e-12, 10.0, 1},
                   // a factor that cannot reduce, or values that are not finite: the step limit
                   {1e-2, 1e-12, 1.0, 20}, {1e-2, 1e-12, 0.5, 20}, {1e-2, 1e-12, nan, 20}, {inf, 1e-12, 10.0, 20},
                   {1e-2, 0.0, 10.0, 20},
                   // ln(1e10) / ln(1 + 1e-12) is about 2.3e13 reductions, more than an int holds
                   {1e-2, 1e-12, 1.0 + 1e-12, std::numeric_limits<int>::max()}}) {
        GminConfig config;
        config.initial_gmin = c.initial;
        config.final_gmin = c.final_gmin;
        config.reduction_factor = c.factor;
        EXPECT_EQ(config.required_steps(), c.expected) << c.initial << " " << c.final_gmin << " " << c.factor;
    }
}
