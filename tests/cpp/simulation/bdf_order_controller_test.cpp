/*
 * Checks BDFOrderController. start_run settles the configured order within its bounds and clears
 * the step count. update_after_step raises or lowers the order from the error ratio. note_failure,
 * cap_order and reset_order move the order down. companion_for_bdf_order maps an order to a
 * companion integrator.
 */
#include <gtest/gtest.h>

#include "tarvex/core/circuit.hpp"
#include "tarvex/simulation/stepping/bdf_order_controller.hpp"

using namespace tarvex::v1;

TEST(BDFOrderController, StartingOrder) {
    struct Case {
        int initial;
        int min_order;
        int max_order;
        int expected;
    };
    // An initial order of 3 in [1, 5] starts at 2, and when min_order 3 exceeds max_order 2 the
    // order is 3.
    for (const Case c : {Case{1, 1, 5, 1}, {3, 1, 5, 2}, {0, 1, 5, 1}, {2, 1, 1, 1}, {1, 2, 5, 2}, {2, 3, 2, 3}}) {
        BDFOrderConfig config;
        config.initial_order = c.initial;
        config.min_order = c.min_order;
        config.max_order = c.max_order;
        BDFOrderController controller(config);
        EXPECT_EQ(controller.order, c.initial);  // unclamped until a run starts
        // Set before start_run to show it clears the count.
        controller.steps_at_order = 7;
        controller.start_run();
        EXPECT_EQ(controller.order, c.expected) << c.initial << " in [" << c.min_order << ", " << c.max_order << "]";
        EXPECT_EQ(controller.steps_at_order, 0);
    }
}

TEST(BDFOrderController, AutomaticOrderChanges) {
    BDFOrderConfig config;  // [1, 5], raise below 0.5 after 3 steps, lower above 2
    config.max_order = 2;
    BDFOrderController controller(config);
    controller.start_run();
    const double tol = 1e-3;
    struct Step {
        double ratio;
        bool changed;
        int order;
        int steps;
    };
    const Step steps[] = {
        {0.1, false, 1, 1}, {0.1, false, 1, 2}, {0.1, true, 2, 0},  // raised after three accurate steps
        {0.1, false, 2, 1},                                          // already at max_order
        {2.5, true, 1, 0},                                           // lowered at once
        {2.5, false, 1, 1},                                          // already at min_order
        {0.6, false, 1, 2}, {0.4, true, 2, 0},
    };
    int k = 0;
    for (const Step& s : steps) {
        // Set before every step to show that each update clears the failure count, whether or not
        // the order changed.
        controller.failure_count = 3;
        EXPECT_EQ(controller.update_after_step(s.ratio * tol, tol), s.changed) << k;
        EXPECT_EQ(controller.order, s.order) << k;
        EXPECT_EQ(controller.steps_at_order, s.steps) << k;
        EXPECT_EQ(controller.failure_count, 0) << k;
        ++k;
    }
}

TEST(BDFOrderController, FailuresCapsAndResets) {
    BDFOrderConfig config;
    config.min_order = 1;
    config.max_order = 4;
    config.initial_order = 4;
    BDFOrderController controller(config);
    controller.steps_at_order = 2;
    // From order 4, a failure lowers to 3 and reports true; at order 1 it reports false, yet
    // failure_count still reaches 2.
    EXPECT_TRUE(controller.note_failure());
    EXPECT_EQ(controller.order, 3);
    EXPECT_EQ(controller.steps_at_order, 0);
    controller.order = 1;
    EXPECT_FALSE(controller.note_failure());
    EXPECT_EQ(controller.failure_count, 2);

    controller.order = 4;
    controller.cap_order(2);
    EXPECT_EQ(controller.order, 2);
    controller.cap_order(0);  // clamped back into [min_order, max_order]
    EXPECT_EQ(controller.order, 1);
    // reset_order goes to the raised min_order, 2, not to initial_order 4.
    controller.config.min_order = 2;
    controller.order = 3;
    controller.steps_at_order = 5;
    controller.reset_order();
    EXPECT_EQ(controller.order, 2);
    EXPECT_EQ(controller.steps_at_order, 0);
}

TEST(BDFOrderController, CompanionMapping) {
    struct Case {
        int order;
        Integrator integrator;
        int companion_order;
    };
    // Orders 0 and 1 map to BDF1 with companion order 1; 2 and above map to trapezoidal with
    // companion order 2.
    for (const Case c : {Case{0, Integrator::BDF1, 1},
                         {1, Integrator::BDF1, 1},
                         {2, Integrator::Trapezoidal, 2},
                         {5, Integrator::Trapezoidal, 2}}) {
        const CompanionSelection s = companion_for_bdf_order(c.order);
        EXPECT_EQ(s.integrator, c.integrator) << c.order;
        EXPECT_EQ(s.companion_order, c.companion_order) << c.order;
    }
}
