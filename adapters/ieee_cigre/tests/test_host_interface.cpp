// qm47sim's two ways of driving the controller give the same closed-loop records: every
// shipped scenario, and host steps that do not divide the control period.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/controller_library.h"
#include "scenario/scenario.h"
#include "sim/simulation.h"

namespace {

using namespace qm47host;

// Runs one simulation scenario through the native controller library and through the IEEE/Cigre
// model, and requires bit-identical records. The run helper picks the library path from the
// interface, simulates into a fresh record and returns it; expectSameRecords calls it twice and
// compares the results. The tests feed it scenario files and altered step sizes, and a last test
// covers combinations the library loader must refuse.
Record run(const Scenario& s, ControllerInterface iface)
{
    ControllerLibrary lib(iface == ControllerInterface::Native ? QM47TRX_LIBRARY_PATH : QM47TRX_IEEE_CIGRE_PATH, false,
                          iface);
    Record record;
    testing::internal::CaptureStdout(); // the native library's farewell line
    runScenario(s, lib, {&record});
    testing::internal::GetCapturedStdout();
    return record;
}

void expectSameRecords(const Scenario& s)
{
    const Record native = run(s, ControllerInterface::Native);
    const Record model = run(s, ControllerInterface::IeeeCigre);
    ASSERT_EQ(native.data.size(), model.data.size());
    ASSERT_GT(native.samples(), 1000u);
    // Comparing sample by sample lets the failure name the first time at which the records part.
    for (size_t i = 0; i < native.samples(); ++i) {
        // A sample is one row of kChannelCount doubles; comparing bytes also separates 0.0 from
        // -0.0 and accepts identical NaNs.
        ASSERT_EQ(0, std::memcmp(&native.data[i * kChannelCount], &model.data[i * kChannelCount],
                                 kChannelCount * sizeof(double)))
            << s.name << ": records differ first at t = " << native.at(i, kTime) << " s";
    }
}

TEST(HostInterfaces, EveryShippedScenarioGivesTheSameRecords)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(QM47_SOURCE_DIR "/scenarios")) {
        if (entry.path().extension() == ".toml") files.push_back(entry.path().string());
    }
    // Without a lower bound, an empty directory would let the loop below pass with nothing tested.
    ASSERT_GE(files.size(), 10u);
    expectSameRecords(defaultScenario());
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        expectSameRecords(loadScenarioFile(f));
    }
}

TEST(HostInterfaces, HostStepsOffTheControlPeriodGiveTheSameRecords)
{
    // Against the model's 150 us base sample time, 40 us goes in 3.75 times and 70 us about 2.14
    // times; 150 us matches it.
    for (const double step : {40e-6, 70e-6, 150e-6}) {
        SCOPED_TRACE(step);
        Scenario s = defaultScenario();
        s.step = step;
        s.duration = 3.5;
        expectSameRecords(s);
    }
}

TEST(HostInterfaces, LoggingBelongsToTheNativeInterface)
{
    // The second argument asks for logging, which this interface must refuse by throwing.
    EXPECT_THROW(ControllerLibrary(QM47TRX_IEEE_CIGRE_PATH, true, ControllerInterface::IeeeCigre), std::runtime_error);
    // The native library is no IEEE/Cigre model.
    EXPECT_THROW(ControllerLibrary(QM47TRX_LIBRARY_PATH, false, ControllerInterface::IeeeCigre), std::runtime_error);
}

} // namespace
