// Replays the reference host runs through the logging entry points: every output
// element of every call must match bit for bit, and the two logs must hold one line per
// call of the first simulated second (plus the creation line) with exactly the recorded
// values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/library.h"
#include "support/recording.h"

namespace {

using qm47test::Recording;

const char kInputLog[] = "QM47TRXDLLinput.txt";
const char kOutputLog[] = "QM47TRXDLLoutput.txt";

// "%.8e," with the exponent widened to a sign and three digits, as the logs write it.
void appendScientific(std::string& line, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.8e", value);
    std::string field(text);
    const std::size_t e = field.rfind('e');
    if (e != std::string::npos && e + 1 < field.size() && (field[e + 1] == '+' || field[e + 1] == '-')) {
        const std::size_t digits = field.size() - (e + 2);
        if (digits < 3) field.insert(e + 2, 3 - digits, '0');
    }
    line += field;
    line += ',';
}

std::string expectedLine(const char* timeFormat, double time, const std::vector<double>& values)
{
    char text[64];
    std::snprintf(text, sizeof text, timeFormat, time);
    std::string line(text);
    for (double v : values) appendScientific(line, v);
    return line;
}

std::vector<std::string> readLines(const char* name)
{
    const std::string text = qm47test::readTextFile(name);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    EXPECT_EQ(begin, text.size()) << name << " does not end with a complete line";
    return lines;
}

// Compares a log with the lines it must hold; reports the first few differences.
void expectLog(const char* name, const std::vector<std::string>& expected, const std::vector<long>& callOfLine)
{
    const std::vector<std::string> actual = readLines(name);
    EXPECT_EQ(actual.size(), expected.size()) << name;
    int reported = 0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && reported < 3; ++i) {
        if (actual[i] != expected[i]) {
            ++reported;
            ADD_FAILURE() << name << " line " << i + 1 << " (call " << callOfLine[i] << ")\n  expected: "
                          << expected[i] << "\n  actual:   " << actual[i];
        }
    }
}

class LoggedReplay : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        directory_ = qm47test::makeTemporaryDirectory("qm47replay.");
        std::filesystem::current_path(directory_);
    }

    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

TEST_P(LoggedReplay, OutputsMatchAndLogsHoldTheFirstSecond)
{
    const Recording rec = qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/" + GetParam());
    ASSERT_GT(rec.calls.size(), 1000u);
    ASSERT_EQ(rec.parameterBlock.size(), 100u);

    qm47test::Library lib;
    std::vector<double> in = rec.initInputs;
    std::vector<double> out = rec.initOutputs;
    std::vector<uint8_t> params = rec.parameterBlock;

    // The lines each log must end up with, and the call that writes each of them.
    std::vector<std::string> inputLines{expectedLine("%.8f,  ", rec.startTime, rec.initInputs)};
    std::vector<std::string> outputLines{expectedLine("%.8f,", rec.startTime, rec.initOutputs)};
    std::vector<long> callOfLine{-1};

    testing::internal::CaptureStdout();
    LoggedInstance* wrapped = nullptr;
    const int created =
        lib.initLogged(&wrapped, 0, 51, 40, 0, in.data(), out.data(), 0, params.data(), rec.startTime, 0);

    bool reported[40] = {};
    std::ostringstream mismatches;
    mismatches.precision(17);
    int stepResults = 0;
    for (std::size_t i = 0; i < rec.calls.size(); ++i) {
        const auto& call = rec.calls[i];
        in = call.inputs;
        stepResults |= lib.stepLogged(wrapped, 0, in.data(), out.data(), 0, params.data(), call.time);
        for (int e = 0; e < 40; ++e) {
            if (!reported[e] && !qm47test::sameDouble(out[e], call.outputs[e])) {
                reported[e] = true;
                mismatches << "element " << e << " first differs at call " << i << ": expected " << call.outputs[e]
                           << ", got " << out[e] << "\n";
            }
        }
        if (call.time < 1.0) {
            inputLines.push_back(expectedLine("%.8f,  ", call.time, call.inputs));
            outputLines.push_back(expectedLine("%.8f,", call.time, call.outputs));
            callOfLine.push_back(static_cast<long>(i));
        }
    }
    const int terminated = lib.terminateLogged(wrapped);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(created, 0);
    EXPECT_EQ(stepResults, 0);
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(mismatches.str(), "");
    // The parameter block never changes, so no notice is printed.
    EXPECT_EQ(printed, "Instance execute completely!\n");

    // A run that goes well past the first second, at a host step of 50 us.
    ASSERT_GT(callOfLine.size(), 19000u);
    ASSERT_LT(callOfLine.size(), rec.calls.size() / 2);
    expectLog(kInputLog, inputLines, callOfLine);
    expectLog(kOutputLog, outputLines, callOfLine);
}

INSTANTIATE_TEST_SUITE_P(ReferenceRuns, LoggedReplay,
                         ::testing::Values("startup_to_rated_power.qm47rec.xz", "dip_to_half_voltage.qm47rec.xz"));

} // namespace
