// Logging entry points InitQM47TRXDLL / StepQM47TRXDLL / TerminateQM47TRXDLL, driven the
// way a host drives them: the shared library is loaded by path (dlopen() or LoadLibrary())
// and called through the exported names. Every test runs in a fresh temporary directory, where the two
// fixed-name logs are created.
#include "qm47trx/qm47trx.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/platform.h"

#ifndef QM47TRX_LIBRARY_PATH
#error "QM47TRX_LIBRARY_PATH must name the built shared library"
#endif

// Allocation failure injection. The library allocates its records with the non-throwing
// operator new; this replacement (interposed over the C++ runtime's for the whole process)
// fails the n-th such allocation after ArmAllocationFailure(n) and behaves normally
// otherwise.
namespace {
std::atomic<int> gNothrowAllocations{0};
std::atomic<int> gFailingAllocation{0};

void ArmAllocationFailure(int nth) {
    gNothrowAllocations = 0;
    gFailingAllocation = nth;
}
int DisarmAllocationFailure() {
    gFailingAllocation = 0;
    return gNothrowAllocations.load();
}
} // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    int call = ++gNothrowAllocations;
    if (gFailingAllocation != 0 && call == gFailingAllocation) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

#ifdef _WIN32
// A DLL carries its own C++ runtime, so the replacement above does not reach it. Its heap
// requests end in the C runtime's malloc, which the DLL imports: RedirectLibraryMalloc
// points that import at CountingMalloc, which counts the library's heap requests while a
// failure is armed and fails the n-th. It stops counting there: what follows a failure
// (the runtime's exception object, formatted output) also asks malloc, where the
// replacement above sees only the non-throwing operator new.
namespace {
using MallocFunction = void *(__cdecl *)(std::size_t);
MallocFunction gLibraryMalloc = nullptr;

void *__cdecl CountingMalloc(std::size_t size) {
    if (gFailingAllocation != 0 && gNothrowAllocations < gFailingAllocation &&
        ++gNothrowAllocations == gFailingAllocation) {
        return nullptr;
    }
    return gLibraryMalloc(size);
}

// Replaces the library's import of malloc (its import address table entry); false if the
// library does not import malloc by name.
bool RedirectLibraryMalloc(void *library) {
    auto *base = static_cast<unsigned char *>(library);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return false;
    }
    for (auto *dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        if (dll->OriginalFirstThunk == 0) {
            continue;
        }
        auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + dll->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), "malloc") != 0) {
                continue;
            }
            DWORD protection;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) {
                return false;
            }
            gLibraryMalloc = reinterpret_cast<MallocFunction>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(&CountingMalloc);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}
} // namespace
#endif

namespace {

const char kInputLog[] = "QM47TRXDLLinput.txt";
const char kOutputLog[] = "QM47TRXDLLoutput.txt";
const std::string kNoticeText = "\xB4\xE6\xB4\xA2\xC7\xF8\xB4\xED\xCE\xF3\x21\x0A";
const std::string kTerminateMessage = "Instance execute completely!\n";

// A log's content with LF line ends; checks that its lines end as text mode ends them.
std::string ReadFile(const char *name) { return qm47test::readTextFile(name); }

std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
    return lines;
}

// Number of the process's open file descriptors that refer to `name` in the current
// directory, or -1 where descriptors cannot be listed. On Windows: 1 while any handle
// holds the file open (an open that shares nothing fails then), else 0.
int OpenDescriptorsOf(const char *name) {
#ifdef _WIN32
    HANDLE file = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return 0;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : -1;
#endif
    std::error_code error;
    std::filesystem::directory_iterator descriptors("/proc/self/fd", error);
    if (error) {
        return -1;
    }
    const std::filesystem::path target = std::filesystem::current_path() / name;
    int count = 0;
    for (const auto &entry : descriptors) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target) {
            ++count;
        }
    }
    return count;
}

bool Exists(const char *name) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(name, ignored));
}

