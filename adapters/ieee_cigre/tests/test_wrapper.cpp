// The model driven by the interface's reference wrapper: the reference runs' control steps,
// saved and restored states, and instances side by side.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "signals/signal_table.h"
#include "support/recording.h"
#include "wrapped_model.h"

namespace {

using cigretest::ExtraInstance;
using cigretest::WrappedInstance;
using cigretest::WrappedModel;

qm47test::Recording load(const char* name)
{
    return qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/" + name);
}

// The native input arrays of the calls that run a control step.
std::vector<std::vector<double>> controlSteps(const qm47test::Recording& rec)
{
    std::vector<std::vector<double>> steps;
    for (const auto& call : rec.calls) {
        if (call.stepped) steps.push_back(call.inputs);
    }
    return steps;
}

// Blocks of one wrapped instance and their maps.
struct Blocks {
    WrappedInstance* model;
    ArrayMap *inputMap, *parameterMap, *outputMap;
};

Blocks blocksOf(const WrappedModel& w) { return {w->pModel, w->pInputMap, w->pParameterMap, w->pOutputMap}; }
Blocks blocksOf(const ExtraInstance& x) { return {x.get(), x.inputMap, x.parameterMap, x.outputMap}; }

void start(const WrappedModel& w, const Blocks& b)
{
    ASSERT_EQ(w->Model_FirstCall(b.model), 0);
    ASSERT_EQ(w->Model_CheckParameters(b.model), 0) << b.model->LastGeneralMessage;
    ASSERT_EQ(w->Model_Initialize(b.model), 0);
}

// One control step with the native input array x; returns the 40 outputs.
std::vector<double> step(const WrappedModel& w, const Blocks& b, const std::vector<double>& x)
{
    for (size_t i = 0; i < qm47::kInputSignalCount; ++i) {
        cigretest::put(b.model->ExternalInputs, b.inputMap[i], x[qm47::kInputSignals[i].element]);
    }
    for (size_t i = 0; i < qm47::kParameterCount; ++i) {
        cigretest::put(b.model->Parameters, b.parameterMap[i], x[qm47::kParameters[i].element]);
    }
    EXPECT_EQ(w->Model_Outputs(b.model), 0);
    std::vector<double> y(40);
    for (int e = 0; e < 40; ++e) y[e] = cigretest::get(b.model->ExternalOutputs, b.outputMap[e]);
    return y;
}

// Index of the first step whose outputs differ bitwise, or -1.
long firstDifference(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b, size_t from)
{
    for (size_t n = from; n < a.size(); ++n) {
        if (std::memcmp(a[n].data(), b[n].data(), 40 * sizeof(double)) != 0) return static_cast<long>(n);
    }
    return -1;
}

class WrappedRecording : public ::testing::TestWithParam<const char*> {};

TEST_P(WrappedRecording, EveryControlStepLeavesTheRecordedOutputs)
{
    const qm47test::Recording rec = load(GetParam());
    WrappedModel w;
    const Blocks b = blocksOf(w);
    start(w, b);

    std::ostringstream mismatches;
    bool reported[40] = {};
    size_t steps = 0;
    for (size_t i = 0; i < rec.calls.size(); ++i) {
        const auto& call = rec.calls[i];
        if (!call.stepped) continue;
        ++steps;
        b.model->Time = call.time;
        const std::vector<double> y = step(w, b, call.inputs);
        for (int e = 0; e < 40; ++e) {
            if (!reported[e] && !qm47test::sameDouble(y[e], call.outputs[e])) {
                reported[e] = true;
                mismatches.precision(17);
                mismatches << "element " << e << " first differs at call " << i << ": expected " << call.outputs[e]
                           << ", got " << y[e] << "\n";
            }
        }
    }
    EXPECT_GT(steps, 15000u);
    EXPECT_EQ(mismatches.str(), "");
}

INSTANTIATE_TEST_SUITE_P(ReferenceRuns, WrappedRecording,
                         ::testing::Values("startup_to_rated_power.qm47rec.xz", "dip_to_half_voltage.qm47rec.xz"));

TEST(WrappedState, RestoredIntoAFreshInstanceContinuesBitForBit)
{
    const auto inputs = controlSteps(load("dip_to_half_voltage.qm47rec.xz"));
    WrappedModel w;
    const Blocks a = blocksOf(w);
    start(w, a);
    std::vector<std::vector<double>> uninterrupted;
    for (const auto& x : inputs) uninterrupted.push_back(step(w, a, x));

    // Save in the middle of the dip (it starts 2.5 s into the run), with everything the
    // model has seen: the state array and the outputs held since the last step.
    const size_t k = static_cast<size_t>(2.6 / 0.00015);
    ASSERT_LT(k + 1000, inputs.size());
    const int nStates = w->pInfo->NumDoubleStates;
    ExtraInstance first(w);
    const Blocks b = blocksOf(first);
    start(w, b);
    std::vector<std::vector<double>> interrupted;
    for (size_t n = 0; n <= k; ++n) interrupted.push_back(step(w, b, inputs[n]));
    const std::vector<double> saved(b.model->DoubleStates, b.model->DoubleStates + nStates);

    // A new instance, prepared as a program prepares one, then given the saved state.
    ExtraInstance second(w);
    const Blocks c = blocksOf(second);
    ASSERT_EQ(w->Model_FirstCall(c.model), 0);
    ASSERT_EQ(w->Model_Initialize(c.model), 0);
    std::memcpy(c.model->DoubleStates, saved.data(), nStates * sizeof(double));
    std::vector<std::vector<double>> restored = interrupted;
    for (size_t n = k + 1; n < inputs.size(); ++n) restored.push_back(step(w, c, inputs[n]));
    EXPECT_EQ(firstDifference(uninterrupted, restored, 0), -1);

    // Saving disturbed nothing: the original instance goes on as if never saved, and
    // rewinding it to the saved state repeats the same steps.
    for (size_t n = k + 1; n < inputs.size(); ++n) interrupted.push_back(step(w, b, inputs[n]));
    EXPECT_EQ(firstDifference(uninterrupted, interrupted, 0), -1);
    std::memcpy(b.model->DoubleStates, saved.data(), nStates * sizeof(double));
    std::vector<std::vector<double>> rewound = std::vector<std::vector<double>>(uninterrupted.begin(),
                                                                                uninterrupted.begin() + k + 1);
    for (size_t n = k + 1; n < inputs.size(); ++n) rewound.push_back(step(w, b, inputs[n]));
    EXPECT_EQ(firstDifference(uninterrupted, rewound, 0), -1);
}

TEST(WrappedState, InstancesSteppedInTurnStayIndependent)
{
    const auto startup = controlSteps(load("startup_to_rated_power.qm47rec.xz"));
    const auto dip = controlSteps(load("dip_to_half_voltage.qm47rec.xz"));
    WrappedModel w;

    // Each run alone in the wrapper's own instance.
    std::vector<std::vector<double>> aloneStartup, aloneDip;
    const Blocks solo = blocksOf(w);
    start(w, solo);
    for (const auto& x : startup) aloneStartup.push_back(step(w, solo, x));
    start(w, solo);
    for (const auto& x : dip) aloneDip.push_back(step(w, solo, x));

    // Both at once, one step each in turn, on two further instances.
    ExtraInstance one(w), two(w);
    const Blocks a = blocksOf(one), b = blocksOf(two);
    start(w, a);
    start(w, b);
    std::vector<std::vector<double>> turnStartup, turnDip;
    for (size_t n = 0; n < std::max(startup.size(), dip.size()); ++n) {
        if (n < startup.size()) turnStartup.push_back(step(w, a, startup[n]));
        if (n < dip.size()) turnDip.push_back(step(w, b, dip[n]));
    }
    EXPECT_EQ(firstDifference(aloneStartup, turnStartup, 0), -1);
    EXPECT_EQ(firstDifference(aloneDip, turnDip, 0), -1);
}

} // namespace
