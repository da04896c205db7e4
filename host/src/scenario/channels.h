// The signals a run records at every host step: plant quantities, derived power values
// and the controller's outputs. Writers, expectations and reports address them by channel.
#pragma once

#include <string>

namespace qm47host {

enum Channel : int {
    kTime,
    kPccVoltageA, kPccVoltageB, kPccVoltageC,          // V, phase to ground
    kConverterCurrentA, kConverterCurrentB, kConverterCurrentC,  // A, out of the converter
    kGridCurrentA, kGridCurrentB, kGridCurrentC,       // A, toward the grid through the contactor
    kSourceVoltageA, kSourceVoltageB, kSourceVoltageC, // V
    kDcVoltage, kUpperCapacitor, kLowerCapacitor,      // V
    kNeutralPointDeviation,                            // V, upper - lower
    kActivePower, kReactivePower,                      // kW, kvar at the point of connection (exported, supplied)
    kActivePowerSetpoint,                              // kW, setpoint given to the controller
    kReactivePowerExpected,                            // kvar, what the reactive mode asks for
    kReactiveCurrent,                                  // pu of rated current, supplied (capacitive) positive
    kPccVoltagePu,                                     // pu, positive-sequence-like magnitude of the PCC voltage
    kSourceFrequency,                                  // Hz
    kPllFrequency,                                     // Hz, controller output 31
    kGridVoltagePuCtrl,                                // pu, controller output 35
    kCurrentRefD, kCurrentRefQ,                        // pu, controller outputs 28, 27 / 1000
    kCurrentRefDTarget,                                // pu, controller output 38 / 1000
    kDutyA, kDutyB, kDutyC,                            // controller outputs 6..8
    kStartupCounter,
    kContactorClosed, kBreakerClosed,
    // Controller flags, in the order of controllerFlags().
    kFlagCurrentControl, kFlagEnabled, kFlagLvActive, kFlagHvActive, kFlagOverVoltage,
    kFlagUnderVoltage, kFlagOverFrequency, kFlagUnderFrequency, kFlagAllLinesLost,
    kFlagDcOverVoltage, kFlagDcUnderVoltage, kFlagIslanding, kFlagPllLocked, kFlagLvRecovery,
    kChannelCount
};

struct ChannelInfo {
    const char *name;
    const char *unit;
    const char *description;
};

const ChannelInfo &channelInfo(int channel);
int findChannel(const std::string &name);  // -1 if unknown
std::string channelNameList();
constexpr int kFirstFlagChannel = kFlagCurrentControl;

}  // namespace qm47host
