// QM47TRX.fmu as an importer runs it: the archive unpacked, the model description read,
// the platform's binary loaded from binaries/, instances driven through the standard's
// calling sequence (fmi2_importer.h). Both reference recordings at communication steps of
// 50 us, 150 us and 600 us give the native outputs bit for bit; saved, restored and
// serialised states continue bit for bit; logging on or off and several instances at once
// change no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fmi2_importer.h"
#include "fmi2_replay.h"
#include "support/recording.h"

namespace {

using fmi2import::Fmu;
using fmi2import::Slave;
using fmi2replay::Replay;

const Fmu& unit()
{
    static const Fmu fmu(QM47_FMU_UNPACKED_DIR);
    return fmu;
}

const qm47test::Recording& recording(const std::string& name)
{
    static const qm47test::Recording startup =
        qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/startup_to_rated_power.qm47rec.xz");
    static const qm47test::Recording dip =
        qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/dip_to_half_voltage.qm47rec.xz");
    return name == "startup_to_rated_power" ? startup : dip;
}

TEST(Fmi2Import, TheArchiveDescribesACoSimulationUnitThatCanSaveItsState)
{
    const fmi2import::ModelDescription& md = unit().description();
    EXPECT_EQ(md.fmiVersion, "2.0");
    EXPECT_EQ(md.modelIdentifier, "QM47TRX");
    EXPECT_TRUE(md.canHandleVariableCommunicationStepSize);
    EXPECT_TRUE(md.canGetAndSetFMUstate);
    EXPECT_TRUE(md.canSerializeFMUstate);
    EXPECT_FALSE(md.canBeInstantiatedOnlyOncePerProcess);
    ASSERT_TRUE(md.defaultStepSize.has_value());
    EXPECT_EQ(*md.defaultStepSize, 0.00015);
    // Every variable the controller's arrays need, of the right causality.
    EXPECT_NO_THROW(fmi2replay::Connections::of(md));
}

// (recording, communication step in 50 us host steps)
class Fmi2ImportReplay : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(Fmi2ImportReplay, EveryCommunicationPointGivesTheNativeOutputs)
{
    const auto [name, hostSteps] = GetParam();
    const Replay replay(unit(), recording(name), hostSteps);
    Slave s(unit(), "replay", false);
    replay.start(s);
    const fmi2replay::Outcome o = replay.run(s, 0, replay.points());
    EXPECT_EQ(o.firstDifference, "");
    EXPECT_EQ(static_cast<long>(o.points), replay.points());
    s.terminate();
}

INSTANTIATE_TEST_SUITE_P(ReferenceRuns, Fmi2ImportReplay,
                         ::testing::Combine(::testing::Values("startup_to_rated_power", "dip_to_half_voltage"),
                                            ::testing::Values(1, 3, 12)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param) * 50) + "us";
                         });

TEST(Fmi2Import, SavedAndSerialisedStatesContinueBitForBit)
{
    // Saved in the middle of the dip (it starts at 2.5 s), at one control period per step.
    const Replay replay(unit(), recording("dip_to_half_voltage"), 3);
    const long mid = static_cast<long>(2.6 / replay.step());
    const long end = replay.points();

    Slave a(unit(), "first", false);
    replay.start(a);
    ASSERT_EQ(replay.run(a, 0, mid).firstDifference, "");
    fmi2import::fmi2FMUstate saved = a.getState();
    const std::vector<char> bytes = a.serialize(saved);
    EXPECT_GT(bytes.size(), 0u);

    // On to the end; back to the saved state and the same steps again.
    EXPECT_EQ(replay.run(a, mid, end).firstDifference, "");
    a.setState(saved);
    EXPECT_EQ(replay.run(a, mid, end).firstDifference, "");
    a.freeState(saved);
    EXPECT_EQ(saved, nullptr);

    // The serialised state in an instance of its own.
    Slave b(unit(), "second", false);
    replay.startFrom(b, bytes);
    const fmi2replay::Outcome o = replay.run(b, mid, end);
    EXPECT_EQ(o.firstDifference, "");
    EXPECT_EQ(static_cast<long>(o.points), end - mid);
}

