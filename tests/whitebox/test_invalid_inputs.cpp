// Valid input ranges and the control step with an invalid input: such a step takes
// nothing from the input array, disables the converter as a trip does, and leaves a
// controller whose protections and modulator work exactly as before once the inputs are
// healthy again.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qm47trx/qm47trx.h"
#include "qm47trx/qm47trx_io.h"
#include "signals/input_validity.h"
#include "signals/signal_table.h"
#include "support/foundation_helpers.h"
#include "support/harness.h"

namespace {

using qm47test::Harness;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

qm47::SignalKind kindOf(int element)
{
    for (std::size_t i = 0; i < qm47::kInputSignalCount; ++i)
        if (qm47::kInputSignals[i].element == element) return qm47::kInputSignals[i].kind;
    for (std::size_t i = 0; i < qm47::kParameterCount; ++i)
        if (qm47::kParameters[i].element == element) return qm47::kParameters[i].kind;
    ADD_FAILURE() << "element " << element << " is not in the signal table";
    return qm47::SignalKind::Selector;
}

double boundOf(int element) { return qm47::validBound(kindOf(element)); }

// ---------------------------------------------------------------------------------
// The table of valid ranges

TEST(InputValidity, EveryReadElementIsCheckedAgainstTheBoundOfItsKind)
{
    const qm47::InputCheck* checks = qm47::checkedInputs();
    std::set<int> checked;
    for (std::size_t i = 0; i < qm47::kCheckedInputCount; ++i) {
        if (i > 0) {
            EXPECT_GT(checks[i].element, checks[i - 1].element);
        }
        checked.insert(checks[i].element);
        EXPECT_EQ(checks[i].bound, boundOf(checks[i].element)) << "element " << checks[i].element;
    }
    std::set<int> read;
    for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e)
        if (e != QM47_IN_UNUSED_14 && e != QM47_IN_UNUSED_23 && e != QM47_IN_UNUSED_24) read.insert(e);
    EXPECT_EQ(checked, read);
}

// The check reads a dense table of bounds, run after run of consecutive elements, two
// elements per comparison: the same verdict as |x| <= bound of the element's kind, for
// every element in either lane, and nothing read from the ignored elements.
TEST(InputValidity, DenseCheckAgreesWithTheSignalTableElementByElement)
{
    const double* bounds = qm47::checkedInputBounds();
    std::size_t k = 0;
    for (const qm47::CheckedRun& r : qm47::kCheckedRuns) {
        EXPECT_EQ(r.offset, k);
        for (std::size_t i = 0; i < r.count; ++i, ++k) {
            const int element = static_cast<int>(r.first + i);
            ASSERT_LT(k, qm47::kCheckedInputCount);
            EXPECT_EQ(qm47::checkedInputs()[k].element, element);
            EXPECT_EQ(bounds[k], boundOf(element)) << "element " << element;
        }
    }
    EXPECT_EQ(k, qm47::kCheckedInputCount);

    // The check as the step runs it (four elements per comparison where the processor
    // has them) and two per comparison.
    double in[51];
    qm47test::defaultInputs(in);
    ASSERT_TRUE(qm47::inputsValid(in));
    ASSERT_TRUE(qm47::inputsValidPairs(in));
    for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e) {
        const bool ignored = e == QM47_IN_UNUSED_14 || e == QM47_IN_UNUSED_23 || e == QM47_IN_UNUSED_24;
        const double b = ignored ? 1 : boundOf(e);
        const double above = std::nextafter(b, kInf);
        for (double v : {kNaN, -kNaN, kInf, -kInf, b, -b, above, -above, std::nextafter(b, 0.0), -0.0, 4.9e-324}) {
            const double healthy = in[e];
            in[e] = v;
            const bool expected = ignored || std::fabs(v) <= b;
            EXPECT_EQ(qm47::inputsValid(in), expected) << "element " << e << " = " << v;
            EXPECT_EQ(qm47::inputsValidPairs(in), expected) << "element " << e << " = " << v;
            in[e] = healthy;
        }
    }
}

