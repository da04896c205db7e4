// The IEEE/Cigre model through its entry points, loaded by path: its description, its
// parameter checks, its messages, and its control steps against the native library.
#include <gtest/gtest.h>

#include "support/bits.h"

#include <cctype>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "model_library.h"
#include "qm47_ctrl.h"
#include "qm47trx/qm47trx_io.h"
#include "qm47trx/qm47trx_version.h"
#include "signals/signal_table.h"
#include "state_checksum.h"
#include "support/library.h"
#include "support/recording.h"

namespace {

using cigretest::Instance;
using cigretest::ModelLibrary;

// Drives the IEEE/Cigre model through its exported functions and checks it against the signal
// tables and the native controller. An Instance owns the blocks, so a test can set parameters,
// step with the outputs call, and then inspect or damage the states directly. The state block is a
// layout number, the controller state and a checksum; comparisons with a QM47Ctrl in this process
// therefore start at element 1. Initialize has to come before the first control step. Most
// comparisons are on bytes, because NaN is unequal to itself and 0.0 equals -0.0.
bool isCIdentifier(const char* s)
{
    // The cast to unsigned char is needed because the character functions are undefined for
    // negative char values. An empty string fails here, since its first character is the
    // terminator.
    if (s == nullptr || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (const char* c = s; *c != '\0'; ++c) {
        if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '_')) return false;
    }
    return true;
}

// Ports and parameters are compared entry by entry with the tables in qm47, and the tables in turn
// with the element numbers of the native interface, so a swapped entry is caught on either side.
TEST(ModelInfo, DescribesTheControllerAsTheSignalTableDoes)
{
    ModelLibrary lib;
    const CigreModelInfo& m = *lib.info;
    EXPECT_STREQ(m.ModelName, "QM47TRX");
    EXPECT_STREQ(m.ModelVersion, QM47TRX_VERSION_STRING);
    // The control period in seconds, 150 us. The comparison is exact, so the model must give the
    // same double as this literal.
    EXPECT_EQ(m.FixedStepBaseSampleTime, 0.00015);
    EXPECT_EQ(m.EMT_RMS_Mode, 1);
    EXPECT_EQ(m.NumIntStates, 0);
    EXPECT_EQ(m.NumFloatStates, 0);
    EXPECT_EQ(m.NumDoubleStates, 1 + kControllerStateDoubles + 1); // layout, state, checksum
    // For the descriptive texts just the presence is required, not the wording.
    for (const char* text : {m.ModelDescription, m.GeneralInformation, m.ModelCreated, m.ModelCreator,
                             m.ModelLastModifiedDate, m.ModelLastModifiedBy, m.ModelModifiedComment,
                             m.ModelModifiedHistory}) {
        EXPECT_NE(text, nullptr);
    }

    // Inputs: measured and command elements in element order, without the ignored
    // elements and the settings.
    ASSERT_EQ(m.NumInputPorts, static_cast<int>(qm47::kInputSignalCount));
    // The expected order is rebuilt from the element numbers rather than taken from the table, so
    // the table itself is under test.
    std::vector<int> expectedElements;
    for (int e = 0; e <= QM47_IN_ANTI_ISLANDING_ENABLE; ++e) {
        if (e != QM47_IN_UNUSED_14 && e != QM47_IN_RATED_VOLTAGE && e != QM47_IN_RATED_POWER) {
            expectedElements.push_back(e);
        }
    }
    ASSERT_EQ(expectedElements.size(), qm47::kInputSignalCount);
    // One set serves inputs, outputs and parameters, so a name may not be used twice even across
    // the three groups.
    std::set<std::string> names;
    for (int i = 0; i < m.NumInputPorts; ++i) {
        const CigreSignal& s = m.InputPortsInfo[i];
        const qm47::InputSignal& t = qm47::kInputSignals[i];
        EXPECT_EQ(t.element, expectedElements[i]) << "input " << i;
        EXPECT_STREQ(s.Name, t.name);
        EXPECT_STREQ(s.Unit, t.unit);
        EXPECT_STREQ(s.Description, t.description);
        EXPECT_EQ(s.DataType, CIGRE_REAL64);
        EXPECT_EQ(s.Width, 1);
        EXPECT_TRUE(isCIdentifier(s.Name)) << s.Name;
        EXPECT_TRUE(names.insert(s.Name).second) << "duplicate " << s.Name;
    }

    ASSERT_EQ(m.NumOutputPorts, 40);
    for (int i = 0; i < m.NumOutputPorts; ++i) {
        const CigreSignal& s = m.OutputPortsInfo[i];
        // Output port i is native output element i with no gaps. Later tests rely on this when
        // they index the model's outputs by element number.
        EXPECT_EQ(qm47::kOutputSignals[i].element, i);
        EXPECT_STREQ(s.Name, qm47::kOutputSignals[i].name);
        EXPECT_STREQ(s.Unit, qm47::kOutputSignals[i].unit);
        EXPECT_STREQ(s.Description, qm47::kOutputSignals[i].description);
        EXPECT_EQ(s.DataType, CIGRE_REAL64);
        EXPECT_EQ(s.Width, 1);
        EXPECT_TRUE(isCIdentifier(s.Name)) << s.Name;
        EXPECT_TRUE(names.insert(s.Name).second) << "duplicate " << s.Name;
    }

    // Parameters: the rating (fixed), then elements 25 to 50 in order (tunable).
    ASSERT_EQ(m.NumParameters, 28);
    for (int i = 0; i < m.NumParameters; ++i) {
        const CigreParameter& p = m.ParametersInfo[i];
        const qm47::Parameter& t = qm47::kParameters[i];
        // The two ratings come first, then i = 2 gives element 25 and i = 27 gives element 50.
        const int element = i == 0 ? QM47_IN_RATED_VOLTAGE : i == 1 ? QM47_IN_RATED_POWER : 23 + i;
        EXPECT_EQ(t.element, element) << "parameter " << i;
        EXPECT_STREQ(p.Name, t.name);
        EXPECT_STREQ(p.GroupName, t.group);
        EXPECT_STREQ(p.Unit, t.unit);
        EXPECT_STREQ(p.Description, t.description);
        EXPECT_EQ(p.DataType, CIGRE_REAL64);
        // Just the two ratings are fixed; the other 26 parameters may change while the model runs.
        EXPECT_EQ(p.FixedValue, i < 2 ? 1 : 0) << p.Name;
        EXPECT_EQ(p.DefaultValue.Real64_Val, t.defaultValue) << p.Name;
        EXPECT_EQ(p.MinValue.Real64_Val, t.minimum) << p.Name;
        EXPECT_EQ(p.MaxValue.Real64_Val, t.maximum) << p.Name;
        // A default outside its own range would make the model reject the parameters it proposes
        // itself.
        EXPECT_LE(p.MinValue.Real64_Val, p.DefaultValue.Real64_Val) << p.Name;
        EXPECT_GE(p.MaxValue.Real64_Val, p.DefaultValue.Real64_Val) << p.Name;
        EXPECT_TRUE(isCIdentifier(p.Name)) << p.Name;
        EXPECT_TRUE(names.insert(p.Name).second) << "duplicate " << p.Name;
    }
}

