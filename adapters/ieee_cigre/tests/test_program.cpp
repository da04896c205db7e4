// The model as a simulation program runs it: its blocks laid out from its own tables
// (cigre_program.h), signals connected by name. Both reference runs' control steps give
// the recorded outputs; saved and restored states continue bit for bit; instances side by
// side stay independent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cigre_program.h"
#include "signals/signal_table.h"
#include "support/recording.h"

namespace {

using cigreprogram::Instance;
using cigreprogram::Model;

const Model& model()
{
    static const Model m(QM47TRX_IEEE_CIGRE_PATH);
    return m;
}

qm47test::Recording load(const char* name)
{
    return qm47test::loadRecording(std::string(QM47_RECORDINGS_DIR) + "/" + name);
}

// The calls of a recording that run a control step.
std::vector<const qm47test::RecordedCall*> controlSteps(const qm47test::Recording& rec)
{
    std::vector<const qm47test::RecordedCall*> steps;
    for (const auto& call : rec.calls) {
        if (call.stepped) steps.push_back(&call);
    }
    return steps;
}

// Where each native input element, setting and output goes in the model's blocks, found by
// the signals' names in the model's own description.
struct Connections {
    std::vector<std::pair<int, int>> inputs;     // (member, native element)
    std::vector<std::pair<int, int>> parameters; // (member, native element)
    std::vector<std::pair<int, int>> outputs;    // (member, native element)
};

const Connections& connections()
{
    static const Connections c = [] {
        Connections c;
        for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) {
            c.inputs.emplace_back(model().inputs.indexOf(qm47::kInputSignals[k].name), qm47::kInputSignals[k].element);
        }
        for (std::size_t k = 0; k < qm47::kParameterCount; ++k) {
            c.parameters.emplace_back(model().parameters.indexOf(qm47::kParameters[k].name), qm47::kParameters[k].element);
        }
        for (std::size_t k = 0; k < qm47::kOutputSignalCount; ++k) {
            c.outputs.emplace_back(model().outputsLayout.indexOf(qm47::kOutputSignals[k].name), qm47::kOutputSignals[k].element);
        }
        return c;
    }();
    return c;
}

// One control step with the native input array x at time t; returns the 40 native outputs.
std::vector<double> step(Instance& m, double t, const std::vector<double>& x)
{
    for (const auto& [member, element] : connections().inputs) m.setInput(member, x[element]);
    for (const auto& [member, element] : connections().parameters) m.setParameter(member, x[element]);
    EXPECT_EQ(m.outputs(t), CIGRE_RETURN_OK) << m.message();
    std::vector<double> y(40, 0.0);
    for (const auto& [member, element] : connections().outputs) y[element] = m.output(member);
    return y;
}

// Index of the first step whose outputs differ bitwise, or -1.
long firstDifference(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (std::memcmp(a[n].data(), b[n].data(), 40 * sizeof(double)) != 0) return static_cast<long>(n);
    }
    return -1;
}

TEST(ProgramLayout, EveryNativeElementHasItsMemberOnce)
{
    // The description covers the controller's signal table exactly, by name.
    EXPECT_EQ(model().inputs.members.size(), qm47::kInputSignalCount);
    EXPECT_EQ(model().parameters.members.size(), qm47::kParameterCount);
    EXPECT_EQ(model().outputsLayout.members.size(), qm47::kOutputSignalCount);
    EXPECT_EQ(qm47::kOutputSignalCount, 40u);
    std::vector<int> seen(40, 0);
    for (const auto& [member, element] : connections().outputs) ++seen[element];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 40);
    // A fresh instance's inputs and outputs are 0 to the last bit, its parameters the
    // description's defaults.
    Instance fresh(model());
    for (int i = 0; i < static_cast<int>(model().inputs.members.size()); ++i) {
        const double v = cigreprogram::load(fresh.block.ExternalInputs, model().inputs.members[i], 0);
        EXPECT_TRUE(qm47test::sameDouble(v, 0.0)) << model().inputs.members[i].name << " starts at " << v;
    }
    for (int i = 0; i < static_cast<int>(model().outputsLayout.members.size()); ++i) {
        EXPECT_TRUE(qm47test::sameDouble(fresh.output(i), 0.0)) << model().outputsLayout.members[i].name;
    }
    for (int i = 0; i < model().info->NumParameters; ++i) {
        const double v = cigreprogram::load(fresh.block.Parameters, model().parameters.members[i], 0);
        EXPECT_TRUE(qm47test::sameDouble(v, model().info->ParametersInfo[i].DefaultValue.Real64_Val))
            << model().parameters.members[i].name;
    }
    // Each block as large as its members need, no larger than natural alignment makes it.
    for (const cigreprogram::Layout* l : {&model().inputs, &model().outputsLayout, &model().parameters}) {
        std::size_t bytes = 0;
        for (const auto& m : l->members) bytes += cigreprogram::shapeOf(m.type).size * m.width;
        EXPECT_GE(l->size, bytes);
        EXPECT_LT(l->size, bytes + l->members.size() * l->align + l->align);
    }
}

