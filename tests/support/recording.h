// Reader of reference host recordings (xz-compressed "QM47REC1" files) and a
// replayer that drives the controller library through its entry points with them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm47test {

struct RecordedCall {
    double time;
    std::vector<double> inputs;  // 51
    bool stepped;
    std::vector<double> outputs; // 40, as the call must leave them
};

struct Recording {
    double startTime = 0;
    std::vector<double> initInputs;
    std::vector<double> initOutputs;
    std::vector<uint8_t> parameterBlock; // 100 bytes
    std::vector<RecordedCall> calls;
};

// Loads a recording; throws std::runtime_error with the reason on a bad file.
Recording loadRecording(const std::string& path);

// Bitwise equality where two NaNs count as equal and signed zeros differ.
bool sameDouble(double a, double b);

} // namespace qm47test
