// The rows a run produces, one per host step, indexed by Channel.
#pragma once

#include "scenario/channels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qm47host {

// The controller's flags are the last channels of a row.
constexpr int kFlagChannelCount = kChannelCount - kFirstFlagChannel;

// Whether two rows' flag channels (from kFirstFlagChannel on) hold the same bits; compared
// as integers. Eight bytes at a time: the loop has just stored the row value by value, and a
// wider load of values just stored makes the processor wait until the stores are done.
inline bool sameFlagBits(const double *a, const double *b) {
    uint64_t d0 = 0, d1 = 0;
    int f = 0;
#pragma GCC unroll 8
    for (; f + 2 <= kFlagChannelCount; f += 2) {
        uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, a + f, sizeof x0);
        std::memcpy(&y0, b + f, sizeof y0);
        std::memcpy(&x1, a + f + 1, sizeof x1);
        std::memcpy(&y1, b + f + 1, sizeof y1);
        d0 |= x0 ^ y0;
        d1 |= x1 ^ y1;
    }
    for (; f < kFlagChannelCount; ++f) {
        uint64_t x, y;
        std::memcpy(&x, a + f, sizeof x);
        std::memcpy(&y, b + f, sizeof y);
        d0 |= x ^ y;
    }
    return (d0 | d1) == 0;
}

// Receives the rows of a run one at a time, in time order, as the loop produces them:
// kChannelCount values per row, indexed by Channel. The row is only valid during the call.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void add(const double *row) = 0;
    // Whether the sink uses the next row handed to add(). A sink that keeps only every n-th
    // row says no for the others, and the loop then leaves out of them the values that only
    // a record reads (they hold a finite stand-in); such a row is still handed to add().
    virtual bool takesNext() const { return true; }
};

// All samples of one run kept in memory, row-major: sample i, channel c at
// data[i * kChannelCount + c]. For tests and short runs; a full run streams its rows to
// writers instead.
struct Record : RecordSink {
    std::vector<double> data;
    size_t samples() const { return data.size() / kChannelCount; }
    double at(size_t i, int c) const { return data[i * kChannelCount + c]; }
    void add(const double *row) override { data.insert(data.end(), row, row + kChannelCount); }
};

}  // namespace qm47host
