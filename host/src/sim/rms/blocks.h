// The elementary blocks of the generic converter models, each advanced by one fixed step h.
// Lags are integrated exactly for a input held over the step (x += (u - x)(1 - e^(-h/T))), so
// that a held input gives the analytical step response at every sample and an input equal to
// the state leaves it bit for bit where it was (no drift from a load-flow start). A rate
// limit bounds dx/dt itself, not T dx/dt. Limits on a state are non-windup: the state stops
// at the limit and leaves it as soon as its input turns back.
#pragma once

#include <algorithm>
#include <cmath>

namespace qm47host::rms {

// First-order lag 1/(1 + sT) with a non-windup state limit [lo, hi] and a rate limit
// [rateDown, rateUp] (per second) on the state. T = 0 makes it a pass-through (still limited).
struct Lag {
    double T = 0.0;
    double x = 0.0;
    double lo = -1e30, hi = 1e30;
    double rateUp = 1e30, rateDown = -1e30;
    double a = 1.0;  // 1 - e^(-h/T)

    void setup(double timeConstant, double h) {
        T = timeConstant;
        a = T > 0.0 ? -std::expm1(-h / T) : 1.0;
    }
    void init(double value) { x = value; }
    // Advances by one step with input u held over it; `frozen` keeps the state where it is.
    double step(double u, double h, bool frozen = false) {
        if (frozen) return x;
        double next = x + (u - x) * a;
        const double up = x + rateUp * h, down = x + rateDown * h;
        if (next > up) next = up;
        if (next < down) next = down;
        if (next > hi) next = hi;
        if (next < lo) next = lo;
        x = next;
        return x;
    }
};

// Integrator k/s with a non-windup limit, exact for an input held over the step.
struct Integrator {
    double x = 0.0;
    double lo = -1e30, hi = 1e30;
    double step(double u, double k, double h, bool frozen = false) {
        if (frozen) return x;
        double next = x + k * u * h;
        if (next > hi) next = hi;
        if (next < lo) next = lo;
        x = next;
        return x;
    }
};

// Proportional-integral kp + ki/s with a non-windup limit on its output: the integrator
// stops while the output is held at a limit in the direction of its input.
struct PiNonWindup {
    double x = 0.0;  // integrator state
    double lo = -1e30, hi = 1e30;
    double output(double u, double kp) const { return std::clamp(kp * u + x, lo, hi); }
    double step(double u, double kp, double ki, double h, bool frozen = false) {
        const double y = kp * u + x;
        if (!frozen) {
            const bool heldHigh = y >= hi && u > 0.0, heldLow = y <= lo && u < 0.0;
            if (!heldHigh && !heldLow) x += ki * u * h;
            if (x > hi) x = hi;
            if (x < lo) x = lo;
        }
        return std::clamp(kp * u + x, lo, hi);
    }
};

// Dead band without a jump at its edges: 0 inside [lo, hi], the distance beyond an edge outside.
inline double deadband(double x, double lo, double hi) {
    if (x > hi) return x - hi;
    if (x < lo) return x - lo;
    return 0.0;
}

// Piecewise-linear function through (x[i], y[i]), i < n, x ascending; flat beyond the ends.
inline double piecewise(const double *xs, const double *ys, int n, double v) {
    if (v <= xs[0]) return ys[0];
    for (int i = 1; i < n; ++i)
        if (v <= xs[i]) {
            const double dx = xs[i] - xs[i - 1];
            return dx > 0.0 ? ys[i - 1] + (ys[i] - ys[i - 1]) * (v - xs[i - 1]) / dx : ys[i];
        }
    return ys[n - 1];
}

}  // namespace qm47host::rms
