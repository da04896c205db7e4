/*
 * qm47replay: replays a reference host recording against a build of the controller
 * library and compares all 40 output elements of every call bit for bit.
 *
 *   xz -dc recording.qm47rec.xz | qm47replay path/to/QM47TRX_DLL.so
 *   xz -dc recording.qm47rec.xz | qm47replay.exe path\to\QM47TRX_DLL.dll     (Windows)
 *
 * Plain C with no dependency beyond the C library and dlopen (LoadLibrary on Windows), so
 * it builds for any target the library builds for (32-bit x86 included). Exit code 0 when
 * every call matches, 1 on the first mismatch (which is printed), 2 on a bad file or library.
 */
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qm47trx/qm47trx.h"

#define N_IN 51
#define N_OUT 40

static int readAll(void *dst, size_t n)
{
    return fread(dst, 1, n, stdin) == n;
}

#ifdef _WIN32
typedef HMODULE Library;

static Library openLibrary(const char *path)
{
    Library lib = LoadLibraryA(path);
    if (lib == NULL) fprintf(stderr, "qm47replay: cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
    return lib;
}

static void *entryPoint(Library lib, const char *name)
{
    return (void *)GetProcAddress(lib, name);
}
#else
typedef void *Library;

static Library openLibrary(const char *path)
{
    Library lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) fprintf(stderr, "qm47replay: %s\n", dlerror());
    return lib;
}

static void *entryPoint(Library lib, const char *name)
{
    return dlsym(lib, name);
}
#endif

/* Equal bit for bit; two NaNs count as equal, signed zeros differ. */
static int same(double a, double b)
{
    if (a != a && b != b) return 1;
    return memcmp(&a, &b, sizeof a) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: xz -dc FILE.qm47rec.xz | %s LIBRARY\n", argv[0]);
        return 2;
    }
#ifdef _WIN32
    /* The recording is binary: no CR/LF translation, no end of file at a 0x1A byte. */
    if (_setmode(_fileno(stdin), _O_BINARY) == -1) {
        fprintf(stderr, "qm47replay: cannot switch standard input to binary mode\n");
        return 2;
    }
#endif
    Library lib = openLibrary(argv[1]);
    if (lib == NULL) return 2;
    QM47InitFn init = (QM47InitFn)entryPoint(lib, "InitQM47TRX");
    QM47StepFn step = (QM47StepFn)entryPoint(lib, "StepQM47TRX");
    QM47TerminateFn terminate = (QM47TerminateFn)entryPoint(lib, "TerminateQM47TRX");
    if (init == NULL || step == NULL || terminate == NULL) {
        fprintf(stderr, "qm47replay: %s lacks the entry points\n", argv[1]);
        return 2;
    }

    char magic[8];
    uint32_t header[4];
    double startTime, in[N_IN], out[N_OUT];
    unsigned char params[104];
    if (!readAll(magic, 8) || memcmp(magic, "QM47REC1", 8) != 0 || !readAll(header, sizeof header)
        || header[1] != N_IN || header[2] != N_OUT || !readAll(&startTime, sizeof startTime)
        || !readAll(in, sizeof in) || !readAll(out, sizeof out) || !readAll(params, sizeof params)) {
        fprintf(stderr, "qm47replay: not a recording (or truncated header)\n");
        return 2;
    }

    QM47Ctrl *ctrl = NULL;
    if (init(&ctrl, 0, N_IN, N_OUT, 0, in, out, 0, params, startTime, 0.0) != 0) return 2;

    int result = 0;
    uint32_t call;
    for (call = 0; call < header[0] && result == 0; ++call) {
        double t, stepped, expected[N_OUT];
        int e;
        if (!readAll(&t, sizeof t) || !readAll(in, sizeof in) || !readAll(&stepped, sizeof stepped)
            || !readAll(expected, sizeof expected)) {
            fprintf(stderr, "qm47replay: truncated at call %" PRIu32 "\n", call);
            result = 2;
            break;
        }
        step(ctrl, 0, in, out, 0, params, t);
        for (e = 0; e < N_OUT; ++e) {
            if (!same(out[e], expected[e])) {
                printf("call %" PRIu32 " (t = %.9g), element %d: expected %.17g, got %.17g\n", call, t, e,
                       expected[e], out[e]);
                result = 1;
                break;
            }
        }
    }
    fflush(stdout);
    terminate(ctrl);
    if (result == 0) printf("all %" PRIu32 " calls match in all %d elements\n", header[0], N_OUT);
    return result;
}
