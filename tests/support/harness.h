// White-box harness: one controller instance stepped control period by control period
// with a synthetic grid and the settings of the reference runs.
#pragma once

#include <memory>

#include "qm47_ctrl.h"
#include "waveform.h"

namespace qm47test {

constexpr double kControlPeriod = 0.00015;

// Input array with the settings of the reference runs: 3450 kW at 690 V, run command
// 0, stiff DC link of 1.1 kV split evenly, protection and ride-through levels of a
// typical grid code.
inline void defaultInputs(double in[51])
{
    for (int i = 0; i < 51; ++i) in[i] = 0;
    in[3] = 1.1;
    in[4] = 0.55;
    in[18] = 690;
    in[19] = 3450;
    in[21] = 100;
    const double protection[] = {0.85, 2000, 0.5, 500, 0.2, 150, 1.1, 2000, 1.2, 500, 1.3, 100,
                                 1,    2000, 2,   500, 3,   200, 1,   2000, 2,   500, 3,   200, 0.9, 1.1};
    for (int i = 0; i < 26; ++i) in[25 + i] = protection[i];
}

struct Harness {
    std::unique_ptr<QM47Ctrl> ctrl{new QM47Ctrl()};
    GridWaveform grid;
    double in[51];
    double out[40];
    long steps = 0;
    bool driveVoltages = true; // fill elements 0..2 from `grid` before every step

    Harness()
    {
        ctrl->SetDefaults();
        defaultInputs(in);
        for (double& y : out) y = 0;
    }

    // One control step at the grid's present angle; the grid then advances one period.
    void step()
    {
        if (driveVoltages) grid.phaseVoltagesKv(in);
        ctrl->ControlStep(in, out);
        grid.advance(kControlPeriod);
        ++steps;
    }

    void run(long n)
    {
        for (long i = 0; i < n; ++i) step();
    }

    QM47Ctrl& c() { return *ctrl; }
};

} // namespace qm47test
