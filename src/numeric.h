// Small numeric primitives shared by every subsystem of the controller.
//
// The controller's results are reproduced bit for bit by hosts, so each primitive
// evaluates its formula in exactly the written order, in double precision, and lets
// a NaN behave as IEEE arithmetic says (it fails every comparison).
#pragma once

#include <cmath>

namespace qm47 {

// First-order low-pass step: y = (x - y) * w + y, with a fixed weight w per filter.
inline void lowPass(double& y, double x, double w) { y = (x - y) * w + y; }

// Limit to [lo, hi], upper bound first: x >= hi gives hi, then x <= lo gives lo.
inline double clamp(double x, double hi, double lo)
{
    if (x >= hi) x = hi;
    if (x <= lo) x = lo;
    return x;
}

// Rounds toward zero: the value of the C library's trunc for every argument, computed
// with additions alone (32-bit x86 would otherwise call trunc, whose result comes back in
// an x87 register). Below 2^52 in magnitude, adding and taking away 2^52 rounds to the
// nearest integer (exact, round to nearest), one less when that went up; from 2^52 on,
// and for infinities and NaN, x is its own truncation.
inline double truncate(double x)
{
    const double a = std::fabs(x);
    if (!(a < 0x1p52)) return x;
    double t = (a + 0x1p52) - 0x1p52;
    if (t > a) t = t - 1.0;
    return std::copysign(t, x);
}

// Symmetric limit to [-limit, limit], upper bound first.
inline double clampSym(double x, double limit) { return clamp(x, limit, -limit); }

// The same limit, for a value that is inside it nearly always: there one comparison
// decides, |x| < limit leaving x as it is (neither bound applies). Otherwise, and for a
// NaN x or limit, the two comparisons of clampSym.
inline double clampSymMostlyInside(double x, double limit)
{
    if (std::fabs(x) < limit) return x;
    return clamp(x, limit, -limit);
}

// Rate limiter: x follows target t by at most `step` per call.
inline void rateLimit(double& x, double t, double step)
{
    if (x != t) {
        if (std::fabs(x - t) <= step) {
            x = t;
        } else if (t > x) {
            x = x + step;
        } else if (t < x) {
            x = x - step;
        }
    }
}

// Integrator update of a PI regulator: i = err * ki + i, limited to +-limit (which the
// integrator is inside nearly always).
inline void integrate(double& integral, double err, double ki, double limit)
{
    integral = clampSymMostlyInside(err * ki + integral, limit);
}

// Window that opens when `flag` falls from 1 to 0 and stays open for `length` updates
// (the update that opens it counts as the first); `previous` keeps the flag of the
// previous update.
inline void fallingEdgeWindow(double& previous, double flag, double& window, double& counter, double length)
{
    if (previous == 1 && flag == 0) window = 1;
    if (window == 1) {
        counter = counter + 1;
        if (counter >= length) {
            counter = 0;
            window = 0;
        }
    }
    previous = flag;
}

} // namespace qm47
