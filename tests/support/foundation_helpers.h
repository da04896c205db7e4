// White-box helpers for looking at a controller instance as what it is: a vtable
// pointer followed by nothing but 64-bit floating-point state variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm47_ctrl.h"

namespace qm47test {

// Byte offset of the first state variable (lastRunTime) inside the object.
inline std::size_t stateOffset(const QM47Ctrl& c)
{
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&c.lastRunTime) - reinterpret_cast<const char*>(&c));
}

// Number of state variables: every double from lastRunTime to the end of the object.
inline std::size_t stateCount(const QM47Ctrl& c) { return (sizeof(QM47Ctrl) - stateOffset(c)) / sizeof(double); }

inline double* stateBegin(QM47Ctrl& c) { return &c.lastRunTime; }
inline const double* stateBegin(const QM47Ctrl& c) { return &c.lastRunTime; }

// Position of one state variable in the flat run.
inline std::size_t stateIndex(const QM47Ctrl& c, const double& member)
{
    return static_cast<std::size_t>(&member - stateBegin(c));
}

inline std::uint64_t bitsOf(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

// Gives every state variable a distinct, recognisable non-zero value.
inline double fillValue(std::size_t index) { return 100.25 + static_cast<double>(index); }

inline void fillState(QM47Ctrl& c)
{
    double* s = stateBegin(c);
    for (std::size_t i = 0; i < stateCount(c); ++i) s[i] = fillValue(i);
}

} // namespace qm47test