TEST(InputValidity, BoundsAdmitEveryMeaningfulValue)
{
    // Every setting's expected range and every host start value lies well inside its
    // bound, including the values that switch a stage off.
    for (std::size_t i = 0; i < qm47::kParameterCount; ++i) {
        const qm47::Parameter& p = qm47::kParameters[i];
        const double bound = qm47::validBound(p.kind);
        EXPECT_LE(std::fabs(p.minimum) * 100, bound) << p.name;
        EXPECT_LE(std::fabs(p.maximum) * 100, bound) << p.name;
    }
    for (std::size_t i = 0; i < qm47::kInputSignalCount; ++i)
        EXPECT_LE(std::fabs(qm47::kInputSignals[i].start) * 100, qm47::validBound(qm47::kInputSignals[i].kind))
            << qm47::kInputSignals[i].name;

    double in[51];
    qm47test::defaultInputs(in);
    EXPECT_TRUE(qm47::inputsValid(in));
    for (int e = 26; e <= 48; e += 2) in[e] = 600000; // every delay 10 minutes
    for (int e : {25, 27, 29}) in[e] = 0;            // under-voltage stages off
    for (int e : {31, 33, 35, 50}) in[e] = 10;       // over-voltage stages off
    for (int e = 37; e <= 47; e += 2) in[e] = 50;    // frequency stages off
    in[0] = -0.5634;                                 // a phase at its negative peak
    in[15] = -3450;                                  // rated power drawn from the grid
    in[21] = -80;
    in[17] = in[20] = in[22] = 2;
    in[14] = in[23] = in[24] = kNaN; // ignored elements are never checked
    EXPECT_TRUE(qm47::inputsValid(in));
}

// Valid-range rows as the documentation shows them, built from the code's table:
// "| kind | unit | elements | largest magnitude |".
std::vector<std::string> documentedRows()
{
    std::vector<std::string> rows;
    for (const qm47::KindRange& k : qm47::kKindRanges) {
        std::vector<int> elements;
        for (std::size_t i = 0; i < qm47::kCheckedInputCount; ++i)
            if (kindOf(qm47::checkedInputs()[i].element) == k.kind) elements.push_back(qm47::checkedInputs()[i].element);
        std::ostringstream list;
        for (std::size_t i = 0; i < elements.size();) {
            std::size_t j = i;
            while (j + 1 < elements.size() && elements[j + 1] == elements[j] + 1) ++j;
            if (i > 0) list << ", ";
            list << elements[i];
            if (j > i) list << "-" << elements[j];
            i = j + 1;
        }
        const int exponent = static_cast<int>(std::lround(std::log10(k.bound)));
        EXPECT_EQ(k.bound, std::pow(10.0, exponent)) << "bounds are written as powers of ten";
        rows.push_back("| " + std::string(k.label) + " | " + k.unit + " | " + list.str() + " | 1e" +
                       std::to_string(exponent) + " |");
    }
    return rows;
}

TEST(InputValidity, HeaderAndDocsShowTheCodesTable)
{
    const std::string files[] = {QM47_SOURCE_DIR "/include/qm47trx/qm47trx_io.h", QM47_SOURCE_DIR "/docs/inputs.md"};
    for (const std::string& path : files) {
        std::ifstream file(path);
        ASSERT_TRUE(file) << "cannot read " << path;
        std::stringstream text;
        text << file.rdbuf();
        for (const std::string& row : documentedRows())
            EXPECT_NE(text.str().find(row + "\n"), std::string::npos) << path << " lacks the row\n" << row;
    }
}

// ---------------------------------------------------------------------------------
// One invalid step, and the controller after it

enum class Phase { CurrentControl, StartUp };

struct Disturbance {
    const char* kind;
    int element;
};

// One element of each kind of input the host feeds.
const Disturbance kDisturbances[] = {
    {"phase voltage", QM47_IN_PHASE_VOLTAGE_B},
    {"DC link", QM47_IN_DC_VOLTAGE_TOTAL},
    {"capacitor", QM47_IN_DC_CAPACITOR2},
    {"phase current", QM47_IN_PHASE_CURRENT_A2},
    {"metering current", QM47_IN_METERING_CURRENT_C},
    {"setpoint", QM47_IN_ACTIVE_POWER_SETPOINT},
    {"mode", QM47_IN_REACTIVE_POWER_MODE},
    {"setting", QM47_IN_UNDER_VOLTAGE_DELAY2},
    {"rating", QM47_IN_RATED_POWER},
};

enum class Value { NaN, PlusInf, MinusInf, JustOutside, JustInside };

double valueFor(Value v, double bound)
{
    switch (v) {
    case Value::NaN: return kNaN;
    case Value::PlusInf: return kInf;
    case Value::MinusInf: return -kInf;
    case Value::JustOutside: return std::nextafter(bound, kInf);
    case Value::JustInside: return bound;
    }
    return 0;
}

const char* nameOf(Value v)
{
    switch (v) {
    case Value::NaN: return "NaN";
    case Value::PlusInf: return "PlusInf";
    case Value::MinusInf: return "MinusInf";
    case Value::JustOutside: return "JustOutside";
    case Value::JustInside: return "JustInside";
    }
    return "";
}