// ---------------------------------------------------------------------------------------
// Parameter checks

struct ParameterCase {
    // Label for the failure trace; it plays no part in the check.
    const char* what;
    // Overrides on top of the model's defaults; an empty list tests the defaults themselves.
    std::vector<std::pair<const char*, double>> values; // parameter name, value
    // 0 accepts the set, 1 reports through the general message and 2 through the error message.
    int32_t code;
    const char* message; // "" for none; else a part the message must contain
};

// Looks a parameter up by exact name. An unknown name throws, so a misspelt case fails instead of
// quietly testing the defaults.
int parameterIndex(const CigreModelInfo& m, const char* name)
{
    for (int i = 0; i < m.NumParameters; ++i) {
        if (std::strcmp(m.ParametersInfo[i].Name, name) == 0) return i;
    }
    throw std::runtime_error(std::string("no parameter ") + name);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParameterChecks, EachBadValueGivesItsCodeAndMessage)
{
    // The cases also fix the order of the checks. Unusable values come first: a NaN wins over an
    // out-of-range level. Ranges come before stage order: underVoltageLevel2 = 0.9 alone is an
    // order fault, but with underFrequencyDelay1 = -5 the range fault is reported. A delay of 1e9
    // ms is still usable and fails its range with code 1, while 2e9 ms gives code 2.
    const ParameterCase cases[] = {
        {"defaults", {}, 0, ""},
        {"2500 kW at 630 V", {{"ratedPowerSetting", 2500}, {"ratedVoltageSetting", 630}}, 0, ""},
        {"3000 kW at 600 V", {{"ratedPowerSetting", 3000}, {"ratedVoltageSetting", 600}}, 0, ""},
        {"edges of the ranges", {{"underVoltageLevel1", 1.2}, {"overVoltageLevel3", 10}, {"underVoltageDelay3", 0}}, 0, ""},
        {"equal stages", {{"overFrequencyMargin2", 1}, {"overFrequencyDelay2", 2000}}, 0, ""},

        {"NaN rating", {{"ratedPowerSetting", kNaN}}, 2, "ratedPowerSetting = NaN is not usable"},
        {"NaN delay", {{"underVoltageDelay2", kNaN}}, 2,
         "underVoltageDelay2 = NaN is not usable: a setting must be a finite number of magnitude at most 1e+09 ms"},
        {"NaN before a range fault", {{"underVoltageLevel1", 5}, {"highVoltageThreshold", kNaN}}, 2,
         "highVoltageThreshold = NaN is not usable"},
        {"infinite delay", {{"overFrequencyDelay1", kInf}}, 2, "overFrequencyDelay1 = +inf is not usable"},
        {"minus infinite level", {{"underVoltageLevel3", -kInf}}, 2, "underVoltageLevel3 = -inf is not usable"},
        {"infinite threshold", {{"lowVoltageThreshold", kInf}}, 2, "lowVoltageThreshold = +inf is not usable"},
        {"delay beyond the valid input bound", {{"underVoltageDelay1", 2e9}}, 2,
         "underVoltageDelay1 = 2000000000 is not usable"},
        {"power beyond the valid input bound", {{"ratedPowerSetting", -1e7}}, 2, "ratedPowerSetting = -10000000 is not usable"},
        {"zero power", {{"ratedPowerSetting", 0}}, 2, "ratedPowerSetting = 0 must be a positive power in kW"},
        {"negative power", {{"ratedPowerSetting", -3450}}, 2, "ratedPowerSetting = -3450 must be a positive power"},
        {"zero voltage", {{"ratedVoltageSetting", 0}}, 2, "ratedVoltageSetting = 0 must be a positive line-to-line voltage"},
        {"negative zero voltage", {{"ratedVoltageSetting", -0.0}}, 2, "ratedVoltageSetting = -0 must be a positive"},

        {"3450 kW at 660 V", {{"ratedVoltageSetting", 660}}, 1,
         "unsupported rating (ratedPowerSetting, ratedVoltageSetting); the converter is built for 3450 kW at 690 V, "
         "3300 kW at 660 V, 3150 kW at 630 V, 3000 kW at 600 V, 2750 kW at 550 V, 2500 kW at 550 V, 2500 kW at 630 V"},
        {"unknown power", {{"ratedPowerSetting", 3400}}, 1, "unsupported rating"},
        {"level above its range", {{"underVoltageLevel1", 1.25}}, 1, "underVoltageLevel1 = 1.25 is outside its range 0 .. 1.2 pu"},
        {"negative delay", {{"overVoltageDelay3", -1}}, 1, "overVoltageDelay3 = -1 is outside its range 0 .. 600000 ms"},
        {"threshold below its range", {{"highVoltageThreshold", 0.95}}, 1,
         "highVoltageThreshold = 0.95 is outside its range 1 .. 10 pu"},
        {"delay within the input bound but far out of range", {{"underVoltageDelay1", 1e9}}, 1,
         "underVoltageDelay1 = 1000000000 is outside its range"},
        {"frequency margin too large", {{"overFrequencyMargin3", 51}}, 1, "overFrequencyMargin3 = 51 is outside its range 0 .. 50 Hz"},
        {"range before order", {{"underVoltageLevel2", 0.9}, {"underFrequencyDelay1", -5}}, 1,
         "underFrequencyDelay1 = -5 is outside its range"},

        {"under-voltage stage 2 above stage 1", {{"underVoltageLevel2", 0.9}}, 1,
         "under-voltage stages out of order: stage 1 to 3 must grow in severity (underVoltageLevel1 >= "
         "underVoltageLevel2 >= underVoltageLevel3, underVoltageDelay1 >= underVoltageDelay2 >= underVoltageDelay3)"},
        {"under-voltage stage 3 slower", {{"underVoltageDelay3", 600}}, 1, "under-voltage stages out of order"},
        {"over-voltage stage 1 above stage 2", {{"overVoltageLevel1", 1.25}}, 1,
         "over-voltage stages out of order: stage 1 to 3 must grow in severity (overVoltageLevel1 <= overVoltageLevel2"},
        {"under-frequency stage 3 slower", {{"underFrequencyDelay3", 600}}, 1, "under-frequency stages out of order"},
        {"over-frequency margin 2 below 1", {{"overFrequencyMargin2", 0.5}}, 1, "over-frequency stages out of order"},
    };

    ModelLibrary lib;
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh instance per case, so overrides do not carry over to the next one.
        Instance inst(*lib.info);
        for (const auto& [name, value] : c.values) inst.parameters[parameterIndex(*lib.info, name)] = value;
        const std::vector<double> before = inst.parameters;
        // Cleared so that a non-null pointer afterwards can have come just from the call.
        inst.block.LastGeneralMessage = nullptr;
        inst.block.LastErrorMessage = nullptr;

        EXPECT_EQ(lib.checkParameters(&inst.block), c.code);
        // These stop the test on null, because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(inst.block.LastGeneralMessage, nullptr);
        ASSERT_NE(inst.block.LastErrorMessage, nullptr);
        const std::string general = inst.block.LastGeneralMessage, error = inst.block.LastErrorMessage;
        if (c.code == 0) {
            EXPECT_EQ(general, "");
            EXPECT_EQ(error, "");
        } else {
            // Code 1 puts its text in the general message and code 2 in the error message; the
            // other one must be empty.
            const std::string& text = c.code == 1 ? general : error;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
            EXPECT_EQ(c.code == 1 ? error : general, "");
        }
        // The check may not correct the caller's parameters. Bytes are compared because a NaN case
        // would fail an ordinary equality.
        EXPECT_EQ(0, std::memcmp(before.data(), inst.parameters.data(), before.size() * sizeof(double)));
    }
}