// Checks that a log line is `prefix` followed by one scientific field per element of
// `values`, each of the exact field shape and equal to the element to nine digits.
void ExpectLineShowsArray(const std::string &line, const std::string &prefix,
                          const double *values, int count) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    static const std::regex field("-?[0-9]\\.[0-9]{8}e[+-][0-9]{3}|-?nan|-?inf");
    std::istringstream rest(line.substr(prefix.size()));
    std::string text;
    int i = 0;
    for (; std::getline(rest, text, ','); ++i) {
        ASSERT_LT(i, count) << line;
        EXPECT_TRUE(std::regex_match(text, field)) << "field " << i << ": " << text;
        double logged = std::strtod(text.c_str(), nullptr);
        if (std::isnan(values[i])) {
            EXPECT_TRUE(std::isnan(logged)) << "field " << i;
        } else if (std::isinf(values[i])) {
            EXPECT_EQ(logged, values[i]) << "field " << i;
        } else {
            EXPECT_NEAR(logged, values[i], 5e-9 * std::fabs(values[i])) << "field " << i;
        }
    }
    EXPECT_EQ(i, count) << line;
    EXPECT_EQ(line.back(), ',') << line;
}

class WrapperTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        library_ = qm47test::openLibrary(QM47TRX_LIBRARY_PATH, loadError_);
        if (library_ == nullptr) {
            return;
        }
#ifdef _WIN32
        RedirectLibraryMalloc(library_);
#endif
        init_ = reinterpret_cast<QM47InitLoggedFn>(qm47test::findEntryPoint(library_, "InitQM47TRXDLL"));
        step_ = reinterpret_cast<QM47StepLoggedFn>(qm47test::findEntryPoint(library_, "StepQM47TRXDLL"));
        terminate_ = reinterpret_cast<QM47TerminateLoggedFn>(
            qm47test::findEntryPoint(library_, "TerminateQM47TRXDLL"));
    }

    void SetUp() override {
        ASSERT_NE(library_, nullptr) << loadError_;
        ASSERT_NE(init_, nullptr);
        ASSERT_NE(step_, nullptr);
        ASSERT_NE(terminate_, nullptr);

        previousDirectory_ = std::filesystem::current_path();
        directory_ = qm47test::makeTemporaryDirectory("qm47wrap.");
        std::filesystem::current_path(directory_);

        inputs_.assign(QM47TRX_INPUT_COUNT, 0.0);
        outputs_.assign(QM47TRX_OUTPUT_COUNT, 0.0);
        for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) {
            outputs_[i] = 1000.0 + i; // never a value the controller writes
        }
        outputs_[0] = 0.5;
        outputs_[1] = -2.0;
        outputs_[2] = 1e5;
        std::fill(std::begin(parameters_), std::end(parameters_), 0x5A);
    }

    void TearDown() override {
        std::filesystem::current_path(previousDirectory_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    int Init(LoggedInstance **handle, int inputCount, int outputCount, double startTime) {
        return init_(handle, 0, inputCount, outputCount, 0, inputs_.data(), outputs_.data(), 0,
                     parameters_, startTime, 0.0);
    }
    int Step(LoggedInstance *handle, double time) {
        return step_(handle, 0, inputs_.data(), outputs_.data(), 0, parameters_, time);
    }
    // Terminates and returns what it printed on standard output.
    std::string Terminate(LoggedInstance *handle, int *result = nullptr) {
        testing::internal::CaptureStdout();
        int r = terminate_(handle);
        std::string printed = testing::internal::GetCapturedStdout();
        if (result != nullptr) {
            *result = r;
        }
        return printed;
    }

    static void *library_;
    static std::string loadError_;
    static QM47InitLoggedFn init_;
    static QM47StepLoggedFn step_;
    static QM47TerminateLoggedFn terminate_;

    std::filesystem::path previousDirectory_;
    std::filesystem::path directory_;
    std::vector<double> inputs_;
    std::vector<double> outputs_;
    unsigned char parameters_[QM47TRX_PARAMETER_BYTES];
};

void *WrapperTest::library_ = nullptr;
std::string WrapperTest::loadError_;
QM47InitLoggedFn WrapperTest::init_ = nullptr;
QM47StepLoggedFn WrapperTest::step_ = nullptr;
QM47TerminateLoggedFn WrapperTest::terminate_ = nullptr;

TEST_F(WrapperTest, FirstLinesHoldStartTimeAndArrays) {
    inputs_[0] = 1.0;
    inputs_[1] = 2.0;
    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, 2, 3, 0.0), 0);
    ASSERT_NE(handle, nullptr);

    int result = -1;
    EXPECT_EQ(Terminate(handle, &result), kTerminateMessage);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(kInputLog), "0.00000000,  1.00000000e+000,2.00000000e+000,\n");
    EXPECT_EQ(ReadFile(kOutputLog), "0.00000000,5.00000000e-001,-2.00000000e+000,1.00000000e+005,\n");
}

