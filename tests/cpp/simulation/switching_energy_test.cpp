#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex/simulation/losses/switching_energy.hpp"
#include "test_support.hpp"

using namespace tarvex::v1;

namespace {

using tarvex::testing::nan_value;
constexpr double inf_value = std::numeric_limits<double>::infinity();

// A function linear in each coordinate separately: trilinear interpolation reproduces it
// in every cell, so expected values come from the function, not from the table.
double multilinear(double i, double v, double t) {
    return 1e-4 + 2e-5 * i + 3e-7 * v - 1e-6 * t + 4e-8 * i * v + 5e-8 * i * t - 2e-9 * v * t + 1e-10 * i * v * t;
}

std::vector<double> tabulate(const std::vector<double>& ci, const std::vector<double>& cv,
                             const std::vector<double>& ct) {
    std::vector<double> table;
    for (double i : ci) {
        for (double v : cv) {
            for (double t : ct) {
                table.push_back(multilinear(i, v, t));
            }
        }
    }
    return table;
}

// Uneven spacing on every axis so that a wrong bracket or weight shows.
SwitchingEnergySurface3D multilinear_surface() {
    SwitchingEnergySurface3D s;
    s.current_axis = {0.0, 5.0, 20.0, 50.0};
    s.voltage_axis = {100.0, 400.0, 650.0};
    s.temperature_axis = {25.0, 75.0, 150.0};
    s.eon_table = tabulate(s.current_axis, s.voltage_axis, s.temperature_axis);
    return s;
}

// The datasheet-style example: two currents, one voltage, two temperatures.
SwitchingEnergySurface3D small_surface() {
    SwitchingEnergySurface3D s;
    s.current_axis = {10.0, 20.0};
    s.voltage_axis = {100.0};
    s.temperature_axis = {25.0, 125.0};
    s.eon_table = {1.0, 3.0, 2.0, 4.0};
    return s;
}

}  // namespace

TEST(SwitchingEnergySurface, SmallSurfaceInterpolatesAndClamps) {
    const SwitchingEnergySurface3D s = small_surface();
    EXPECT_DOUBLE_EQ(s.evaluate_eon(15.0, 100.0, 75.0), 2.5);
    EXPECT_DOUBLE_EQ(s.evaluate_eon(100.0, 500.0, 25.0), 2.0);
    EXPECT_DOUBLE_EQ(s.evaluate_eon(10.0, 100.0, 125.0), 3.0);
    EXPECT_EQ(s.evaluate_eoff(15.0, 100.0, 75.0), 0.0);
    EXPECT_EQ(s.evaluate_err(15.0, 100.0, 75.0), 0.0);
}

TEST(SwitchingEnergySurface, ReproducesMultilinearFunctionAtGridPointsExactly) {
    const SwitchingEnergySurface3D s = multilinear_surface();
    for (double i : s.current_axis) {
        for (double v : s.voltage_axis) {
            for (double t : s.temperature_axis) {
                EXPECT_EQ(s.evaluate_eon(i, v, t), multilinear(i, v, t)) << i << " " << v << " " << t;
            }
        }
    }
}

TEST(SwitchingEnergySurface, ReproducesMultilinearFunctionBetweenGridPoints) {
    const SwitchingEnergySurface3D s = multilinear_surface();
    for (double i : {0.3, 4.99, 7.5, 19.0, 33.3, 49.9}) {
        for (double v : {100.5, 250.0, 399.0, 512.0, 649.0}) {
            for (double t : {26.0, 50.0, 74.9, 100.0, 149.0}) {
                const double expected = multilinear(i, v, t);
                EXPECT_NEAR(s.evaluate_eon(i, v, t), expected, 1e-12 * std::abs(expected))
                    << i << " " << v << " " << t;
            }
        }
    }
}