// Running on a stiff grid at the rated active power.
void prepare(Harness& h)
{
    h.in[QM47_IN_RUN_COMMAND] = 1;
    h.in[QM47_IN_ACTIVE_POWER_SETPOINT] = 3450;
}

void copyHarness(Harness& to, const Harness& from)
{
    to.c().State() = from.ctrl->State();
    to.grid = from.grid;
    std::memcpy(to.in, from.in, sizeof to.in);
    std::memcpy(to.out, from.out, sizeof to.out);
    to.steps = from.steps;
}

bool outputsFinite(const double* out)
{
    for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i)
        if (!std::isfinite(out[i])) return false;
    return true;
}

// Distinct compare vectors (elements 0..5) over one 20 ms grid period.
int distinctCompareVectors(Harness& h)
{
    std::set<std::vector<double>> seen;
    for (int n = 0; n < 133; ++n) {
        h.step();
        seen.insert(std::vector<double>(h.out, h.out + 6));
    }
    return static_cast<int>(seen.size());
}

// A grid or DC-link fault and the trip flag it must raise.
struct Protection {
    const char* name;
    int flag;        // output element
    double delayMs;  // of the stage that trips first at the default settings
    void (*apply)(Harness&);
    long maxSteps;
};

const Protection kProtections[] = {
    {"dip to 0.3 pu", QM47_OUT_UNDER_VOLTAGE_TRIP, 500, [](Harness& h) { h.grid.positivePu = 0.3; }, 6000},
    {"swell to 1.35 pu", QM47_OUT_OVER_VOLTAGE_TRIP, 100, [](Harness& h) { h.grid.positivePu = 1.35; }, 3000},
    {"45 Hz", QM47_OUT_UNDER_FREQUENCY_TRIP, 200, [](Harness& h) { h.grid.frequencyHz = 45; }, 6000},
    {"55 Hz", QM47_OUT_OVER_FREQUENCY_TRIP, 200, [](Harness& h) { h.grid.frequencyHz = 55; }, 6000},
    {"DC link 0.6 kV", QM47_OUT_DC_UNDER_VOLTAGE_TRIP, 3000,
     [](Harness& h) {
         h.in[QM47_IN_DC_VOLTAGE_TOTAL] = 0.6;
         h.in[QM47_IN_DC_CAPACITOR2] = 0.3;
     },
     24000},
    {"DC link 1.6 kV", QM47_OUT_DC_OVER_VOLTAGE_TRIP, 1000,
     [](Harness& h) {
         h.in[QM47_IN_DC_VOLTAGE_TOTAL] = 1.6;
         h.in[QM47_IN_DC_CAPACITOR2] = 0.8;
     },
     12000},
};

// Steps from the onset of the fault to its trip flag, on a copy of `from`; -1 if none.
long stepsToTrip(const Harness& from, const Protection& p)
{
    Harness h;
    copyHarness(h, from);
    p.apply(h);
    for (long n = 1; n <= p.maxSteps; ++n) {
        h.step();
        if (h.out[p.flag] == 1) return n;
    }
    return -1;
}

// Runs healthy steps until current control has run for one second without a break.
// Returns false if that does not happen within 6 s or an output is not finite.
bool recover(Harness& h)
{
    long running = 0;
    for (long n = 0; n < 40000 && running < 6667; ++n) {
        h.step();
        if (!outputsFinite(h.out)) return false;
        running = h.out[QM47_OUT_CURRENT_CONTROL_RUNNING] == 1 ? running + 1 : 0;
    }
    return running >= 6667;
}

// An undisturbed controller in the given phase, and its figures once recovered in the
// same way, computed once.
struct Reference {
    Harness atPhase;
    int distinctVectors = 0;
    long tripSteps[sizeof kProtections / sizeof kProtections[0]] = {};
};

Reference& reference(Phase phase)
{
    static Reference* refs[2] = {nullptr, nullptr};
    Reference*& r = refs[phase == Phase::StartUp ? 1 : 0];
    if (r == nullptr) {
        r = new Reference();
        prepare(r->atPhase);
        r->atPhase.run(phase == Phase::StartUp ? 3000 : 10000);
        Harness healthy;
        copyHarness(healthy, r->atPhase);
        EXPECT_TRUE(recover(healthy));
        for (std::size_t i = 0; i < sizeof kProtections / sizeof kProtections[0]; ++i)
            r->tripSteps[i] = stepsToTrip(healthy, kProtections[i]);
        r->distinctVectors = distinctCompareVectors(healthy);
    }
    return *r;
}

