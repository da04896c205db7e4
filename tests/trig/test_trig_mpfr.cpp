// The library's sine and cosine against MPFR's correctly rounded values.
//
// Every check compares bit patterns: the result must be MPFR's round-to-nearest value of
// the exact sine or cosine. The fast evaluation's rounding test and its error bound are
// checked separately, and the accurate evaluation is run on its own so that it is
// exercised far more often than the rounding test sends arguments to it.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "trig.h"
#include "trig_tables.h"

namespace {

using qm47::cosine;
using qm47::sine;
using qm47::sineCosine;
namespace detail = qm47::trig_detail;

uint64_t bitsOf(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

double fromBits(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

// Deterministic generator (splitmix64), the same sequence on every platform.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

// MPFR reference with the double exponent range, so that rounding is that of a double.
class Reference {
public:
    Reference()
    {
        mpfr_set_emin(-1073);
        mpfr_set_emax(1024);
        mpfr_inits2(53, x_, s_, c_, (mpfr_ptr)0);
        mpfr_inits2(256, xw_, sw_, hw_, (mpfr_ptr)0);
    }
    ~Reference()
    {
        mpfr_clears(x_, s_, c_, (mpfr_ptr)0);
        mpfr_clears(xw_, sw_, hw_, (mpfr_ptr)0);
        mpfr_free_cache();
    }

    void sinCos(double x, double& s, double& c)
    {
        mpfr_set_d(x_, x, MPFR_RNDN);
        const int inex = mpfr_sin_cos(s_, c_, x_, MPFR_RNDN);
        // The ternary value packs both: bits 0-1 for the sine, 2-3 for the cosine.
        const int is = (inex & 3) == 2 ? -1 : (inex & 3), ic = ((inex >> 2) & 3) == 2 ? -1 : ((inex >> 2) & 3);
        mpfr_subnormalize(s_, is, MPFR_RNDN);
        mpfr_subnormalize(c_, ic, MPFR_RNDN);
        s = mpfr_get_d(s_, MPFR_RNDN);
        c = mpfr_get_d(c_, MPFR_RNDN);
    }

    // |(h + l) - f(x)| / |h| with f = sin or cos, at 256 bits.
    double relativeError(double x, bool cos, double h, double l)
    {
        mpfr_set_d(xw_, x, MPFR_RNDN);
        if (cos) {
            mpfr_cos(sw_, xw_, MPFR_RNDN);
        } else {
            mpfr_sin(sw_, xw_, MPFR_RNDN);
        }
        mpfr_set_d(hw_, h, MPFR_RNDN);
        mpfr_add_d(hw_, hw_, l, MPFR_RNDN);
        mpfr_sub(hw_, hw_, sw_, MPFR_RNDN);
        mpfr_div_d(hw_, hw_, h, MPFR_RNDN);
        return std::fabs(mpfr_get_d(hw_, MPFR_RNDU));
    }

private:
    mpfr_t x_, s_, c_;
    mpfr_t xw_, sw_, hw_;
};

bool same(double a, double b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// Checks the three entry points on x; returns the number of mismatches (and reports the
// first few).
struct Checker {
    Reference ref;
    long checked = 0;
    long failures = 0;
    long slowSine = 0, slowCosine = 0;     // left undecided by the fast evaluation
    long accurateSine = 0, accurateCosine = 0; // ... and by the second one
    std::vector<double> slowArguments;

    void check(double x)
    {
        double es, ec;
        ref.sinCos(x, es, ec);
        double s, c;
        sineCosine(x, s, c);
        const double s1 = sine(x), c1 = cosine(x);
        ++checked;
        if (!same(s, es) || !same(c, ec) || !same(s1, es) || !same(c1, ec)) {
            if (++failures <= 10) {
                ADD_FAILURE() << std::hexfloat << "x = " << x << ": sin " << s << " / " << s1 << " expected " << es
                              << ", cos " << c << " / " << c1 << " expected " << ec;
            }
        }
        if (std::fabs(x) >= 0x1p-27 && std::isfinite(x)) {
            double v;
            const bool fs = detail::sineFast(x, v), fc = detail::cosineFast(x, v);
            slowSine += !fs;
            slowCosine += !fc;
            double h, l;
            if (!fs && !detail::preciseUnrounded(x, false, h, l)) ++accurateSine;
            if (!fc && !detail::preciseUnrounded(x, true, h, l)) ++accurateCosine;
            if ((!fs || !fc) && slowArguments.size() < 100000) slowArguments.push_back(x);
        }
    }
};

void report(const char* what, const Checker& k)
{
    std::printf("[ trig     ] %s: %ld arguments; undecided by the fast evaluation: %ld sine, %ld cosine; "
                "of these by the second: %ld sine, %ld cosine (accurate evaluation)\n",
                what, k.checked, k.slowSine, k.slowCosine, k.accurateSine, k.accurateCosine);
}

// Ten million random arguments in [0, 2 pi]: the controller's domain.
TEST(TrigMpfr, RandomArgumentsOnTheControllerDomain)
{
    Checker k;
    Random rng(20261214);
    const double twoPi = 0x1.921fb54442d18p+2;
    for (int i = 0; i < 10000000; ++i) k.check(rng.unit() * twoPi);
    report("[0, 2 pi]", k);
    EXPECT_EQ(k.failures, 0);
    // The rounding tests do send arguments on (about one in 2000 to the second evaluation,
    // a few dozen to the accurate one), and they come out right.
    EXPECT_GT(k.slowSine, 1000);
    EXPECT_GT(k.slowCosine, 1000);
    EXPECT_GT(k.accurateSine + k.accurateCosine, 10);
    // The accurate evaluation on its own gets exactly these hard arguments right too.
    for (double x : k.slowArguments) {
        double es, ec, margin;
        k.ref.sinCos(x, es, ec);
        EXPECT_TRUE(same(detail::sineAccurate(x, &margin), es) && margin >= 1) << std::hexfloat << x;
        EXPECT_TRUE(same(detail::cosineAccurate(x, &margin), ec) && margin >= 1) << std::hexfloat << x;
    }
}

// A million arguments spread over every exponent of the double range, both signs.
TEST(TrigMpfr, ArgumentsOverEveryExponent)
{
    Checker k;
    Random rng(7);
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t r = rng.next();
        const uint64_t exponent = (r >> 11) % 2047; // 0 (subnormals) .. 2046
        const uint64_t bits = (r & (1ULL << 63)) | (exponent << 52) | (rng.next() & 0xfffffffffffffULL);
        k.check(fromBits(bits));
    }
    report("every exponent", k);
    EXPECT_EQ(k.failures, 0);
}

// Arguments within a few ulps of multiples of pi/4 (small and large multiples), where the
// reduced argument is tiny or the result is close to a table boundary.
TEST(TrigMpfr, ArgumentsNearMultiplesOfQuarterPi)
{
    Checker k;
    mpfr_t m, q;
    mpfr_inits2(2200, m, q, (mpfr_ptr)0);
    mpfr_const_pi(q, MPFR_RNDN);
    mpfr_div_ui(q, q, 4, MPFR_RNDN);
    auto around = [&](double x) {
        double lo = x, hi = x;
        k.check(x);
        k.check(-x);
        for (int i = 0; i < 4; ++i) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
            k.check(lo);
            k.check(hi);
            k.check(-lo);
            k.check(-hi);
        }
    };
    // Every multiple up to 10000 pi/4, then sparse multiples over the whole range.
    for (unsigned long n = 1; n <= 10000; ++n) {
        mpfr_mul_ui(m, q, n, MPFR_RNDN);
        around(mpfr_get_d(m, MPFR_RNDN));
    }
    Random rng(99);
    for (int i = 0; i < 3000; ++i) {
        // The double nearest to n pi/4, n a random 53-bit integer times 2^e.
        const long e = static_cast<long>(rng.next() % 1020);
        mpfr_set_d(m, static_cast<double>(rng.next() >> 11), MPFR_RNDN);
        mpfr_mul_2si(m, m, e, MPFR_RNDN);
        mpfr_mul(m, m, q, MPFR_RNDN);
        const double x = mpfr_get_d(m, MPFR_RNDN);
        if (std::isfinite(x)) around(x);
    }
    // The double closest to a multiple of pi/2 (6381956970095103 * 2^797).
    around(std::ldexp(6381956970095103.0, 797));
    mpfr_clears(m, q, (mpfr_ptr)0);
    report("near multiples of pi/4", k);
    EXPECT_EQ(k.failures, 0);
}

// Exact values and the edges of the evaluation's ranges.
TEST(TrigMpfr, SpecialCases)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double dmax = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        double x;
        double sin, cos; // NaN where MPFR's value is used
    };
    const Case cases[] = {
        {0.0, 0.0, 1.0},
        {-0.0, -0.0, 1.0},
        {tiny, tiny, 1.0},
        {-tiny, -tiny, 1.0},
        {0x1.ffffffffffffep-1023, 0x1.ffffffffffffep-1023, 1.0}, // largest subnormal
        {0x1p-1022, 0x1p-1022, 1.0},
        {0x1.fffffffffffffp-28, 0x1.fffffffffffffp-28, 1.0}, // last argument with cos = 1 shortcut
        {0x1p-27, nan, nan},
        {0x1.fffffffffffffp-27, nan, nan},
        {0x1p-26, nan, nan},
        {0x1p-24, nan, nan},
        {0x1.921fb54442d18p+1, nan, nan}, // pi
        {0x1.921fb54442d18p+0, nan, nan}, // pi/2
        {0x1.921fb54442d18p+2, nan, nan}, // 2 pi
        {0x1.fffffffffffffp+10, nan, nan}, // below 2048: last Cody-Waite argument
        {2048.0, nan, nan},
        {-2048.0, nan, nan},
        {1e22, nan, nan},
        {0x1p1023, nan, nan},
        {dmax, nan, nan},
        {-dmax, nan, nan},
        {inf, nan, nan},
        {-inf, nan, nan},
        {nan, nan, nan},
        {-nan, nan, nan},
    };
    Reference ref;
    for (const Case& c : cases) {
        double es = c.sin, ec = c.cos;
        if (std::isnan(es) && std::isfinite(c.x)) ref.sinCos(c.x, es, ec);
        double s, co;
        sineCosine(c.x, s, co);
        EXPECT_TRUE(same(s, es) && same(sine(c.x), es)) << std::hexfloat << "sin " << c.x << " = " << s;
        EXPECT_TRUE(same(co, ec) && same(cosine(c.x), ec)) << std::hexfloat << "cos " << c.x << " = " << co;
    }
}

