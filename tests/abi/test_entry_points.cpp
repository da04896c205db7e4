// The entry points InitQM47TRX / StepQM47TRX / TerminateQM47TRX as a host uses them:
// the shared library loaded by path, arrays of exactly 51 input and 40 output doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qm47trx/qm47trx_io.h"
#include "support/library.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bitsOf(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// A guard value per output element that the controller never writes: a NaN whose
// payload carries the element index.
double guard(int i)
{
    const std::uint64_t b = 0x7FF4DEAD00000000ull | static_cast<std::uint64_t>(i);
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Host inputs at time t: a balanced 690 V, 50 Hz grid, 1.1 kV DC link split evenly,
// rating 3450 kW at 690 V, the given run command; protection settings left at 0.
void hostInputs(std::vector<double>& in, double t, double run)
{
    const double peakKv = 0.69 * std::sqrt(2.0) / std::sqrt(3.0);
    const double angle = 2 * M_PI * 50 * t;
    in.assign(QM47TRX_INPUT_COUNT, 0.0);
    for (int k = 0; k < 3; ++k) in[k] = peakKv * std::cos(angle - k * 2 * M_PI / 3);
    in[QM47_IN_DC_VOLTAGE_TOTAL] = 1.1;
    in[QM47_IN_DC_CAPACITOR2] = 0.55;
    in[QM47_IN_RUN_COMMAND] = run;
    in[QM47_IN_RATED_VOLTAGE] = 690;
    in[QM47_IN_RATED_POWER] = 3450;
}

class EntryPoints : public testing::Test {
protected:
    qm47test::Library lib;
    std::vector<double> in = std::vector<double>(QM47TRX_INPUT_COUNT, 0.0);
    std::vector<double> out = std::vector<double>(QM47TRX_OUTPUT_COUNT, 0.0);
    unsigned char params[QM47TRX_PARAMETER_BYTES] = {};

    QM47Ctrl* create()
    {
        QM47Ctrl* h = nullptr;
        EXPECT_EQ(lib.init(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, in.data(), out.data(), 0, params, 0.0, 0.0), 0);
        EXPECT_NE(h, nullptr);
        return h;
    }
    void destroy(QM47Ctrl* h)
    {
        testing::internal::CaptureStdout();
        lib.terminate(h);
        testing::internal::GetCapturedStdout();
    }
    int step(QM47Ctrl* h, double t, std::vector<double>& y)
    {
        return lib.step(h, 0, in.data(), y.data(), 0, params, t);
    }
};

// ---------------------------------------------------------------------------------
// Time gating

// Every call starts from guard values in the output array: a call that runs no
// control step leaves all 40 of them bit for bit; a call that runs one overwrites all
// 40, and element 26 (the start-up counter) tells how many steps have run.
TEST_F(EntryPoints, ControlStepsFollowTheStepClockNotTheHostClock)
{
    struct Call {
        double time;
        bool steps;
        const char* why;
    };
    const Call calls[] = {
        {0.0, false, "the clock starts at 0"},
        {0.0001, false, "less than one period"},
        {0.0002, true, "one period reached; the step clock goes to 0.00015"},
        {0.0003, true, "the step clock goes to 0.0003"},
        {0.0004, false, "0.0001 past the step clock"},
        {0.001, true, "a slow host: one step per call, the step clock 0.00045"},
        {0.002, true, "0.0006"},
        {0.003, true, "0.00075"},
        {0.004, true, "0.0009"},
        {0.005, true, "0.00105"},
        {0.00115, false, "0.0001 past the step clock, though far behind the last host time"},
        {0.0, true, "0.00105 before the step clock still runs a step; the clock goes forward to 0.0012"},
        {0.00125, false, "the clock went forward, not back"},
        {kNaN, false, "a time that is not a number"},
        {0.0014, true, "0.0002 past the step clock"},
    };
    QM47Ctrl* h = create();
    hostInputs(in, 0, 1);
    int counted = 0;
    for (const Call& c : calls) {
        SCOPED_TRACE(testing::Message() << "t = " << c.time << ": " << c.why);
        for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) out[i] = guard(i);
        testing::internal::CaptureStdout();
        EXPECT_EQ(step(h, c.time, out), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.steps) {
            ++counted;
            for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) {
                EXPECT_NE(bitsOf(out[i]), bitsOf(guard(i))) << "element " << i << " not written";
            }
            EXPECT_EQ(out[QM47_OUT_STARTUP_COUNTER], counted);
            EXPECT_EQ(bitsOf(out[QM47_OUT_ALWAYS_ZERO]), bitsOf(0.0));
            EXPECT_EQ(out[QM47_OUT_ALWAYS_55], 55);
        } else {
            for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) {
                EXPECT_EQ(bitsOf(out[i]), bitsOf(guard(i))) << "element " << i << " written";
            }
        }
    }
    destroy(h);
}

