// The controller's signal and parameter table (see signal_table.h).
#include "signals/signal_table.h"

#include "qm47trx/qm47trx_io.h"

namespace qm47 {

namespace {
// Short names keep each table row on one line, and the unnamed namespace keeps them local to this
// source, so they cannot clash with a C or D elsewhere. This one marks the fourteen measured
// voltages and currents, elements 0 to 13, which can vary between two control steps. The mark
// plays no part in the input check: buildChecks takes just the element and the kind from a row.
constexpr Variability C = Variability::Continuous;
// Marks values that change in jumps: the six setpoints, commands and settings among the inputs,
// and all forty outputs, since WriteOutputs sets those once at the end of a control step. An
// output that follows a continuous measurement, such as the grid frequency, is therefore discrete
// too. Parameter rows carry no such mark.
constexpr Variability D = Variability::Discrete;
using K = SignalKind;
}  // namespace

// Rows must stay in ascending element order, because buildChecks merges this table with
// kParameters by comparing just the next row of each. After the run command (17) the next row here
// is the mode (20), so the merge first takes rated voltage (18) and rated power (19) from the
// parameters. The check then pairs bounds with elements by position, so a misplaced row would test
// an element against the bound of another. The kind sets that bound: a phase voltage of 1000 kV
// passes, 1001 kV does not. The unit text converts nothing; the factor 1000 is in LoadInputs.
const InputSignal kInputSignals[] = {
    {QM47_IN_PHASE_VOLTAGE_A, "phaseVoltageA", "kV", "Voltage of phase a (only the differences of the three phase voltages are used)", K::VoltageKv, C, 0},
    {QM47_IN_PHASE_VOLTAGE_B, "phaseVoltageB", "kV", "Voltage of phase b", K::VoltageKv, C, 0},
    {QM47_IN_PHASE_VOLTAGE_C, "phaseVoltageC", "kV", "Voltage of phase c", K::VoltageKv, C, 0},
    {QM47_IN_DC_VOLTAGE_TOTAL, "dcVoltageTotal", "kV", "Voltage across the whole DC link", K::VoltageKv, C, 0},
    {QM47_IN_DC_CAPACITOR2, "dcCapacitor2Voltage", "kV", "Voltage of the lower DC-link capacitor (midpoint to negative rail)", K::VoltageKv, C, 0},
    {QM47_IN_PHASE_CURRENT_A1, "phaseCurrentA1", "kA", "First partial converter current of phase a, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_PHASE_CURRENT_B1, "phaseCurrentB1", "kA", "First partial converter current of phase b, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_PHASE_CURRENT_C1, "phaseCurrentC1", "kA", "First partial converter current of phase c, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_PHASE_CURRENT_A2, "phaseCurrentA2", "kA", "Second partial converter current of phase a, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_PHASE_CURRENT_B2, "phaseCurrentB2", "kA", "Second partial converter current of phase b, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_PHASE_CURRENT_C2, "phaseCurrentC2", "kA", "Second partial converter current of phase c, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_METERING_CURRENT_A, "meteringCurrentA", "kA", "Phase a current of the power measurement, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_METERING_CURRENT_B, "meteringCurrentB", "kA", "Phase b current of the power measurement, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_METERING_CURRENT_C, "meteringCurrentC", "kA", "Phase c current of the power measurement, positive out of the converter", K::CurrentKa, C, 0},
    {QM47_IN_ACTIVE_POWER_SETPOINT, "activePowerSetpoint", "kW", "Active-power setpoint", K::PowerKw, D, 3450},
    {QM47_IN_REACTIVE_POWER_SETPOINT, "reactivePowerSetpoint", "kvar", "Reactive-power setpoint (reactive-power mode 1)", K::ReactivePowerKvar, D, 0},
    {QM47_IN_RUN_COMMAND, "runCommand", "1", "Run command: the converter may run only while this is exactly 1", K::Selector, D, 1},
    {QM47_IN_REACTIVE_POWER_MODE, "reactivePowerMode", "1", "Reactive-power mode: 1 reactive-power setpoint, 2 Q(U) characteristic, 3 power factor, 4 voltage droop", K::Selector, D, 0},
    {QM47_IN_POWER_FACTOR, "powerFactorSetting", "%", "Power factor of reactive-power mode 3, signed", K::Percent, D, 100},
    {QM47_IN_ANTI_ISLANDING_ENABLE, "antiIslandingEnable", "1", "1 switches the anti-islanding detection on; any value but 0 switches ride-through off", K::Selector, D, 0},
};
// Evaluates to 20. It has to be computed here, where the initialiser completes the array type that
// sizeof needs. Being a compile-time constant, it already has its value when buildChecks runs
// during static initialisation in another source, where the order between sources would otherwise
// be unspecified. It is not the length of the input array: that has 51 elements, of which 20 are
// described here, 28 are parameters and 3 are ignored.
const std::size_t kInputSignalCount = sizeof(kInputSignals) / sizeof(kInputSignals[0]);

// Rows ascend by element as well: 18 and 19, then 25 to 50. LoadInputs copies the latter as one
// block, so their elements and the state fields must change together. The last two numbers of a
// row enclose the first, but the input check does not use them: a delay of 700000 ms lies outside
// 0..600000 and still passes the bound of 1e9. Rated power counts by exact match in SelectRating:
// 3000 gives 600 V whatever voltage is set, 3200 falls back to 3450 kW and 690 V, and 2500 with
// 690 V gives 550 V.
const Parameter kParameters[] = {
    {QM47_IN_RATED_VOLTAGE, "ratedVoltageSetting", "Rating", "V", "Rated line-to-line RMS voltage (selects 630 or 550 V at 2500 kW)", K::RatedVoltageV, true, 690, 550, 690},
    {QM47_IN_RATED_POWER, "ratedPowerSetting", "Rating", "kW", "Rated power: 3450, 3300, 3150, 3000, 2750 or 2500", K::PowerKw, true, 3450, 2500, 3450},
    {QM47_IN_UNDER_VOLTAGE_LEVEL1, "underVoltageLevel1", "Under-voltage protection", "pu", "Under-voltage stage 1 level (RMS line voltage)", K::PerUnit, false, 0.85, 0, 1.2},
    {QM47_IN_UNDER_VOLTAGE_DELAY1, "underVoltageDelay1", "Under-voltage protection", "ms", "Under-voltage stage 1 delay", K::DelayMs, false, 2000, 0, 600000},
    {QM47_IN_UNDER_VOLTAGE_LEVEL2, "underVoltageLevel2", "Under-voltage protection", "pu", "Under-voltage stage 2 level (RMS line voltage)", K::PerUnit, false, 0.5, 0, 1.2},
    {QM47_IN_UNDER_VOLTAGE_DELAY2, "underVoltageDelay2", "Under-voltage protection", "ms", "Under-voltage stage 2 delay", K::DelayMs, false, 500, 0, 600000},
    {QM47_IN_UNDER_VOLTAGE_LEVEL3, "underVoltageLevel3", "Under-voltage protection", "pu", "Under-voltage stage 3 level (RMS line voltage)", K::PerUnit, false, 0.2, 0, 1.2},
    {QM47_IN_UNDER_VOLTAGE_DELAY3, "underVoltageDelay3", "Under-voltage protection", "ms", "Under-voltage stage 3 delay", K::DelayMs, false, 150, 0, 600000},
    {QM47_IN_OVER_VOLTAGE_LEVEL1, "overVoltageLevel1", "Over-voltage protection", "pu", "Over-voltage stage 1 level (RMS line voltage)", K::PerUnit, false, 1.1, 0.8, 10},
    {QM47_IN_OVER_VOLTAGE_DELAY1, "overVoltageDelay1", "Over-voltage protection", "ms", "Over-voltage stage 1 delay", K::DelayMs, false, 2000, 0, 600000},
    {QM47_IN_OVER_VOLTAGE_LEVEL2, "overVoltageLevel2", "Over-voltage protection", "pu", "Over-voltage stage 2 level (RMS line voltage)", K::PerUnit, false, 1.2, 0.8, 10},
    {QM47_IN_OVER_VOLTAGE_DELAY2, "overVoltageDelay2", "Over-voltage protection", "ms", "Over-voltage stage 2 delay", K::DelayMs, false, 500, 0, 600000},
    {QM47_IN_OVER_VOLTAGE_LEVEL3, "overVoltageLevel3", "Over-voltage protection", "pu", "Over-voltage stage 3 level (RMS line voltage)", K::PerUnit, false, 1.3, 0.8, 10},
    {QM47_IN_OVER_VOLTAGE_DELAY3, "overVoltageDelay3", "Over-voltage protection", "ms", "Over-voltage stage 3 delay", K::DelayMs, false, 100, 0, 600000},
    {QM47_IN_UNDER_FREQUENCY_MARGIN1, "underFrequencyMargin1", "Under-frequency protection", "Hz", "Under-frequency stage 1 margin below 50 Hz", K::FrequencyHz, false, 1, 0, 50},
    {QM47_IN_UNDER_FREQUENCY_DELAY1, "underFrequencyDelay1", "Under-frequency protection", "ms", "Under-frequency stage 1 delay", K::DelayMs, false, 2000, 0, 600000},
    {QM47_IN_UNDER_FREQUENCY_MARGIN2, "underFrequencyMargin2", "Under-frequency protection", "Hz", "Under-frequency stage 2 margin below 50 Hz", K::FrequencyHz, false, 2, 0, 50},
    {QM47_IN_UNDER_FREQUENCY_DELAY2, "underFrequencyDelay2", "Under-frequency protection", "ms", "Under-frequency stage 2 delay", K::DelayMs, false, 500, 0, 600000},
    {QM47_IN_UNDER_FREQUENCY_MARGIN3, "underFrequencyMargin3", "Under-frequency protection", "Hz", "Under-frequency stage 3 margin below 50 Hz", K::FrequencyHz, false, 3, 0, 50},
    {QM47_IN_UNDER_FREQUENCY_DELAY3, "underFrequencyDelay3", "Under-frequency protection", "ms", "Under-frequency stage 3 delay", K::DelayMs, false, 200, 0, 600000},
    {QM47_IN_OVER_FREQUENCY_MARGIN1, "overFrequencyMargin1", "Over-frequency protection", "Hz", "Over-frequency stage 1 margin above 50 Hz", K::FrequencyHz, false, 1, 0, 50},
    {QM47_IN_OVER_FREQUENCY_DELAY1, "overFrequencyDelay1", "Over-frequency protection", "ms", "Over-frequency stage 1 delay", K::DelayMs, false, 2000, 0, 600000},
    {QM47_IN_OVER_FREQUENCY_MARGIN2, "overFrequencyMargin2", "Over-frequency protection", "Hz", "Over-frequency stage 2 margin above 50 Hz", K::FrequencyHz, false, 2, 0, 50},
    {QM47_IN_OVER_FREQUENCY_DELAY2, "overFrequencyDelay2", "Over-frequency protection", "ms", "Over-frequency stage 2 delay", K::DelayMs, false, 500, 0, 600000},
    {QM47_IN_OVER_FREQUENCY_MARGIN3, "overFrequencyMargin3", "Over-frequency protection", "Hz", "Over-frequency stage 3 margin above 50 Hz", K::FrequencyHz, false, 3, 0, 50},
    {QM47_IN_OVER_FREQUENCY_DELAY3, "overFrequencyDelay3", "Over-frequency protection", "ms", "Over-frequency stage 3 delay", K::DelayMs, false, 200, 0, 600000},
    {QM47_IN_LOW_VOLTAGE_THRESHOLD, "lowVoltageThreshold", "Ride-through", "pu", "Entry level of the low-voltage ride-through (grid voltage magnitude)", K::PerUnit, false, 0.9, 0, 1.0},
    {QM47_IN_HIGH_VOLTAGE_THRESHOLD, "highVoltageThreshold", "Ride-through", "pu", "Entry level of the high-voltage ride-through (grid voltage magnitude)", K::PerUnit, false, 1.1, 1.0, 10},
};
// Evaluates to 28. Together with the 20 inputs this must equal kCheckedInputCount, 48. With one
// row more, the merge would stop at 48 and leave the highest element without a bound; with one row
// less, the last entry would keep its initial bound of 0, which just a zero passes. The count also
// guards the merge: the inputs run out first, after element 22, and the remaining 26 entries come
// from the parameters without a read past the end of kInputSignals.
const std::size_t kParameterCount = sizeof(kParameters) / sizeof(kParameters[0]);

// Rows follow the order in which WriteOutputs fills y[0] to y[39]; note that beta comes before
// alpha and q before d. Units must match the scaling there: a magnitude of 0.98 pu leaves as 980,
// while grid frequency and grid voltage leave unscaled. Duty is 1 - upper/4688 - lower/4688:
// counts 1172 and 0 give 0.75, counts 4688 and 1172 give -0.25. Zero counts while enabled mean a
// duty of 1, but while disabled the duty is written as 0 too, so read the counts together with
// controlEnabled.
const OutputSignal kOutputSignals[] = {
    {QM47_OUT_COMPARE_UPPER_A, "compareUpperA", "counts", "Upper compare count of phase a (0..4688; phase at O for count/4688 of the period), 0 while disabled", D},
    {QM47_OUT_COMPARE_UPPER_B, "compareUpperB", "counts", "Upper compare count of phase b, 0 while disabled", D},
    {QM47_OUT_COMPARE_UPPER_C, "compareUpperC", "counts", "Upper compare count of phase c, 0 while disabled", D},
    {QM47_OUT_COMPARE_LOWER_A, "compareLowerA", "counts", "Lower compare count of phase a (0..4688; phase at N for count/4688 of the period), 0 while disabled", D},
    {QM47_OUT_COMPARE_LOWER_B, "compareLowerB", "counts", "Lower compare count of phase b, 0 while disabled", D},
    {QM47_OUT_COMPARE_LOWER_C, "compareLowerC", "counts", "Lower compare count of phase c, 0 while disabled", D},
    {QM47_OUT_PHASE_DUTY_A, "phaseDutyA", "1", "Mean voltage of phase a against the midpoint in units of half the DC link, 0 while disabled", D},
    {QM47_OUT_PHASE_DUTY_B, "phaseDutyB", "1", "Mean voltage of phase b against the midpoint in units of half the DC link, 0 while disabled", D},
    {QM47_OUT_PHASE_DUTY_C, "phaseDutyC", "1", "Mean voltage of phase c against the midpoint in units of half the DC link, 0 while disabled", D},
    {QM47_OUT_CURRENT_CONTROL_RUNNING, "currentControlRunning", "1", "Flag: current control running", D},
    {QM47_OUT_CONTROL_ENABLED, "controlEnabled", "1", "Flag: converter enabled (contactor closed, bridge switching)", D},
    {QM47_OUT_ALWAYS_ZERO, "reserved11", "1", "Always 0", D},
    {QM47_OUT_LV_ACTIVE, "lvActive", "1", "Flag: low-voltage ride-through active", D},
    {QM47_OUT_HV_ACTIVE, "hvActive", "1", "Flag: high-voltage ride-through active", D},
    {QM47_OUT_POS_SEQ_ANGLE_STEP, "posSeqAngleStep", "mrad", "Positive-sequence angle step per control period, mrad", D},
    {QM47_OUT_POS_SEQ_MAGNITUDE, "posSeqMagnitude", "1e-3 pu", "Positive-sequence voltage magnitude, thousandths of pu", D},
    {QM47_OUT_POS_SEQ_UNIT_BETA, "posSeqUnitBeta", "1e-3", "Positive-sequence unit vector, beta component, thousandths", D},
    {QM47_OUT_POS_SEQ_UNIT_ALPHA, "posSeqUnitAlpha", "1e-3", "Positive-sequence unit vector, alpha component, thousandths", D},
    {QM47_OUT_OVER_VOLTAGE_TRIP, "overVoltageTrip", "1", "Flag: line over-voltage trip", D},
    {QM47_OUT_UNDER_VOLTAGE_TRIP, "underVoltageTrip", "1", "Flag: line under-voltage trip", D},
    {QM47_OUT_OVER_FREQUENCY_TRIP, "overFrequencyTrip", "1", "Flag: over-frequency trip", D},
    {QM47_OUT_UNDER_FREQUENCY_TRIP, "underFrequencyTrip", "1", "Flag: under-frequency trip", D},
    {QM47_OUT_ALL_LINE_VOLTAGES_LOST, "allLineVoltagesLost", "1", "Flag: all three line voltages lost", D},
    {QM47_OUT_DC_OVER_VOLTAGE_TRIP, "dcOverVoltageTrip", "1", "Flag: DC-link over-voltage trip", D},
    {QM47_OUT_DC_UNDER_VOLTAGE_TRIP, "dcUnderVoltageTrip", "1", "Flag: DC-link under-voltage trip", D},
    {QM47_OUT_ISLANDING_TRIP, "islandingTrip", "1", "Flag: islanding trip", D},
    {QM47_OUT_STARTUP_COUNTER, "startupCounter", "1", "Start-up counter, control periods (0..5000)", D},
    {QM47_OUT_CURRENT_REF_Q, "currentRefQ", "1e-3 pu", "q-axis current reference, thousandths of pu", D},
    {QM47_OUT_CURRENT_REF_D, "currentRefD", "1e-3 pu", "d-axis current reference, thousandths of pu", D},
    {QM47_OUT_PLL_LOCKED, "pllLocked", "1", "Flag: PLL locked", D},
    {QM47_OUT_ACTIVE_CURRENT_BOUND_LV, "activeCurrentBoundLv", "1e-3 pu", "Active-current bound during low-voltage ride-through, thousandths of pu", D},
    {QM47_OUT_GRID_FREQUENCY, "gridFrequency", "Hz", "Measured grid frequency", D},
    {QM47_OUT_LINE_VOLTAGE_RMS_AB, "lineVoltageRmsAB", "1e-3 pu", "RMS line voltage ab, thousandths of pu", D},
    {QM47_OUT_LINE_VOLTAGE_RMS_BC, "lineVoltageRmsBC", "1e-3 pu", "RMS line voltage bc, thousandths of pu", D},
    {QM47_OUT_LINE_VOLTAGE_RMS_CA, "lineVoltageRmsCA", "1e-3 pu", "RMS line voltage ca, thousandths of pu", D},
    {QM47_OUT_GRID_VOLTAGE_PU, "gridVoltagePu", "pu", "Grid voltage magnitude (1.0 at rated voltage)", D},
    {QM47_OUT_LV_RECOVERY_ACTIVE, "lvRecoveryActive", "1", "Flag: recovery window after a low-voltage ride-through", D},
    {QM47_OUT_ACTIVE_CURRENT_SETPOINT, "activeCurrentSetpoint", "1e-3 pu", "Active-current setpoint, thousandths of pu", D},
    {QM47_OUT_CURRENT_REF_D_TARGET, "currentRefDTarget", "1e-3 pu", "d-axis current target before its ramp, thousandths of pu", D},
    {QM47_OUT_ALWAYS_55, "constant55", "1", "Always 55", D},
};
// Evaluates to 40, one row for each element that WriteOutputs writes, the constant ones at 11 and
// 39 included, so here the count does match the length of the record. WriteOutputs uses fixed
// indices and not this count: a new output needs both a row and an assignment there, and the array
// passed in must hold at least 40 doubles, because the last write goes to y[39] in every step,
// enabled or not.
const std::size_t kOutputSignalCount = sizeof(kOutputSignals) / sizeof(kOutputSignals[0]);

}  // namespace qm47
