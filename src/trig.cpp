// Correctly rounded sine and cosine, in three evaluations of increasing accuracy; each of
// the first two proves with a rounding test that its result is the rounded value, or hands
// the argument on.
//
// Reduction: x = k pi/1024 + r, |r| <= pi/2048, j = k mod 2048. For |k| <= 2^20 (|x| up to
//   about 3200) Cody-Waite with pi/1024 in three pieces (33 + 33 + 53 bits, so that k times
//   each of the first two is exact); the fast path takes |k| <= 2^12 (|x| up to about
//   12.5, the controller's angles). Beyond, or when x lies very close to a multiple of
//   pi/1024 (where the absolute error of the pieces would matter), Payne-Hanek: the
//   mantissa of x times 13 words of 2/pi in integer arithmetic gives frac(x/(2 pi)).
// 1. Fast evaluation: sin(a + r), a = j pi/1024, from the table (sin a as a 26-bit high
//   part plus a double, and the nearest double) as Sa + Ca r + Ca r s(r) - Sa c(r) with
//   sin r = r (1 + s), cos r = 1 - c: Sa + Ch r1 (r1: high 26 bits of r) is exact as a
//   double-double, the rest is small. The cosine is the same kernel at j + 512. Relative
//   error of h + l below kFastRelativeError = 2^-66 (budget below); h is returned when
//   h + l e rounds to h, e = 1 + 2^-11, which proves that every value within the bound
//   rounds to h. About one argument in 2000 goes on.
// 2. Second evaluation: the same decomposition with r^2, c and r s as double-doubles and
//   every product with a table high part split into exact ones; error below 2^-72, test
//   with e = 1 + 2^-17. About one argument in 60 of those reaching it goes on.
// 3. Accurate evaluation: frac(x/(2 pi)) to 288 bits, the angle to pi/4 in 256-bit fixed
//   point, sine or cosine by its Taylor series in the same fixed point (error below
//   2^-240), rounded to nearest from the bits. Sine and cosine of a nonzero double are
//   never a double nor a midpoint, and no double needs anywhere near that accuracy.
//
// Error budget of the fast evaluation, relative to |sin(a + r)| (u = 2^-53, |r| <= 2^-9.35,
// |Sa| <= 2 |sin(a + r)| and |r| <= 1.0001 |sin(a + r)| for every j):
//   c(r) <= 2^-19.7 with relative error <= 9u from z = rh^2 and the polynomial:
//     Sa c error <= 2 * 2^-19.7 * 9u                                   <= 2^-68.5
//   r s(r): s <= 2^-21.3, error <= 9u s r, economised polynomial 2^-72  <= 2^-70.5
//   the sum of the small terms (4 additions, the last one ~|t| <= 2^-18.6) and adding
//   it to the low part:                                               <= 2^-69.4
//   table (2^-79), reduction (2^-89), r2 + rl, dropped series terms     <= 2^-77
//   total                                                             <= 2^-67.4
// kFastRelativeError = 2^-66 keeps a factor 2.6 over this; the tests check both bounds
// against MPFR (largest errors seen: 2^-70.4 and 2^-78.4).
#include "trig.h"

#include <cstdint>
#include <cstring>

#include "trig_tables.h"

#if defined(__GNUC__)
#define QM47_NOINLINE __attribute__((noinline))
#else
#define QM47_NOINLINE
#endif