class InvalidInputStep : public ::testing::TestWithParam<std::tuple<Phase, Disturbance, Value>> {};

TEST_P(InvalidInputStep, TripsWithoutTouchingTheStateAndLeavesAHealthyController)
{
    const Phase phase = std::get<0>(GetParam());
    const Disturbance d = std::get<1>(GetParam());
    const Value v = std::get<2>(GetParam());
    const double value = valueFor(v, boundOf(d.element));
    const bool valid = v == Value::JustInside;

    const Reference& ref = reference(phase);
    Harness h;
    copyHarness(h, ref.atPhase);
    if (phase == Phase::CurrentControl) {
        ASSERT_EQ(h.out[QM47_OUT_CURRENT_CONTROL_RUNNING], 1);
    }
    const double counterBefore = h.c().step.startupCounter;
    double previousOut[40];
    std::memcpy(previousOut, h.out, sizeof previousOut);
    const ControllerState before = h.c().State();

    // The one bad step, at the grid's present angle.
    h.grid.phaseVoltagesKv(h.in);
    const double healthy = h.in[d.element];
    h.in[d.element] = value;
    h.c().ControlStep(h.in, h.out);
    h.in[d.element] = healthy;
    h.grid.advance(qm47test::kControlPeriod);

    EXPECT_TRUE(outputsFinite(h.out));
    EXPECT_EQ(h.out[QM47_OUT_ALWAYS_ZERO], 0);
    EXPECT_EQ(h.out[QM47_OUT_ALWAYS_55], 55);
    if (valid) {
        // A valid value is taken like any other: the step runs.
        EXPECT_NE(std::memcmp(&h.c().meas, &before.meas, sizeof before.meas), 0) << "the step did not run";
    } else {
        // Nothing of the inputs reaches the state: the whole block is as before but for
        // the controller reset of a disabled step and the start-up counter.
        ControllerState expected = before;
        expected.step.startupCounter = std::fmin(counterBefore, 2500);
        for (double* x : {&expected.step.voltageRampDone, &expected.cc.currentRefD, &expected.cc.currentRefQ,
                          &expected.cc.reactiveRefRamped, &expected.cc.currentIntegralD, &expected.cc.currentIntegralQ,
                          &expected.cc.currentRefDRamp, &expected.step.voltageFeedForwardD,
                          &expected.step.currentControlRunning, &expected.avg.prefaultAverageRestarted,
                          &expected.cc.notchDIn1, &expected.cc.notchDIn2, &expected.cc.notchDOut1,
                          &expected.cc.notchDOut2, &expected.cc.notchQIn1, &expected.cc.notchQIn2,
                          &expected.cc.notchQOut1, &expected.cc.notchQOut2, &expected.step.controlEnabled})
            *x = 0;
        const ControllerState& after = h.c().State();
        const double* a = &after.lastRunTime;
        const double* e = &expected.lastRunTime;
        for (int i = 0; i < kControllerStateDoubles; ++i)
            ASSERT_TRUE(qm47test::sameBits(a[i], e[i])) << "state variable " << i << ": " << a[i] << " != " << e[i];

        // The output record: the previous one with the converter shown disabled.
        for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i) {
            double shown = previousOut[i];
            if (i <= QM47_OUT_CONTROL_ENABLED || i == QM47_OUT_CURRENT_REF_Q || i == QM47_OUT_CURRENT_REF_D) shown = 0;
            if (i == QM47_OUT_STARTUP_COUNTER) shown = std::fmin(counterBefore, 2500);
            EXPECT_TRUE(qm47test::sameBits(h.out[i], shown)) << "element " << i << ": " << h.out[i];
        }

        // The lockout of a trip: the 2500th healthy step is the first that may enable.
        for (long n = 1; n <= 2500; ++n) {
            h.step();
            ASSERT_EQ(h.out[QM47_OUT_CONTROL_ENABLED], n == 2500 ? 1 : 0) << "healthy step " << n;
        }
    }

    ASSERT_TRUE(recover(h)) << "no steady current control after the disturbance";
    for (std::size_t i = 0; i < sizeof kProtections / sizeof kProtections[0]; ++i) {
        const Protection& p = kProtections[i];
        const long steps = stepsToTrip(h, p);
        SCOPED_TRACE(p.name);
        ASSERT_GT(ref.tripSteps[i], 0);
        EXPECT_GE(steps, p.delayMs * 6.666666666666667);
        // Within one grid period of the undisturbed controller.
        EXPECT_NEAR(steps, ref.tripSteps[i], 133);
    }
    EXPECT_GE(distinctCompareVectors(h), ref.distinctVectors - 5);
}

