// The input array the benchmarks feed the controller: 3450 kW at 690 V, a stiff 1.1 kV
// DC link split evenly, typical protection levels, and a balanced 690 V / 50 Hz grid.
#pragma once

#include <cmath>
#include <cstring>

#include "qm47trx/qm47trx.h"

namespace qm47bench {

inline void fillSettings(double* in, double runCommand)
{
    std::memset(in, 0, QM47TRX_INPUT_COUNT * sizeof(double));
    in[3] = 1.1;
    in[4] = 0.55;
    in[15] = 3450;
    in[17] = runCommand;
    in[18] = 690;
    in[19] = 3450;
    in[21] = 100;
    const double protection[] = {0.85, 2000, 0.5, 500, 0.2, 150, 1.1, 2000, 1.2, 500, 1.3, 100,
                                 1,    2000, 2,   500, 3,   200, 1,   2000, 2,   500, 3,   200, 0.9, 1.1};
    std::memcpy(in + 25, protection, sizeof protection);
}

// Phase voltages (kV) at time t (s).
inline void gridVoltages(double t, double* in)
{
    const double peakKv = 690.0 * std::sqrt(2.0 / 3.0) / 1000.0;
    const double w = 2.0 * M_PI * 50.0 * t;
    for (int k = 0; k < 3; ++k) in[k] = peakKv * std::cos(w - k * 2.0 * M_PI / 3.0);
}

}  // namespace qm47bench