// ---------------------------------------------------------------------------------------
// Calls, messages and state

TEST(ModelCalls, SetBothMessagesOnEveryCallAndWriteNothingToStandardOutput)
{
    ModelLibrary lib;
    Instance inst(*lib.info);
    // A marker compared by address: if a call leaves a message pointer alone, it still points
    // here.
    const char* const unset = "unset";
    // Wraps an entry point so that both pointers are reset before and checked after each call, and
    // passes the return code on.
    auto call = [&](CigreModelFn fn) {
        inst.block.LastGeneralMessage = unset;
        inst.block.LastErrorMessage = unset;
        const int32_t rc = fn(&inst.block);
        EXPECT_NE(inst.block.LastGeneralMessage, unset);
        EXPECT_NE(inst.block.LastErrorMessage, unset);
        return rc;
    };

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lib.printInfo(), 0);
    // The states are still zeros from the Instance constructor, which the model must recognise as
    // not initialised.
    EXPECT_EQ(call(lib.outputs), 2); // before any initialisation
    EXPECT_NE(std::string(inst.block.LastErrorMessage).find("call Model_Initialize first"), std::string::npos);
    EXPECT_EQ(call(lib.firstCall), 0);
    EXPECT_EQ(call(lib.checkParameters), 0);
    EXPECT_EQ(call(lib.initialize), 0);
    // Repeated to catch output from the control steps themselves, not just from the first one.
    for (int n = 0; n < 100; ++n) EXPECT_EQ(call(lib.outputs), 0);
    EXPECT_EQ(call(lib.terminate), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // The name and version text is expected on standard error, which leaves standard output empty
    // for the program.
    EXPECT_NE(err.find(std::string("QM47TRX ") + QM47TRX_VERSION_STRING), std::string::npos) << err;

    // A block that is missing is an error, not a crash.
    Instance broken(*lib.info);
    // Just this pointer is cleared, so the message has to name the block at fault.
    broken.block.DoubleStates = nullptr;
    EXPECT_EQ(lib.initialize(&broken.block), 2);
    EXPECT_NE(std::string(broken.block.LastErrorMessage).find("DoubleStates"), std::string::npos);
}

