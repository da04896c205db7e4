// The controller's IEEE/Cigre description and the checks of a parameter set.
#include "model_description.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qm47trx/qm47trx.h"
#include "qm47trx/qm47trx_io.h"
#include "qm47trx/qm47trx_version.h"
#include "signals/input_validity.h"
#include "signals/signal_table.h"

namespace qm47::cigre {

namespace {

// Protection stages whose severity must grow from stage 1 to stage 3: levels moving away
// from normal operation (or margins growing) and delays not getting longer.
struct StageGroup {
    const char* what;
    int level[3];    // input elements of the levels (or margins)
    int delay[3];    // input elements of the delays, ms
    bool levelsFall; // true: a more severe stage has a lower level
};

constexpr StageGroup kStageGroups[] = {
    {"under-voltage",
     {QM47_IN_UNDER_VOLTAGE_LEVEL1, QM47_IN_UNDER_VOLTAGE_LEVEL2, QM47_IN_UNDER_VOLTAGE_LEVEL3},
     {QM47_IN_UNDER_VOLTAGE_DELAY1, QM47_IN_UNDER_VOLTAGE_DELAY2, QM47_IN_UNDER_VOLTAGE_DELAY3},
     true},
    {"over-voltage",
     {QM47_IN_OVER_VOLTAGE_LEVEL1, QM47_IN_OVER_VOLTAGE_LEVEL2, QM47_IN_OVER_VOLTAGE_LEVEL3},
     {QM47_IN_OVER_VOLTAGE_DELAY1, QM47_IN_OVER_VOLTAGE_DELAY2, QM47_IN_OVER_VOLTAGE_DELAY3},
     false},
    {"under-frequency",
     {QM47_IN_UNDER_FREQUENCY_MARGIN1, QM47_IN_UNDER_FREQUENCY_MARGIN2, QM47_IN_UNDER_FREQUENCY_MARGIN3},
     {QM47_IN_UNDER_FREQUENCY_DELAY1, QM47_IN_UNDER_FREQUENCY_DELAY2, QM47_IN_UNDER_FREQUENCY_DELAY3},
     false},
    {"over-frequency",
     {QM47_IN_OVER_FREQUENCY_MARGIN1, QM47_IN_OVER_FREQUENCY_MARGIN2, QM47_IN_OVER_FREQUENCY_MARGIN3},
     {QM47_IN_OVER_FREQUENCY_DELAY1, QM47_IN_OVER_FREQUENCY_DELAY2, QM47_IN_OVER_FREQUENCY_DELAY3},
     false},
};
constexpr int kStageGroupCount = sizeof(kStageGroups) / sizeof(kStageGroups[0]);

// Ratings the controller runs as given (kW, V); any other pair runs as another rating.
struct RatingPair {
    double powerKw, voltageV;
};
constexpr RatingPair kRatingPairs[] = {{3450, 690}, {3300, 660}, {3150, 630}, {3000, 600},
                                       {2750, 550}, {2500, 550}, {2500, 630}};

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

int parameterIndex(int element)
{
    for (std::size_t i = 0; i < kParameterCount; ++i) {
        if (kParameters[i].element == element) return static_cast<int>(i);
    }
    return -1;
}

// Everything the model describes about itself, and the texts of its parameter checks.
struct Description {
    std::vector<CigreSignal> inputs;
    std::vector<CigreSignal> outputs;
    std::vector<CigreParameter> parameters;
    CigreModelInfo info{};

    std::string unsupportedRating;
    std::string stagesOutOfOrder[kStageGroupCount];
    int ratedPowerIndex = -1, ratedVoltageIndex = -1;
    int stageLevelIndex[kStageGroupCount][3] = {};
    int stageDelayIndex[kStageGroupCount][3] = {};