TEST(Fmi2Import, LoggingOnOrOffChangesNoOutput)
{
    const Replay replay(unit(), recording("startup_to_rated_power"), 3);
    const long to = 2000;

    Slave quiet(unit(), "quiet", false);
    replay.start(quiet);
    EXPECT_EQ(replay.run(quiet, 0, to).firstDifference, "");
    EXPECT_TRUE(quiet.log().empty()) << quiet.log().front().message;

    Slave chatty(unit(), "chatty", true);
    chatty.setDebugLogging(true, unit().description().logCategories);
    replay.start(chatty);
    EXPECT_EQ(replay.run(chatty, 0, to).firstDifference, "");
    ASSERT_FALSE(chatty.log().empty());
    for (const auto& m : chatty.log()) {
        EXPECT_EQ(m.instance, "chatty");
        EXPECT_NE(std::find(unit().description().logCategories.begin(), unit().description().logCategories.end(),
                            m.category),
                  unit().description().logCategories.end())
            << m.category;
    }

    // Switched off again: no more messages for calls that succeed.
    chatty.setDebugLogging(false, {});
    chatty.clearLog();
    EXPECT_EQ(replay.run(chatty, to, 2 * to).firstDifference, "");
    EXPECT_TRUE(chatty.log().empty()) << chatty.log().front().message;
}

TEST(Fmi2Import, SeveralInstancesSteppedInTurnStayIndependent)
{
    const Replay startup(unit(), recording("startup_to_rated_power"), 3);
    const Replay dip(unit(), recording("dip_to_half_voltage"), 3);
    Slave a(unit(), "startup", false), b(unit(), "dip", false), c(unit(), "dip-again", false);
    startup.start(a);
    dip.start(b);
    dip.start(c);
    // Alternating blocks of communication steps, the third instance behind the second.
    const long chunk = 500, end = std::min(startup.points(), dip.points());
    for (long n = 0; n < end; n += chunk) {
        const long to = std::min(n + chunk, end);
        ASSERT_EQ(startup.run(a, n, to).firstDifference, "");
        ASSERT_EQ(dip.run(b, n, to).firstDifference, "");
        if (n >= chunk) {
            ASSERT_EQ(dip.run(c, n - chunk, n).firstDifference, "");
        }
    }
}

TEST(Fmi2Import, ADescriptionThatIsNotFmi2IsRefused)
{
    const std::string dir = testing::TempDir() + "/qm47-not-fmi2";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* xml;
        const char* reason;
    } cases[] = {
        {"<fmiModelDescription fmiVersion=\"3.0\" modelName=\"m\" guid=\"g\"/>", "not 2.0"},
        {"<fmiModelDescription fmiVersion=\"2.0\" modelName=\"m\" guid=\"g\"><ModelExchange modelIdentifier=\"m\"/>"
         "</fmiModelDescription>",
         "not a co-simulation unit"},
        {"<fmiModelDescription fmiVersion=\"2.0\" modelName=\"m\" guid=\"g\"><CoSimulation modelIdentifier=\"m\"/>"
         "<ModelVariables><ScalarVariable name=\"a\" valueReference=\"0\"><Real/></ScalarVariable>"
         "<ScalarVariable name=\"b\" valueReference=\"0\"><Real/></ScalarVariable></ModelVariables>"
         "</fmiModelDescription>",
         "twice"},
        {"<fmiModelDescription fmiVersion=\"2.0\"", "not well-formed"},
    };
    for (const Case& c : cases) {
        const std::string file = dir + "/modelDescription.xml";
        {
            std::ofstream out(file);
            out << c.xml;
        }
        try {
            fmi2import::readModelDescription(file);
            ADD_FAILURE() << "accepted: " << c.xml;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

}  // namespace