TEST_F(WrapperTest, CountsOfZeroOrBelowLogOnlyTheTime) {
    for (int count : {0, -3}) {
        SCOPED_TRACE(count);
        LoggedInstance *handle = nullptr;
        ASSERT_EQ(Init(&handle, count, count, 0.125), 0);
        ASSERT_EQ(Step(handle, 0.25), 0);
        Terminate(handle);
        EXPECT_EQ(ReadFile(kInputLog), "0.12500000,  \n0.25000000,  \n");
        EXPECT_EQ(ReadFile(kOutputLog), "0.12500000,\n0.25000000,\n");
    }
}

TEST_F(WrapperTest, ScientificFieldsHaveSignedThreeDigitExponents) {
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {1.0, "1.00000000e+000"},
        {0.0, "0.00000000e+000"},
        {-0.0, "-0.00000000e+000"},
        {-1.5e-7, "-1.50000000e-007"},
        {1e-5, "1.00000000e-005"},
        {123456789.0, "1.23456789e+008"},
        {9.999999999e99, "1.00000000e+100"},
        {1.234e+123, "1.23400000e+123"},
        {-1.7976931348623157e308, "-1.79769313e+308"},
        {5e-310, "5.00000000e-310"},
        {4.9406564584124654e-324, "4.94065646e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    std::string expected = "0.00000000,  ";
    int count = 0;
    for (const auto &c : cases) {
        inputs_[count++] = c.value;
        expected += std::string(c.text) + ",";
    }
    expected += "\n";

    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, count, 0, 0.0), 0);
    Terminate(handle);
    EXPECT_EQ(ReadFile(kInputLog), expected);
}

TEST_F(WrapperTest, EveryCallBelowOneSecondLogsTheArraysAsTheStepLeftThem) {
    inputs_[0] = 1.0;
    inputs_[1] = 2.0;
    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, 2, 3, 0.0), 0);

    // No control step runs at 0.00005: the output line repeats the array as it was.
    inputs_[0] = 3.0;
    inputs_[1] = -4.0;
    ASSERT_EQ(Step(handle, 0.00005), 0);
    // A control step runs at 0.5 and rewrites the outputs before they are logged.
    ASSERT_EQ(Step(handle, 0.5), 0);
    const std::vector<double> afterStep = outputs_;
    EXPECT_NE(afterStep[0], 0.5) << "no control step ran at t = 0.5";
    // From 1.0 on (and for a time that is not a number) nothing is logged.
    ASSERT_EQ(Step(handle, 1.0), 0);
    ASSERT_EQ(Step(handle, 1.5), 0);
    ASSERT_EQ(Step(handle, std::numeric_limits<double>::quiet_NaN()), 0);
    Terminate(handle);

    EXPECT_EQ(ReadFile(kInputLog), "0.00000000,  1.00000000e+000,2.00000000e+000,\n"
                                   "0.00005000,  3.00000000e+000,-4.00000000e+000,\n"
                                   "0.50000000,  3.00000000e+000,-4.00000000e+000,\n");
    std::vector<std::string> lines = SplitLines(ReadFile(kOutputLog));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0.00000000,5.00000000e-001,-2.00000000e+000,1.00000000e+005,");
    EXPECT_EQ(lines[1], "0.00005000,5.00000000e-001,-2.00000000e+000,1.00000000e+005,");
    ExpectLineShowsArray(lines[2], "0.50000000,", afterStep.data(), 3);
}