// Two instances are compared, one initialised once and the other initialised, run and initialised
// again.
TEST(ModelCalls, InitializeStartsFromTheSameStateHoweverOftenItIsCalled)
{
    ModelLibrary lib;
    Instance a(*lib.info), b(*lib.info);
    ASSERT_EQ(lib.initialize(&a.block), 0);
    // The number contains the state's size, so a state with 300 doubles would give 200300 and a
    // block from a build with another size is recognised.
    EXPECT_EQ(a.states[0], 200000.0 + kControllerStateDoubles); // layout of the state block

    // The instance's starting state is the native controller's.
    QM47Ctrl fresh{};
    fresh.SetDefaults();
    // Starts one double in, behind the layout number, and stops before the checksum.
    EXPECT_EQ(0, std::memcmp(a.states.data() + 1, &fresh.State(), sizeof(ControllerState)));

    // A running instance initialised again starts over.
    ASSERT_EQ(lib.initialize(&b.block), 0);
    for (int n = 0; n < 50; ++n) lib.outputs(&b.block);
    ASSERT_EQ(lib.initialize(&b.block), 0);
    // The whole block is compared here, layout number and checksum included.
    EXPECT_EQ(0, std::memcmp(a.states.data(), b.states.data(), a.states.size() * sizeof(double)));
}

