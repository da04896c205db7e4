// Replays the reference host runs through the library's entry points and compares
// every output element of every call bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "support/library.h"
#include "support/recording.h"

namespace {

using qm47test::Recording;

// One output element's first deviation: `call` is the zero-based index into the recorded calls, so
// 0 is the first step after creation.
struct Mismatch {
    size_t call;
    int element;
    double expected, actual;
};

// Runs the recording; returns the first mismatch per element (at most `limit` in all).
std::vector<Mismatch> replay(const Recording& rec, bool logged)
{
    qm47test::Library lib;
    std::vector<double> in = rec.initInputs;
    // Carried over from call to call and never reset to the recording: a call that runs no control
    // step leaves the array alone, so its expected values are those of an earlier call.
    std::vector<double> out = rec.initOutputs;
    std::vector<uint8_t> params = rec.parameterBlock;
    QM47Ctrl* ctrl = nullptr;
    LoggedInstance* wrapped = nullptr;
    if (logged) {
        lib.initLogged(&wrapped, 0, 51, 40, 0, in.data(), out.data(), 0, params.data(), rec.startTime, 0);
    } else {
        lib.init(&ctrl, 0, 51, 40, 0, in.data(), out.data(), 0, params.data(), rec.startTime, 0);
    }

    std::vector<Mismatch> found;
    bool reported[40] = {};
    for (size_t i = 0; i < rec.calls.size(); ++i) {
        // Assigning the inputs may reallocate `in`, so the step calls below take in.data() afresh
        // each time.
        const auto& call = rec.calls[i];
        in = call.inputs;
        if (logged) {
            lib.stepLogged(wrapped, 0, in.data(), out.data(), 0, params.data(), call.time);
        } else {
            lib.step(ctrl, 0, in.data(), out.data(), 0, params.data(), call.time);
        }
        for (int e = 0; e < 40; ++e) {
            // Once an element has differed, its later differences are skipped: element 3 wrong at
            // calls 7 and 9 gives one entry, for call 7. The result thus holds at most 40 entries,
            // in call order.
            if (!reported[e] && !qm47test::sameDouble(out[e], call.outputs[e])) {
                reported[e] = true;
                found.push_back({i, e, call.outputs[e], out[e]});
            }
        }
    }
    if (logged) {
        lib.terminateLogged(wrapped);
    } else {
        lib.terminate(ctrl);
    }
    return found;
}

std::string describe(const std::vector<Mismatch>& ms)
{
    std::ostringstream os;
    // 17 significant digits tell any two different finite doubles apart, so a last-bit difference
    // shows in the message.
    os.precision(17);
    for (const auto& m : ms) {
        os << "element " << m.element << " first differs at call " << m.call << ": expected " << m.expected
           << ", got " << m.actual << "\n";
    }
    return os.str();
}

class RecordingReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordingReplay, EveryOutputOfEveryCallMatches)
{
    const Recording rec = qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/" + GetParam());
    // A recording with no calls would yield no mismatches and pass, so a short one stops the test
    // here.
    ASSERT_GT(rec.calls.size(), 1000u);
    // Termination prints a line on standard output; capturing keeps it out of the test's own
    // output.
    testing::internal::CaptureStdout();
    const auto mismatches = replay(rec, false);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mismatches.empty()) << describe(mismatches);
}

INSTANTIATE_TEST_SUITE_P(ReferenceRuns, RecordingReplay,
                         ::testing::Values("startup_to_rated_power.qm47rec.xz", "dip_to_half_voltage.qm47rec.xz"));

} // namespace