std::string caseName(const ::testing::TestParamInfo<InvalidInputStep::ParamType>& info)
{
    std::string kind = std::get<1>(info.param).kind;
    std::string name = std::get<0>(info.param) == Phase::StartUp ? "StartUp_" : "CurrentControl_";
    for (char c : kind) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_" + nameOf(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(KindsAndValues, InvalidInputStep,
                         ::testing::Combine(::testing::Values(Phase::CurrentControl, Phase::StartUp),
                                            ::testing::ValuesIn(kDisturbances),
                                            ::testing::Values(Value::NaN, Value::PlusInf, Value::MinusInf,
                                                              Value::JustOutside, Value::JustInside)),
                         caseName);

TEST(InvalidInputs, ConverterStaysDisabledWhileAnyInputIsInvalid)
{
    Harness h;
    prepare(h);
    h.run(10000);
    ASSERT_EQ(h.out[QM47_OUT_CURRENT_CONTROL_RUNNING], 1);
    const ControllerState held = h.c().State();
    // A lost DC-link measurement for 2 s: every step is refused and nothing counts.
    h.in[QM47_IN_DC_VOLTAGE_TOTAL] = kNaN;
    for (long n = 1; n <= 13333; ++n) {
        h.step();
        ASSERT_EQ(h.out[QM47_OUT_CONTROL_ENABLED], 0) << n;
        ASSERT_EQ(h.out[QM47_OUT_STARTUP_COUNTER], 2500) << n;
    }
    EXPECT_EQ(std::memcmp(&h.c().pll, &held.pll, sizeof held.pll), 0);
    EXPECT_EQ(std::memcmp(&h.c().prot, &held.prot, sizeof held.prot), 0);
    EXPECT_EQ(std::memcmp(&h.c().avg.lineVoltageRmsFiltered, &held.avg.lineVoltageRmsFiltered,
                          sizeof held.avg.lineVoltageRmsFiltered),
              0);
    h.in[QM47_IN_DC_VOLTAGE_TOTAL] = 1.1;
    EXPECT_TRUE(recover(h));
}

// The bounds are tight enough: inputs anywhere in their valid ranges, changing at random
// in every step, never drive any state variable or output to an infinity or a NaN, nor
// beyond 1e12 in magnitude.
TEST(InputValidity, ValidExtremesNeverOverflow)
{
    struct Case {
        const char* what;
        std::vector<int> varied; // elements drawn at random in every step
        bool expectCurrentControl;
    };
    std::vector<int> everything;
    for (std::size_t k = 0; k < qm47::kCheckedInputCount; ++k) everything.push_back(qm47::checkedInputs()[k].element);
    const Case cases[] = {
        {"every input", everything, false},
        {"setpoints, modes and rated voltage on a healthy grid", {15, 16, 18, 20, 21}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::mt19937_64 random(14);
        Harness h;
        prepare(h);
        bool sawCurrentControl = false;
        for (long n = 1; n <= 20000; ++n) {
            h.grid.phaseVoltagesKv(h.in);
            double healthy[51];
            std::memcpy(healthy, h.in, sizeof healthy);
            for (int e : k.varied) {
                const double bound = boundOf(e);
                switch (random() % 5) {
                case 0: h.in[e] = bound; break;
                case 1: h.in[e] = -bound; break;
                case 2: h.in[e] = bound * std::ldexp(static_cast<double>(random() >> 11), -53); break;
                case 3: h.in[e] = e == QM47_IN_REACTIVE_POWER_MODE ? static_cast<double>(1 + random() % 4) : 0; break;
                default: break;
                }
            }
            h.c().ControlStep(h.in, h.out);
            std::memcpy(h.in, healthy, sizeof healthy);
            h.grid.advance(qm47test::kControlPeriod);
            sawCurrentControl = sawCurrentControl || h.out[QM47_OUT_CURRENT_CONTROL_RUNNING] == 1;

            const double* state = qm47test::stateBegin(h.c());
            for (std::size_t i = 0; i < qm47test::stateCount(h.c()); ++i)
                ASSERT_LT(std::fabs(state[i]), 1e12) << "state variable " << i << " at step " << n;
            for (int i = 0; i < QM47TRX_OUTPUT_COUNT; ++i)
                ASSERT_LT(std::fabs(h.out[i]), 1e12) << "element " << i << " at step " << n;
        }
        EXPECT_EQ(sawCurrentControl, k.expectCurrentControl);
    }
}

} // namespace
