// Speed and memory of the controller as a host sees it: the library is loaded by path
// and stepped through its entry points with a synthetic balanced 690 V / 50 Hz grid.
//
//   qm47_bench [--lib PATH] [Google Benchmark flags]
//
// Reported per benchmark: time per host call, and the counters
//   instance_bytes   heap taken by one instance (malloc statistics around creation)
//   heap_growth      heap growth over the whole timed loop (0: nothing allocated)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qm47trx/qm47trx.h"
#include "reference_inputs.h"

namespace {

using qm47bench::fillSettings;
using qm47bench::gridVoltages;

std::string g_libraryPath = QM47TRX_LIBRARY_PATH;

struct Api {
    void* handle = nullptr;
    QM47InitFn init = nullptr;
    QM47StepFn step = nullptr;
    QM47TerminateFn terminate = nullptr;

    bool load()
    {
        if (handle != nullptr) return true;
        handle = dlopen(g_libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        init = reinterpret_cast<QM47InitFn>(dlsym(handle, "InitQM47TRX"));
        step = reinterpret_cast<QM47StepFn>(dlsym(handle, "StepQM47TRX"));
        terminate = reinterpret_cast<QM47TerminateFn>(dlsym(handle, "TerminateQM47TRX"));
        return init != nullptr && step != nullptr && terminate != nullptr;
    }
};

Api g_api;

size_t heapInUse() { return mallinfo2().uordblks; }

// Host calls every `hostStep` seconds; `warmupSeconds` of simulated time first (to reach
// current control), then the timed loop.
void runHost(benchmark::State& state, double hostStep, double runCommand, double warmupSeconds)
{
    if (!g_api.load()) {
        state.SkipWithError(("cannot load " + g_libraryPath).c_str());
        return;
    }
    std::vector<double> in(51), out(40, 0.0);
    std::vector<unsigned char> params(100, 0);
    fillSettings(in.data(), runCommand);

    const size_t before = heapInUse();
    QM47Ctrl* ctrl = nullptr;
    g_api.init(&ctrl, 0, 51, 40, 0, in.data(), out.data(), 0, params.data(), 0.0, 0.0);
    const size_t instanceBytes = heapInUse() - before;

    // The grid's phase voltages repeat every three grid periods (60 ms, a whole number of
    // host steps): computed once, so that the timed loop holds the host calls alone.
    const long period = std::lround(0.06 / hostStep);
    std::vector<double> voltages(3 * period);
    for (long k = 0; k < period; ++k) gridVoltages(k * hostStep, voltages.data() + 3 * k);
    long k = 0;
    double t = 0;
    auto call = [&] {
        std::memcpy(in.data(), voltages.data() + 3 * (k % period), 3 * sizeof(double));
        g_api.step(ctrl, 0, in.data(), out.data(), 0, params.data(), t);
        ++k;
    };
    for (; t < warmupSeconds; t += hostStep) call();

    const size_t loopStart = heapInUse();
    for (auto _ : state) {
        call();
        t += hostStep;
        benchmark::DoNotOptimize(out.data());
    }
    const size_t loopEnd = heapInUse();

    state.counters["instance_bytes"] = static_cast<double>(instanceBytes);
    state.counters["heap_growth"] = static_cast<double>(loopEnd - loopStart);
    state.counters["current_control"] = out[9];

    // Keep the library's termination message out of the benchmark table.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    g_api.terminate(ctrl);
    dup2(saved, STDOUT_FILENO);
    close(devNull);
    close(saved);
}

// One control step on every call (host step 150 us), converter disabled.
void ControlStepDisabled(benchmark::State& state) { runHost(state, 0.00015, 0.0, 0.1); }

// One control step on every call in current control at rated power.
void ControlStepCurrentControl(benchmark::State& state) { runHost(state, 0.00015, 1.0, 1.5); }

// Typical EMT host: 50 us steps, a control step on every third call.
void HostStep50us(benchmark::State& state) { runHost(state, 0.00005, 1.0, 1.5); }

BENCHMARK(ControlStepDisabled);
BENCHMARK(ControlStepCurrentControl);
BENCHMARK(HostStep50us);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
            g_libraryPath = argv[++i];
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