    Description()
    {
        for (std::size_t i = 0; i < kInputSignalCount; ++i) {
            const InputSignal& s = kInputSignals[i];
            inputs.push_back({s.name, s.description, s.unit, CIGRE_REAL64, 1});
        }
        for (std::size_t i = 0; i < kOutputSignalCount; ++i) {
            const OutputSignal& s = kOutputSignals[i];
            outputs.push_back({s.name, s.description, s.unit, CIGRE_REAL64, 1});
        }
        for (std::size_t i = 0; i < kParameterCount; ++i) {
            const Parameter& p = kParameters[i];
            CigreParameter c{};
            c.Name = p.name;
            c.GroupName = p.group;
            c.Description = p.description;
            c.Unit = p.unit;
            c.DataType = CIGRE_REAL64;
            c.FixedValue = p.fixed ? 1 : 0;
            c.DefaultValue.Real64_Val = p.defaultValue;
            c.MinValue.Real64_Val = p.minimum;
            c.MaxValue.Real64_Val = p.maximum;
            parameters.push_back(c);
        }

        ratedPowerIndex = parameterIndex(QM47_IN_RATED_POWER);
        ratedVoltageIndex = parameterIndex(QM47_IN_RATED_VOLTAGE);
        const char* powerName = kParameters[ratedPowerIndex].name;
        const char* voltageName = kParameters[ratedVoltageIndex].name;
        unsupportedRating = std::string("unsupported rating (") + powerName + ", " + voltageName +
                            "); the converter is built for";
        for (const RatingPair& r : kRatingPairs) {
            unsupportedRating += (&r == kRatingPairs ? " " : ", ") + number(r.powerKw) + " kW at " +
                                 number(r.voltageV) + " V";
        }

        for (int g = 0; g < kStageGroupCount; ++g) {
            const StageGroup& group = kStageGroups[g];
            for (int k = 0; k < 3; ++k) {
                stageLevelIndex[g][k] = parameterIndex(group.level[k]);
                stageDelayIndex[g][k] = parameterIndex(group.delay[k]);
            }
            const char* relation = group.levelsFall ? " >= " : " <= ";
            const int* L = stageLevelIndex[g];
            const int* D = stageDelayIndex[g];
            stagesOutOfOrder[g] = std::string(group.what) + " stages out of order: stage 1 to 3 must grow in severity (" +
                                  kParameters[L[0]].name + relation + kParameters[L[1]].name + relation +
                                  kParameters[L[2]].name + ", " + kParameters[D[0]].name + " >= " +
                                  kParameters[D[1]].name + " >= " + kParameters[D[2]].name + ")";
        }

        info.DLLInterfaceVersion[0] = 1;
        info.DLLInterfaceVersion[1] = 1;
        info.DLLInterfaceVersion[2] = 0;
        info.DLLInterfaceVersion[3] = 0;
        info.ModelName = "QM47TRX";
        info.ModelVersion = QM47TRX_VERSION_STRING;
        info.ModelDescription = "Real-time controller of a grid-connected three-level NPC converter "
                                "(PLL, protections, fault ride-through, current control, three-level modulation)";
        info.GeneralInformation = "One Model_Outputs call is one 150 us control step. Inputs in kV, kA, kW, kvar; "
                                  "outputs as the controller's native output array. The whole controller state "
                                  "lives in DoubleStates (element 0: state layout), so instances can be saved "
                                  "and restored by the simulation program.";
        info.ModelCreated = "2026-12-14";
        info.ModelCreator = "QM47TRX developers";
        info.ModelLastModifiedDate = "2026-12-14";
        info.ModelLastModifiedBy = "QM47TRX developers";
        info.ModelModifiedComment = "IEEE/Cigre DLL interface, API version 2";
        info.ModelModifiedHistory = "";
        info.FixedStepBaseSampleTime = kControlPeriod;
        info.EMT_RMS_Mode = 1;
        info.NumInputPorts = static_cast<int32_t>(inputs.size());
        info.InputPortsInfo = inputs.data();
        info.NumOutputPorts = static_cast<int32_t>(outputs.size());
        info.OutputPortsInfo = outputs.data();
        info.NumParameters = static_cast<int32_t>(parameters.size());
        info.ParametersInfo = parameters.data();
        info.NumIntStates = 0;
        info.NumFloatStates = 0;
        info.NumDoubleStates = kDoubleStates;
    }
    Description(const Description&) = delete;
    Description& operator=(const Description&) = delete;
};

const Description& description()
{
    static const Description d;
    return d;
}

bool ordered(double a, double b, bool falling) { return falling ? a >= b : a <= b; }

// A value as a message shows it: NaN and the infinities spelled the same on every
// platform, finite values with as few digits as give the value back.
std::string valueText(double v)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    // 15 digits when they read back as v, else 17. Read back with from_chars, which returns
    // no double from a call (on 32-bit x86 that would pass through an x87 register).
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", v);
    double back = 0.0;
    const auto r = std::from_chars(text, text + std::strlen(text), back);
    if (r.ec != std::errc() || back != v) std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// "NAME = VALUE what"; the text stays valid until the next check on this thread.
CheckResult withValue(int32_t code, std::size_t i, const double* p, const std::string& what)
{
    thread_local char text[300];
    std::snprintf(text, sizeof text, "%s = %s %s", kParameters[i].name, valueText(p[i]).c_str(), what.c_str());
    return {code, text};
}

} // namespace

const CigreModelInfo& ModelInfo() { return description().info; }

CheckResult CheckParameterValues(const double* p)
{
    const Description& d = description();

    // Unusable values first: the controller cannot run with them. A value that is not
    // finite or beyond the bound of its kind makes every control step an invalid-input
    // step (the converter never enables).
    for (std::size_t i = 0; i < kParameterCount; ++i) {
        const double bound = validBound(kParameters[i].kind);
        if (!(std::fabs(p[i]) <= bound)) {
            return withValue(CIGRE_RETURN_ERROR, i, p, "is not usable: a setting must be a finite number of "
                             "magnitude at most " + number(bound) + " " + kParameters[i].unit);
        }
    }
    const std::size_t power = static_cast<std::size_t>(d.ratedPowerIndex);
    const std::size_t voltage = static_cast<std::size_t>(d.ratedVoltageIndex);
    if (!(p[power] > 0)) return withValue(CIGRE_RETURN_ERROR, power, p, "must be a positive power in kW");
    if (!(p[voltage] > 0)) return withValue(CIGRE_RETURN_ERROR, voltage, p, "must be a positive line-to-line voltage in V");

    // Values the controller runs with, but not as the user meant them.
    bool supported = false;
    for (const RatingPair& r : kRatingPairs) {
        supported = supported || (p[d.ratedPowerIndex] == r.powerKw && p[d.ratedVoltageIndex] == r.voltageV);
    }
    if (!supported) return {CIGRE_RETURN_MESSAGE, d.unsupportedRating.c_str()};
    for (std::size_t i = 0; i < kParameterCount; ++i) {
        if (p[i] > kParameters[i].maximum || p[i] < kParameters[i].minimum) {
            return withValue(CIGRE_RETURN_MESSAGE, i, p, "is outside its range " + number(kParameters[i].minimum) +
                             " .. " + number(kParameters[i].maximum) + " " + kParameters[i].unit);
        }
    }
    for (int g = 0; g < kStageGroupCount; ++g) {
        const int* L = d.stageLevelIndex[g];
        const int* D = d.stageDelayIndex[g];
        const bool falling = kStageGroups[g].levelsFall;
        const bool inOrder = ordered(p[L[0]], p[L[1]], falling) && ordered(p[L[1]], p[L[2]], falling) &&
                             p[D[0]] >= p[D[1]] && p[D[1]] >= p[D[2]];
        if (!inOrder) return {CIGRE_RETURN_MESSAGE, d.stagesOutOfOrder[g].c_str()};
    }
    return {CIGRE_RETURN_OK, ""};
}

} // namespace qm47::cigre
