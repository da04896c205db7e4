// Sine and cosine of a double, correctly rounded (to nearest, ties to even) for every
// finite argument, computed with double and integer arithmetic only. Every build of the
// library on any platform and CPU therefore gets the same bits.
//
// sin(+-0) = +-0, cos(+-0) = 1; NaN and +-inf give NaN.
#pragma once

namespace qm47 {

// The functions compiled into the library hand their results back through references;
// the forms returning a double are inline. (32-bit x86 returns a double from a call in an
// x87 register, and the library holds no x87 instruction.)
void sine(double x, double& s);
void cosine(double x, double& c);
inline double sine(double x)
{
    double s;
    sine(x, s);
    return s;
}
inline double cosine(double x)
{
    double c;
    cosine(x, c);
    return c;
}
// Both of one angle (cheaper than the two calls).
void sineCosine(double x, double& s, double& c);

namespace trig_detail {

// The fast evaluation alone: true and the rounded value when its rounding test decides,
// false when the argument needs the accurate evaluation (arguments of at least 2^-27 in
// magnitude; below that the answers are x and 1).
bool sineFast(double x, double& s);
bool cosineFast(double x, double& c);

// The arguments that the fast evaluation leaves undecided go to a second evaluation with
// double-double products; what that leaves undecided goes to the accurate one.
// The accurate evaluation alone (any finite x with |x| >= 2^-27). `margin` receives the
// distance, in units of its error bound, from the computed value to the nearest rounding
// boundary (ulp midpoint); the result is proven correctly rounded when margin >= 1.
void sineAccurate(double x, double& s, double* margin = nullptr);
void cosineAccurate(double x, double& c, double* margin = nullptr);
inline double sineAccurate(double x, double* margin = nullptr)
{
    double s;
    sineAccurate(x, s, margin);
    return s;
}
inline double cosineAccurate(double x, double* margin = nullptr)
{
    double c;
    cosineAccurate(x, c, margin);
    return c;
}

// Relative error bounds of the fast and the second (double-double) evaluation before
// rounding, and their unrounded results h + l with the rounding test's verdict (for tests;
// 2^-27 <= |x|, finite).
extern const double kFastRelativeError;
extern const double kPreciseRelativeError;
bool fastUnrounded(double x, bool cosine, double& h, double& l);
bool preciseUnrounded(double x, bool cosine, double& h, double& l);

} // namespace trig_detail
} // namespace qm47
