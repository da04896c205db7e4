// The signal and parameter table that every interface takes its names and ranges from.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "qm47_ctrl.h"
#include "qm47trx/qm47trx_io.h"
#include "signals/signal_table.h"

namespace {

// Null is rejected before the first character is read, and an empty string fails because its
// terminator is neither a letter nor an underscore. The casts matter because the ctype functions
// are undefined for negative char values. "_a2" passes, "2a" does not.
bool isCIdentifier(const char* s)
{
    if (s == nullptr || !(std::isalpha(static_cast<unsigned char>(*s)) || *s == '_')) return false;
    for (; *s; ++s)
        if (!(std::isalnum(static_cast<unsigned char>(*s)) || *s == '_')) return false;
    return true;
}

TEST(SignalTable, CoversEveryReadElementOnceInElementOrder)
{
    // Inputs and parameters together are exactly the elements the controller reads:
    // 0..22 and 25..50 without 14; inputs ascending, parameters ascending.
    std::set<int> seen;
    // Starting below zero lets element 0 pass the strict comparison.
    int previous = -1;
    for (std::size_t i = 0; i < qm47::kInputSignalCount; ++i) {
        EXPECT_GT(qm47::kInputSignals[i].element, previous);
        previous = qm47::kInputSignals[i].element;
        EXPECT_TRUE(seen.insert(previous).second);
    }
    // Only the ordering restarts here. The set is kept, so an element listed both as input and as
    // parameter fails its insertion.
    previous = -1;
    for (std::size_t i = 0; i < qm47::kParameterCount; ++i) {
        EXPECT_GT(qm47::kParameters[i].element, previous);
        previous = qm47::kParameters[i].element;
        EXPECT_TRUE(seen.insert(previous).second);
    }
    std::set<int> expected;
    for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e)
        if (e != QM47_IN_UNUSED_14 && e != QM47_IN_UNUSED_23 && e != QM47_IN_UNUSED_24) expected.insert(e);
    // Set equality catches a missing element as well as one that should not be listed.
    EXPECT_EQ(seen, expected);

    ASSERT_EQ(qm47::kOutputSignalCount, static_cast<std::size_t>(QM47TRX_OUTPUT_COUNT));
    for (std::size_t i = 0; i < qm47::kOutputSignalCount; ++i)
        EXPECT_EQ(qm47::kOutputSignals[i].element, static_cast<int>(i));
}

TEST(SignalTable, NamesAreUniqueIdentifiersWithUnitsAndDescriptions)
{
    std::set<std::string> names;
    // The name set is captured by reference and shared by the three loops below, so a parameter
    // and an output with the same name fail just like two equal inputs.
    auto check = [&](const char* name, const char* unit, const char* description) {
        EXPECT_TRUE(isCIdentifier(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
        EXPECT_GT(std::strlen(unit), 0u) << name;
        EXPECT_GT(std::strlen(description), 0u) << name;
    };
    for (std::size_t i = 0; i < qm47::kInputSignalCount; ++i)
        check(qm47::kInputSignals[i].name, qm47::kInputSignals[i].unit, qm47::kInputSignals[i].description);
    for (std::size_t i = 0; i < qm47::kParameterCount; ++i)
        check(qm47::kParameters[i].name, qm47::kParameters[i].unit, qm47::kParameters[i].description);
    for (std::size_t i = 0; i < qm47::kOutputSignalCount; ++i)
        check(qm47::kOutputSignals[i].name, qm47::kOutputSignals[i].unit, qm47::kOutputSignals[i].description);
}

TEST(SignalTable, ParameterDefaultsLieInTheirRanges)
{
    for (std::size_t i = 0; i < qm47::kParameterCount; ++i) {
        const qm47::Parameter& p = qm47::kParameters[i];
        EXPECT_LE(p.minimum, p.defaultValue) << p.name;
        EXPECT_LE(p.defaultValue, p.maximum) << p.name;
        // Comparing the flag with the condition tests both directions: the two rating elements
        // must be fixed and no other parameter may be.
        EXPECT_EQ(p.fixed, p.element == QM47_IN_RATED_POWER || p.element == QM47_IN_RATED_VOLTAGE) << p.name;
    }
}

TEST(ControllerStateBlock, CopyingTheBlockCopiesTheController)
{
    // Two instances whose state blocks are equal behave the same from then on.
    QM47Ctrl a;
    a.SetDefaults();
    double in[QM47TRX_INPUT_COUNT] = {};
    double outA[QM47TRX_OUTPUT_COUNT] = {}, outB[QM47TRX_OUTPUT_COUNT] = {};
    in[QM47_IN_DC_VOLTAGE_TOTAL] = 1.1;
    in[QM47_IN_PHASE_VOLTAGE_A] = 0.5;
    for (int n = 1; n <= 50; ++n) a.Step(in, outA, n * 0.00015);
    QM47Ctrl b;
    // The second instance never gets SetDefaults, so what it needs must arrive with this block.
    // The loop below continues the step count at 51 for both instances instead of restarting it.
    b.State() = a.State();
    for (int n = 51; n <= 60; ++n) {
        a.Step(in, outA, n * 0.00015);
        b.Step(in, outB, n * 0.00015);
    }
    // Comparing bytes is stricter than comparing values, since even zeros of different sign would
    // fail.
    EXPECT_EQ(0, std::memcmp(outA, outB, sizeof outA));
    EXPECT_EQ(0, std::memcmp(&a.State(), &b.State(), sizeof(ControllerState)));
}

}  // namespace
