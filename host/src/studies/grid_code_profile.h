// A grid code's requirements as `qm47sim grid-bench` tests them: ride-through curves,
// reactive current in dips, active-power recovery, frequency range, setpoint-step limits,
// the protection settings the unit runs with, the lists of study cases, the anti-islanding
// test and the model self-checks. Read from a TOML profile (grid-codes/*.toml).
#pragma once

#include "scenario/scenario.h"

#include <string>
#include <vector>

namespace qm47host {

struct CurvePoint {
    double t = 0.0;  // s after the event's start
    double v = 0.0;  // pu
};

// Piecewise-linear curve through the points in time order; two points at the same time make
// a jump; before the first point the first level holds, after the last the last one.
// Extremes of the curve over [from, to), the level at `from` taken as the one just after it.
double curveMaxOver(const std::vector<CurvePoint> &curve, double from, double to);
double curveMinOver(const std::vector<CurvePoint> &curve, double from, double to);
// The curve's level just before `t` (left limit), for drawing it.
double curveLevel(const std::vector<CurvePoint> &curve, double t);

// A rectangular dip to `residual` lasting `duration` lies on or above the under-voltage curve
// (the unit must ride through it) when residual >= the curve's highest level in [0, duration).
bool dipAboveCurve(const std::vector<CurvePoint> &underVoltage, double residual, double duration);
// A sequence of levels [pu, s] lies on or below the over-voltage curve when each level is at
// most the curve's lowest level over its own time span.
bool swellBelowCurve(const std::vector<CurvePoint> &overVoltage, const std::vector<std::pair<double, double>> &levels);

struct GridStrengthSetting {
    std::string name;
    double scr = 0.0, xOverR = 0.0;
};

struct DoubleFault {
    double residual1, duration1, gap, residual2, duration2;
};

struct StrengthStep {
    double residual, duration, after;
    std::string from, to;  // grid names
};

struct GridCodeProfile {
    std::string name, description, file;
    std::vector<GridStrengthSetting> grids;  // in the order written; the first is the stiff one
    std::vector<CurvePoint> underVoltageCurve, overVoltageCurve;
    // Reactive current in dips.
    double iqGain = 0, iqDeadBandPu = 0, iqMaxPu = 0, iqTolerancePu = 0, iqReactionMs = 0, iqRiseMs = 0, iqSettlingMs = 0;
    std::vector<std::string> iqFaultTypes;
    double recoveryTime90 = 0;  // s
    double continuousMinHz = 0, continuousMaxHz = 0, rocofHzPerS = 0;
    double stepRise = 0, stepSettling = 0, stepOvershootPct = 0, stepFinalErrorPct = 0;
    ControllerSettings protection;  // only the protection stages and ride-through thresholds are used
    // Case lists.
    std::vector<std::string> faultTypes;  // three_phase, two_phase_ground, two_phase (no ground), single_phase
    std::vector<double> residuals, durations;
    std::vector<DoubleFault> doubleFaults;
    std::vector<StrengthStep> strengthSteps;
    std::vector<double> phaseJumps, extremePhaseJumps, rocofs, frequencies, voltageSteps, reactiveModes;
    std::vector<std::pair<double, double>> overVoltageSequence;  // [pu, s]
    std::vector<std::pair<double, double>> activePowerSteps, reactivePowerSteps;  // [from, to] pu
    std::vector<double> islandingPower;  // pu of rated
    std::vector<double> selfCheckStepsUs;
    double selfCheckResidual = 0.2, selfCheckDuration = 0.45;
    // Anti-islanding test and self-checks.
    double islandQualityFactor = 1, islandBalancePct = 2, islandLimitS = 2, islandCurrentPu = 0.05;
    double selfCheckMaePu = 0.02;
    // Active-power response to frequency (frequency_response cases): the band without
    // response, the droop (% of nominal frequency for rated power), the tolerance (% of rated
    // power) of P against the line, judged over the last `frHoldS` s of the hold.
    bool hasFrequencyResponse = false;
    double frLowHz = 49.8, frHighHz = 50.2, frDroopPct = 5.0, frTolerancePct = 5.0, frHoldS = 5.0;
    std::string frSource;
    std::vector<double> frequencyResponseHz;  // cases: over-frequency at rated power, under at frPartialPu
    double frPartialPu = 0.5;
    // Protection accuracy: each listed stage ("over_voltage.1", ...) once just beyond its level
    // (must trip with that stage's flag within delay +- paTimeTolMs of the crossing) and once
    // just inside it (must not trip), by paLevelMargin (pu, Hz); fault cases must keep
    // paOvMarginMs between the longest time above an over-voltage stage's level and its delay.
    bool hasProtectionAccuracy = false;
    double paTimeTolMs = 50.0, paLevelMargin = 0.02, paOvMarginMs = 0.0;
    std::string paSource;
    std::vector<std::string> protectionChecks;
    // Unbalanced faults: the positive-sequence reactive current required as for balanced dips
    // (gain on the positive-sequence drop beyond the dead band, at most max_pu) and the
    // negative-sequence reactive current absorbed, negativeGain per pu of negative-sequence
    // voltage, each short by at most the tolerance; judged on ubFaultTypes.
    bool hasUnbalanced = false;
    double ubPositiveGain = 2.0, ubNegativeGain = 2.0, ubTolerancePu = 0.1;
    std::vector<std::string> ubFaultTypes;
    std::string ubSource;
    // Reconnection after a trip: the frequency steps to rcTripHz for rcHoldS (the unit trips),
    // then back to 50 Hz; the unit must close its contactor again no sooner than rcMinDelayS
    // and no later than rcMaxDelayS after that, and ramp P at most rcMaxRampPctPerS % of rated
    // per second; observed for rcObserveS.
    bool hasReconnection = false;
    double rcTripHz = 52.7, rcHoldS = 1.7, rcMinDelayS = 0, rcMaxDelayS = 600, rcMaxRampPctPerS = 100, rcObserveS = 10;
    std::string rcSource;
    // Operating points: start-ups at [P, Q] pu (mode 1), judged flat from flatFromS on
    // (P and Q within flatBandPct % of rated of their setpoints); faults at partial load
    // [P pu, residual pu, duration s] (three-phase, every grid); grid-strength changes
    // without a fault [from grid, to grid].
    std::vector<std::pair<double, double>> operatingPoints;
    double flatBandPct = 1.0, flatFromS = 2.0;
    bool hasFlatStart = false;
    struct PartialLoadFault {
        double activePu, residual, duration;
    };
    std::vector<PartialLoadFault> partialLoadFaults;
    std::vector<std::pair<std::string, std::string>> gridChanges;
    // Oscillations after an event: a fitted mode's damping ratio at least minDamping (judged
    // when a mode with half-waves beyond dampingAmplitudePct of rated power is found).
    bool hasOscillations = false;
    double minDamping = 0.0, dampingAmplitudePct = 2.0;
    std::string oscillationSource;
    // Voltage control (the Q(U) mode 2 and the voltage droop mode 4) after a step of the grid
    // voltage: the reactive power the characteristic asks for (no response within 1 +-
    // vcDeadBandPu, beyond it rated reactive power per vcSlopePct % of voltage, at most vcMaxQPu
    // of rated) reached within vcRiseS (90 %) and vcSettlingS (within vcTolerancePct % of rated,
    // which is also the final value's tolerance). Cases: each of voltageControlSteps in each of
    // voltageControlModes; power-factor setpoint steps [from, to] (% as the controller's setting,
    // mode 3) judged as the other setpoint steps.
    bool hasVoltageControl = false;
    double vcSlopePct = 4.0, vcDeadBandPu = 0.01, vcMaxQPu = 0.33, vcRiseS = 1.0, vcSettlingS = 5.0, vcTolerancePct = 5.0;
    std::string vcSource;
    std::vector<double> voltageControlSteps, voltageControlModes;
    std::vector<std::pair<double, double>> powerFactorSteps;
    // SCR sweep: the start-up at rated power on a grid of each of these SCRs (X/R
    // scrSweepXOverR, by default the first grid's), judged steady and on its setpoint as the
    // operating points.
    std::vector<double> scrSweep;
    double scrSweepXOverR = 0.0;

    const GridStrengthSetting *grid(const std::string &name) const;
};

// A bench is bounded like a sweep: a profile whose lists make more study cases than this is
// refused before anything is generated.
constexpr size_t kMaxBenchCases = 10000;
// How many study cases generateBenchCases makes of the profile (a double: the product of its
// lists may not fit an integer).
double benchCaseCount(const GridCodeProfile &p);

// Reads a profile (nested no deeper than a scenario may be, expanding to at most
// kMaxBenchCases cases); every problem (FILE:LINE:COLUMN: KEY: what was expected) is reported at
// once as a ScenarioError.
GridCodeProfile loadGridCodeProfile(const std::string &path);

}  // namespace qm47host
