/*
 * Element indices of the QM47TRX_DLL input and output arrays (C and C++).
 * Units as the host supplies them: kV, kA, kW, kvar, ms, pu, Hz.
 *
 * Valid inputs: every element the controller reads (all but 14, 23 and 24, which are
 * never looked at) must be finite with a magnitude of at most the bound of its kind:
 *
 * | kind | unit | elements | largest magnitude |
 * |---|---|---|---|
 * | voltage | kV | 0-4 | 1e3 |
 * | current | kA | 5-13 | 1e3 |
 * | active power | kW | 15, 19 | 1e6 |
 * | reactive power | kvar | 16 | 1e6 |
 * | rated voltage | V | 18 | 1e6 |
 * | command or mode | 1 | 17, 20, 22 | 1e6 |
 * | power factor | % | 21 | 1e4 |
 * | voltage level | pu | 25, 27, 29, 31, 33, 35, 49-50 | 1e3 |
 * | delay | ms | 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48 | 1e9 |
 * | frequency margin | Hz | 37, 39, 41, 43, 45, 47 | 1e4 |
 *
 * A control step in which any of them is NaN, infinite or beyond its bound takes
 * nothing from the input array and disables the converter as a protection trip does
 * (docs/inputs.md gives the exact rule).
 */
#ifndef QM47TRX_IO_H
#define QM47TRX_IO_H

enum QM47Input {
    QM47_IN_PHASE_VOLTAGE_A = 0,     /* kV */
    QM47_IN_PHASE_VOLTAGE_B = 1,     /* kV */
    QM47_IN_PHASE_VOLTAGE_C = 2,     /* kV */
    QM47_IN_DC_VOLTAGE_TOTAL = 3,    /* kV, whole DC link */
    QM47_IN_DC_CAPACITOR2 = 4,       /* kV, lower capacitor (midpoint to negative rail) */
    QM47_IN_PHASE_CURRENT_A1 = 5,    /* kA, positive out of the converter */
    QM47_IN_PHASE_CURRENT_B1 = 6,
    QM47_IN_PHASE_CURRENT_C1 = 7,
    QM47_IN_PHASE_CURRENT_A2 = 8,
    QM47_IN_PHASE_CURRENT_B2 = 9,
    QM47_IN_PHASE_CURRENT_C2 = 10,
    QM47_IN_METERING_CURRENT_A = 11, /* kA */
    QM47_IN_METERING_CURRENT_B = 12,
    QM47_IN_METERING_CURRENT_C = 13,
    QM47_IN_UNUSED_14 = 14,
    QM47_IN_ACTIVE_POWER_SETPOINT = 15,   /* kW */
    QM47_IN_REACTIVE_POWER_SETPOINT = 16, /* kvar */
    QM47_IN_RUN_COMMAND = 17,             /* runs only at exactly 1 */
    QM47_IN_RATED_VOLTAGE = 18,           /* V */
    QM47_IN_RATED_POWER = 19,             /* kW */
    QM47_IN_REACTIVE_POWER_MODE = 20,     /* 1..4 */
    QM47_IN_POWER_FACTOR = 21,            /* percent, signed */
    QM47_IN_ANTI_ISLANDING_ENABLE = 22,
    QM47_IN_UNUSED_23 = 23,
    QM47_IN_UNUSED_24 = 24,
    QM47_IN_UNDER_VOLTAGE_LEVEL1 = 25, /* pu; delay (ms) follows each level */
    QM47_IN_UNDER_VOLTAGE_DELAY1 = 26,
    QM47_IN_UNDER_VOLTAGE_LEVEL2 = 27,
    QM47_IN_UNDER_VOLTAGE_DELAY2 = 28,
    QM47_IN_UNDER_VOLTAGE_LEVEL3 = 29,
    QM47_IN_UNDER_VOLTAGE_DELAY3 = 30,
    QM47_IN_OVER_VOLTAGE_LEVEL1 = 31,
    QM47_IN_OVER_VOLTAGE_DELAY1 = 32,
    QM47_IN_OVER_VOLTAGE_LEVEL2 = 33,
    QM47_IN_OVER_VOLTAGE_DELAY2 = 34,
    QM47_IN_OVER_VOLTAGE_LEVEL3 = 35,
    QM47_IN_OVER_VOLTAGE_DELAY3 = 36,
    QM47_IN_UNDER_FREQUENCY_MARGIN1 = 37, /* Hz; delay (ms) follows each margin */
    QM47_IN_UNDER_FREQUENCY_DELAY1 = 38,
    QM47_IN_UNDER_FREQUENCY_MARGIN2 = 39,
    QM47_IN_UNDER_FREQUENCY_DELAY2 = 40,
    QM47_IN_UNDER_FREQUENCY_MARGIN3 = 41,
    QM47_IN_UNDER_FREQUENCY_DELAY3 = 42,
    QM47_IN_OVER_FREQUENCY_MARGIN1 = 43,
    QM47_IN_OVER_FREQUENCY_DELAY1 = 44,
    QM47_IN_OVER_FREQUENCY_MARGIN2 = 45,
    QM47_IN_OVER_FREQUENCY_DELAY2 = 46,
    QM47_IN_OVER_FREQUENCY_MARGIN3 = 47,
    QM47_IN_OVER_FREQUENCY_DELAY3 = 48,
    QM47_IN_LOW_VOLTAGE_THRESHOLD = 49,  /* pu, ride-through entry */
    QM47_IN_HIGH_VOLTAGE_THRESHOLD = 50  /* pu */
};

