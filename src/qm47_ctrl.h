// The controller instance: the whole state of one converter controller and the
// operations of one 150 us control step.
//
// Every state variable is a 64-bit float (counters, flags and selectors included) and
// starts at 0 unless SetDefaults gives another value. The state is grouped by the
// subsystem that owns it; the operations are member functions without arguments,
// called in a fixed order by ControlStep.
#pragma once

#include "qm47trx/qm47trx.h"

// Signal interface: the host's input array as loaded in this control step, with the
// fixed parameters re-established every step.
struct SignalInputs {
    double lineVoltageVolts[3];   // V, line voltages ab, bc, ca
    double dcVoltageVolts;        // V, whole DC link
    double capacitorVoltage2Volts; // V, lower capacitor
    double capacitorVoltage1Volts; // V, upper capacitor (the rest of the link)
    double phaseCurrentAmps[3];   // A, converter phase currents (sum of two partial currents)
    double meteringCurrentAmps[3]; // A, currents of the power measurement

    double activePowerSetpoint;   // kW
    double reactivePowerSetpoint; // kvar
    double runCommand;
    double reactivePowerMode;
    double powerFactorSetting;    // percent, signed
    double antiIslandingEnable;

    double underVoltageLevel1, underVoltageDelay1; // pu, ms
    double underVoltageLevel2, underVoltageDelay2;
    double underVoltageLevel3, underVoltageDelay3;
    double overVoltageLevel1, overVoltageDelay1;
    double overVoltageLevel2, overVoltageDelay2;
    double overVoltageLevel3, overVoltageDelay3;
    double underFrequencyMargin1, underFrequencyDelay1; // Hz, ms
    double underFrequencyMargin2, underFrequencyDelay2;
    double underFrequencyMargin3, underFrequencyDelay3;
    double overFrequencyMargin1, overFrequencyDelay1;
    double overFrequencyMargin2, overFrequencyDelay2;
    double overFrequencyMargin3, overFrequencyDelay3;
    double lowVoltageThreshold;  // pu
    double highVoltageThreshold; // pu

    // Fixed parameters.
    double nominalPhaseStep;        // cycles per control period at 50 Hz
    double nominalFrequency;        // Hz
    double lvReactiveCurrentFactor; // largest low-voltage reactive current / rated amplitude
    double pllProportionalGain;
    double pllIntegralGain;
    double perturbationStep;        // pu per control period
    double droopIntegralGain;
    double droopProportionalGain;
    double notchB0, notchB1, notchB2, notchA1, notchA2;
};

struct RatingState {
    double ratedPower;   // kW
    double ratedVoltage; // V, line-to-line RMS
};

// Measurement front end: per-unit bases, line voltages, raw vector, currents, DC link.
struct FrontEndState {
    double currentBase;        // A RMS
    double currentBaseInverse; // 1/A
    double lineVoltagePu[3];
    double lineVoltageFiltered[3];
    double rawVoltageAlpha, rawVoltageBeta;
    double rawVoltageMagnitude;
    double rawUnitAlpha, rawUnitBeta;
    double rawAngleStep;          // rad per control period
    double rawAngleStepFiltered;
    double rawAngleStepSlow;
    double rawFrequencySlow;      // Hz
    double phaseCurrentPu[3];
    double currentAlpha, currentBeta;
    double currentFrameSin, currentFrameCos;
    double currentD, currentQ;    // pu amplitudes in the grid frame
    double dcVoltageKvRaw;
    double dcVoltageKv;           // kV, 1000 Hz low-pass
    double dcVoltageKvSlow;       // kV, slow low-pass
    double capacitorVoltage1, capacitorVoltage2; // kV
    double voltageProtectionLevel[6];
    double lvReactiveCurrentMax;
    double frtCurrentLimit;
    double currentLimit;
    double ratedCurrentAmplitude;
};

// Positive/negative sequence decomposition and frequency estimate.
struct SequenceState {
    double lineSetAlpha, lineSetBeta;
    double vdPos, vqPos, vdNeg, vqNeg;
    double vdPosDecoupled, vqPosDecoupled, vdNegDecoupled, vqNegDecoupled;
    double vdPosFiltered, vqPosFiltered;
    double vdNegFiltered, vqNegFiltered;
    double posSeqAlpha, posSeqBeta, posSeqLineVoltage[3];
    double decoupledAlpha, decoupledBeta, decoupledLineVoltage[2];
    double negSeqAlpha, negSeqBeta, negSeqLineVoltage[2];
    double posSeqPhaseAlpha, posSeqPhaseBeta;
    double negSeqPhaseAlpha, negSeqPhaseBeta;
    double posSeqMagnitude;
    double posSeqMagnitudeFast;
    double posSeqMagnitudeMedium;
    double posSeqMagnitudeSmooth;
    double posSeqMagnitudeSlow;
    double gridVoltagePu;
    double decoupledPhaseAlpha, decoupledPhaseBeta;
    double decoupledMagnitude;
    double decoupledMagnitudeFast;
    double posSeqUnitAlpha, posSeqUnitBeta;
    double posSeqAngleStep;
    double posSeqAngleStepFiltered;
    double posSeqAngleStepSlow;
    double gridFrequency;     // Hz
    double samplesPerPeriod;  // control periods per grid period
};