namespace qm47 {

namespace {

using namespace trig_tables;

inline uint64_t bitsOf(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

inline double fromBits(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

// 2^e for a normal result (-1022 <= e <= 1023).
inline double powerOfTwo(int e) { return fromBits(static_cast<uint64_t>(e + 1023) << 52); }

// The integer m < 2^52 as a double, without an integer conversion instruction.
inline double fromSmallInteger(uint64_t m) { return fromBits(0x4330000000000000ULL | m) - 0x1p52; }

constexpr double kRoundShift = 0x1.8p52; // adding it rounds to an integer (|v| < 2^51)
constexpr double kSplitter = 0x1p27 + 1; // Veltkamp split into 26 + 26 bits
constexpr double kRoundTest = 1.0 + 0x1p-11;

// sin r = r (1 + s(r)), cos r = 1 - c(r) for |r| <= R = pi/2048 (slightly more), z = r^2.
// c: Taylor z/2 - z^2/24 + z^3/720 (the next term is below 2^-89 relative).
// s: Taylor -z/6 + z^2/120 - z^3/5040 with z^3 replaced by its Chebyshev economisation on
// [0, Z = R^2], (48 Z z^2 - 18 Z^2 z)/32 (error at most Z^3/16, so s is off by at most
// Z^3/80640 < 2^-72 relative to sin r).
constexpr double kZ = 0.0015340 * 0.0015340;
constexpr double kS1 = -1.0 / 6 + 18 * kZ * kZ / (32 * 5040.0), kS2 = 1.0 / 120 - 48 * kZ / (32 * 5040.0);
constexpr double kC1 = 0.5, kC2 = -1.0 / 24, kC3 = 1.0 / 720;

// x = j pi/1024 + rh + rl (mod 2 pi), |rh| <= pi/2048 (slightly more), |rl| <= 2^-53 |rh|
// (plus 2^-66 from the fast path's Cody-Waite).
struct Reduced {
    uint32_t j;
    double rh, rl;
};

// The parts of r shared by the sine and the cosine.
struct Series {
    double r1;     // high 26 bits of rh
    double r2;     // rh - r1 + rl (rounded; r1 + r2 = r to 2^-79 relative)
    double rh;
    double rs;     // r s(r)
    double c;      // c(r)
};

inline Series series(const Reduced& red)
{
    Series p;
    p.rh = red.rh;
    const double t = red.rh * kSplitter;
    p.r1 = t - (t - red.rh);
    p.r2 = (red.rh - p.r1) + red.rl;
    const double z = red.rh * red.rh;
    p.rs = red.rh * (z * (kS1 + z * kS2));
    p.c = z * (kC1 + z * (kC2 + z * kC3));
    return p;
}

// sin(jj pi/1024 + r) as h + l; true when h is its correctly rounded value.
inline bool kernel(uint32_t jj, const Series& p, double& h, double& l)
{
    const double sh = kSinTable[jj][0];
    const double sl = kSinTable[jj][1];
    const double ch = kSinTable[jj + 512][0];
    const double cl = kSinTable[jj + 512][1];
    const double m1 = ch * p.r1; // exact
    const double ph = sh + m1;
    const double pl = m1 - (ph - sh); // exact: |sh| >= |m1| or sh = 0
    double t = sl + ch * p.r2;
    t = t + cl * p.rh;
    t = t + kSinTable[jj + 512][2] * p.rs;
    t = t - kSinTable[jj][2] * p.c;
    const double u = pl + t;
    h = ph + u;
    l = u - (h - ph);
    return h == h + l * kRoundTest;
}

// ---- second stage: the same decomposition with double-double products

constexpr double kSixthHi = 1.0 / 6, kSixthLo = 0x1.5555555555555p-57; // 1/6 as a double-double
constexpr double kRoundTest2 = 1.0 + 0x1p-17;

inline void split(double a, double& hi, double& lo)
{
    const double t = a * kSplitter;
    hi = t - (t - a);
    lo = a - hi;
}

// a * b = p + e exactly (Dekker).
inline double productError(double a, double b, double p)
{
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// sin(jj pi/1024 + r) as h + l with a relative error below kPreciseRelativeError (2^-72):
//   Sa (1 - c) + Ca (r + rs) where c = 1 - cos r and rs = sin r - r are double-doubles and
//   every product with a table high part (26 bits) is split so that it is exact. Budget
//   (relative to the result): table 2^-78, reduction 2^-85, the sum of the terms below
//   2^-23.4 |S| in double (ten additions) 2^-73.5, all else below 2^-76.
bool kernelPrecise(uint32_t jj, double rh, double rl, double& h, double& l)
{
    const double sh = kSinTable[jj][0];
    const double sl = kSinTable[jj][1];
    const double ch = kSinTable[jj + 512][0];
    const double cl = kSinTable[jj + 512][1];
    double r1, r2;
    split(rh, r1, r2);
    // z = r^2
    const double zh = rh * rh;
    const double zl = (((r1 * r1 - zh) + r1 * r2 + r2 * r1) + r2 * r2) + (2 * rh) * rl;
    // c = z/2 - z^2/24 + z^3/720 (next term below 2^-89 of the result)
    const double cH = 0.5 * zh;
    const double cL = 0.5 * zl + (zh * zh) * (-1.0 / 24 + zh * (1.0 / 720));
    // rs = -r^3/6 + r^5/120 - r^7/5040 (next term below 2^-93 of r)
    const double r3h = rh * zh;
    const double r3l = productError(rh, zh, r3h) + (rh * zl + rl * zh);
    const double q = r3h * kSixthHi;
    const double rsH = -q;
    const double rsL = -((productError(r3h, kSixthHi, q) + r3h * kSixthLo) + r3l * kSixthHi)
                     + (r3h * zh) * (1.0 / 120 - zh * (1.0 / 5040));
    double c1, c2, s1, s2;
    split(cH, c1, c2);
    split(rsH, s1, s2);
    const double m1 = ch * r1; // exact, as are all products of sh or ch with a split part
    const double ph = sh + m1;
    const double pl = m1 - (ph - sh);
    // The two largest correction terms, Ca rs and Sa c, to double-double.
    const double a = ch * s1, b = -(sh * c1);
    const double bigH = a + b;
    const double v = bigH - a;
    const double bigL = (a - (bigH - v)) + (b - v);
    // cL and rsL hold the second series terms (2^-22 of cH, rsH): full table values there.
    double small = (kSinTable[jj + 512][2] * rsL + cl * rsH) - (kSinTable[jj][2] * cL + sl * cH);
    small = small + (ch * s2 - sh * c2);
    small = small + ch * rl;
    small = small + bigL;
    small = small + cl * rh;
    small = small + ch * r2;
    small = small + sl;
    small = small + pl;
    const double sH = ph + bigH; // |ph| > |bigH|
    const double sL = bigH - (sH - ph);
    const double tail = sL + small;
    h = sH + tail;
    l = tail - (h - sH);
    return h == h + l * kRoundTest2;
}

// ---- multi-word integer helpers (32-bit words, so that 32-bit targets need nothing else)

// 32 bits of the little-endian integer a[0..n) starting at bit p (bits below 0 are zero).
inline uint32_t bitsAt(const uint32_t* a, int n, int p)
{
    if (p <= -32) return 0;
    if (p < 0) return a[0] << (-p);
    const int w = p >> 5, s = p & 31;
    const uint32_t lo = w < n ? a[w] : 0;
    const uint32_t hi = w + 1 < n ? a[w + 1] : 0;
    return s == 0 ? lo : (lo >> s) | (hi << (32 - s));
}

constexpr int kFracWords = 9; // frac(x/(2 pi)) to 288 bits

// y[0..9), most significant first: frac(ax/(2 pi)) truncated to 288 bits (error < 2^-287),
// for finite ax > 0.
void reduceTurns(double ax, uint32_t* y)
{
    const uint64_t b = bitsOf(ax);
    const int biased = static_cast<int>(b >> 52);
    uint64_t m = b & 0xfffffffffffffULL;
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= 1ULL << 52;
        e = biased - 1075;
    }
    // ax/(2 pi) = m 2^(e-2) (2/pi). Words of 2/pi before i0 give integers (dropped mod 1);
    // 13 words from i0 leave an error below 2^-331.
    const int s = e - 2;
    const int i0 = s >= 0 ? s / 32 : 0;
    const int sh = s - 32 * i0;
    constexpr int kWindow = 13;
    // a = m * (the window as an integer, its first word most significant), little-endian.
    uint32_t a[kWindow + 2] = {};
    const uint64_t mWords[2] = {m & 0xffffffffULL, m >> 32};
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t carry = 0;
        for (int q = 0; q < kWindow; ++q) {
            const uint64_t v = static_cast<uint64_t>(kTwoOverPi[i0 + kWindow - 1 - q]) * mWords[pass]
                             + a[q + pass] + carry; // < 2^64
            a[q + pass] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        a[kWindow + pass] = static_cast<uint32_t>(carry);
    }
    // Value = a 2^(sh - 32 kWindow); word k of the fraction starts at bit 32 (kWindow - k - 1) - sh.
    for (int k = 0; k < kFracWords; ++k) y[k] = bitsAt(a, kWindow + 2, 32 * (kWindow - k - 1) - sh);
}

// Shifts the big-endian fraction y[0..n) left by s bits (0 < s < 32).
inline void shiftLeft(uint32_t* y, int n, int s)
{
    for (int k = 0; k < n - 1; ++k) y[k] = (y[k] << s) | (y[k + 1] >> (32 - s));
    y[n - 1] <<= s;
}

// 1 - y for the big-endian fraction y (two's complement).
inline void negate(uint32_t* y, int n)
{
    uint64_t carry = 1;
    for (int k = n - 1; k >= 0; --k) {
        carry += static_cast<uint32_t>(~y[k]);
        y[k] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
}

// 64 bits of the big-endian fraction y[0..n) starting at bit p from the top (zeros beyond).
inline uint64_t bits64From(const uint32_t* y, int n, int p)
{
    const int w = p >> 5, s = p & 31;
    auto word = [&](int k) -> uint64_t { return k < n ? y[k] : 0; };
    const uint64_t hi = (word(w) << 32) | word(w + 1);
    if (s == 0) return hi;
    return (hi << s) | (word(w + 2) >> (32 - s));
}

// Index of the first set bit of the fraction from the top, or -1 if it is zero.
inline int leadingBit(const uint32_t* y, int n)
{
    for (int k = 0; k < n; ++k) {
        if (y[k] != 0) {
            int z = 0;
            for (uint32_t v = y[k]; (v & 0x80000000u) == 0; v <<= 1) ++z;
            return 32 * k + z;
        }
    }
    return -1;
}

// Reduction of any finite |x| >= 2^-27 through frac(x/(2 pi)).
Reduced reduceAccurately(double x)
{
    const bool negative = x < 0;
    uint32_t y[kFracWords];
    reduceTurns(negative ? -x : x, y);
    // 2048 y = j + f.
    uint32_t j = y[0] >> 21;
    shiftLeft(y, kFracWords, 11);
    bool below = false;
    if ((y[0] & 0x80000000u) != 0) { // f >= 1/2: round j up, r negative
        j += 1;
        negate(y, kFracWords);
        below = true;
    }
    Reduced red{j & 2047, 0.0, 0.0};
    const int p0 = leadingBit(y, kFracWords);
    if (p0 >= 0) {
        // |f| = fh + fl to 105 bits, then r = f pi/1024 as a double-double.
        const uint64_t top = bits64From(y, kFracWords, p0) >> 11;          // 53 bits
        const uint64_t next = bits64From(y, kFracWords, p0 + 53) >> 12;    // 52 bits
        const double fh = fromSmallInteger(top & 0xfffffffffffffULL) + 0x1p52;
        const double fl = fromSmallInteger(next);
        const double scaleHi = powerOfTwo(-p0 - 53), scaleLo = powerOfTwo(-p0 - 105);
        const double a = fh * scaleHi, al = fl * scaleLo;
        // Exact product a * kStepHi (Dekker) plus the small cross terms.
        const double ta = a * kSplitter, tb = kStepHi * kSplitter;
        const double ah = ta - (ta - a), alo = a - ah;
        const double bh = tb - (tb - kStepHi), blo = kStepHi - bh;
        const double p = a * kStepHi;
        const double err = ((ah * bh - p) + ah * blo + alo * bh) + alo * blo;
        const double e = err + (a * kStepLo + al * kStepHi);
        red.rh = p + e;
        red.rl = e - (red.rh - p);
        if (below) {
            red.rh = -red.rh;
            red.rl = -red.rl;
        }
    }
    if (negative) {
        red.j = (2048 - red.j) & 2047;
        red.rh = -red.rh;
        red.rl = -red.rl;
    }
    return red;
}

// Cody-Waite reduction, k = round(x 1024/pi), |k| <= 2^kBits (kBits <= 20, so that k times
// each of the first two pieces is exact). False outside that range (NaN and inf included)
// and when x is within `guard` of a multiple of pi/1024 (tiny x included), where the
// absolute error of the three pieces (below 2^(kBits - 131)) would matter relative to r.
template <int kBits>
inline bool reduceCodyWaite(double x, double guardSquared, Reduced& red)
{
    const double t = x * kInvStep + kRoundShift;
    const uint64_t tb = bitsOf(t); // bits of 1.5 * 2^52 + k
    constexpr uint64_t kLimit = 1ULL << kBits;
    if (tb - (0x4338000000000000ULL - kLimit) > 2 * kLimit) return false;
    const double kd = t - kRoundShift;
    const double r0 = x - kd * kStep1; // exact
    if (!(r0 * r0 > guardSquared)) return false; // |r0| > guard (rounding can only say no)
    const double p2 = kd * kStep2;     // exact, |p2| < 2^(kBits - 43) <= guard < |r0|
    red.rh = r0 - p2;
    red.rl = ((r0 - red.rh) - p2) - kd * kStep3;
    red.j = static_cast<uint32_t>(tb) & 2047;
    return true;
}

// The reduction of the fast path: |x| up to about 12.5 (the controller's angles), x not
// within 2^-30 of a multiple of pi/1024. Then |rl| <= 2^-53 |rh| + 2^-66 and r = rh + rl to
// 2^-89 relative.
inline bool reduceFast(double x, Reduced& red) { return reduceCodyWaite<12>(x, 0x1p-60, red); }

// Reduction for 2^-27 <= |x| (finite): Cody-Waite up to |x| of about 3200, with the low part
// renormalised (k kStep3 reaches 2^-58), else through frac(x/(2 pi)).
inline Reduced reduce(double x)
{
    Reduced red;
    if (reduceCodyWaite<20>(x, 0x1p-46, red)) {
        const double rh = red.rh + red.rl;
        red.rl = red.rl - (rh - red.rh);
        red.rh = rh;
        return red;
    }
    return reduceAccurately(x);
}

// ---- 256-bit fixed-point fractions for the accurate evaluation (most significant word first)

constexpr int kWords = 8;
using Fixed = uint32_t[kWords];

// r = a * b, truncated (error below 2^-255).
void mulFixed(const uint32_t* a, const uint32_t* b, uint32_t* r)
{
    uint32_t acc[kWords + 2] = {}; // words of the product, weight 2^-32(p+1) at position p
    for (int i = 0; i < kWords; ++i) {
        for (int k = 0; k < kWords && i + k <= kWords; ++k) {
            // a[i] b[k] has weight 2^-32(i+k+2): words i+k (high) and i+k+1 (low).
            uint64_t v = static_cast<uint64_t>(a[i]) * b[k];
            int pos = i + k + 1;
            uint64_t sum = static_cast<uint64_t>(acc[pos]) + static_cast<uint32_t>(v);
            acc[pos] = static_cast<uint32_t>(sum);
            uint64_t carry = (sum >> 32) + (v >> 32);
            for (--pos; carry != 0 && pos >= 0; --pos) {
                sum = static_cast<uint64_t>(acc[pos]) + carry;
                acc[pos] = static_cast<uint32_t>(sum);
                carry = sum >> 32;
            }
        }
    }
    for (int i = 0; i < kWords; ++i) r[i] = acc[i];
}

// a = a / d, truncated.
inline void divSmall(uint32_t* a, uint32_t d)
{
    uint64_t rem = 0;
    for (int i = 0; i < kWords; ++i) {
        const uint64_t cur = (rem << 32) | a[i];
        a[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
}

inline void addFixed(const uint32_t* a, const uint32_t* b, uint32_t* r)
{
    uint64_t carry = 0;
    for (int i = kWords - 1; i >= 0; --i) {
        carry += static_cast<uint64_t>(a[i]) + b[i];
        r[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
}

inline void subFixed(const uint32_t* a, const uint32_t* b, uint32_t* r)
{
    int64_t borrow = 0;
    for (int i = kWords - 1; i >= 0; --i) {
        const int64_t d = static_cast<int64_t>(a[i]) - b[i] + borrow;
        r[i] = static_cast<uint32_t>(d);
        borrow = d < 0 ? -1 : 0;
    }
}

constexpr int kSeriesTerms = 28; // theta^57/57! < 2^-270 for theta <= pi/4

// sin theta (odd = true) or cos theta for 0 < theta <= pi/4, by nested Taylor series:
//   sin = theta (1 - theta^2/(2*3) (1 - theta^2/(4*5) (...)))
//   cos = 1 - theta^2/(1*2) (1 - theta^2/(3*4) (...))
void seriesFixed(const uint32_t* theta, bool odd, uint32_t* out)
{
    Fixed t2, acc, tmp;
    mulFixed(theta, theta, t2);
    const uint32_t base = odd ? 1 : 0;
    // Innermost term: theta^2/((2K+base-1)(2K+base)).
    std::memcpy(acc, t2, sizeof acc);
    divSmall(acc, (2 * kSeriesTerms + base - 1) * (2 * kSeriesTerms + base));
    for (int k = kSeriesTerms - 1; k >= 1; --k) {
        std::memcpy(tmp, acc, sizeof tmp);
        negate(tmp, kWords); // 1 - acc (acc > 0)
        mulFixed(t2, tmp, acc);
        divSmall(acc, (2 * k + base - 1) * (2 * k + base));
    }
    if (odd) {
        mulFixed(theta, acc, tmp);
        subFixed(theta, tmp, out);
    } else {
        std::memcpy(out, acc, sizeof acc);
        negate(out, kWords);
    }
}

// The correctly rounded double of the fraction v (0 < v < 1, error below 2^-240); margin as
// described in trig.h.
inline double roundFixed(const uint32_t* v, double* margin)
{
    const int p0 = leadingBit(v, kWords);
    if (p0 < 0) { // cannot happen for the arguments that reach here
        if (margin != nullptr) *margin = 0;
        return 0;
    }
    uint64_t m = bits64From(v, kWords, p0) >> 11;                  // 53 bits
    const uint64_t rest = bits64From(v, kWords, p0 + 53);          // next 64 bits
    int exponent = -p0 - 1;                                        // of the leading bit
    if (margin != nullptr) {
        // Distance of the rest from one half, in units of 2^-64 ulp, against the error
        // 2^-240 = 2^(p0 - 123) such units.
        const uint64_t half = 1ULL << 63;
        const uint64_t d = rest >= half ? rest - half : half - rest;
        const uint64_t dd = d >> 12;
        *margin = (dd > 0 ? fromSmallInteger(dd - 1) : 0.0) * powerOfTwo(135 - p0);
    }
    if ((rest >> 63) != 0) { // above one half: round up (one half exactly cannot occur)
        m += 1;
        if (m == (1ULL << 53)) {
            m >>= 1;
            exponent += 1;
        }
    }
    return fromBits((static_cast<uint64_t>(exponent + 1023) << 52) | (m & 0xfffffffffffffULL));
}

// sin x (quarterShift = 0) or cos x = sin(x + pi/2) (quarterShift = 1).
void accurate(double x, int quarterShift, double& out, double* margin)
{
    const bool negative = x < 0;
    uint32_t y[kFracWords];
    reduceTurns(negative ? -x : x, y);
    // 4 frac(|x|/(2 pi)) = q + v, |v| <= 1/2, |x| = (q + v) pi/2 (mod 2 pi).
    uint32_t q = y[0] >> 30;
    shiftLeft(y, kFracWords, 2);
    bool below = false;
    if ((y[0] & 0x80000000u) != 0) {
        q += 1;
        negate(y, kFracWords);
        below = true;
    }
    // theta = |v| pi/2 = |v| + |v| (pi/2 - 1).
    Fixed theta, tmp;
    mulFixed(y, kHalfPiMinusOne, tmp);
    addFixed(y, tmp, theta);
    // |x| = q pi/2 + sigma theta (sigma = -1 when below); x = sign(x) |x|.
    // sin(q pi/2 + sigma theta) = (q even ? sigma sin theta : cos theta) * (q & 2 ? -1 : 1);
    // sin of -|x| is the negative; cos x = sin(|x| + pi/2) (even).
    bool resultNegative;
    bool useSine;
    if (quarterShift == 0) {
        useSine = (q & 1) == 0;
        resultNegative = ((q & 2) != 0) != (useSine && below);
        if (negative) resultNegative = !resultNegative;
    } else {
        q += 1;
        useSine = (q & 1) == 0;
        resultNegative = ((q & 2) != 0) != (useSine && below);
    }
    Fixed v;
    seriesFixed(theta, useSine, v);
    const double r = roundFixed(v, margin);
    out = resultNegative ? -r : r;
}

enum class Kind { Special, Tiny, Regular };

// Arguments below 2^-27 in magnitude: sin x rounds to x, cos x to 1.
inline Kind classify(double x)
{
    const uint32_t hx = static_cast<uint32_t>(bitsOf(x) >> 32) & 0x7fffffffu;
    if (hx >= 0x7ff00000u) return Kind::Special;
    if (hx < 0x3e400000u) return Kind::Tiny;
    return Kind::Regular;
}

// sin x (quarterShift 0) or cos x (1) for every argument. (Results go through references:
// 32-bit x86 returns a double in an x87 register.)
QM47_NOINLINE void general(double x, int quarterShift, double& out)
{
    const Kind kind = classify(x);
    if (kind == Kind::Special) {
        out = x - x;
        return;
    }
    if (kind == Kind::Tiny) {
        out = quarterShift == 0 ? x : 1.0;
        return;
    }
    const Reduced red = reduce(x);
    const Series p = series(red);
    double l;
    const uint32_t jj = (red.j + 512 * quarterShift) & 2047;
    if (kernel(jj, p, out, l)) return;
    if (kernelPrecise(jj, red.rh, red.rl, out, l)) return;
    accurate(x, quarterShift, out, nullptr);
}

QM47_NOINLINE void sineCosineGeneral(double x, double& s, double& c)
{
    general(x, 0, s);
    general(x, 1, c);
}

} // namespace

// The fast path of each function is a leaf; everything else goes to general().
void sine(double x, double& s)
{
    Reduced red;
    if (reduceFast(x, red)) {
        const Series p = series(red);
        double l;
        if (kernel(red.j, p, s, l)) return;
    }
    general(x, 0, s);
}

void cosine(double x, double& c)
{
    Reduced red;
    if (reduceFast(x, red)) {
        const Series p = series(red);
        double l;
        if (kernel((red.j + 512) & 2047, p, c, l)) return;
    }
    general(x, 1, c);
}

void sineCosine(double x, double& s, double& c)
{
    Reduced red;
    if (reduceFast(x, red)) {
        // The kernel for both at once: cos(a + r) = Ca - Sa r - Sa r s(r) - Ca c(r) with the
        // same table entries, the same exact products and the same error budget.
        const Series p = series(red);
        const double* ts = kSinTable[red.j];
        const double* tc = ts + 3 * 512; // cos a: a quarter period on
        const double sh = ts[0], sl = ts[1], ch = tc[0], cl = tc[1];
        const double sa = ts[2], ca = tc[2];
        const double ms = ch * p.r1, mc = sh * p.r1; // exact
        const double phs = sh + ms, phc = ch - mc;
        const double pls = ms - (phs - sh), plc = (ch - phc) - mc;
        double ts1 = sl + ch * p.r2, tc1 = cl - sh * p.r2;
        ts1 = ts1 + cl * p.rh;
        tc1 = tc1 - sl * p.rh;
        ts1 = ts1 + ca * p.rs;
        tc1 = tc1 - sa * p.rs;
        ts1 = ts1 - sa * p.c;
        tc1 = tc1 - ca * p.c;
        const double us = pls + ts1, uc = plc + tc1;
        const double hs = phs + us, hc = phc + uc;
        const double ls = us - (hs - phs), lc = uc - (hc - phc);
        // Both decided when neither h + l e moves off h: both differences are +0.
        if ((bitsOf((hs + ls * kRoundTest) - hs) | bitsOf((hc + lc * kRoundTest) - hc)) == 0) {
            s = hs;
            c = hc;
            return;
        }
    }
    sineCosineGeneral(x, s, c);
}

namespace trig_detail {

const double kFastRelativeError = 0x1p-66;
const double kPreciseRelativeError = 0x1p-72;

bool preciseUnrounded(double x, bool cosine, double& h, double& l)
{
    const Reduced red = reduce(x);
    return kernelPrecise(cosine ? (red.j + 512) & 2047 : red.j, red.rh, red.rl, h, l);
}

bool fastUnrounded(double x, bool cosine, double& h, double& l)
{
    Reduced red; // as the fast path reduces, where it can
    if (!reduceFast(x, red)) red = reduce(x);
    const Series p = series(red);
    return kernel(cosine ? (red.j + 512) & 2047 : red.j, p, h, l);
}

bool sineFast(double x, double& s)
{
    double l;
    return fastUnrounded(x, false, s, l);
}

bool cosineFast(double x, double& c)
{
    double l;
    return fastUnrounded(x, true, c, l);
}

void sineAccurate(double x, double& s, double* margin) { accurate(x, 0, s, margin); }

void cosineAccurate(double x, double& c, double* margin) { accurate(x, 1, c, margin); }

} // namespace trig_detail
} // namespace qm47