enum QM47Output {
    QM47_OUT_COMPARE_UPPER_A = 0, /* counts 0..4688 */
    QM47_OUT_COMPARE_UPPER_B = 1,
    QM47_OUT_COMPARE_UPPER_C = 2,
    QM47_OUT_COMPARE_LOWER_A = 3,
    QM47_OUT_COMPARE_LOWER_B = 4,
    QM47_OUT_COMPARE_LOWER_C = 5,
    QM47_OUT_PHASE_DUTY_A = 6, /* mean phase voltage / (Vdc/2) */
    QM47_OUT_PHASE_DUTY_B = 7,
    QM47_OUT_PHASE_DUTY_C = 8,
    QM47_OUT_CURRENT_CONTROL_RUNNING = 9,
    QM47_OUT_CONTROL_ENABLED = 10,
    QM47_OUT_ALWAYS_ZERO = 11,
    QM47_OUT_LV_ACTIVE = 12,
    QM47_OUT_HV_ACTIVE = 13,
    QM47_OUT_POS_SEQ_ANGLE_STEP = 14,  /* mrad per control period */
    QM47_OUT_POS_SEQ_MAGNITUDE = 15,   /* thousandths of pu */
    QM47_OUT_POS_SEQ_UNIT_BETA = 16,   /* thousandths */
    QM47_OUT_POS_SEQ_UNIT_ALPHA = 17,  /* thousandths */
    QM47_OUT_OVER_VOLTAGE_TRIP = 18,
    QM47_OUT_UNDER_VOLTAGE_TRIP = 19,
    QM47_OUT_OVER_FREQUENCY_TRIP = 20,
    QM47_OUT_UNDER_FREQUENCY_TRIP = 21,
    QM47_OUT_ALL_LINE_VOLTAGES_LOST = 22,
    QM47_OUT_DC_OVER_VOLTAGE_TRIP = 23,
    QM47_OUT_DC_UNDER_VOLTAGE_TRIP = 24,
    QM47_OUT_ISLANDING_TRIP = 25,
    QM47_OUT_STARTUP_COUNTER = 26,     /* control periods, 0..5000 */
    QM47_OUT_CURRENT_REF_Q = 27,       /* thousandths of pu */
    QM47_OUT_CURRENT_REF_D = 28,       /* thousandths of pu */
    QM47_OUT_PLL_LOCKED = 29,
    QM47_OUT_ACTIVE_CURRENT_BOUND_LV = 30, /* thousandths of pu */
    QM47_OUT_GRID_FREQUENCY = 31,      /* Hz */
    QM47_OUT_LINE_VOLTAGE_RMS_AB = 32, /* thousandths of pu */
    QM47_OUT_LINE_VOLTAGE_RMS_BC = 33,
    QM47_OUT_LINE_VOLTAGE_RMS_CA = 34,
    QM47_OUT_GRID_VOLTAGE_PU = 35,     /* pu */
    QM47_OUT_LV_RECOVERY_ACTIVE = 36,
    QM47_OUT_ACTIVE_CURRENT_SETPOINT = 37, /* thousandths of pu */
    QM47_OUT_CURRENT_REF_D_TARGET = 38,    /* thousandths of pu */
    QM47_OUT_ALWAYS_55 = 39
};

#endif /* QM47TRX_IO_H */