TEST(SwitchingEnergySurface, ClampsEachCoordinateToItsAxis) {
    const SwitchingEnergySurface3D s = multilinear_surface();
    struct Case {
        double i, v, t;
        double clamped_i, clamped_v, clamped_t;
    };
    const Case cases[] = {
        {-10.0, 250.0, 50.0, 0.0, 250.0, 50.0},
        {80.0, 250.0, 50.0, 50.0, 250.0, 50.0},
        {7.5, 10.0, 50.0, 7.5, 100.0, 50.0},
        {7.5, 1200.0, 50.0, 7.5, 650.0, 50.0},
        {7.5, 250.0, -40.0, 7.5, 250.0, 25.0},
        {7.5, 250.0, 200.0, 7.5, 250.0, 150.0},
        {-inf_value, inf_value, inf_value, 0.0, 650.0, 150.0},
        {1e300, -1e300, 1e300, 50.0, 100.0, 150.0},
    };
    for (const Case& c : cases) {
        const double expected = multilinear(c.clamped_i, c.clamped_v, c.clamped_t);
        EXPECT_NEAR(s.evaluate_eon(c.i, c.v, c.t), expected, 1e-12 * std::abs(expected))
            << c.i << " " << c.v << " " << c.t;
    }
}

TEST(SwitchingEnergySurface, SinglePointAxisIgnoresItsQuery) {
    const SwitchingEnergySurface3D s = small_surface();
    for (double v : {-1e9, 0.0, 100.0, 7e5, nan_value, inf_value}) {
        EXPECT_DOUBLE_EQ(s.evaluate_eon(15.0, v, 75.0), 2.5) << v;
    }
}

// A NaN coordinate has no place on an axis of several points; the surface prices the
// event at 0 instead of reading past the axis.
TEST(SwitchingEnergySurface, NaNQueryOnMultiPointAxisGivesZero) {
    const SwitchingEnergySurface3D s = multilinear_surface();
    EXPECT_EQ(s.evaluate_eon(nan_value, 250.0, 50.0), 0.0);
    EXPECT_EQ(s.evaluate_eon(7.5, nan_value, 50.0), 0.0);
    EXPECT_EQ(s.evaluate_eon(7.5, 250.0, nan_value), 0.0);
}

// Axes the netlist reader would reject still give a convex blend of table entries.
TEST(SwitchingEnergySurface, BrokenAxesStayInsideTheTable) {
    const std::vector<std::vector<double>> broken_axes = {
        {50.0, 20.0, 5.0, 0.0},
        {0.0, 20.0, 5.0, 50.0},
        {5.0, 5.0, 5.0, 5.0},
        {0.0, nan_value, 20.0, 50.0},
        {nan_value, 5.0, 20.0, nan_value},
        {-inf_value, 5.0, inf_value, 50.0},
        {0.0, inf_value, -inf_value, 50.0},
    };
    const std::vector<double> queries = {-100.0, 0.0, 2.0, 5.0, 12.0, 20.0, 35.0, 50.0, 1e9, -inf_value, inf_value};
    for (const auto& axis : broken_axes) {
        SwitchingEnergySurface3D s = multilinear_surface();
        s.current_axis = axis;
        s.voltage_axis = {650.0, 400.0, 100.0};
        const auto [lo, hi] = std::minmax_element(s.eon_table.begin(), s.eon_table.end());
        for (double q : queries) {
            for (double v : {50.0, 300.0, 500.0, 900.0}) {
                const double e = s.evaluate_eon(q, v, 60.0);
                EXPECT_TRUE(e >= *lo && e <= *hi) << "axis[1]=" << axis[1] << " q=" << q << " v=" << v << " e=" << e;
            }
        }
    }
}

TEST(SwitchingEnergySurface, ShapeChecks) {
    struct Case {
        const char* name;
        std::size_t eon, eoff, err;
        bool valid;
    };
    // Axes of lengths 2, 3 and 2: twelve grid points.
    const Case cases[] = {
        {"all tables empty", 0, 0, 0, true},
        {"eon only", 12, 0, 0, true},
        {"all three", 12, 12, 12, true},
        {"short eon", 11, 0, 0, false},
        {"long eon", 13, 0, 0, false},
        {"short eoff spoils eon", 12, 3, 0, false},
        {"long err spoils eon", 12, 12, 24, false},
    };
    for (const Case& c : cases) {
        SwitchingEnergySurface3D s;
        s.current_axis = {1.0, 2.0};
        s.voltage_axis = {1.0, 2.0, 3.0};
        s.temperature_axis = {1.0, 2.0};
        s.eon_table.assign(c.eon, 1.0);
        s.eoff_table.assign(c.eoff, 2.0);
        s.err_table.assign(c.err, 3.0);
        EXPECT_EQ(s.expected_table_size(), 12u) << c.name;
        EXPECT_EQ(s.valid_shape(), c.valid) << c.name;
        EXPECT_EQ(s.has_eon(), c.eon > 0) << c.name;
        EXPECT_EQ(s.has_eoff(), c.eoff > 0) << c.name;
        EXPECT_EQ(s.has_err(), c.err > 0) << c.name;
        // Inside the grid every table is constant, so a valid, present table gives its constant.
        EXPECT_EQ(s.evaluate_eon(1.5, 2.5, 1.5), c.valid && c.eon ? 1.0 : 0.0) << c.name;
        EXPECT_EQ(s.evaluate_eoff(1.5, 2.5, 1.5), c.valid && c.eoff ? 2.0 : 0.0) << c.name;
        EXPECT_EQ(s.evaluate_err(1.5, 2.5, 1.5), c.valid && c.err ? 3.0 : 0.0) << c.name;
    }
}