TEST_F(WrapperTest, LogsAreCompleteAfterTerminate) {
    // Far more lines than one stream buffer holds.
    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0.0), 0);
    const int calls = 2000;
    for (int i = 1; i <= calls; ++i) {
        inputs_[0] = i;
        ASSERT_EQ(Step(handle, i * 0.00005), 0);
    }
    const std::vector<double> lastOutputs = outputs_;
    if (OpenDescriptorsOf(kInputLog) >= 0) {
        EXPECT_EQ(OpenDescriptorsOf(kInputLog), 1);
        EXPECT_EQ(OpenDescriptorsOf(kOutputLog), 1);
    }
    Terminate(handle);
    EXPECT_LE(OpenDescriptorsOf(kInputLog), 0) << "input log left open";
    EXPECT_LE(OpenDescriptorsOf(kOutputLog), 0) << "output log left open";

    std::vector<std::string> inputLines = SplitLines(ReadFile(kInputLog));
    std::vector<std::string> outputLines = SplitLines(ReadFile(kOutputLog));
    ASSERT_EQ(inputLines.size(), calls + 1u);
    ASSERT_EQ(outputLines.size(), calls + 1u);
    ExpectLineShowsArray(inputLines.back(), "0.10000000,  ", inputs_.data(), QM47TRX_INPUT_COUNT);
    ExpectLineShowsArray(outputLines.back(), "0.10000000,", lastOutputs.data(),
                         QM47TRX_OUTPUT_COUNT);
}

TEST_F(WrapperTest, ChangedParameterBlockPrintsTheNoticeOnce) {
    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, 1, 1, 0.0), 0);

    // The block is compared against the copy taken at creation, then against the copy
    // taken by the previous call below 1 s; every one of the 100 bytes counts.
    struct Call {
        int changedByte; // -1: block left as it is
        double time;
        std::string printed;
    };
    const Call calls[] = {
        {-1, 0.05, ""},
        {0, 0.123456789, "Tnow:0.123457,  " + kNoticeText},
        {-1, 0.2, ""},
        {99, 0.3, "Tnow:0.300000,  " + kNoticeText},
        {-1, 0.4, ""},
        {37, 1.0, ""}, // from 1 s on the block is neither compared nor copied ...
        {-1, std::numeric_limits<double>::quiet_NaN(), ""},
        {-1, 0.7, "Tnow:0.700000,  " + kNoticeText}, // ... so the change is still pending
        {-1, 0.8, ""},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(testing::Message() << "t = " << call.time);
        if (call.changedByte >= 0) {
            parameters_[call.changedByte] ^= 0x01;
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(Step(handle, call.time), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), call.printed);
    }
    Terminate(handle);
}

TEST_F(WrapperTest, BlockChangedBeforeTheFirstStepIsReported) {
    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, 0, 0, 0.0), 0);
    parameters_[50] = 0;
    testing::internal::CaptureStdout();
    Step(handle, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tnow:0.000000,  " + kNoticeText);
    Terminate(handle);
}

// A log that cannot be created (a directory of that name is in the way, which also stops
// a process running as root) is reported on standard error and left out; the other log
// and the controller work as usual.
class UncreatableLogTest : public WrapperTest, public testing::WithParamInterface<int> {};