// The results h + l of the fast and of the second evaluation stay within their stated error
// bounds, on which their rounding tests rest; reports the largest errors seen.
TEST(TrigMpfr, FastAndSecondEvaluationStayWithinTheirErrorBounds)
{
    Reference ref;
    Random rng(12345);
    double worst = 0, worstPrecise = 0;
    for (int i = 0; i < 450000; ++i) {
        double x;
        if (i % 3 == 0) {
            x = rng.unit() * 0x1.921fb54442d18p+2;
        } else if (i % 3 == 1) { // the range of the Cody-Waite reductions and a bit beyond
            x = rng.unit() * 4096;
        } else { // any exponent from 2^-27 to 2^1023
            const uint64_t exponent = 996 + rng.next() % 1051;
            x = fromBits((exponent << 52) | (rng.next() & 0xfffffffffffffULL));
        }
        for (bool cos : {false, true}) {
            double h, l;
            detail::fastUnrounded(x, cos, h, l);
            const double e = ref.relativeError(x, cos, h, l);
            worst = std::fmax(worst, e);
            ASSERT_LE(e, detail::kFastRelativeError) << std::hexfloat << "x = " << x << (cos ? " cos" : " sin");
            detail::preciseUnrounded(x, cos, h, l);
            const double e2 = ref.relativeError(x, cos, h, l);
            worstPrecise = std::fmax(worstPrecise, e2);
            ASSERT_LE(e2, detail::kPreciseRelativeError) << std::hexfloat << "x = " << x << (cos ? " cos" : " sin");
        }
    }
    std::printf("[ trig     ] largest relative error: fast evaluation 2^%.2f (bound 2^%.0f), second 2^%.2f (bound 2^%.0f)\n",
                std::log2(worst), std::log2(detail::kFastRelativeError), std::log2(worstPrecise),
                std::log2(detail::kPreciseRelativeError));
}