struct PhaseHistoryEntry {
    double phase;         // cycles
    double heldFrequency; // cycles per control period
};

constexpr int kPhaseHistoryLength = 85;

// Phase-locked loop with its phase history.
struct PllState {
    double pllPhase;               // cycles, in [0, 1]
    double pllFrequencyIntegrator; // cycles per control period
    double pllHeldFrequency;
    double pllFrequencyOffset;
    double pllError;
    double pllIntegralIncrement;
    double sinTheta, cosTheta, sin2Theta, cos2Theta;
    double sinGridAngle, cosGridAngle;
    double pllAngleError;
    double pllAlignment;
    double pllLockCounter;
    double pllLocked;
    PhaseHistoryEntry phaseHistory[kPhaseHistoryLength];
    double phaseHistoryIndex; // 0..85; 85 selects no entry
};

// Line-voltage presence detection.
struct PresenceState {
    double quadratureSignal[3];
    double lineVoltagePuPrevious[3];
    double presenceIndicator[3];
    double lowVoltageCounter[3];
    double lineVoltageLost[3];
    double lineVoltageLostPrevious[3];
    double lineVoltageRecovering[3];
    double lineRecoveryCounter[3];
    double allLineVoltagesLost;
    double allLineVoltagesLostPrevious;
    double phaseHoldTrigger;
    double allLineVoltagesRecovering;
    double allRecoveryCounter;
};

// Windowed averages: active power, prefault voltage, per-period RMS.
struct AverageState {
    double meteringCurrentPu[3];
    double instantActivePower;
    double powerSampleCount;
    double activePowerSum;
    double activePowerWindowSum;
    double averageActivePower;
    double averageActivePowerFiltered;
    double prefaultSum;
    double prefaultSampleCount;
    double prefaultWindowSum;
    double prefaultVoltage;
    double prefaultAverageRestarted;
    double rmsSampleCount;
    double lineVoltageSquareSum[3];
    double lineVoltageSquareLatched[3];
    double lineVoltageRms[3];
    double lineVoltageRmsFiltered[3];
};

// Step sequence: start-up counter and the three converter states.
struct SequenceControlState {
    double startupCounter;
    double controlEnabled;
    double voltageRampDone;
    double currentControlRunning;
    double voltageFeedForwardD; // pu, unit of posSeqMagnitudeFast
};

// Current references, current controllers and voltage command.
struct CurrentControlState {
    double activeCurrentSetpoint;
    double reactiveCurrentSetpoint;
    double currentRefDTarget;
    double currentRefDRamp;
    double currentRefD;
    double reactiveRefTarget;
    double reactiveRefRamped;
    double perturbationRamped;
    double currentRefQ;
    double activeRampStep, reactiveRampStep;
    double activeRampRate, reactiveRampRate; // kW/s, kvar/s
    double currentKp, currentKi;
    double currentDFiltered, currentQFiltered;
    double currentErrorD, currentErrorQ;
    double currentIntegralD, currentIntegralQ;
    double piOutputD, piOutputQ;
    double notchDIn1, notchDIn2, notchDOut1, notchDOut2;
    double notchQIn1, notchQIn2, notchQOut1, notchQOut2;
    double notchOutputD, notchOutputQ;
    double reactiveFeedForward;
    double voltageRefD, voltageRefQ;
    double dcLinkVoltage;   // V
    double dcVoltageInverse; // 1/V
    double voltageCmdAlpha, voltageCmdBeta; // V
};

// Reactive-power modes.
struct ReactiveModeState {
    double pfReactiveCurrent;
    double voltageReactiveCurrent;
    double droopIntegral;
    double droopError;
    double droopVoltageSetpoint;
    double droopNominalVoltage;
    double quVoltagePoint[7];
    double quSinePoint[7];
    double quPowerThreshold;
    double quDeadBand;
};

// Fault ride-through.
struct RideThroughState {
    double lvActive;
    double lvReactiveCurrent;
    double hvActive;
    double hvReactiveCurrent;
    double lvActivePrev, hvActivePrev;
    double lvRecoveryActive;
    double lvRecoveryCounter;
    double hvRecoveryActive;
    double hvRecoveryCounter;
    double activeCurrentBoundLv;
    double activeCurrentBoundHv;
};

