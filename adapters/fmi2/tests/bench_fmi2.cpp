// Cost of one 150 us communication step of the co-simulation unit against one control
// step through the native interface, both loaded by path, on a healthy grid after the
// start-up (current control running).
//
//   qm47_fmi2_bench [Google Benchmark flags]
//
//   Native/Step          inputs copied into the host's array, StepQM47TRX (one control step)
//   Fmi2/Exchange        fmi2SetReal of the 20 inputs, fmi2DoStep(t, 150 us) (one control
//                        step), fmi2GetReal of the 40 outputs
//   Fmi2/SetGet          the same fmi2SetReal and fmi2GetReal without the step
// The cost of fmi2DoStep itself is Exchange - SetGet (inputs only change through
// fmi2SetReal, and holding them would take the controller off the healthy grid).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fmu_harness.h"
#include "signals/signal_table.h"

namespace {

using namespace fmutest;

constexpr int kWarmupSteps = 6500; // past the start-up, into current control
constexpr int kSamples = 400;      // three grid periods of inputs, cycled

std::vector<std::vector<double>> GridSamples()
{
    std::vector<std::vector<double>> rows(kSamples, std::vector<double>(kInputs));
    for (int n = 0; n < kSamples; ++n) {
        StartInputs(rows[n].data());
        HealthyGrid((kWarmupSteps + n) * kPeriod, rows[n].data());
    }
    return rows;
}

void NativeStep(benchmark::State& state)
{
    const auto rows = GridSamples();
    const qm47test::Library& lib = NativeLibrary();
    std::vector<double> in(kInputs), out(kOutputs);
    unsigned char params[QM47TRX_PARAMETER_BYTES] = {};
    QM47Ctrl* h = nullptr;
    lib.init(&h, 0, kInputs, kOutputs, 0, in.data(), out.data(), 0, params, 0.0, 0.0);
    long k = 0;
    for (; k < kWarmupSteps; ++k) {
        StartInputs(in.data());
        HealthyGrid(k * kPeriod, in.data());
        lib.step(h, 0, in.data(), out.data(), 0, params, (k + 1.5) * kPeriod);
    }
    for (auto _ : state) {
        std::memcpy(in.data(), rows[k % kSamples].data(), kInputs * sizeof(double));
        lib.step(h, 0, in.data(), out.data(), 0, params, (k + 1.5) * kPeriod);
        benchmark::DoNotOptimize(out.data());
        ++k;
    }
    std::fflush(stdout);
    lib.terminate(h);
}

void Fmi2Step(benchmark::State& state, bool step)
{
    const auto rows = GridSamples();
    const FmuBinary& fmu = FmuBinary::Get();
    Unit unit("bench");
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    unit.Start(in);
    for (int n = 0; n < kWarmupSteps; ++n) {
        HealthyGrid(unit.time, in);
        unit.SetInputs(in);
        unit.DoStep(kPeriod);
    }
    F::fmi2ValueReference inVr[64], outVr[kOutputs];
    const std::size_t nIn = qm47::kInputSignalCount;
    for (std::size_t k = 0; k < nIn; ++k) inVr[k] = static_cast<F::fmi2ValueReference>(k);
    for (int k = 0; k < kOutputs; ++k) outVr[k] = static_cast<F::fmi2ValueReference>(nIn + k);
    std::vector<std::vector<double>> inValues(kSamples, std::vector<double>(nIn));
    for (int n = 0; n < kSamples; ++n) {
        for (std::size_t k = 0; k < nIn; ++k) inValues[n][k] = rows[n][qm47::kInputSignals[k].element];
    }
    double out[kOutputs];
    double t = unit.time;
    long n = 0;
    for (auto _ : state) {
        fmu.setReal(unit.c, inVr, nIn, inValues[n % kSamples].data());
        if (step) {
            fmu.doStep(unit.c, t, kPeriod, F::fmi2True);
            t = t + kPeriod;
        }
        fmu.getReal(unit.c, outVr, kOutputs, out);
        benchmark::DoNotOptimize(out);
        ++n;
    }
}

BENCHMARK(NativeStep)->Name("Native/Step");
BENCHMARK_CAPTURE(Fmi2Step, Exchange, true)->Name("Fmi2/Exchange");
BENCHMARK_CAPTURE(Fmi2Step, SetGet, false)->Name("Fmi2/SetGet");

}  // namespace

BENCHMARK_MAIN();
