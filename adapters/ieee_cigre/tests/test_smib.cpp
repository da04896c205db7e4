// Closed loop with the model run as a simulation program runs it (cigre_program.h), in the
// manner of a single-machine-infinite-bus study: the host's converter, filter and Thevenin grid model
// stepped at 50 us, the model called every third step (150 us) with the measurements by
// signal name, its compare values held on the bridge in between. The converter starts,
// reaches rated power and rides through a dip to 0.5 pu without a trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/plant.h"
#include "cigre_program.h"

namespace {

using namespace qm47host;

struct LoopResult {
    double currentControlTime = -1; // s
    double ratedPowerTime = -1;     // s, P within 2 % of rated (one-period mean)
    double lvEntryTime = -1;        // s
    double powerBeforeDip = 0;      // kW
    double powerAtEnd = 0;          // kW
    double minDipReactiveCurrentRef = 0; // q reference (thousandths of pu) during the dip
    bool enabledThroughout = true;  // never disabled once enabled
    std::vector<std::string> trips;
};

LoopResult runSmib(double dipAt, double dipLength, double dipLevel, double end)
{
    const cigreprogram::Model model(QM47TRX_IEEE_CIGRE_PATH);
    const CigreModelInfo& info = *model.info;
    cigreprogram::Instance m(model);
    auto input = [&](const char* name, double v) { m.setInput(name, v); };
    auto output = [&](const char* name) { return m.output(name); };

    // Parameters stay at the model's defaults: 3450 kW, 690 V.
    EXPECT_EQ(m.firstCall(), CIGRE_RETURN_OK);
    EXPECT_EQ(m.checkParameters(), CIGRE_RETURN_OK);
    EXPECT_EQ(m.initialize(), CIGRE_RETURN_OK);
    input("activePowerSetpoint", 3450);
    input("reactivePowerSetpoint", 0);
    input("runCommand", 1);
    input("reactivePowerMode", 0);
    input("powerFactorSetting", 100);
    input("antiIslandingEnable", 0);

    PlantParameters pp; // 3450 kW, 690 V, LCL filter, SCR 20
    Plant plant(pp);
    plant.grid().setFrequency(50.0, 0.0);
    const char* tripFlags[] = {"overVoltageTrip", "underVoltageTrip", "overFrequencyTrip", "underFrequencyTrip",
                               "dcOverVoltageTrip", "dcUnderVoltageTrip", "islandingTrip"};
    const char* compares[] = {"compareUpperA", "compareUpperB", "compareUpperC",
                              "compareLowerA", "compareLowerB", "compareLowerC"};

    const double h = 50e-6;
    const int perCall = static_cast<int>(std::lround(info.FixedStepBaseSampleTime / h));
    const long steps = std::lround(end / h);
    const int perPeriod = 400; // 20 ms
    std::vector<double> pWindow(perPeriod, 0.0);
    double pSum = 0;
    LoopResult r;
    bool everEnabled = false;
    for (long n = 1; n <= steps; ++n) {
        const double t = n * h;
        plant.advance(h);
        SourceShape shape;
        shape.positive = (t >= dipAt && t < dipAt + dipLength) ? dipLevel : 1.0;
        plant.grid().setShape(shape);
        const PlantMeasurements meas = plant.measure();

        if (n % perCall == 0) {
            const char* phases = "ABC";
            for (int k = 0; k < 3; ++k) {
                const std::string p(1, phases[k]);
                input(("phaseVoltage" + p).c_str(), meas.pccVoltage[k] * 1e-3);
                input(("phaseCurrent" + p + "1").c_str(), 0.5 * meas.converterCurrent[k] * 1e-3);
                input(("phaseCurrent" + p + "2").c_str(), 0.5 * meas.converterCurrent[k] * 1e-3);
                input(("meteringCurrent" + p).c_str(), meas.gridCurrent[k] * 1e-3);
            }
            input("dcVoltageTotal", meas.dcVoltage * 1e-3);
            input("dcCapacitor2Voltage", meas.lowerCapacitor * 1e-3);
            EXPECT_EQ(m.outputs(t), CIGRE_RETURN_OK);

            const bool enabled = output("controlEnabled") == 1.0;
            std::array<double, 6> compare{};
            for (int k = 0; k < 6; ++k) compare[k] = output(compares[k]);
            plant.setBridge(compare, enabled);
            if (!enabled) plant.setContactor(false);
            else if (output("currentControlRunning") == 1.0) plant.setContactor(true);

            everEnabled = everEnabled || enabled;
            r.enabledThroughout = r.enabledThroughout && (enabled || !everEnabled);
            if (r.currentControlTime < 0 && output("currentControlRunning") == 1.0) r.currentControlTime = t;
            if (r.lvEntryTime < 0 && output("lvActive") == 1.0) r.lvEntryTime = t;
            if (t >= dipAt && t < dipAt + dipLength) {
                r.minDipReactiveCurrentRef = std::min(r.minDipReactiveCurrentRef, output("currentRefQ"));
            }
            for (const char* flag : tripFlags) {
                if (output(flag) != 0.0 && std::find(r.trips.begin(), r.trips.end(), flag) == r.trips.end()) {
                    r.trips.push_back(std::string(flag) + " at " + std::to_string(t) + " s");
                }
            }
        }

        // Active power into the grid at the point of connection, one-period mean, kW.
        const auto v = toAlphaBeta(meas.pccVoltage);
        const auto i = toAlphaBeta(meas.gridCurrent);
        const double p = 1.5 * (v[0] * i[0] + v[1] * i[1]) * 1e-3;
        pSum += p - pWindow[n % perPeriod];
        pWindow[n % perPeriod] = p;
        const double pMean = pSum / perPeriod;
        if (r.ratedPowerTime < 0 && std::fabs(pMean - 3450) < 0.02 * 3450) r.ratedPowerTime = t;
        if (n == std::lround(dipAt / h) - 1) r.powerBeforeDip = pMean;
        if (n == steps) r.powerAtEnd = pMean;
    }
    return r;
}

TEST(ProgramClosedLoop, StartsReachesRatedPowerAndRidesThroughAHalfVoltageDip)
{
    const double dipAt = 3.2, dipLength = 0.4, end = 4.6;
    const LoopResult r = runSmib(dipAt, dipLength, 0.5, end);

    EXPECT_GT(r.currentControlTime, 0.5);
    EXPECT_LT(r.currentControlTime, 1.3);
    EXPECT_GT(r.ratedPowerTime, r.currentControlTime);
    EXPECT_LT(r.ratedPowerTime, dipAt);
    EXPECT_NEAR(r.powerBeforeDip, 3450, 0.03 * 3450);

    // Ride-through: entered within a few periods of the dip, with reactive current
    // (negative q reference supplies reactive power), no trip, never disabled, and
    // rated power again afterwards.
    EXPECT_GE(r.lvEntryTime, dipAt);
    EXPECT_LT(r.lvEntryTime, dipAt + 0.06);
    EXPECT_LT(r.minDipReactiveCurrentRef, -300.0);
    EXPECT_TRUE(r.trips.empty()) << ::testing::PrintToString(r.trips);
    EXPECT_TRUE(r.enabledThroughout);
    EXPECT_NEAR(r.powerAtEnd, 3450, 0.03 * 3450);
}

} // namespace