TEST(ModelCalls, EveryOutputsCallIsOneControlStepWhateverTheTime)
{
    // The program does the sample-and-hold; the time it passes has no effect.
    ModelLibrary lib;
    // Both get the same zero inputs and default parameters; they differ in the time passed,
    // nothing else.
    Instance fixed(*lib.info), moving(*lib.info);
    lib.initialize(&fixed.block);
    lib.initialize(&moving.block);
    QM47Ctrl native{};
    native.SetDefaults();
    double in[QM47TRX_INPUT_COUNT] = {}, out[QM47TRX_OUTPUT_COUNT] = {};
    // The native controller takes its settings as elements of the input array, so the model's
    // separate parameter block is spread over it. The measured elements stay zero, as in the
    // instances.
    for (size_t k = 0; k < qm47::kParameterCount; ++k) in[qm47::kParameters[k].element] = fixed.parameters[k];
    for (int n = 1; n <= 40; ++n) {
        fixed.block.Time = 0.0;
        // The 40 calls span 400 us, under three control periods of 150 us, so a model that looked
        // at the time would take far fewer than 40 steps.
        moving.block.Time = n * 1e-5; // far less than a control period apart
        lib.outputs(&fixed.block);
        lib.outputs(&moving.block);
        native.Step(in, out, n * 0.001); // always at least a period ahead: one step per call
    }
    // Equal states, checksum included, show that the time is not stored there either.
    EXPECT_EQ(0, std::memcmp(fixed.states.data(), moving.states.data(), fixed.states.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(fixed.states.data() + 1, &native.State(), sizeof(ControllerState)));
}

// ---------------------------------------------------------------------------------------
// A state changed outside the model

// Element of DoubleStates that holds a field of the controller state.
#define STATE_ELEMENT(field) static_cast<int>(1 + offsetof(ControllerState, field) / sizeof(double))

// Names one double of the state block to damage.
struct StateField {
    // Also a lookup key: the forged-state test finds the fields that disable the converter at once
    // by this text, so a renamed label must be changed there too.
    const char* what;
    // Index into DoubleStates, not into the controller state, so the first state field is element
    // 1.
    int element;
};

// Fields of every kind: times, filters, the PLL phase and its cosines, counters, timers,
// flags, indices, compare values; the layout number and the checksum themselves.
std::vector<StateField> fieldsOfEveryKind()
{
    // The last two entries lie outside the controller state: element 0, and the checksum right
    // behind the state's last double.
    return {
        {"time reached", STATE_ELEMENT(lastRunTime)},
        {"DC-link filter", STATE_ELEMENT(meas.dcVoltageKv)},
        {"slow magnitude filter", STATE_ELEMENT(seq.posSeqMagnitudeSlow)},
        {"grid frequency", STATE_ELEMENT(seq.gridFrequency)},
        {"PLL phase", STATE_ELEMENT(pll.pllPhase)},
        {"PLL cosine", STATE_ELEMENT(pll.cosTheta)},
        {"PLL integrator", STATE_ELEMENT(pll.pllFrequencyIntegrator)},
        {"PLL lock counter", STATE_ELEMENT(pll.pllLockCounter)},
        {"phase history entry", STATE_ELEMENT(pll.phaseHistory[40].phase)},
        {"phase history index", STATE_ELEMENT(pll.phaseHistoryIndex)},
        {"under-voltage stage counter", STATE_ELEMENT(prot.underVoltageCounter[1])},
        {"islanding timer", STATE_ELEMENT(island.perturbationTimer)},
        {"start-up counter", STATE_ELEMENT(step.startupCounter)},
        {"enabled flag", STATE_ELEMENT(step.controlEnabled)},
        {"current integrator", STATE_ELEMENT(cc.currentIntegralD)},
        {"raw compare value", STATE_ELEMENT(svm.rawCompareUpper[0])},
        {"neutral-point offset", STATE_ELEMENT(np.npOffset)},
        {"RMS window sum", STATE_ELEMENT(avg.lineVoltageSquareSum[2])},
        {"layout number", 0},
        {"checksum", 1 + kControllerStateDoubles},
    };
}

// One way to damage a value.
struct Corruption {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing. It gets the
    // old value, which the bit flips use and the fixed values ignore.
    double (*apply)(double);
};

const Corruption kCorruptions[] = {
    {"NaN", [](double) { return kNaN; }},
    {"+inf", [](double) { return kInf; }},
    {"-inf", [](double) { return -kInf; }},
    {"DBL_MAX", [](double) { return DBL_MAX; }},
    {"-DBL_MAX", [](double) { return -DBL_MAX; }},
    {"sign flip", [](double x) { return qm47test::flipBit(x, 63); }},
    {"lowest bit flip", [](double x) { return qm47test::flipBit(x, 0); }},
    {"exponent bit flip", [](double x) { return qm47test::flipBit(x, 61); }},
};

// An instance in current control on the startup recording's grid, and the inputs of the
// control steps that follow.
struct RunningModel {
    // Must stay ahead of inst, whose initialiser reads lib.info; members are initialised in the
    // order they are declared.
    ModelLibrary lib;
    Instance inst{*lib.info};
    std::vector<std::vector<double>> inputs; // per control step, the model's input block

    // Takes the control steps from the recording, initialises the model and runs the first
    // healthySteps of them; with 0 the instance is initialised but has not stepped.
    explicit RunningModel(std::size_t healthySteps)
    {
        const qm47test::Recording rec =
            qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/startup_to_rated_power.qm47rec.xz");
        for (const auto& call : rec.calls) {
            // Calls without a control step are dropped, so index n counts control steps rather
            // than recorded calls.
            if (!call.stepped) continue;
            std::vector<double> u(qm47::kInputSignalCount);
            // Port k of the model is not element k of the recording; the signal table gives the
            // element.
            for (std::size_t k = 0; k < u.size(); ++k) u[k] = call.inputs[qm47::kInputSignals[k].element];
            inputs.push_back(u);
        }
        for (std::size_t k = 0; k < qm47::kParameterCount; ++k) {
            // The settings are taken from the first recorded call and then kept for the whole run.
            inst.parameters[k] = rec.calls.front().inputs[qm47::kParameters[k].element];
        }
        lib.initialize(&inst.block);
        for (std::size_t n = 0; n < healthySteps; ++n) step(n);
    }
    // Runs control step n of the recording and returns the model's code. Beyond the end n wraps
    // round, so with 8000 recorded steps n = 9000 would use entry 1000.
    int32_t step(std::size_t n)
    {
        inst.inputs = inputs[n % inputs.size()];
        // Set again because assigning to the vector may move its storage.
        inst.block.ExternalInputs = inst.inputs.data();
        return lib.outputs(&inst.block);
    }
};

// Each field is damaged in each way, 20 times 8 or 160 cases, and each has to be refused with
// states and outputs untouched.
TEST(StateIntegrity, AStateChangedOutsideTheModelIsRefusedAndLeftAsItIs)
{
    // 9000 steps of 150 us are 1.35 s of control time.
    RunningModel m(9000);
    ASSERT_EQ(m.inst.outputs[10], 1) << "the converter runs before the state is damaged";
    const std::vector<double> good = m.inst.states, outputs = m.inst.outputs;
    for (const StateField& f : fieldsOfEveryKind()) {
        for (const Corruption& c : kCorruptions) {
            SCOPED_TRACE(std::string(f.what) + ", " + c.what);
            // Each case starts from the same good state, so damage does not add up. The pointer is
            // renewed in case the assignment moved the storage.
            m.inst.states = good;
            m.inst.block.DoubleStates = m.inst.states.data();
            m.inst.states[f.element] = c.apply(good[f.element]);
            // Taken after the damage and before the call, to show that a refused state is not
            // repaired or stepped.
            const std::vector<double> damaged = m.inst.states;
            EXPECT_EQ(m.step(9000), 2);
            const std::string message = m.inst.block.LastErrorMessage;
            // Element 0 is judged as a layout number and has its own message; damage elsewhere,
            // the checksum included, is reported as an outside change.
            EXPECT_NE(message.find(f.element == 0 ? "holds no state of this model build" : "changed outside the model"),
                      std::string::npos) << message;
            EXPECT_EQ(0, std::memcmp(damaged.data(), m.inst.states.data(), damaged.size() * sizeof(double)));
            // The outputs of the last healthy step must survive. They need no restoring between
            // cases, since each refusal leaves them as they were.
            EXPECT_EQ(0, std::memcmp(outputs.data(), m.inst.outputs.data(), outputs.size() * sizeof(double)));
        }
    }
    // A field that is not finite is named.
    m.inst.states = good;
    m.inst.block.DoubleStates = m.inst.states.data();
    m.inst.states[STATE_ELEMENT(pll.pllPhase)] = kNaN;
    EXPECT_EQ(m.step(9000), 2);
    // The index in the message counts from the start of DoubleStates, layout number included, so a
    // user can find the element directly.
    EXPECT_NE(std::string(m.inst.block.LastErrorMessage).find("DoubleStates[" + std::to_string(STATE_ELEMENT(pll.pllPhase)) + "] = NaN"),
              std::string::npos) << m.inst.block.LastErrorMessage;
}

// Where a damaged state gets past the checksum (a program that writes a matching one),
// the controller's own guards hold: while the converter is enabled its compare values are
// finite and in range, and every output that is not finite comes with the converter
// disabled. Non-finite values in the grid measurement filters and the PLL phase disable it
// at once.
TEST(StateIntegrity, AForgedStateNeverRunsTheConverterOnValuesThatAreNotFinite)
{
    RunningModel m(9000);
    const std::vector<double> good = m.inst.states;
    // These labels must match those in fieldsOfEveryKind; a label without a match would silently
    // drop its stricter check.
    const std::set<std::string> disablesAtOnce = {"DC-link filter", "slow magnitude filter", "PLL phase"};
    for (const StateField& f : fieldsOfEveryKind()) {
        if (f.element == 0 || f.element == 1 + kControllerStateDoubles) continue; // refused by their own checks
        for (const Corruption& c : kCorruptions) {
            SCOPED_TRACE(std::string(f.what) + ", " + c.what);
            m.inst.states = good;
            m.inst.block.DoubleStates = m.inst.states.data();
            double& x = m.inst.states[f.element];
            x = c.apply(x);
            // Noted before the steps, because they write new values into the same element.
            const bool finiteValue = std::isfinite(x);
            // The checksum covers the controller state from element 1 on, not the layout number,
            // and is stored in the last element. It is computed after the damage so that the model
            // accepts the block.
            m.inst.states.back() = qm47::StateChecksum(m.inst.states.data() + 1, kControllerStateDoubles);
            // 400 steps, or 60 ms, so that a bad value also has time to spread through filters and
            // integrators.
            for (std::size_t n = 9000; n < 9400; ++n) {
                // Code 0 shows that the forged checksum was accepted and the controller really ran
                // on the damaged value.
                ASSERT_EQ(m.step(n), 0);
                const double* y = m.inst.outputs.data();
                bool allFinite = true;
                for (int e = 0; e < 40; ++e) allFinite = allFinite && std::isfinite(y[e]);
                if (y[10] == 1) {
                    // NaN fails both comparisons and infinity one of them, so the range check also
                    // proves the compare values finite.
                    for (int e = 0; e < 6; ++e) ASSERT_TRUE(y[e] >= 0 && y[e] <= 4688) << "step " << n << " compare " << e;
                }
                // Output 10 itself has to be a real 0 here; a NaN there would fail both sides of
                // the condition.
                ASSERT_TRUE(allFinite || y[10] == 0) << "step " << n;
                // Finite damage such as DBL_MAX is left out, as the immediate reaction is expected
                // for non-finite values.
                if (!finiteValue && disablesAtOnce.count(f.what) != 0) {
                    // Required on each of the 400 steps, so the converter may not come back on
                    // within them.
                    ASSERT_EQ(y[10], 0) << "step " << n;
                }
            }
        }
    }
}

// Copies a program makes on purpose keep working bit for bit: a state saved and restored
// into a fresh instance, a rewind of the same instance, a state moved to another instance.
TEST(StateIntegrity, SavedRewoundAndMovedStatesContinueBitForBit)
{
    RunningModel a(6000);
    // Taken between two steps, so it holds a complete state with its checksum.
    const std::vector<double> saved = a.inst.states;
    std::vector<std::vector<double>> firstOutputs;
    // The uninterrupted run gives the reference: 300 output blocks here and the final state below.
    for (std::size_t n = 6000; n < 6300; ++n) {
        ASSERT_EQ(a.step(n), 0);
        firstOutputs.push_back(a.inst.outputs);
    }
    const std::vector<double> endState = a.inst.states;

    // Neither has stepped; both have the recording's parameters, which are not part of the state
    // and would not come along with the copy.
    RunningModel fresh(0), moved(0);
    moved.inst.states = saved; // into another instance's own block
    moved.inst.block.DoubleStates = moved.inst.states.data();
    a.inst.states = saved;     // rewind in place
    std::vector<double> copy = saved; // a block at another address
    // This instance now works on the copy instead of its own vector. The copy has to outlive the
    // loop below, which it does as a local of the test.
    fresh.inst.block.DoubleStates = copy.data();
    for (RunningModel* m : {&a, &fresh, &moved}) {
        for (std::size_t n = 6000; n < 6300; ++n) {
            ASSERT_EQ(m->step(n), 0) << m->inst.block.LastErrorMessage;
            // The reference outputs start at step 6000, so step 6010 is compared with entry 10.
            ASSERT_EQ(0, std::memcmp(firstOutputs[n - 6000].data(), m->inst.outputs.data(), 40 * sizeof(double)));
        }
        // Read through the block pointer, because the fresh instance's state is in the copy and
        // not in inst.states.
        ASSERT_EQ(0, std::memcmp(endState.data(), m->inst.block.DoubleStates, endState.size() * sizeof(double)));
    }
}

// ---------------------------------------------------------------------------------------
// The model against the native library on the inputs of the reference runs

class AgainstNative : public ::testing::TestWithParam<const char*> {};

// Replays a recording through three controllers: the native library for the outputs, a QM47Ctrl in
// this process for the state, and the model, which has to match both.
TEST_P(AgainstNative, EveryControlStepGivesTheNativeOutputsAndState)
{
    const qm47test::Recording rec = qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/" + GetParam());
    qm47test::Library native;
    ModelLibrary lib;
    Instance inst(*lib.info);

    // Copies, because the native calls take pointers to writable arrays.
    std::vector<double> in = rec.initInputs, out = rec.initOutputs;
    std::vector<uint8_t> params = rec.parameterBlock;
    QM47Ctrl* handle = nullptr;
    ASSERT_EQ(native.init(&handle, 0, 51, 40, 0, in.data(), out.data(), 0, params.data(), rec.startTime, 0), 0);
    QM47Ctrl reference{}; // the same controller in this process, to compare whole states
    reference.SetDefaults();
    // The model starts with the same output block as the native library, so an element that
    // neither writes would still compare equal.
    inst.outputs = rec.initOutputs;
    // The parameters are still the model's defaults at this point; the recorded settings are
    // copied in before each control step.
    ASSERT_EQ(lib.firstCall(&inst.block), 0);
    ASSERT_EQ(lib.initialize(&inst.block), 0);

    size_t steps = 0;
    for (size_t i = 0; i < rec.calls.size(); ++i) {
        const auto& call = rec.calls[i];
        in = call.inputs;
        // Called for each recorded call, since the native side uses the time to decide whether a
        // control step is due.
        native.step(handle, 0, in.data(), out.data(), 0, params.data(), call.time);
        // Just scratch space: the reference is there for its state, and the outputs are compared
        // with the native library's.
        std::vector<double> refOut(40);
        reference.Step(in.data(), refOut.data(), call.time);
        // The model takes a step on each Outputs call, so calling it here would put it ahead of
        // the native side.
        if (!call.stepped) continue; // no control step in this call
        ++steps;
        // The native input array is split into the model's two blocks, signals and settings, using
        // the element numbers in the tables.
        for (size_t k = 0; k < qm47::kInputSignalCount; ++k) inst.inputs[k] = in[qm47::kInputSignals[k].element];
        for (size_t k = 0; k < qm47::kParameterCount; ++k) inst.parameters[k] = in[qm47::kParameters[k].element];
        inst.block.Time = call.time;
        ASSERT_EQ(lib.outputs(&inst.block), 0);
        for (int e = 0; e < 40; ++e) {
            ASSERT_TRUE(qm47test::sameDouble(inst.outputs[e], out[e]))
                << "call " << i << " element " << e << ": model " << inst.outputs[e] << ", native " << out[e];
        }
        // Comparing after each step finds a difference in the step where it arises, possibly long
        // before it reaches an output.
        ASSERT_EQ(0, std::memcmp(inst.states.data() + 1, &reference.State(), sizeof(ControllerState)))
            << "state differs after call " << i;
    }
    // Guards against a recording in which hardly a step is marked, which would compare almost
    // nothing: 1000 calls need more than 250 steps.
    EXPECT_GT(steps, rec.calls.size() / 4);
    // Keeps what the native library prints on termination out of the test output.
    testing::internal::CaptureStdout();
    native.terminate(handle);
    testing::internal::GetCapturedStdout();
}

// Each recording becomes a test of its own, so a failure in one does not hide the result of the
// other.
INSTANTIATE_TEST_SUITE_P(ReferenceRuns, AgainstNative,
                         ::testing::Values("startup_to_rated_power.qm47rec.xz", "dip_to_half_voltage.qm47rec.xz"));

} // namespace
