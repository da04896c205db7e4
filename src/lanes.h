// Two values side by side in one 128-bit register, for formulas of the step that run in
// parallel on two quantities (the d and q axes of the current controllers, two stages of
// a protection monitor).
//
// Every operation acts lane by lane exactly as its scalar form in numeric.h does, the
// selections of the clamps included (a lane's comparison picks the bound or the value,
// so a NaN passes as it does there): each lane gives the bits of the scalar formula.
// GCC's vector extensions: SSE2 or AVX on x86, NEON on 64-bit ARM, scalar code elsewhere.
#pragma once

#include <cstdint>

// The helpers are always inlined: no pair passes through a call, so the note on how
// vector arguments are passed does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qm47 {

typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16))); // all bits set where true

inline __attribute__((always_inline)) Pair pairOf(double x) { return Pair{x, x}; }

// Limit to [lo, hi], upper bound first, lane by lane (as clamp in numeric.h).
inline __attribute__((always_inline)) Pair clamp(Pair x, Pair hi, Pair lo)
{
    x = x >= hi ? hi : x;
    return x <= lo ? lo : x;
}

// First-order low-pass step, y = (x - y) * w + y.
inline __attribute__((always_inline)) Pair lowPass(Pair y, Pair x, double w) { return (x - y) * w + y; }

} // namespace qm47

#pragma GCC diagnostic pop
