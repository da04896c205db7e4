// Active anti-islanding detection: while current control runs, a q-axis current of
// alternating sign is injected now and then; a frequency that follows both a positive
// and a negative perturbation by more than 0.35 Hz means the grid is gone.
#include "qm47_ctrl.h"

namespace {
constexpr double kArmingSteps = 5000;
constexpr double kPerturbationInterval = 2000; // idle steps between perturbations
constexpr double kPerturbationLength = 400;    // steps (60 ms)
constexpr double kEvaluationStart = 50;        // timer value below which the deviation counts
constexpr double kDeviationThreshold = 0.35;   // Hz
constexpr double kMismatchTimeout = 10000;     // steps with evidence of one direction only
constexpr double kPerturbationGain = 0.07;     // of the d-axis current reference
} // namespace

void QM47Ctrl::DetectIslanding()
{
    IslandingState& s = island;
    if (in.antiIslandingEnable != 1) {
        s.islandingArmCounter = 0;
        s.islandingArmed = 0;
        s.islandingTrip = 0;
        s.islandingPerturbation = 0;
        return;
    }

    // Arming after 5000 steps of current control (previous step's state).
    if (step.voltageRampDone == 1) {
        s.islandingArmCounter += 1;
        if (s.islandingArmCounter > kArmingSteps) {
            s.islandingArmCounter = kArmingSteps;
            s.islandingArmed = 1;
        }
    } else {
        s.islandingArmCounter = 0;
        s.islandingArmed = 0;
        s.islandingTrip = 0;
    }

    if (s.islandingArmed != 1) {
        s.perturbationSign = 0;
        s.perturbationMode = 0;
    } else if (s.perturbationMode == 0) {
        s.perturbationIntervalCounter += 1;
        if (s.perturbationIntervalCounter > kPerturbationInterval) {
            s.frequencySnapshot = meas.rawFrequencySlow;
            s.perturbationTimer = kPerturbationLength;
            s.perturbationIntervalCounter = 0;
            s.perturbationSign = s.perturbationSign == 1 ? 0 : 1;
            s.perturbationMode = s.perturbationSign != 0 ? 2 : 1;
        }
    } else {
        s.perturbationTimer -= 1;
        if (s.perturbationTimer < kEvaluationStart) s.deviationWindow = 1;
        if (s.perturbationTimer <= 0) {
            s.perturbationTimer = 0;
            s.deviationWindow = 0;
            s.perturbationMode = 0;
        }
    }

    const double m = s.perturbationMode;
    const double f = meas.rawFrequencySlow;
    if (m == 1 && s.deviationWindow == 1 && f - s.frequencySnapshot > kDeviationThreshold) {
        s.riseDetected = 1;
        s.riseCount += 1;
    }
    if (m == 2 && s.deviationWindow == 1 && s.frequencySnapshot - f > kDeviationThreshold) {
        s.fallDetected = 1;
        s.fallCount += 1;
    }

    if (s.riseDetected != s.fallDetected) {
        s.detectionMismatchCounter += 1;
    } else {
        s.detectionMismatchCounter = 0;
    }
    if (s.detectionMismatchCounter > kMismatchTimeout) {
        s.detectionMismatchCounter = 0;
        s.riseDetected = 0;
        s.fallDetected = 0;
        s.riseCount = 0;
        s.fallCount = 0;
    }

    if (s.riseDetected == 1 && s.fallDetected == 1 && s.riseCount >= 2 && s.fallCount >= 2) {
        s.riseDetected = 0;
        s.fallDetected = 0;
        s.riseCount = 0;
        s.fallCount = 0;
        s.islandingTrip = 1;
        step.startupCounter = 2500;
    }

    // Perturbation from the previous step's d-axis reference.
    if (m == 1) {
        s.islandingPerturbation = cc.currentRefD * kPerturbationGain;
    } else if (m == 2) {
        s.islandingPerturbation = cc.currentRefD * -kPerturbationGain;
    } else {
        s.islandingPerturbation = 0;
    }
}
