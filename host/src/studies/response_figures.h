// Figures of a measured response, each computed by one function from sampled signals (time
// and value vectors of equal length, time increasing). Crossing times are interpolated
// linearly between samples. A figure that cannot be measured (the signal never gets there,
// the window holds no sample) is -1 (times) or NaN (levels).
#pragma once

#include <cstddef>
#include <vector>

namespace qm47host::figures {

using Series = std::vector<double>;

// Time from `t0` until y first has moved `fraction` of the way from `initial` to `target`.
double crossingTime(const Series &t, const Series &y, double t0, double initial, double target, double fraction);

// Reaction time: 10 % of the change.
double reactionTime(const Series &t, const Series &y, double t0, double initial, double target);

// Rise time: 90 % of the change (measured from t0, as grid codes count it).
double riseTime(const Series &t, const Series &y, double t0, double initial, double target);

// Settling time: from t0 until y enters the band target +- band for good (up to tEnd); 0 if it
// never leaves it, -1 if it is outside the band at tEnd.
double settlingTime(const Series &t, const Series &y, double t0, double tEnd, double target, double band);

// Overshoot: the largest excursion beyond `target` away from `initial` in [t0, tEnd], in % of
// |target - initial|; 0 when it never goes beyond.
double overshootPct(const Series &t, const Series &y, double t0, double tEnd, double initial, double target);

// Mean of y in [from, to] (NaN when no sample lies in it).
double meanIn(const Series &t, const Series &y, double from, double to);

// Recovery time: from t0 until y first reaches `level` (-1 if never).
double recoveryTime(const Series &t, const Series &y, double t0, double level);

// Run-on time: from t0 until |y| falls below `threshold` and stays below to the end of the
// signal; 0 if it is below from t0 on, -1 if it is still above at the last sample.
double runOnTime(const Series &t, const Series &y, double t0, double threshold);

// Mean absolute difference of b against a over [from, to], b interpolated linearly at a's
// sample times (NaN when the window holds no sample of a).
double meanAbsoluteDifference(const Series &ta, const Series &a, const Series &tb, const Series &b, double from,
                              double to);

// Line-to-line RMS voltage over the last `period` s, from two phase-to-ground voltages, at
// every sample (the first samples average what there is so far). Exact for a sinusoid of that
// period sampled evenly at three or more samples per period.
Series lineRms(const Series &t, const Series &va, const Series &vb, double period);

// Longest stretch in [from, to] during which y stays at or above `level` (above: `above` true)
// or at or below it (false), in s, counted from the first sample beyond to the last one.
double longestBeyond(const Series &t, const Series &y, double from, double to, double level, bool above);

// Damping ratio of the dominant mode of y about `final`: from y's largest excursion in
// [from, to] to `to`, a damped sinusoid A exp(-zeta w_n t) cos(w_n sqrt(1 - zeta^2) t + phi)
// fitted by least squares (zeta from -0.3 to 0.99, frequencies from 1.5 periods in the window
// to 25 Hz). NaN when no excursion exceeds `minAmplitude` or the fit explains less than half
// of the window's energy (no oscillation to fit).
double dampingRatio(const Series &t, const Series &y, double from, double to, double final, double minAmplitude);
// The damped frequency (Hz) of the same fitted mode, NaN as above.
double modeFrequency(const Series &t, const Series &y, double from, double to, double final, double minAmplitude);
// Both at once (one fit).
struct Mode {
    double zeta = 0.0, hz = 0.0;
};
Mode dominantMode(const Series &t, const Series &y, double from, double to, double final, double minAmplitude);

// Active power the frequency-response line asks for at frequency f: p0 outside the band
// [lowHz, highHz]; above it p0 - rated * (f - highHz) / (fNom * droopPct / 100), at least 0;
// below it p0 + rated * (lowHz - f) / (fNom * droopPct / 100), at most rated.
double droopPower(double f, double p0, double rated, double fNom, double lowHz, double highHz, double droopPct);

// Reactive power (supplied positive, in the unit of `rated`) a voltage-control characteristic
// asks for at voltage u (pu): none within 1 +- deadBandPu; beyond it rated power per slopePct %
// of voltage counted from the band's edge (supplied below, absorbed above), at most maxQPu x
// rated either way.
double voltageControlQ(double u, double rated, double deadBandPu, double slopePct, double maxQPu);

// Positive- and negative-sequence phasors of three phase signals at `hz`, each from a DFT
// over the last period before sample i (a sliding window of whole samples): for every sample,
// real and imaginary parts of the positive (p) and negative (n) sequence, peak values. Exact
// for sinusoids of that frequency sampled evenly at three or more samples per period, once a
// full period lies behind.
struct SequenceSeries {
    Series pRe, pIm, nRe, nIm;
};
SequenceSeries sequencePhasors(const Series &t, const Series &a, const Series &b, const Series &c, double hz);

namespace detail {
// The mode fit's measure for `count` candidate modes at once: out[j] is the residual sum of
// squares of e[0..n) (sampled every dt from 0) against exp(-sigma[j] t) (c cos(w[j] t) +
// d sin(w[j] t)), c and d by least squares, the damped phasor advanced by one complex product
// per sample. Each candidate gets exactly the arithmetic it gets evaluated alone, in the same
// order (the candidates only share the passes over the samples), so out[j] does not depend on
// which or how many candidates are evaluated with it, nor on the width of the vectors the
// candidates share (`lanes`: the best this processor has, or two or four lanes; four where
// the processor has no AVX take two).
enum class Lanes { Best, Two, Four };
void modeResiduals(const double *e, size_t n, double dt, const double *sigma, const double *w, size_t count,
                   double *out, Lanes lanes = Lanes::Best);
}  // namespace detail

}  // namespace qm47host::figures