TEST_F(EntryPoints, OnePeriodExactlyRunsAStepAndANaNTimeNever)
{
    QM47Ctrl* h = create();
    hostInputs(in, 0, 0);
    for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) out[i] = guard(i);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(step(h, kNaN, out), 0);
    for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(guard(i))) << "element " << i;

    EXPECT_EQ(step(h, 0.00015, out), 0);
    EXPECT_EQ(out[QM47_OUT_STARTUP_COUNTER], 1);
    EXPECT_EQ(step(h, 0.0003, out), 0);
    EXPECT_EQ(out[QM47_OUT_STARTUP_COUNTER], 2);
    destroy(h);
}

// A host with a 50 us step: a control step every third call, the counter climbing by
// one per step with elements 11 and 39 fixed from the first step on.
TEST_F(EntryPoints, CounterClimbsOncePerControlPeriod)
{
    QM47Ctrl* h = create();
    int steps = 0;
    for (int k = 1; k <= 3000; ++k) {
        const double t = k * 0.00005;
        hostInputs(in, t, 0);
        const double before = out[QM47_OUT_STARTUP_COUNTER];
        step(h, t, out);
        if (out[QM47_OUT_STARTUP_COUNTER] != before) {
            ++steps;
            ASSERT_EQ(out[QM47_OUT_STARTUP_COUNTER], steps) << "call " << k;
            ASSERT_EQ(out[QM47_OUT_ALWAYS_ZERO], 0) << "call " << k;
            ASSERT_EQ(out[QM47_OUT_ALWAYS_55], 55) << "call " << k;
        }
    }
    // 3000 calls of 50 us are 0.15 s, 1000 control periods; rounding of the host's
    // time against the summed step clock may shift the last step by one call.
    EXPECT_GE(steps, 999);
    EXPECT_LE(steps, 1000);
    destroy(h);
}

// ---------------------------------------------------------------------------------
// Lifetime and console

TEST_F(EntryPoints, CreationStoresTheHandleAndPrintsNothing)
{
    for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) out[i] = guard(i);
    QM47Ctrl* h = reinterpret_cast<QM47Ctrl*>(&h); // whatever the host had there
    testing::internal::CaptureStdout();
    const int result =
        lib.init(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, in.data(), out.data(), 0, params, 12.5, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(static_cast<void*>(h), static_cast<void*>(&h));
    for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) {
        EXPECT_EQ(bitsOf(out[i]), bitsOf(guard(i))) << "creation touched output element " << i;
    }
    // The start time is the wrapper's business: the step clock starts at 0, so a call
    // less than one period after 0 runs nothing.
    step(h, 0.0001, out);
    EXPECT_EQ(bitsOf(out[QM47_OUT_STARTUP_COUNTER]), bitsOf(guard(QM47_OUT_STARTUP_COUNTER)));
    step(h, 0.0002, out);
    EXPECT_EQ(out[QM47_OUT_STARTUP_COUNTER], 1);
    destroy(h);
}

