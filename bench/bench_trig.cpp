// Speed of the library's correctly rounded sine/cosine pair against the C library's sincos,
// on the controller's domain [0, 2 pi] (4096 arguments, uniformly spread, fixed seed).
//
//   qm47_trig_bench [Google Benchmark flags]     time per call
//   qm47_trig_bench --calls pair|libc N          N calls of one of them, nothing else
//                                                (for instruction counts: trig_instructions.sh)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trig.h"

namespace {

std::vector<double> arguments()
{
    std::vector<double> xs(4096);
    uint64_t state = 20261214;
    for (double& x : xs) {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        x = static_cast<double>(z >> 11) * 0x1p-53 * 0x1.921fb54442d18p+2;
    }
    return xs;
}

// The C library's sincos through a pointer, so that the compiler cannot replace the call.
void (*volatile libcSincos)(double, double*, double*) = ::sincos;

void BM_PairCorrectlyRounded(benchmark::State& state)
{
    const auto xs = arguments();
    size_t i = 0;
    for (auto _ : state) {
        double s, c;
        qm47::sineCosine(xs[i++ & 4095], s, c);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_PairCorrectlyRounded);

void BM_PairLibcSincos(benchmark::State& state)
{
    const auto xs = arguments();
    auto* f = libcSincos;
    size_t i = 0;
    for (auto _ : state) {
        double s, c;
        f(xs[i++ & 4095], &s, &c);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_PairLibcSincos);

void BM_SineCorrectlyRounded(benchmark::State& state)
{
    const auto xs = arguments();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qm47::sine(xs[i++ & 4095]));
}
BENCHMARK(BM_SineCorrectlyRounded);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--calls") == 0) {
        const auto xs = arguments();
        const long n = std::atol(argv[3]);
        const bool pair = std::strcmp(argv[2], "pair") == 0;
        auto* f = libcSincos;
        double sum = 0;
        for (long i = 0; i < n; ++i) {
            double s, c;
            if (pair) {
                qm47::sineCosine(xs[i & 4095], s, c);
            } else {
                f(xs[i & 4095], &s, &c);
            }
            sum += s + c;
        }
        return sum == 12345.0; // keeps the results alive
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