// The accurate evaluation alone, on arguments of every size; its margin to the nearest
// rounding boundary must exceed its own error bound (then its rounding is proven).
TEST(TrigMpfr, AccurateEvaluationAlone)
{
    Reference ref;
    Random rng(4242);
    double smallestMargin = std::numeric_limits<double>::infinity();
    long checked = 0;
    for (int i = 0; i < 200000; ++i) {
        double x;
        if (i % 2 == 0) {
            x = rng.unit() * 0x1.921fb54442d18p+2 + 0x1p-27;
        } else {
            const uint64_t exponent = 996 + rng.next() % 1051;
            x = fromBits((rng.next() & (1ULL << 63)) | (exponent << 52) | (rng.next() & 0xfffffffffffffULL));
        }
        double es, ec, ms, mc;
        ref.sinCos(x, es, ec);
        const double s = detail::sineAccurate(x, &ms), c = detail::cosineAccurate(x, &mc);
        smallestMargin = std::fmin(smallestMargin, std::fmin(ms, mc));
        ++checked;
        ASSERT_TRUE(same(s, es)) << std::hexfloat << "sin " << x << " = " << s << " expected " << es;
        ASSERT_TRUE(same(c, ec)) << std::hexfloat << "cos " << x << " = " << c << " expected " << ec;
        ASSERT_GE(ms, 1.0) << std::hexfloat << x;
        ASSERT_GE(mc, 1.0) << std::hexfloat << x;
    }
    std::printf("[ trig     ] accurate evaluation: %ld arguments, smallest margin 2^%.0f error bounds\n", checked,
                std::log2(smallestMargin));
}

