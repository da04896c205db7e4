// Cost of the IEEE/Cigre model interface against the native one: one Model_Outputs call
// (one control step, the state copied in from and out to the instance's DoubleStates)
// and one StepQM47TRX call that runs one control step, on the same synthetic balanced
// 690 V / 50 Hz grid, both libraries loaded by path.
//
//   qm47_bench_ieee_cigre [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qm47trx/ieee_cigre_interface.h"
#include "qm47trx/qm47trx.h"
#include "reference_inputs.h"
#include "state_checksum.h"

namespace {

constexpr double kPeriod = 0.00015; // s
constexpr int kCycle = 400;         // control steps in three grid periods (60 ms)

template <typename F>
F symbol(void* lib, const char* name)
{
    return reinterpret_cast<F>(dlsym(lib, name));
}

// Native input array at time t: the benchmarks' settings and grid.
void nativeInputs(double* in, double runCommand, double t)
{
    qm47bench::fillSettings(in, runCommand);
    qm47bench::gridVoltages(t, in);
}

void native(benchmark::State& state, double runCommand, double warmupSeconds)
{
    void* lib = dlopen(QM47TRX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        state.SkipWithError("cannot load " QM47TRX_LIBRARY_PATH);
        return;
    }
    const auto init = symbol<QM47InitFn>(lib, "InitQM47TRX");
    const auto step = symbol<QM47StepFn>(lib, "StepQM47TRX");
    const auto terminate = symbol<QM47TerminateFn>(lib, "TerminateQM47TRX");
    std::vector<double> in(QM47TRX_INPUT_COUNT), out(QM47TRX_OUTPUT_COUNT, 0.0);
    std::vector<unsigned char> params(QM47TRX_PARAMETER_BYTES, 0);
    nativeInputs(in.data(), runCommand, 0.0);
    QM47Ctrl* ctrl = nullptr;
    init(&ctrl, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, in.data(), out.data(), 0, params.data(), 0.0, 0.0);
    long n = 0;
    for (; n * kPeriod < warmupSeconds; ++n) {
        nativeInputs(in.data(), runCommand, (n + 1) * kPeriod);
        step(ctrl, 0, in.data(), out.data(), 0, params.data(), (n + 1) * 1e-3); // always a step due
    }
    // The grid of three periods precomputed, so that the loop measures the step alone.
    std::vector<std::vector<double>> grid(kCycle, std::vector<double>(QM47TRX_INPUT_COUNT));
    for (int k = 0; k < kCycle; ++k) nativeInputs(grid[k].data(), runCommand, (n + 1 + k) * kPeriod);
    for (auto _ : state) {
        double* x = grid[n % kCycle].data();
        ++n;
        step(ctrl, 0, x, out.data(), 0, params.data(), n * 1e-3);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["current_control"] = out[9];
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    terminate(ctrl);
    dup2(saved, STDOUT_FILENO);
    close(devNull);
    close(saved);
    dlclose(lib);
}

void model(benchmark::State& state, double runCommand, double warmupSeconds)
{
    void* lib = dlopen(QM47TRX_IEEE_CIGRE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        state.SkipWithError("cannot load " QM47TRX_IEEE_CIGRE_PATH);
        return;
    }
    const CigreModelInfo& info = *symbol<CigreGetInfoFn>(lib, "Model_GetInfo")();
    const auto initialize = symbol<CigreModelFn>(lib, "Model_Initialize");
    const auto outputs = symbol<CigreModelFn>(lib, "Model_Outputs");
    std::vector<double> u(info.NumInputPorts), y(info.NumOutputPorts), p(info.NumParameters),
        s(info.NumDoubleStates);
    for (int i = 0; i < info.NumParameters; ++i) p[i] = info.ParametersInfo[i].DefaultValue.Real64_Val;
    CigreInstance m{};
    m.ExternalInputs = u.data();
    m.ExternalOutputs = y.data();
    m.Parameters = p.data();
    m.DoubleStates = s.data();
    initialize(&m);

    // The model's inputs are the native array's elements 0..13, 15..17, 20..22.
    double in[QM47TRX_INPUT_COUNT];
    const int elements[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 20, 21, 22};
    auto load = [&](double t) {
        nativeInputs(in, runCommand, t);
        for (int i = 0; i < info.NumInputPorts; ++i) u[i] = in[elements[i]];
    };
    long n = 0;
    for (; n * kPeriod < warmupSeconds; ++n) {
        load((n + 1) * kPeriod);
        outputs(&m);
    }
    std::vector<std::vector<double>> grid(kCycle, std::vector<double>(info.NumInputPorts));
    for (int k = 0; k < kCycle; ++k) {
        load((n + 1 + k) * kPeriod);
        grid[k] = u;
    }
    for (auto _ : state) {
        m.ExternalInputs = grid[n % kCycle].data();
        ++n;
        m.Time = n * kPeriod;
        outputs(&m);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["current_control"] = y[9];
    dlclose(lib);
}

// What the state check adds to each Model_Outputs call: the checksum of the block as it
// comes in and of the block as it goes out (the state of a fresh controller; the time
// does not depend on the values).
void StateChecksumTwice(benchmark::State& state)
{
    void* lib = dlopen(QM47TRX_IEEE_CIGRE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        state.SkipWithError("cannot load " QM47TRX_IEEE_CIGRE_PATH);
        return;
    }
    const CigreModelInfo& info = *symbol<CigreGetInfoFn>(lib, "Model_GetInfo")();
    std::vector<double> s(info.NumDoubleStates);
    CigreInstance m{};
    m.DoubleStates = s.data();
    symbol<CigreModelFn>(lib, "Model_Initialize")(&m);
    const std::size_t n = s.size() - 1; // all but the checksum itself
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.data());
        double in = qm47::StateChecksum(s.data(), n);
        benchmark::DoNotOptimize(in);
        benchmark::ClobberMemory();
        double out = qm47::StateChecksum(s.data(), n);
        benchmark::DoNotOptimize(out);
    }
    dlclose(lib);
}

void NativeStepDisabled(benchmark::State& state) { native(state, 0.0, 0.1); }
void ModelOutputsDisabled(benchmark::State& state) { model(state, 0.0, 0.1); }
void NativeStepCurrentControl(benchmark::State& state) { native(state, 1.0, 1.5); }
void ModelOutputsCurrentControl(benchmark::State& state) { model(state, 1.0, 1.5); }

BENCHMARK(NativeStepDisabled);
BENCHMARK(ModelOutputsDisabled);
BENCHMARK(NativeStepCurrentControl);
BENCHMARK(ModelOutputsCurrentControl);
BENCHMARK(StateChecksumTwice);

} // namespace

BENCHMARK_MAIN();
