// What a frequency scan says: the converter's 2x2 admittance in the dq or the sequence
// frame, and its stability against a grid impedance by the generalized Nyquist criterion,
// its passivity, and the weakest grid it still tolerates. Pure numerics, no simulation.
#pragma once

#include <array>
#include <complex>
#include <string>
#include <vector>

namespace qm47host {

using Complex = std::complex<double>;
// A 2x2 complex matrix, row-major: m[0] m[1] / m[2] m[3].
using Matrix2 = std::array<Complex, 4>;

enum class ScanFrame { Dq, Sequence };

// One scanned frequency. The frequency is the dq-frame perturbation frequency in the dq
// frame and the positive-sequence frequency in the sequence frame (see docs/scan.md).
struct ScanPoint {
    double frequency = 0.0;       // Hz, as reported
    double dqFrequency = 0.0;     // Hz, the perturbation frequency in the dq frame
    Matrix2 y{};                  // S, in the scan's frame
    double linearityDeviation = -1.0;  // relative, against the second amplitude; -1: not checked
    bool nonlinear = false;
};

// Frame conversions. The sequence frame works on (positive-sequence phasor at f1 + fdq,
// conjugate of the phasor at f1 - fdq); the dq frame on the d and q phasors at fdq.
Matrix2 sequenceToDq(const Matrix2 &m);
Matrix2 dqToSequence(const Matrix2 &m);

// The dq-frame impedance of a symmetric three-phase network whose single-phase impedance
// (complex space vector, any sign of frequency) is z(f).
template <class Z>
Matrix2 symmetricDq(const Z &z, double fdq, double f1) {
    const Complex zp = z(f1 + fdq), zn = std::conj(z(f1 - fdq));
    const Complex dd = 0.5 * (zp + zn), qd = Complex(0, -0.5) * (zp - zn);
    return {dd, -qd, qd, dd};
}

// Grid impedance (ohm) of a Thevenin grid with the given SCR and X/R against the rated
// power and line voltage, at a signed frequency of the space vector.
Complex gridImpedance(double scr, double xOverR, double ratedPowerW, double ratedVoltage, double nominalFrequency,
                      double frequency);

struct GridCase {
    double scr = 0.0, xOverR = 0.0;
};

struct PassivityBand {
    double from = 0.0, to = 0.0;  // Hz, scanned frequencies where the Hermitian part is not positive
    double minEigenvalue = 0.0;   // S, most negative eigenvalue of the Hermitian part in the band
};

struct StabilityVerdict {
    GridCase grid;
    bool stable = true;
    int encirclements = 0;        // net clockwise encirclements of -1 by the eigenloci
    double minDistance = 0.0;     // smallest |lambda + 1| over the scan
    double closestFrequency = 0.0;    // Hz (as reported), where it is smallest
    std::vector<double> closeFrequencies;  // local minima of the distance below twice the smallest
    double crossingFrequency = 0.0;   // Hz, where an eigenlocus crosses the real axis left of -1 (0: none)
    bool restsOnNonlinearPoints = false;  // a flagged point is among the closest ones or a crossing
};

struct ScanAnalysisInput {
    ScanFrame frame = ScanFrame::Dq;
    double fundamental = 50.0;       // Hz
    double ratedPowerW = 3450e3, ratedVoltage = 690.0, nominalFrequency = 50.0;
};

// Eigenvalues of a 2x2 complex matrix.
std::array<Complex, 2> eigenvalues2(const Matrix2 &m);

// The two eigenvalues of the loop Z_grid * Y (dq frame) at each scanned point, each locus
// continued with the eigenvalue nearest to its last one.
std::vector<std::array<Complex, 2>> eigenloci(const std::vector<ScanPoint> &points, const ScanAnalysisInput &in,
                                              const GridCase &grid);

// The generalized Nyquist criterion on the loop Z_grid * Y over the scanned frequencies:
// the converter with an ideal source and the grid impedance are both stable, so the loop is
// stable when the eigenloci make no net encirclement of -1 (counted as signed crossings of
// the real axis left of -1 over the positive frequencies; the negative ones mirror them).
StabilityVerdict nyquistVerdict(const std::vector<ScanPoint> &points, const ScanAnalysisInput &in,
                                const GridCase &grid);

// Frequency bands where the Hermitian part of the admittance has a negative eigenvalue.
std::vector<PassivityBand> passivityBands(const std::vector<ScanPoint> &points);
// The smallest eigenvalue of the Hermitian part at each point (S).
std::vector<double> hermitianMinEigenvalues(const std::vector<ScanPoint> &points);

// The lowest SCR in [lowest, highest] that the criterion calls stable for the given X/R, by
// bisection to a relative tolerance of 1e-4; -1 when even `highest` is unstable. The
// verdict is assumed to change once over the range.
double minimumStableScr(const std::vector<ScanPoint> &points, const ScanAnalysisInput &in, double xOverR,
                        double lowest = 1.0, double highest = 1e4);

// What a run on one grid did over the window in which its operating point is judged (the
// one-period means of the run's power and voltage channels, the controller's flags).
struct SteadyStats {
    double from = 0.0, to = 0.0;     // s, the window
    long samples = 0;
    double vMinPu = 0.0, vMaxPu = 0.0;
    double pMinKw = 0.0, pMaxKw = 0.0, pSumKw = 0.0;
    double qMinKvar = 0.0, qMaxKvar = 0.0;
    double setpointKw = 0.0;         // active-power setpoint at the end of the window
    long rideThroughSamples = 0;     // low- or high-voltage ride-through active
    int modeChanges = 0;             // ride-through entries and exits in the window
    long currentControlSamples = 0;  // current control running
    int tripFlag = -1;               // channel of the first trip flag seen in the whole run, -1: none
    double tripTime = 0.0;
};

// The band a steady operating point stays in over its window: one-period means of P and Q
// within `bandPct` % of rated power (largest minus smallest), no trip, no ride-through, the
// voltage above the ride-through entry, and current control running throughout with the mean
// P within `setpointPct` % of rated power of its setpoint (or not running at all: a blocked
// converter is a passive device).
struct SteadyBand {
    double bandPct = 5.0, setpointPct = 5.0;
    double ratedPowerKw = 3450.0;
    double lvrtThresholdPu = 0.9;
};

struct OperatingPointCheck {
    bool steady = false;
    std::string reason;  // why there is no steady operating point; empty when there is one
    SteadyStats stats;
};

// Whether the window shows a steady operating point, and if not, every reason why.
OperatingPointCheck judgeOperatingPoint(const SteadyStats &stats, const SteadyBand &band);

enum class GridVerdictKind { Stable, Unstable, NoSteadyPoint };

// The verdict on one grid: first whether the converter has a steady operating point on it,
// then, only if it has, the Nyquist criterion with the admittance measured at that point.
struct GridVerdict {
    GridCase grid;
    GridVerdictKind kind = GridVerdictKind::NoSteadyPoint;
    OperatingPointCheck operatingPoint;
    StabilityVerdict nyquist;  // meaningful when kind != NoSteadyPoint
    std::string text;          // what the console and the report print
};

GridVerdict gridVerdict(const GridCase &grid, const OperatingPointCheck &op, const StabilityVerdict *nyquist);
const char *verdictName(GridVerdictKind k);  // "stable", "unstable", "no steady operating point"

}  // namespace qm47host
