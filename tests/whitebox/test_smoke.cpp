/*
 * Runs a default-built harness, then checks the controller's measured voltage, frequency and lock
 * flag.
 */
#include <gtest/gtest.h>

#include "support/harness.h"

TEST(Smoke, BalancedGridLocksAndMeasuresRatedVoltage)
{
    qm47test::Harness h;
    h.run(4000);
    // The tolerance is absolute, so 0.99 to 1.01 passes.
    EXPECT_NEAR(h.c().seq.gridVoltagePu, 1.0, 0.01);
    EXPECT_NEAR(h.c().seq.gridFrequency, 50.0, 0.1);
    EXPECT_EQ(h.c().pll.pllLocked, 1);
}
