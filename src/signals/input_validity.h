// Valid ranges of the input elements, one per signal kind of the signal table.
//
// An input element that the controller reads is valid when it is finite and its
// magnitude is at most the bound of its kind (|x| <= bound; a NaN fails the test and
// an infinity exceeds every bound). The bounds are far beyond any meaningful value,
// including a setting chosen to switch a stage off, and far below anything that could
// overflow inside a control step (the largest products in the step are squares of
// per-unit voltages and voltage-current products, below 1e12 at these bounds). The
// ignored elements 14, 23 and 24 are never checked.
//
// A control step with any invalid element takes nothing from the input array: see
// QM47Ctrl::HoldOnInvalidInputs.
#pragma once

#include <cstddef>

#include "signals/signal_table.h"

namespace qm47 {

// Valid range of one signal kind, for the code and the documentation alike.
struct KindRange {
    SignalKind kind;
    const char* label; // as the documentation names the kind
    const char* unit;
    double bound;      // largest valid magnitude, in `unit`
};

// In the order of SignalKind.
constexpr KindRange kKindRanges[] = {
    {SignalKind::VoltageKv, "voltage", "kV", 1e3},
    {SignalKind::CurrentKa, "current", "kA", 1e3},
    {SignalKind::PowerKw, "active power", "kW", 1e6},
    {SignalKind::ReactivePowerKvar, "reactive power", "kvar", 1e6},
    {SignalKind::RatedVoltageV, "rated voltage", "V", 1e6},
    {SignalKind::Selector, "command or mode", "1", 1e6},
    {SignalKind::Percent, "power factor", "%", 1e4},
    {SignalKind::PerUnit, "voltage level", "pu", 1e3},
    {SignalKind::DelayMs, "delay", "ms", 1e9},
    {SignalKind::FrequencyHz, "frequency margin", "Hz", 1e4},
};
constexpr std::size_t kKindCount = sizeof(kKindRanges) / sizeof(kKindRanges[0]);

constexpr bool kindRangesInKindOrder()
{
    for (std::size_t i = 0; i < kKindCount; ++i)
        if (static_cast<std::size_t>(kKindRanges[i].kind) != i) return false;
    return true;
}
static_assert(kindRangesInKindOrder(), "one range per signal kind, in the order of SignalKind");

// Largest valid magnitude of an input of the given kind.
constexpr double validBound(SignalKind kind) { return kKindRanges[static_cast<std::size_t>(kind)].bound; }

// One checked input element and the bound of its kind.
struct InputCheck {
    int element;
    double bound;
};

// Every element the controller reads: 0..22 and 25..50 without 14.
constexpr std::size_t kCheckedInputCount = 48;

// The checked elements in element order, built once from the signal table's kinds.
const InputCheck* checkedInputs();

// The checked elements as runs of consecutive elements (the ignored ones fall between
// them): `count` elements from `first`, whose bounds start at `offset` in the dense table.
struct CheckedRun {
    std::size_t first, count, offset;
};
constexpr CheckedRun kCheckedRuns[] = {{0, 14, 0}, {15, 8, 14}, {25, 26, 22}};

// The bounds of checkedInputs() alone, one after the other (the dense table the check
// reads, run after run).
const double* checkedInputBounds();

// True when every checked element of the input array is finite and within its bound.
// Straight-line code without a branch: two elements per comparison where the compiler
// offers vectors of two doubles, four on x86-64 processors that have them.
bool inputsValid(const double* inputs);

// The same check two elements per comparison, whatever the processor (for the tests).
bool inputsValidPairs(const double* inputs);

}  // namespace qm47
