// The controller's own rounding toward zero against the C library's trunc, and the limit
// with a one-comparison fast path against the plain limit, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numeric.h"

namespace {

uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(Truncate, GivesTruncsBitsEverywhere)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Signed zeros, halves (where rounding to nearest goes up or down), values next to
    // integers, the ends of the range where adding 2^52 is exact, and beyond.
    std::vector<double> xs = {0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -1.5, 0.3, -0.3, 0.9999999999999999, 1.0,
                              std::nextafter(1.0, 2.0), 2.7, -2.7, 1e-300, 5e-324, 4503599627370495.5,
                              0x1p52 - 1.0, 0x1p52, 0x1p52 + 1.0, 0x1p53, 1e300, std::numeric_limits<double>::max(),
                              inf, 4688.999999999999, 133.33333333333334};
    std::mt19937_64 random(47);
    for (int n = 0; n < 20000; ++n) {
        double x;
        const uint64_t b = random();
        std::memcpy(&x, &b, sizeof x); // any finite bit pattern
        if (std::isfinite(x)) xs.push_back(x);
        xs.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60)));
    }
    for (double x : xs) {
        for (double v : {x, -x}) {
            EXPECT_EQ(bits(qm47::truncate(v)), bits(std::trunc(v))) << std::hexfloat << v;
        }
    }
    EXPECT_TRUE(std::isnan(qm47::truncate(std::numeric_limits<double>::quiet_NaN())));
}

// Values and limits at the edges: signed zeros, the bounds themselves and their
// neighbours, values far inside and far outside, infinities and NaN, and limits of 0,
// below 0 and NaN (where the bounds cross or compare with nothing).
TEST(ClampSymMostlyInside, GivesClampSymsBitsEverywhere)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double limits[] = {2.05060966544085, 1.0, 0.0, -0.0, -1.0, 1e-300, inf, nan};
    for (double limit : limits) {
        std::vector<double> xs = {0.0, -0.0, 0.5, -0.5, 3.0, -3.0, 1e300, -1e300, inf, -inf, nan};
        for (double bound : {limit, -limit}) {
            xs.push_back(bound);
            xs.push_back(std::nextafter(bound, inf));
            xs.push_back(std::nextafter(bound, -inf));
        }
        for (double x : xs) {
            EXPECT_EQ(bits(qm47::clampSymMostlyInside(x, limit)), bits(qm47::clampSym(x, limit)))
                << std::hexfloat << "x " << x << ", limit " << limit;
        }
    }
}

} // namespace