TEST_P(UncreatableLogTest, OtherLogAndControllerKeepWorking) {
    const char *blocked = GetParam() == 0 ? kInputLog : kOutputLog;
    const char *working = GetParam() == 0 ? kOutputLog : kInputLog;
    ASSERT_TRUE(std::filesystem::create_directory(blocked));

    LoggedInstance *handle = nullptr;
    testing::internal::CaptureStderr();
    int result = Init(&handle, 0, 0, 0.0);
    std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(diagnostics.find(blocked), std::string::npos) << diagnostics;

    EXPECT_EQ(Step(handle, 0.00005), 0);
    EXPECT_EQ(Step(handle, 0.5), 0);
    EXPECT_NE(outputs_[0], 0.5) << "the controller did not step";

    testing::internal::CaptureStderr();
    int terminateResult = -1;
    EXPECT_EQ(Terminate(handle, &terminateResult), kTerminateMessage);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(terminateResult, 0);

    EXPECT_EQ(SplitLines(ReadFile(working)).size(), 3u);
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_TRUE(std::filesystem::is_empty(blocked));
}

INSTANTIATE_TEST_SUITE_P(InputOrOutputLog, UncreatableLogTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 0 ? "InputLog" : "OutputLog");
                         });

TEST_F(WrapperTest, LogThatCannotBeWrittenOutIsReportedAtTerminate) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that fails every write (/dev/full) to stand in for a "
                    "full disk; the report of a failed write is tested on Linux";
#else
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full to provoke a write error";
    }
    ASSERT_EQ(symlink("/dev/full", kOutputLog), 0);

    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, 1, 1, 0.0), 0);
    EXPECT_EQ(Step(handle, 0.5), 0);
    testing::internal::CaptureStderr();
    int result = -1;
    EXPECT_EQ(Terminate(handle, &result), kTerminateMessage);
    std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_NE(diagnostics.find(kOutputLog), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(kInputLog), std::string::npos) << diagnostics;
    EXPECT_EQ(SplitLines(ReadFile(kInputLog)).size(), 2u);
#endif
}