class ProgramRecording : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramRecording, EveryControlStepLeavesTheRecordedOutputs)
{
    const qm47test::Recording rec = load(GetParam());
    Instance m(model());
    m.start();

    std::ostringstream mismatches;
    bool reported[40] = {};
    std::size_t steps = 0;
    for (std::size_t i = 0; i < rec.calls.size(); ++i) {
        const auto& call = rec.calls[i];
        if (!call.stepped) continue;
        ++steps;
        const std::vector<double> y = step(m, call.time, call.inputs);
        for (int e = 0; e < 40; ++e) {
            if (!reported[e] && !qm47test::sameDouble(y[e], call.outputs[e])) {
                reported[e] = true;
                mismatches.precision(17);
                mismatches << "element " << e << " first differs at call " << i << ": expected " << call.outputs[e]
                           << ", got " << y[e] << "\n";
            }
        }
    }
    EXPECT_EQ(m.terminate(), CIGRE_RETURN_OK);
    EXPECT_GT(steps, 15000u);
    EXPECT_EQ(mismatches.str(), "");
}

INSTANTIATE_TEST_SUITE_P(ReferenceRuns, ProgramRecording,
                         ::testing::Values("startup_to_rated_power.qm47rec.xz", "dip_to_half_voltage.qm47rec.xz"));

TEST(ProgramStates, RestoredIntoAFreshInstanceContinuesBitForBit)
{
    const qm47test::Recording rec = load("dip_to_half_voltage.qm47rec.xz");
    const auto calls = controlSteps(rec);
    Instance a(model());
    a.start();
    std::vector<std::vector<double>> uninterrupted;
    for (const auto* c : calls) uninterrupted.push_back(step(a, c->time, c->inputs));

    // Saved in the middle of the dip (it starts 2.5 s into the run): the state arrays, and
    // the outputs the program holds since the last step.
    const std::size_t k = static_cast<std::size_t>(2.6 / 0.00015);
    ASSERT_LT(k + 1000, calls.size());
    Instance b(model());
    b.start();
    std::vector<std::vector<double>> interrupted;
    for (std::size_t n = 0; n <= k; ++n) interrupted.push_back(step(b, calls[n]->time, calls[n]->inputs));
    const Instance::States saved = b.saveStates();
    EXPECT_GT(saved.doubles.size(), 0u);

    // A new instance, prepared as a program prepares one, then given the saved state.
    Instance c(model());
    ASSERT_EQ(c.firstCall(), CIGRE_RETURN_OK);
    ASSERT_EQ(c.initialize(), CIGRE_RETURN_OK);
    c.restoreStates(saved);
    std::vector<std::vector<double>> restored = interrupted;
    for (std::size_t n = k + 1; n < calls.size(); ++n) restored.push_back(step(c, calls[n]->time, calls[n]->inputs));
    EXPECT_EQ(firstDifference(uninterrupted, restored), -1);

    // Saving disturbed nothing, and rewinding to the saved state repeats the same steps.
    for (std::size_t n = k + 1; n < calls.size(); ++n) interrupted.push_back(step(b, calls[n]->time, calls[n]->inputs));
    EXPECT_EQ(firstDifference(uninterrupted, interrupted), -1);
    b.restoreStates(saved);
    std::vector<std::vector<double>> rewound(uninterrupted.begin(), uninterrupted.begin() + static_cast<long>(k) + 1);
    for (std::size_t n = k + 1; n < calls.size(); ++n) rewound.push_back(step(b, calls[n]->time, calls[n]->inputs));
    EXPECT_EQ(firstDifference(uninterrupted, rewound), -1);
}

TEST(ProgramStates, InstancesSteppedInTurnStayIndependent)
{
    const qm47test::Recording startupRec = load("startup_to_rated_power.qm47rec.xz");
    const qm47test::Recording dipRec = load("dip_to_half_voltage.qm47rec.xz");
    const auto startup = controlSteps(startupRec);
    const auto dip = controlSteps(dipRec);

    // Each run alone, then both at once, one step each in turn, on two further instances.
    std::vector<std::vector<double>> aloneStartup, aloneDip, turnStartup, turnDip;
    {
        Instance solo(model());
        solo.start();
        for (const auto* c : startup) aloneStartup.push_back(step(solo, c->time, c->inputs));
        solo.start();
        for (const auto* c : dip) aloneDip.push_back(step(solo, c->time, c->inputs));
    }
    Instance one(model()), two(model());
    one.start();
    two.start();
    for (std::size_t n = 0; n < std::max(startup.size(), dip.size()); ++n) {
        if (n < startup.size()) turnStartup.push_back(step(one, startup[n]->time, startup[n]->inputs));
        if (n < dip.size()) turnDip.push_back(step(two, dip[n]->time, dip[n]->inputs));
    }
    EXPECT_EQ(firstDifference(aloneStartup, turnStartup), -1);
    EXPECT_EQ(firstDifference(aloneDip, turnDip), -1);
}

} // namespace
