/*
 * Runs the model through the interface's reference wrapper on any platform the wrapper
 * builds for (Linux with the wrapper's stand-in for windows.h, or Windows, also under
 * Wine) and prints a fingerprint of every output bit of every control step, so that two
 * builds can be compared: equal fingerprints, equal outputs.
 *
 *   wrapper_smoke MODEL_LIBRARY
 *
 * Open loop, 3 s: a balanced 690 V grid from an exact rotation recurrence (only + and *,
 * the same bits everywhere), a dip to 0.5 pu from 2.0 to 2.4 s, a stiff 1.1 kV DC link,
 * no current, run command 1, parameters at the model's defaults.
 */
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "IEEE_Cigre_DLLWrapper.h"

static void put(Wrapped_IEEE_Cigre_DLL *w, int i, double v)
{
    memcpy((char *)w->pModel->ExternalInputs + w->pInputMap[i].offset, &v, sizeof v);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: wrapper_smoke MODEL_LIBRARY\n");
        return 2;
    }
    Wrapped_IEEE_Cigre_DLL *w = CreateFirstDLLModel(argv[1]);
    if (w == NULL) return 2;
    if (w->Model_FirstCall(w->pModel) != 0 || w->Model_CheckParameters(w->pModel) != 0 ||
        w->Model_Initialize(w->pModel) != 0) {
        fprintf(stderr, "start failed\n");
        return 1;
    }
    /* The wrapper leaves the input block as malloc gave it. */
    for (int i = 0; i < w->pInfo->NumInputPorts; ++i) put(w, i, 0.0);
    /* Inputs by position: 0..2 phase voltages, 3 DC link, 4 lower capacitor, 14 active
     * power setpoint, 16 run command, 18 power factor. */
    put(w, 3, 1.1);
    put(w, 4, 0.55);
    put(w, 14, 3450);
    put(w, 16, 1);
    put(w, 18, 100);

    /* One control period of 50 Hz rotation: cos and sin of 2 pi 50 0.00015. */
    const double c = 0.99888987496197, s = 0.04710645070964266;
    const double peak = 0.563382640840131;  /* kV, 690 V line-to-line */
    double x = 1.0, y = 0.0;                 /* unit phasor of phase a */
    uint64_t hash = 1469598103934665603ull;  /* FNV-1a over the output bits */
    double last[40];
    for (long n = 1; n <= 20000; ++n) {
        const double xn = x * c - y * s, yn = x * s + y * c;
        x = xn;
        y = yn;
        const double t = n * 0.00015;
        const double v = (t >= 2.0 && t < 2.4) ? 0.5 * peak : peak;
        /* b and c: the phasor turned by -120 and +120 degrees. */
        const double h = 0.8660254037844386;
        put(w, 0, v * x);
        put(w, 1, v * (-0.5 * x + h * y));
        put(w, 2, v * (-0.5 * x - h * y));
        w->pModel->Time = t;
        if (w->Model_Outputs(w->pModel) != 0) {
            fprintf(stderr, "Model_Outputs failed at step %ld\n", n);
            return 1;
        }
        for (int e = 0; e < 40; ++e) {
            memcpy(&last[e], (char *)w->pModel->ExternalOutputs + w->pOutputMap[e].offset, sizeof(double));
            const unsigned char *b = (const unsigned char *)&last[e];
            for (int k = 0; k < 8; ++k) hash = (hash ^ b[k]) * 1099511628211ull;
        }
    }
    printf("fingerprint %016llx after 20000 steps: enabled %g, lv active %g, grid frequency %.17g\n",
           (unsigned long long)hash, last[10], last[12], last[31]);
    FreeFirstDLLModel(w);
    return 0;
}
