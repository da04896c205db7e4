// The rows a run produces, one per host step, indexed by Channel.
#pragma once

#include "scenario/channels.h"

#include <cstddef>
#include <vector>

namespace qm47host {

// Receives the rows of a run one at a time, in time order, as the loop produces them:
// kChannelCount values per row, indexed by Channel. The row is only valid during the call.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void add(const double *row) = 0;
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