TEST_F(WrapperTest, RecordAllocationFailureCreatesNothing) {
    LoggedInstance *handle = reinterpret_cast<LoggedInstance *>(&handle);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ArmAllocationFailure(1);
    int result = Init(&handle, 2, 3, 0.0);
    int allocations = DisarmAllocationFailure();
    std::string diagnostics = testing::internal::GetCapturedStderr();
    std::string printed = testing::internal::GetCapturedStdout();
    if (allocations == 0) {
        GTEST_SKIP() << "the library's allocations cannot be intercepted here";
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(allocations, 1) << "the controller was created without a record to hold it";
    EXPECT_EQ(printed, "");
    EXPECT_NE(diagnostics.find("InitQM47TRXDLL"), std::string::npos) << diagnostics;
    EXPECT_FALSE(Exists(kInputLog));
    EXPECT_FALSE(Exists(kOutputLog));

    // A host that goes on regardless is not crashed.
    EXPECT_EQ(Step(nullptr, 0.5), 0);
    int terminateResult = -1;
    EXPECT_EQ(Terminate(nullptr, &terminateResult), kTerminateMessage);
    EXPECT_EQ(terminateResult, 0);
}

TEST_F(WrapperTest, ControllerCreationFailureStillWritesTheFirstLines) {
    inputs_[0] = 1.0;
    inputs_[1] = 2.0;
    LoggedInstance *handle = nullptr;
    testing::internal::CaptureStdout();
    ArmAllocationFailure(2);
    int result = Init(&handle, 2, 3, 0.0);
    int allocations = DisarmAllocationFailure();
    std::string printed = testing::internal::GetCapturedStdout();
    if (allocations < 2) {
        Terminate(handle);
        GTEST_SKIP() << "the controller's allocation cannot be intercepted here";
    }
    EXPECT_EQ(result, 1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(printed, "Instance create failed!\n");

    int terminateResult = -1;
    EXPECT_EQ(Terminate(handle, &terminateResult), kTerminateMessage);
    EXPECT_EQ(terminateResult, 0);
    EXPECT_EQ(ReadFile(kInputLog), "0.00000000,  1.00000000e+000,2.00000000e+000,\n");
    EXPECT_EQ(ReadFile(kOutputLog), "0.00000000,5.00000000e-001,-2.00000000e+000,1.00000000e+005,\n");
}

TEST_F(WrapperTest, NullArraysAtCreationLogOnlyTheTime) {
    LoggedInstance *handle = nullptr;
    ASSERT_EQ(init_(&handle, 0, 3, 2, 0, nullptr, nullptr, 0, parameters_, 0.25, 0.0), 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Step(handle, 0.5), 0);
    Terminate(handle);
    EXPECT_EQ(ReadFile(kInputLog), "0.25000000,  \n0.50000000,  0.00000000e+000,0.00000000e+000,0.00000000e+000,\n");
    EXPECT_EQ(SplitLines(ReadFile(kOutputLog)).front(), "0.25000000,");
}

size_t Occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Logging instances alive together write the same two files; each one created while
// another is alive says so once, at its creation, and never again while stepping.
TEST_F(WrapperTest, SecondInstanceSaysOnceThatItSharesTheLogFiles) {
    const std::string notice = "another logging instance is alive";
    LoggedInstance *first = nullptr, *second = nullptr, *third = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(Init(&first, 1, 1, 0.0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    ASSERT_EQ(Init(&second, 1, 1, 0.0), 0);
    std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(diagnostics, notice), 1u) << diagnostics;
    EXPECT_NE(diagnostics.find(kInputLog), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find(kOutputLog), std::string::npos) << diagnostics;

    testing::internal::CaptureStderr();
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(Step(first, n * 0.00015), 0);
        EXPECT_EQ(Step(second, n * 0.00015), 0);
    }
    Terminate(second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    ASSERT_EQ(Init(&third, 1, 1, 0.0), 0); // the first is still alive
    EXPECT_EQ(Occurrences(testing::internal::GetCapturedStderr(), notice), 1u);
    Terminate(third);
    Terminate(first);

    testing::internal::CaptureStderr();
    ASSERT_EQ(Init(&first, 1, 1, 0.0), 0); // alone again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Terminate(first);
}

// A log that fails once its buffer is written out is reported in that call, once; the
// results and the other log are unaffected, and termination does not repeat the report.
TEST_F(WrapperTest, LogWriteErrorIsReportedWhenItFirstHappens) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that fails every write (/dev/full) to stand in for a "
                    "full disk; the report of a failed write is tested on Linux";
#else
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full to provoke a write error";
    }
    ASSERT_EQ(symlink("/dev/full", kOutputLog), 0);

    LoggedInstance *handle = nullptr;
    ASSERT_EQ(Init(&handle, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0.0), 0);
    int reportedAt = 0;
    for (int n = 1; n <= 200; ++n) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(Step(handle, n * 0.00015), 0);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        if (!diagnostics.empty()) {
            EXPECT_EQ(reportedAt, 0) << "reported again at call " << n << ": " << diagnostics;
            EXPECT_EQ(Occurrences(diagnostics, kOutputLog), 1u) << diagnostics;
            EXPECT_NE(diagnostics.find("StepQM47TRXDLL"), std::string::npos) << diagnostics;
            EXPECT_EQ(diagnostics.find(kInputLog), std::string::npos) << diagnostics;
            if (reportedAt == 0) {
                reportedAt = n;
            }
        }
    }
    // 200 lines of 40 fields are far more than one stream buffer.
    EXPECT_GT(reportedAt, 0) << "the write error was not reported while stepping";

    testing::internal::CaptureStderr();
    int result = -1;
    EXPECT_EQ(Terminate(handle, &result), kTerminateMessage);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(SplitLines(ReadFile(kInputLog)).size(), 201u);
#endif
}

} // namespace
