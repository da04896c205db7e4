// The per-element bounds of the input check, taken from the signal table's kinds.
#include "signals/input_validity.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qm47 {

namespace {

struct CheckTable {
    InputCheck entries[kCheckedInputCount];
    // The bounds alone, in the same order and aligned for two-element loads: the checked
    // elements form the three runs of kCheckedRuns, which follow each other here.
    alignas(16) double bounds[kCheckedInputCount];
};

// Inputs and parameters merged in element order. Built during the library's static
// initialisation; the signal table itself is constant-initialised before that.
CheckTable buildChecks()
{
    CheckTable t{};
    std::size_t n = 0, i = 0, p = 0;
    while (n < kCheckedInputCount && (i < kInputSignalCount || p < kParameterCount)) {
        const bool takeInput =
            p == kParameterCount || (i < kInputSignalCount && kInputSignals[i].element < kParameters[p].element);
        if (takeInput) {
            t.entries[n++] = {kInputSignals[i].element, validBound(kInputSignals[i].kind)};
            ++i;
        } else {
            t.entries[n++] = {kParameters[p].element, validBound(kParameters[p].kind)};
            ++p;
        }
    }
    for (std::size_t k = 0; k < kCheckedInputCount; ++k) t.bounds[k] = t.entries[k].bound;
    return t;
}

const CheckTable kChecks = buildChecks();

// Whether every element of one run lies within its bound: N elements per comparison,
// the bounds side by side in the dense table. The comparison is the scalar one,
// |x| <= bound, lane by lane (a NaN fails it). A run whose length is not a multiple of N
// ends with a vector that overlaps the one before it: an element checked twice changes
// nothing.
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));

// The helpers below are always inlined: their vector arguments and results never pass
// through a call, so the warning about their calling convention does not apply (it is
// given at the end of the file, hence for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"
template <typename V, typename M>
inline __attribute__((always_inline)) M inside(const double* x, std::size_t offset)
{
    M magnitude; // everything but the sign bit
    for (std::size_t j = 0; j < sizeof(M) / sizeof(std::int64_t); ++j) magnitude[j] = INT64_MAX;
    V v;
    std::memcpy(&v, x, sizeof v);
    V bound;
    std::memcpy(&bound, kChecks.bounds + offset, sizeof bound);
    return reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude) <= bound;
}

template <typename V, typename M, std::size_t First, std::size_t Offset, std::size_t Count>
inline __attribute__((always_inline)) void runInside(const double* x, M& all)
{
    constexpr std::size_t N = sizeof(V) / sizeof(double);
    static_assert(Count >= N, "a run holds at least one vector");
    for (std::size_t k = 0; k < Count; k += N) {
        const std::size_t at = k + N <= Count ? k : Count - N;
        all &= inside<V, M>(x + First + at, Offset + at);
    }
}

// The lanes of the three runs, combined: all bits set in a lane where its elements passed.
template <typename V, typename M>
inline __attribute__((always_inline)) M lanesInside(const double* x)
{
    constexpr CheckedRun r0 = kCheckedRuns[0], r1 = kCheckedRuns[1], r2 = kCheckedRuns[2];
    static_assert(r0.offset == 0 && r1.offset == r0.count && r2.offset == r1.offset + r1.count
                      && r2.offset + r2.count == kCheckedInputCount,
                  "the runs follow each other in the table");
    M all = inside<V, M>(x + r0.first, r0.offset);
    runInside<V, M, r0.first, r0.offset, r0.count>(x, all); // the first vector again: no effect
    runInside<V, M, r1.first, r1.offset, r1.count>(x, all);
    runInside<V, M, r2.first, r2.offset, r2.count>(x, all);
    return all;
}

// Four elements per comparison on processors with 256-bit vectors, chosen once at load
// time. The result is the same boolean: only the number of lanes differs. Not on Windows,
// where the compiler cannot align the stack for a 256-bit register it might spill.
#if defined(__x86_64__) && !defined(_WIN32)
#define QM47_CHECK_QUADS 1
typedef double Quad __attribute__((vector_size(32)));
typedef std::int64_t QuadMask __attribute__((vector_size(32)));

__attribute__((target("avx"), noinline)) bool allInsideQuads(const double* x)
{
    return __builtin_ia32_movmskpd256(reinterpret_cast<Quad>(lanesInside<Quad, QuadMask>(x))) == 0xf;
}

bool processorHasAvx()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

const bool kQuads = processorHasAvx();
#endif
#endif

}  // namespace

const InputCheck* checkedInputs() { return kChecks.entries; }
const double* checkedInputBounds() { return kChecks.bounds; }

bool inputsValidPairs(const double* x)
{
#if defined(__GNUC__)
    const PairMask all = lanesInside<Pair, PairMask>(x);
    return (all[0] & all[1]) != 0;
#else
    bool valid = true;
    for (const CheckedRun& r : kCheckedRuns)
        for (std::size_t k = 0; k < r.count; ++k) valid &= std::fabs(x[r.first + k]) <= kChecks.bounds[r.offset + k];
    return valid;
#endif
}

bool inputsValid(const double* x)
{
#if defined(QM47_CHECK_QUADS)
    if (kQuads) return allInsideQuads(x);
#endif
    return inputsValidPairs(x);
}

}  // namespace qm47
