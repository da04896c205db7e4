// Phase generator and phase-locked loop: the phase detector input, the angle pairs
// of the synchronous frames, the loop filter with its held frequency, phase hold and
// the lock indication.
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"
#include "trig.h"

using qm47::clampSym;

void QM47Ctrl::UpdatePllError()
{
    pll.pllError = clampSym(seq.vqPosDecoupled, 0.9);
    pll.pllIntegralIncrement = clampSym(7e-7 * pll.pllError, 0.0015);
}

void QM47Ctrl::FormAnglePair()
{
    const double angle = pll.pllPhase * 6.283185307;
    // Correctly rounded, so every platform gets the same bits.
    qm47::sineCosine(angle, pll.sinTheta, pll.cosTheta);
    pll.sin2Theta = (pll.sinTheta * 2) * pll.cosTheta;
    pll.cos2Theta = (pll.cosTheta * 2) * pll.cosTheta - 1;
    // The grid angle is the line-voltage angle less 30 degrees: phase a's voltage.
    pll.sinGridAngle = pll.sinTheta * 0.866025404 - pll.cosTheta * 0.5;
    pll.cosGridAngle = pll.sinTheta * 0.5 + pll.cosTheta * 0.866025404;
}

void QM47Ctrl::RunPll()
{
    // Integral term; in hold it is pinned to the held frequency.
    if (presence.allLineVoltagesLost != 0) {
        pll.pllFrequencyIntegrator = pll.pllHeldFrequency;
    } else {
        pll.pllFrequencyIntegrator = pll.pllFrequencyIntegrator + pll.pllIntegralIncrement;
        // The 1 s average sees the integrator before its clamp.
        pll.pllHeldFrequency = (pll.pllFrequencyIntegrator - pll.pllHeldFrequency) * 0.00015 + pll.pllHeldFrequency;
    }
    pll.pllFrequencyIntegrator = clampSym(pll.pllFrequencyIntegrator, 0.0014249999999999998); // 9.5 Hz
    pll.pllFrequencyOffset = clampSym(pll.pllError * 2e-4 + pll.pllFrequencyIntegrator, 0.0045); // 30 Hz

    // Phase advance, or recall from the history on the onset of a total loss.
    if (presence.phaseHoldTrigger == 1) {
        RecallPhaseHistory();
    } else if (presence.allLineVoltagesLost == 1) {
        pll.pllPhase = (0.0075 + pll.pllHeldFrequency) + pll.pllPhase;
    } else {
        pll.pllPhase = (0.0075 + pll.pllFrequencyOffset) + pll.pllPhase;
    }

    if (pll.pllPhase >= 1) pll.pllPhase = pll.pllPhase - 1;
    pll.pllPhase = qm47::clamp(pll.pllPhase, 1, 0);

    StorePhaseHistory();

    // Lock detector on this step's grid angle (formed before the advance).
    pll.pllAngleError = clampSym(pll.cosGridAngle * seq.posSeqUnitBeta - pll.sinGridAngle * seq.posSeqUnitAlpha,
                                 0.523598776);
    pll.pllAlignment = seq.posSeqUnitAlpha * pll.cosGridAngle + seq.posSeqUnitBeta * pll.sinGridAngle;

    if (pll.pllAlignment < 0.5 || std::fabs(pll.pllAngleError) > 0.173648177667) { // sin 10 deg
        pll.pllLockCounter = pll.pllLockCounter - 15;
        if (pll.pllLockCounter <= 0) {
            pll.pllLockCounter = 0;
            pll.pllLocked = 0;
        }
    } else {
        pll.pllLockCounter = pll.pllLockCounter + 1;
        if (pll.pllLockCounter >= 66) {
            pll.pllLockCounter = 66;
            pll.pllLocked = 1;
        }
    }
}