// Three-level space-vector modulator.
struct ModulatorState {
    double rawCompareUpper[3], rawCompareLower[3]; // phases a, b, c
    double compareUpper[3], compareLower[3];
};

// Neutral-point balancing.
struct NeutralPointState {
    double npImbalanceFiltered; // kV
    double npIntegrator;        // counts
    double npOffset;            // counts, whole number in -200..200
};

// Protection monitors.
struct ProtectionState {
    double dcOverVoltageCounter;
    double dcOverVoltageTrip;
    double dcUnderVoltageCounter;
    double dcUnderVoltageTrip;
    double overVoltageCounter[3];
    double overVoltageTrip;
    double underVoltageCounter[3];
    double underVoltageTrip;
    double underFrequencyCounter[3];
    double underFrequencyTrip;
    double overFrequencyCounter[3];
    double overFrequencyTrip;
};

// Active anti-islanding detection.
struct IslandingState {
    double islandingArmCounter;
    double islandingArmed;
    double perturbationMode;
    double perturbationSign;
    double perturbationIntervalCounter;
    double perturbationTimer;
    double deviationWindow;
    double frequencySnapshot;
    double riseDetected, riseCount;
    double fallDetected, fallCount;
    double detectionMismatchCounter;
    double islandingTrip;
    double islandingPerturbation;
};

// The whole state of one controller: plain 64-bit floats and nothing else, so that it
// can be copied as one block (snapshots, state kept by a host, saved co-simulation
// states). Nothing outside it carries over from one control step to the next.
struct ControllerState {
    double lastRunTime; // s of simulated time reached by the control steps

    SignalInputs in;
    RatingState rating;
    FrontEndState meas;
    SequenceState seq;
    PllState pll;
    PresenceState presence;
    AverageState avg;
    SequenceControlState step;
    CurrentControlState cc;
    ReactiveModeState modes;
    RideThroughState frt;
    ModulatorState svm;
    NeutralPointState np;
    ProtectionState prot;
    IslandingState island;
};

namespace qm47 {
// Placed between two stages of a step: the compiler assumes the state in memory may have
// changed here, so a value computed before this point and needed long after it is read
// again from its state variable (one load) instead of being kept in a register across
// all the stages between (where it would be spilled to the stack and read back: two).
// Emits no instruction and changes no value.
inline void rereadStateAfterThis()
{
#if defined(__GNUC__)
    __asm__ __volatile__("" ::: "memory");
#endif
}
} // namespace qm47

// Doubles in one state block; a saved block is only meaningful to a build whose layout
// has the same size.
constexpr int kControllerStateDoubles = static_cast<int>(sizeof(ControllerState) / sizeof(double));
static_assert(sizeof(ControllerState) % sizeof(double) == 0, "the state is made of doubles only");

class QM47Ctrl : public ControllerState {
public:
    virtual ~QM47Ctrl() = default;

    // The state as one block of kControllerStateDoubles doubles.
    ControllerState& State() { return *this; }
    const ControllerState& State() const { return *this; }

    // Instance interface.
    void SetDefaults();
    void Step(const double* inputs, double* outputs, double time);

    // One control step and its operations, in their order of use. The step runs as a
    // call of its own (control_step.cpp), so that a host call that runs no step does
    // only the time check; so do two of its stages, MeasureGrid and RunPll: inlined into
    // one body, their values compete for the registers with the rest of the step, and
    // the spills cost more than the calls.
    void ControlStep(const double* inputs, double* outputs);
    void RunControlStep(const double* inputs, double* outputs);
    void HoldOnInvalidInputs();
    void ResetControllers();
    void LoadInputs(const double* inputs);
    void SelectRating();
    void MeasureGrid();
    void MonitorProtections();
    void DetectIslanding();
    void RunPll();
    void StorePhaseHistory();
    void RecallPhaseHistory();
    void DetectPhaseVoltages();
    void UpdateRideThrough();
    void ConvertSetpoints();
    void ApplyLowVoltageReferences();
    void ApplyHighVoltageReferences();
    void ApplyReactivePowerMode();
    void UpdateCurrentReferences();
    void BalanceNeutralPoint();
    void RunCurrentControllers();
    void Modulate();
    void WriteOutputs(double* outputs) const;

    // MeasureGrid stages.
    void ScaleInputs();
    void ConditionLineVoltages();
    void UpdateRawVoltageVector();
    void DecoupleSequences();
    void UpdatePllError();
    void UpdatePresenceIndicators();
    void FormAnglePair();
    void ReconstructSequences();
    void AverageActivePower();
    void AveragePrefaultVoltage();
    void EstimateFrequency();
    void AverageLineVoltageRms();
    void TransformCurrents();
    void FilterDcLinkAndLimits();
};