// The constants and the table are what MPFR computes (tools/gen_trig_tables.cpp).
TEST(TrigMpfr, TablesMatchMpfr)
{
    using namespace qm47::trig_tables;
    mpfr_t pi, a, b;
    mpfr_inits2(1600, pi, a, b, (mpfr_ptr)0);
    mpfr_const_pi(pi, MPFR_RNDN);
    // pi/1024 = kStep1 + kStep2 + kStep3 to 2^-130, kStepHi + kStepLo to 2^-115.
    mpfr_div_ui(a, pi, 1024, MPFR_RNDN);
    mpfr_set(b, a, MPFR_RNDN);
    mpfr_sub_d(b, b, kStep1, MPFR_RNDN);
    mpfr_sub_d(b, b, kStep2, MPFR_RNDN);
    mpfr_sub_d(b, b, kStep3, MPFR_RNDN);
    EXPECT_LT(std::fabs(mpfr_get_d(b, MPFR_RNDN)), 0x1p-130);
    mpfr_sub_d(a, a, kStepHi, MPFR_RNDN);
    mpfr_sub_d(a, a, kStepLo, MPFR_RNDN);
    EXPECT_LT(std::fabs(mpfr_get_d(a, MPFR_RNDN)), 0x1p-115);
    EXPECT_EQ(bitsOf(kStep1) & 0xfffff, 0u); // 33 significant bits: k kStep1 exact for k < 2^20
    EXPECT_EQ(bitsOf(kStep2) & 0xfffff, 0u);
    // 2/pi, word by word.
    mpfr_ui_div(a, 2, pi, MPFR_RNDN);
    for (uint32_t w : kTwoOverPi) {
        mpfr_mul_2ui(a, a, 32, MPFR_RNDN);
        mpfr_floor(b, a);
        ASSERT_EQ(mpfr_get_ui(b, MPFR_RNDN), w);
        mpfr_sub(a, a, b, MPFR_RNDN);
    }
    // sin(j pi/1024): high part has 26 bits, high + low within 2^-78 relative, [2] nearest.
    for (int j = 0; j < 2560; ++j) {
        mpfr_mul_ui(a, pi, j, MPFR_RNDN);
        mpfr_div_ui(a, a, 1024, MPFR_RNDN);
        mpfr_sin(a, a, MPFR_RNDN);
        const double hi = kSinTable[j][0], lo = kSinTable[j][1];
        EXPECT_EQ(bitsOf(hi) & 0x7ffffff, 0u) << j;
        mpfr_sub_d(b, a, hi, MPFR_RNDN);
        mpfr_sub_d(b, b, lo, MPFR_RNDN);
        EXPECT_EQ(kSinTable[j][2], mpfr_get_d(a, MPFR_RNDN)) << j;
        if (j % 1024 == 0) {
            EXPECT_TRUE(hi == 0 && lo == 0) << j;
        } else {
            mpfr_div(b, b, a, MPFR_RNDN);
            EXPECT_LT(std::fabs(mpfr_get_d(b, MPFR_RNDN)), 0x1p-78) << j;
        }
    }
    mpfr_clears(pi, a, b, (mpfr_ptr)0);
}

} // namespace