TEST_F(EntryPoints, TerminationPrintsItsLineForEveryHandleIncludingNull)
{
    QM47Ctrl* h = create();
    step(h, 0.0002, out);

    testing::internal::CaptureStdout();
    const int live = lib.terminate(h);
    const int null = lib.terminate(nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(null, 0);
    EXPECT_EQ(printed, "Instance execute completely!\nInstance execute completely!\n");
}

// Two instances created one after the other start alike and share nothing: one
// driven alongside another that is driven differently (and more often) gives,
// call for call, the bit-exact outputs of an instance run alone.
TEST_F(EntryPoints, InstancesStartAlikeAndStayIndependent)
{
    const int calls = 2000;
    auto driveB = [&](int k, QM47Ctrl* h, std::vector<double>& y) {
        const double t = k * 0.0001;
        hostInputs(in, t, 1);
        in[QM47_IN_ACTIVE_POWER_SETPOINT] = 1500;
        step(h, t, y);
    };

    // Alone: the expected outputs of every call.
    std::vector<std::vector<double>> alone;
    {
        QM47Ctrl* r = create();
        std::vector<double> y(QM47TRX_OUTPUT_COUNT, 0.0);
        for (int k = 1; k <= calls; ++k) {
            driveB(k, r, y);
            alone.push_back(y);
        }
        destroy(r);
    }

    QM47Ctrl* a = create();
    QM47Ctrl* b = create();
    std::vector<double> ya(QM47TRX_OUTPUT_COUNT, 0.0);
    std::vector<double> yb(QM47TRX_OUTPUT_COUNT, 0.0);
    for (int k = 1; k <= calls; ++k) {
        // A: an unbalanced, faster grid, another rating, twice the calls.
        for (int j = 0; j < 2; ++j) {
            const double t = k * 0.0003 + j * 0.00015;
            hostInputs(in, 1.3 * t, 1);
            in[0] *= 0.4;
            in[QM47_IN_RATED_POWER] = 2500;
            in[QM47_IN_DC_VOLTAGE_TOTAL] = 0.9;
            step(a, t, ya);
        }
        driveB(k, b, yb);
        ASSERT_EQ(std::memcmp(yb.data(), alone[k - 1].data(), yb.size() * sizeof(double)), 0) << "call " << k;
    }
    EXPECT_NE(std::memcmp(ya.data(), yb.data(), ya.size() * sizeof(double)), 0) << "the two runs should differ";
    destroy(a);
    destroy(b);
}

// ---------------------------------------------------------------------------------
// Exported symbols

TEST(EntryPointSymbols, OnlyTheSixEntryPointsAreDefined)
{
    std::set<std::string> defined;
#ifdef _WIN32
    // The export table of the loaded DLL, undecorated names (no "_", no "@N").
    qm47test::Library lib;
    const auto* base = static_cast<const unsigned char*>(lib.handle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(directory.VirtualAddress, 0u) << "no export table";
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::string listing;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const std::string name = reinterpret_cast<const char*>(base + names[i]);
        defined.insert(name);
        listing += name + "\n";
    }
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames) << "entries exported by ordinal only";
#else
    std::FILE* nm = popen("nm -D --defined-only '" QM47TRX_LIBRARY_PATH "' 2>/dev/null", "r");
    if (nm == nullptr) GTEST_SKIP() << "cannot run nm";
    std::string listing;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, nm) != nullptr) listing += buffer;
    const int status = pclose(nm);
    if (status != 0 && listing.empty()) GTEST_SKIP() << "nm is not available";

    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        const auto at = name.find('@');
        if (at != std::string::npos) name.erase(at);
        defined.insert(name);
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ symbol exported: " << name;
    }
#endif
    const std::set<std::string> expected = {"InitQM47TRX",    "StepQM47TRX",    "TerminateQM47TRX",
                                            "InitQM47TRXDLL", "StepQM47TRXDLL", "TerminateQM47TRXDLL"};
    EXPECT_EQ(defined, expected) << listing;
}

} // namespace
