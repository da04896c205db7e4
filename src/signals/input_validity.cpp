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

// Whether every element of one run lies within its bound: two elements per comparison,
// the bounds side by side in the dense table. The comparison is the scalar one,
// |x| <= bound, lane by lane (a NaN fails it).
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));

template <std::size_t First, std::size_t Offset, std::size_t Count>
inline PairMask runInside(const double* x, PairMask inside)
{
    static_assert(Count % 2 == 0 && Offset % 2 == 0, "runs of whole pairs, aligned in the table");
    const PairMask magnitude = {INT64_MAX, INT64_MAX}; // everything but the sign bit
    for (std::size_t k = 0; k < Count; k += 2) {
        Pair v;
        std::memcpy(&v, x + First + k, sizeof v);
        Pair bound;
        std::memcpy(&bound, kChecks.bounds + Offset + k, sizeof bound);
        inside &= reinterpret_cast<Pair>(reinterpret_cast<PairMask>(v) & magnitude) <= bound;
    }
    return inside;
}
#endif

}  // namespace

const InputCheck* checkedInputs() { return kChecks.entries; }
const double* checkedInputBounds() { return kChecks.bounds; }

bool inputsValid(const double* x)
{
    constexpr CheckedRun r0 = kCheckedRuns[0], r1 = kCheckedRuns[1], r2 = kCheckedRuns[2];
    static_assert(r0.offset == 0 && r1.offset == r0.count && r2.offset == r1.offset + r1.count
                      && r2.offset + r2.count == kCheckedInputCount,
                  "the runs follow each other in the table");
#if defined(__GNUC__)
    PairMask inside = {-1, -1};
    inside = runInside<r0.first, r0.offset, r0.count>(x, inside);
    inside = runInside<r1.first, r1.offset, r1.count>(x, inside);
    inside = runInside<r2.first, r2.offset, r2.count>(x, inside);
    return (inside[0] & inside[1]) != 0;
#else
    bool valid = true;
    for (const CheckedRun& r : kCheckedRuns)
        for (std::size_t k = 0; k < r.count; ++k) valid &= std::fabs(x[r.first + k]) <= kChecks.bounds[r.offset + k];
    return valid;
#endif
}

}  // namespace qm47