TEST(SwitchingEnergySurface, EmptyAxisDisablesEverything) {
    SwitchingEnergySurface3D fresh;
    EXPECT_EQ(fresh.expected_table_size(), 0u);
    EXPECT_FALSE(fresh.valid_shape());
    EXPECT_FALSE(fresh.has_eon() || fresh.has_eoff() || fresh.has_err());
    EXPECT_EQ(fresh.evaluate_eon(1.0, 1.0, 1.0), 0.0);

    SwitchingEnergySurface3D s = small_surface();
    s.temperature_axis.clear();
    s.eon_table = {1.0};
    EXPECT_EQ(s.expected_table_size(), 0u);
    EXPECT_FALSE(s.valid_shape());
    EXPECT_EQ(s.evaluate_eon(15.0, 100.0, 75.0), 0.0);
}

// A vector that is not one of the surface's tables is never indexed past its end.
TEST(SwitchingEnergySurface, ForeignTableOfWrongSizeGivesZero) {
    const SwitchingEnergySurface3D s = small_surface();
    EXPECT_EQ(s.evaluate_table(std::vector<double>{5.0}, 20.0, 100.0, 125.0), 0.0);
    EXPECT_DOUBLE_EQ(s.evaluate_table(std::vector<double>{1.0, 1.0, 1.0, 9.0}, 20.0, 100.0, 125.0), 9.0);
}

// What a run books: beyond the axes the end cells go on along their lines, so a table of a
// law linear in each coordinate gives the law itself there; inside the axes the same as
// the interpolation.
TEST(SwitchingEnergySurface, ExtrapolationContinuesTheEndCells) {
    const SwitchingEnergySurface3D s = multilinear_surface();
    struct Case {
        double i, v, t;
    };
    const Case cases[] = {
        {-10.0, 250.0, 50.0}, {80.0, 250.0, 50.0},   {200.0, 250.0, 50.0}, {7.5, 10.0, 50.0},
        {7.5, 1200.0, 50.0},  {7.5, 250.0, -40.0},   {7.5, 250.0, 200.0},  {80.0, 1200.0, 200.0},
        {-3.0, 50.0, 10.0},   {12.0, 400.0, 75.0},   {50.0, 650.0, 150.0},
    };
    for (const Case& c : cases) {
        const double expected = multilinear(c.i, c.v, c.t);
        EXPECT_NEAR(s.extrapolate_table(s.eon_table, c.i, c.v, c.t), expected, 1e-12 * std::abs(expected))
            << c.i << " " << c.v << " " << c.t;
    }
    EXPECT_EQ(s.extrapolate_table(s.eon_table, 12.0, 400.0, 75.0), s.evaluate_eon(12.0, 400.0, 75.0));
    // A single-point axis has no line to go on along; a NaN or infinite coordinate prices nothing.
    const SwitchingEnergySurface3D small = small_surface();
    EXPECT_DOUBLE_EQ(small.extrapolate_table(small.eon_table, 30.0, 7e5, 25.0), 3.0);
    for (double q : {nan_value, inf_value, -inf_value}) {
        EXPECT_EQ(s.extrapolate_table(s.eon_table, q, 250.0, 50.0), 0.0) << q;
        EXPECT_EQ(s.extrapolate_table(s.eon_table, 7.5, 250.0, q), 0.0) << q;
    }
    EXPECT_EQ(s.extrapolate_table(std::vector<double>{5.0}, 20.0, 100.0, 125.0), 0.0);
}
