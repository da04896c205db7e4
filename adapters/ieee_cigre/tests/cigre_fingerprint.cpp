// Runs the model as a simulation program does (cigre_program.h), on any platform it
// builds for (Linux, or Windows, also under Wine), and prints a fingerprint of every
// output bit of every control step, so that two builds can be compared: equal
// fingerprints, equal outputs.
//
//   qm47_cigre_fingerprint MODEL_LIBRARY
//
// Open loop, 3 s: a balanced 690 V grid from an exact rotation recurrence (only + and *,
// the same bits everywhere), a dip to 0.5 pu from 2.0 to 2.4 s, a stiff 1.1 kV DC link,
// no current, run command 1, parameters at the model's defaults.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cigre_program.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qm47_cigre_fingerprint MODEL_LIBRARY\n");
        return 2;
    }
    try {
        const cigreprogram::Model model(argv[1]);
        cigreprogram::Instance m(model);
        m.start();
        m.setInput("dcVoltageTotal", 1.1);
        m.setInput("dcCapacitor2Voltage", 0.55);
        m.setInput("activePowerSetpoint", 3450);
        m.setInput("runCommand", 1);
        m.setInput("powerFactorSetting", 100);

        // One control period of 50 Hz rotation: cos and sin of 2 pi 50 0.00015.
        const double c = 0.99888987496197, s = 0.04710645070964266;
        const double peak = 0.563382640840131; // kV, 690 V line-to-line
        const double h = 0.8660254037844386;
        double x = 1.0, y = 0.0;                // unit phasor of phase a
        uint64_t hash = 1469598103934665603ull; // FNV-1a over the output bits
        const int outputs = model.info->NumOutputPorts;
        for (long n = 1; n <= 20000; ++n) {
            const double xn = x * c - y * s, yn = x * s + y * c;
            x = xn;
            y = yn;
            const double t = n * 0.00015;
            const double v = (t >= 2.0 && t < 2.4) ? 0.5 * peak : peak;
            // b and c: the phasor turned by -120 and +120 degrees.
            m.setInput("phaseVoltageA", v * x);
            m.setInput("phaseVoltageB", v * (-0.5 * x + h * y));
            m.setInput("phaseVoltageC", v * (-0.5 * x - h * y));
            if (m.outputs(t) != CIGRE_RETURN_OK) {
                std::fprintf(stderr, "Model_Outputs failed at step %ld: %s\n", n, m.message().c_str());
                return 1;
            }
            for (int e = 0; e < outputs; ++e) {
                const double value = m.output(e);
                unsigned char b[sizeof value];
                std::memcpy(b, &value, sizeof value);
                for (unsigned char byte : b) hash = (hash ^ byte) * 1099511628211ull;
            }
        }
        std::printf("fingerprint %016llx after 20000 steps: enabled %g, lv active %g, grid frequency %.17g\n",
                    static_cast<unsigned long long>(hash), m.output("controlEnabled"), m.output("lvActive"),
                    m.output("gridFrequency"));
        m.terminate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qm47_cigre_fingerprint: %s\n", e.what());
        return 2;
    }
    return 0;
}
