// The co-simulation unit loaded by path and driven through the fmi2 functions: the same
// outputs as the native interface replaying the same control steps, bit for bit, on any
// communication grid; independent instances; saved and serialised states; rejected calls.
#include <gtest/gtest.h>

#include "support/bits.h"
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "fmu_harness.h"
#include "qm47trx/qm47trx_io.h"
#include "signals/signal_table.h"
#include "qm47_ctrl.h"
#include "state_checksum.h"
#include "support/platform.h"

namespace {

using namespace fmutest;

// Communication points as whole multiples of 10 us (a control period is 15), so which
// control steps fall into which communication step is decided without rounding: step k
// (due at 15k) runs in the communication step [u(n), u(n+1)) that contains 15k.
constexpr int kPeriodUnits = 15;
// Converts the whole-number units into seconds only at the calls into the unit. The test keeps its
// position as an integer, so 15 units become 0.00015 s and no rounding error builds up in the
// test's own count, however many steps are taken.
constexpr double kUnit = 1e-5; // s

struct Grid {
    const char* name;
    // The list is cycled, step n taking entry n modulo its length. The uneven grid below adds up
    // to 246 units per cycle, which is not a multiple of 15, so the due times fall at shifting
    // places within its steps from one cycle to the next.
    std::vector<int> stepUnits; // communication step sizes, repeated until the end
};

// Names the first output whose bytes differ, or returns an empty string when all n agree.
// Comparing bytes instead of values makes 0.0 and -0.0 count as different and two NaNs with the
// same bits as equal, which == would get the other way round. The 17 digits are enough to tell any
// two different finite doubles apart in the message.
std::string ByteDiff(const double* a, const double* b, int n)
{
    for (int k = 0; k < n; ++k) {
        if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) {
            char text[160];
            std::snprintf(text, sizeof text, "output %d (%s): unit %.17g, native %.17g", k,
                          qm47::kOutputSignals[k].name, a[k], b[k]);
            return text;
        }
    }
    return "";
}

// Runs the unit over `endUnits` on the given grid with `source` inputs held over each
// communication step, and the native replay of the same control steps beside it; every
// communication point's outputs must be the native ones, bit for bit.
void ExpectSameAsNative(Unit& unit, const std::vector<int>& stepUnits, int endUnits,
                        const std::function<void(double, double*)>& source)
{
    // The replay stands beside the unit as the expected result. It runs whole control steps only
    // and knows nothing of communication points, so the loop below has to decide which steps are
    // due. The ASSERTs return from this function alone; a caller that goes on to another grid must
    // look at HasFatalFailure itself.
    NativeReplay native(NativeLibrary());
    double in[kInputs];
    StartInputs(in);
    source(0, in);
    unit.Start(in);
    int u = 0;
    // Counting starts at 1 because nothing is due at time 0. The first control step belongs to
    // time 15 units, one whole period after the start.
    int k = 1; // next control step
    // Ends at the first communication point at or beyond endUnits, so the last step may overshoot
    // when the grid does not divide it. The 120000 units used below are 1.2 s, or 8000 periods.
    for (std::size_t n = 0; u < endUnits; ++n) {
        const int h = stepUnits[n % stepUnits.size()];
        source(u * kUnit, in);
        unit.SetInputs(in);
        ASSERT_EQ(unit.DoStep(h * kUnit), F::fmi2OK) << "at " << u * kUnit << " s";
        // Runs every step due before the end of this communication step, with the same held inputs
        // the unit was given. The comparison is strict because the end point belongs to the next
        // step. With h = 100, the first interval runs k = 1 to 6 (due at 90, while 105 is too
        // late) and the second runs k = 7 to 13 (due at 195). With h = 15 the first interval runs
        // none.
        for (; k * kPeriodUnits < u + h; ++k) native.Step(in);
        u += h;
        double out[kOutputs];
        unit.Outputs(out);
        // Compared at each communication point, also where no control step ran. There the replay
        // still holds its previous record, so the unit must repeat its outputs unchanged.
        const std::string diff = ByteDiff(out, native.outputs(), kOutputs);
        ASSERT_EQ(diff, "") << "communication point " << u * kUnit << " s after " << native.steps()
                            << " control steps";
    }
}

TEST(Fmi2Unit, SameOutputsAsTheNativeInterfaceOnAnyCommunicationGrid)
{
    const Grid grids[] = {
        {"one control period", {15}},
        {"four control periods", {60}},
        {"1 ms, not a multiple of the period", {100}},
        {"uneven steps, some without a control step", {7, 1, 15, 40, 3, 150, 14, 16}},
    };
    // Each grid gets a new unit and, inside the helper, a new replay, so the grids are judged
    // independently. The trace adds the grid's name to a failure message. A fatal failure in one
    // grid ends the test, since the helper's ASSERT cannot do that from inside.
    for (const Grid& g : grids) {
        SCOPED_TRACE(g.name);
        Unit unit(g.name);
        ExpectSameAsNative(unit, g.stepUnits, 120000, [](double t, double* in) { HealthyGrid(t, in); });
        if (HasFatalFailure()) return;
    }
}

TEST(Fmi2Unit, OutputsFollowTheInputsOfTheDueTimeByOneControlPeriod)
{
    // At a 150 us grid, step k sees the inputs set at its due time k * 150 us and its
    // outputs are read at the next communication point; before step 1 they are a fresh
    // controller's record, 0 but for element 39 (55).
    Unit unit;
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    unit.Start(in);
    double out[kOutputs];
    unit.Outputs(out);
    // Checks the whole record before any step has run, so a unit that computed outputs during
    // initialization would show up here, not only in the start-up counter.
    for (int e = 0; e < kOutputs; ++e) EXPECT_EQ(out[e], e == QM47_OUT_ALWAYS_55 ? 55.0 : 0.0);
    ASSERT_EQ(unit.DoStep(kPeriod), F::fmi2OK); // [0, P): no step due
    unit.Outputs(out);
    EXPECT_EQ(out[QM47_OUT_STARTUP_COUNTER], 0.0);
    // The second period is the first interval that contains a due time, namely P itself, and the
    // counter going from 0 to 1 shows that exactly one control step ran. A unit that ran the step
    // at the end of the first interval would already have shown 1 above.
    ASSERT_EQ(unit.DoStep(kPeriod), F::fmi2OK); // [P, 2P): step 1
    unit.Outputs(out);
    EXPECT_EQ(out[QM47_OUT_ALWAYS_55], 55.0);
    EXPECT_EQ(out[QM47_OUT_STARTUP_COUNTER], 1.0);
}

TEST(Fmi2Unit, StartTimeShiftsTheControlSteps)
{
    // Started at 2.5 s, a unit runs the same steps as one started at 0, shifted.
    Unit late("late"), early("early");
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    late.Start(in, 2.5);
    early.Start(in);
    for (int n = 0; n < 400; ++n) {
        // The sizes cycle through 0.0001, 0.0002 and 0.0003 s, together 0.0006 s or four control
        // periods. Two of the three points in each cycle, at 0.0003 and 0.0006 s, therefore fall
        // exactly on due times. Sums that start from 2.5 round differently from sums that start
        // from 0, and this is where a step could slip into the neighbouring interval if the unit
        // did not allow for it.
        const double h = (n % 3 + 1) * 0.0001;
        ASSERT_EQ(late.DoStep(h), F::fmi2OK);
        ASSERT_EQ(early.DoStep(h), F::fmi2OK);
        double a[kOutputs], b[kOutputs];
        late.Outputs(a);
        early.Outputs(b);
        // The inputs stay as set at the start, so the only difference between the two units is the
        // time offset, and any differing bit comes from the choice of control steps.
        ASSERT_EQ(ByteDiff(a, b, kOutputs), "") << "step " << n;
    }
}

TEST(Fmi2Unit, TwoInstancesInOneProcessStayIndependent)
{
    // Each instance has its own replay. The two units are stepped alternately with different
    // inputs and one different setting, so state shared between them would push at least one away
    // from its replay.
    Unit a("healthy"), b("dipped");
    NativeReplay na(NativeLibrary()), nb(NativeLibrary());
    double inA[kInputs], inB[kInputs];
    StartInputs(inA);
    StartInputs(inB);
    HealthyGrid(0, inA);
    DippedGrid(0, 0.9, 0.4, inB);
    a.Start(inA);
    b.Start(inB);
    // Different tunable settings in b, set between communication steps.
    b.SetParameter("lowVoltageThreshold", 0.8);
    // The native interface takes its settings as elements of the input array, while the unit takes
    // them as parameters. The same value has to be given in both ways, or the dipped pair would
    // differ for a reason that has nothing to do with independence.
    inB[QM47_IN_LOW_VOLTAGE_THRESHOLD] = 0.8;
    for (int n = 0; n < 8000; ++n) {
        const double t = n * kPeriod;
        HealthyGrid(t, inA);
        DippedGrid(t, 0.9, 0.4, inB);
        a.SetInputs(inA);
        b.SetInputs(inB);
        // b is stepped before a although a was created first, so the result may not rest on
        // instances being called in the order of their creation.
        ASSERT_EQ(b.DoStep(kPeriod), F::fmi2OK);
        ASSERT_EQ(a.DoStep(kPeriod), F::fmi2OK);
        // The communication step n = 0 covers [0, P) and contains no due time, so the replays must
        // not move either. From n = 1 on, each communication step holds exactly one control step.
        if (n > 0) {
            na.Step(inA);
            nb.Step(inB);
        }
        double outA[kOutputs], outB[kOutputs];
        a.Outputs(outA);
        b.Outputs(outB);
        ASSERT_EQ(ByteDiff(outA, na.outputs(), kOutputs), "") << "healthy instance at " << t << " s";
        ASSERT_EQ(ByteDiff(outB, nb.outputs(), kOutputs), "") << "dipped instance at " << t << " s";
    }
    // Without this check the test could pass with two instances that behave alike. It shows that
    // the dip really reached b's low-voltage logic.
    double outB[kOutputs];
    b.Outputs(outB);
    EXPECT_EQ(outB[QM47_OUT_LV_ACTIVE], 1.0) << "the dip must show in b only";
}

// Advances a started unit by `steps` communication steps of one period on a healthy grid.
void Advance(Unit& unit, int steps)
{
    // The inputs are computed from the unit's own time, so a later call goes on with the grid
    // voltage where the last one stopped. The first period after a start at 0 has no step due, so
    // 6500 communication steps from there give 6499 control steps. A failed step returns from this
    // helper only, not from the calling test.
    double in[kInputs];
    StartInputs(in);
    for (int n = 0; n < steps; ++n) {
        HealthyGrid(unit.time, in);
        unit.SetInputs(in);
        ASSERT_EQ(unit.DoStep(kPeriod), F::fmi2OK);
    }
}

// Works like Advance but keeps the outputs of each communication step as one row. It uses EXPECT
// because an ASSERT can only be used in a function that returns void.
std::vector<std::vector<double>> Record(Unit& unit, int steps)
{
    std::vector<std::vector<double>> rows;
    double in[kInputs];
    StartInputs(in);
    for (int n = 0; n < steps; ++n) {
        HealthyGrid(unit.time, in);
        unit.SetInputs(in);
        EXPECT_EQ(unit.DoStep(kPeriod), F::fmi2OK);
        std::vector<double> out(kOutputs);
        unit.Outputs(out.data());
        rows.push_back(out);
    }
    return rows;
}

// Checks the number of rows first, since the loop indexes both lists alike. Each row is taken to
// hold kOutputs numbers, as Record makes them. Only the bits count, so repeated NaNs compare
// equal.
bool SameBits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (std::memcmp(a[n].data(), b[n].data(), kOutputs * sizeof(double)) != 0) return false;
    }
    return true;
}

TEST(Fmi2Unit, SerialisedStateContinuesBitIdenticallyInANewInstance)
{
    const FmuBinary& fmu = FmuBinary::Get();
    Unit a("original");
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    a.Start(in);
    // 6500 periods are 0.975 s. A state saved while the controller is moving carries filters,
    // timers and phase that a restore could lose unnoticed in a unit at rest.
    Advance(a, 6500); // into current control, the converter's current rising
    const std::vector<char> bytes = a.Serialize();

    Unit b("restored"); // instantiated only: the state brings its mode and time
    F::fmi2FMUstate s = nullptr;
    // Restoring takes three calls in this order: build a state object owned by b from the bytes,
    // copy it into b, free the object. It is freed before b runs on, so the steps recorded below
    // show that b does not depend on it any more.
    ASSERT_EQ(fmu.deSerializeFMUstate(b.c, bytes.data(), bytes.size(), &s), F::fmi2OK);
    ASSERT_EQ(fmu.setFMUstate(b.c, s), F::fmi2OK);
    ASSERT_EQ(fmu.freeFMUstate(b.c, &s), F::fmi2OK);
    EXPECT_EQ(s, nullptr);
    double tb = 0;
    // The harness keeps its own copy of the time and passes it as the communication point, which
    // the unit refuses unless it matches its own. After a restore that copy is out of date and has
    // to be read back from the unit.
    ASSERT_EQ(fmu.getRealStatus(b.c, F::fmi2LastSuccessfulTime, &tb), F::fmi2OK);
    b.time = tb;
    EXPECT_EQ(tb, a.time);
    // Saving the restored instance again must give the same bytes. This finds a field that is
    // written but not read back, even if it has no effect on the outputs of the next 2000 steps.
    EXPECT_EQ(b.Serialize(), bytes);

    // Both units start at the same time and the inputs depend on time alone, so the two recordings
    // get identical inputs without sharing anything.
    const auto rowsA = Record(a, 2000);
    const auto rowsB = Record(b, 2000);
    EXPECT_TRUE(SameBits(rowsA, rowsB));
}

TEST(Fmi2Unit, RestoredStateRepeatsTheSameSteps)
{
    const FmuBinary& fmu = FmuBinary::Get();
    Unit a;
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    a.Start(in);
    Advance(a, 5000);
    F::fmi2FMUstate s = nullptr;
    ASSERT_EQ(fmu.getFMUstate(a.c, &s), F::fmi2OK);
    const double t = a.time;
    const auto first = Record(a, 3000);
    ASSERT_EQ(fmu.setFMUstate(a.c, s), F::fmi2OK);
    // Restoring the state turns back the unit's clock but not the harness's. Without this line the
    // next step would be refused, and the grid inputs would be computed for the wrong time.
    a.time = t;
    EXPECT_TRUE(SameBits(Record(a, 3000), first));
    // A non-null handle passed to fmi2GetFMUstate asks for that state to be reused. The handle
    // must come back unchanged; it still names one object, so it is freed once, through s.
    F::fmi2FMUstate again = s; // a state is overwritten in place
    ASSERT_EQ(fmu.getFMUstate(a.c, &again), F::fmi2OK);
    EXPECT_EQ(again, s);
    ASSERT_EQ(fmu.freeFMUstate(a.c, &s), F::fmi2OK);
}

TEST(Fmi2Unit, StatesAreTheInstancesOwnAndFreedOnce)
{
    const FmuBinary& fmu = FmuBinary::Get();
    Unit a("a", true), b("b");
    double in[kInputs];
    StartInputs(in);
    a.Start(in);
    b.Start(in);
    F::fmi2FMUstate sa = nullptr, sb = nullptr;
    ASSERT_EQ(fmu.getFMUstate(a.c, &sa), F::fmi2OK);
    ASSERT_EQ(fmu.getFMUstate(b.c, &sb), F::fmi2OK);
    // The handle is a valid state, but b's. Ownership is checked as well as validity, so a host
    // that mixes up its instances gets an error and a keeps its contents.
    EXPECT_EQ(fmu.setFMUstate(a.c, sb), F::fmi2Error) << "another instance's state";
    double junk[8] = {};
    // Points at ordinary memory that was never handed out as a state. The unit has to recognise
    // this and must not pass the address on to the host's free function.
    F::fmi2FMUstate stranger = junk;
    EXPECT_EQ(fmu.freeFMUstate(a.c, &stranger), F::fmi2Error);
    EXPECT_TRUE(a.log.Has(F::fmi2Error, "logStatusError", "not a state of this unit"));
    // Given the state itself in place of its address (as the fmusim importer does when it
    // saves or restores a state file), the state is freed all the same, and only once.
    ASSERT_EQ(fmu.freeFMUstate(a.c, reinterpret_cast<F::fmi2FMUstate*>(sa)), F::fmi2OK);
    // sa still holds its old value, because the unit was given the state and not the address of
    // this variable and so could not clear it. Using it must end in an error, not in a read of
    // released memory.
    EXPECT_EQ(fmu.setFMUstate(a.c, sa), F::fmi2Error) << "a freed state";
    // The same state freed again in that form is recognised without being read.
    EXPECT_EQ(fmu.freeFMUstate(a.c, reinterpret_cast<F::fmi2FMUstate*>(sa)), F::fmi2OK);
    // A repeated free in this form returns fmi2OK with a warning, unlike the unknown pointer
    // above, which is an error. The test therefore looks for the message under the warning
    // category.
    EXPECT_TRUE(a.log.Has(F::fmi2OK, "logStatusWarning", "freed before"));
    // The regular form passes the address of the handle, which lets the unit set it to null.
    ASSERT_EQ(fmu.freeFMUstate(b.c, &sb), F::fmi2OK);
    EXPECT_EQ(sb, nullptr);
}

TEST(Fmi2Unit, DamagedSerialisedStatesAreRejected)
{
    const FmuBinary& fmu = FmuBinary::Get();
    Unit a;
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    a.Start(in);
    Advance(a, 100);
    const std::vector<char> good = a.Serialize();
    // One way to spoil the bytes, with a piece of the message that must be logged for it. Checking
    // the reason shows that the intended check refused the state and not some other one.
    struct Damage {
        const char* what;
        std::function<void(std::vector<char>&)> apply;
        const char* reason;
    };
    // The edits follow the layout: identification at byte 0, format version at 8, a count at 16,
    // and the numbers from byte 20, the mode being first. Truncation by 8 bytes keeps whole
    // numbers but loses the last one. Clearing the mode leaves the old checksum in place, so the
    // checksum is what reports it; a mode with a matching checksum is tried in the corruption test
    // further down.
    const Damage cases[] = {
        {"truncated", [](std::vector<char>& b) { b.resize(b.size() - 8); }, "bytes"},
        {"not a state", [](std::vector<char>& b) { b[0] = 'X'; }, "not a serialised state"},
        {"other format version", [](std::vector<char>& b) { b[8] = static_cast<char>(b[8] + 1); }, "format version"},
        {"other state layout", [](std::vector<char>& b) { b[16] = static_cast<char>(b[16] + 1); }, "numbers"},
        {"no valid mode", [](std::vector<char>& b) { std::memset(&b[20], 0, 8); }, "checksum does not match"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        // Each case damages its own copy, so the edits do not add up and the reported reason
        // belongs to this edit alone.
        std::vector<char> bytes = good;
        d.apply(bytes);
        F::fmi2FMUstate s = nullptr;
        EXPECT_EQ(fmu.deSerializeFMUstate(a.c, bytes.data(), bytes.size(), &s), F::fmi2Error);
        // A refusal must leave the handle null, so that a host ignoring the status has nothing to
        // restore. The instance that was asked to read the bytes must not change either.
        EXPECT_EQ(s, nullptr);
        EXPECT_TRUE(a.log.Has(F::fmi2Error, "logStatusError", d.reason));
        EXPECT_EQ(a.Serialize(), good);
    }
}

TEST(Fmi2Unit, SetupRefusesTimesWhereTheControlPeriodIsNotResolved)
{
    const FmuBinary& fmu = FmuBinary::Get();
    const double inf = std::numeric_limits<double>::infinity();
    struct Times {
        const char* what;
        double start;
        int stopDefined;
        double stop;
        const char* reason;
    };
    // The limit is 1e6 s in both directions. Near 1e17 neighbouring doubles are 16 s apart, so
    // adding 0.00015 s would not move the time at all; near 1e6 they are about 1.2e-10 s apart,
    // which resolves a period well. The last two cases use start times that are fine, so only the
    // stop time can be the reason.
    const Times cases[] = {
        {"start 1e17 s", 1e17, 0, 0, "start time"},
        {"start DBL_MAX", DBL_MAX, 0, 0, "start time"},
        {"start -inf", -inf, 0, 0, "start time"},
        {"stop beyond the limit", 0, 1, 2e6, "stop time"},
        {"stop before start", 10, 1, 5, "stop time"},
    };
    for (const Times& t : cases) {
        SCOPED_TRACE(t.what);
        Unit u;
        EXPECT_EQ(fmu.setupExperiment(u.c, 0, 0, t.start, t.stopDefined, t.stop), F::fmi2Error);
        EXPECT_TRUE(u.log.Has(F::fmi2Error, "logStatusError", t.reason));
    }
    Unit late;
    // Starts half a second below the limit with the stop time exactly on it. The limit belongs to
    // the allowed range, so a change of the comparison from <= to < would fail here.
    EXPECT_EQ(fmu.setupExperiment(late.c, 0, 0, 999999.5, 1, 1e6), F::fmi2OK) << "the limit itself";
}

TEST(Fmi2Unit, OutputsBeforeTheFirstControlStepAreAFreshControllersRecord)
{
    const FmuBinary& fmu = FmuBinary::Get();
    Unit u;
    double in[kInputs];
    StartInputs(in);
    u.Start(in);
    double out[kOutputs];
    u.Outputs(out);
    // Compares by value, which is enough because the expected record holds only 0 and 55. Element
    // 39 is the constant 55 output, and it must be there before any control step has written a
    // record.
    for (int e = 0; e < kOutputs; ++e) EXPECT_EQ(out[e], e == 39 ? 55 : 0) << qm47::kOutputSignals[e].name;
    (void)fmu;
}

// Byte offset of adapter double i and of a controller field in the serialised form.
constexpr std::size_t kHeader = 20;
// The adapter's part is six numbers of its own, then the inputs, then the outputs. After it come
// the controller's numbers and last the checksum. The offsets in these tests depend on this order,
// so a field added to the adapter's part has to be counted here.
constexpr std::size_t kAdapterDoubles = 6 + kInputs + kOutputs;
// Number 4, the time, lies at 20 + 32 = byte 52. The result is 4 bytes off a multiple of 8, since
// the header is 20 bytes long.
std::size_t AdapterOffset(std::size_t i) { return kHeader + 8 * i; }
// Relies on the controller's numbers being stored in the order and spacing of ControllerState
// itself, so that offsetof gives the distance in the byte form too.
#define CONTROLLER_OFFSET(field) (kHeader + 8 * kAdapterDoubles + offsetof(ControllerState, field))

// Copies the bytes out, because these offsets are not aligned for a double and reading through a
// cast pointer would be undefined.
double ReadDouble(const std::vector<char>& b, std::size_t at)
{
    double x;
    std::memcpy(&x, &b[at], 8);
    return x;
}
void WriteDouble(std::vector<char>& b, std::size_t at, double x) { std::memcpy(&b[at], &x, 8); }

// Writes the checksum that matches the (damaged) contents, as a deliberate forger would.
void Reseal(std::vector<char>& b)
{
    // The number of doubles after the header without the checksum, which is the last one. The
    // checksum covers these n numbers but not the header. They are copied into a vector first,
    // because StateChecksum takes an array of doubles and the bytes are not aligned as one.
    const std::size_t n = (b.size() - kHeader) / 8 - 1;
    std::vector<double> all(n);
    std::memcpy(all.data(), &b[kHeader], n * 8);
    WriteDouble(b, kHeader + 8 * n, qm47::StateChecksum(all.data(), n));
}

TEST(Fmi2Unit, ACorruptedStateIsRefusedOrRunsOnlyADisabledConverter)
{
    const FmuBinary& fmu = FmuBinary::Get();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Unit a;
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    a.Start(in);
    // 0.84 s of healthy operation brings the converter to run, which the check below confirms.
    // Damage to a controller that is switched off would prove little about the compare values.
    Advance(a, 5600);
    double out[kOutputs];
    a.Outputs(out);
    ASSERT_EQ(out[10], 1) << "the converter runs before the state is damaged";
    const std::vector<char> good = a.Serialize();
    // Ties the offsets above to the real size. If the layout changes in length, the test stops
    // here instead of damaging other fields than the ones named in the table.
    ASSERT_EQ(good.size(), kHeader + 8 * (kAdapterDoubles + kControllerStateDoubles + 1));

    // Where to strike, and what the adapter must do even when the checksum has been made to match.
    // A 0 does not mean that the state is accepted, only that either result is allowed.
    struct Field {
        const char* what;
        std::size_t at;
        int adapterCheck; // with a matching checksum, refused: 2 always, 1 beyond the time limit, 0 not always
    };
    const Field fields[] = {
        {"mode", AdapterOffset(0), 2},
        {"start time", AdapterOffset(1), 1},
        {"stop-time flag", AdapterOffset(2), 0},
        {"time", AdapterOffset(4), 1},
        {"steps run", AdapterOffset(5), 2},
        {"input: DC-link voltage", AdapterOffset(6 + QM47_IN_DC_VOLTAGE_TOTAL), 0},
        {"parameter: under-voltage delay", AdapterOffset(6 + QM47_IN_UNDER_VOLTAGE_DELAY1), 0},
        {"unused input element", AdapterOffset(6 + QM47_IN_UNUSED_14), 0},
        {"output: compare value", AdapterOffset(6 + kInputs + 0), 0},
        {"output: frequency", AdapterOffset(6 + kInputs + 31), 0},
        {"controller time", CONTROLLER_OFFSET(lastRunTime), 0},
        {"PLL phase", CONTROLLER_OFFSET(pll.pllPhase), 0},
        {"PLL cosine", CONTROLLER_OFFSET(pll.cos2Theta), 0},
        {"DC-link filter", CONTROLLER_OFFSET(meas.dcVoltageKv), 0},
        {"phase history index", CONTROLLER_OFFSET(pll.phaseHistoryIndex), 0},
        {"islanding timer", CONTROLLER_OFFSET(island.perturbationTimer), 0},
        {"start-up counter", CONTROLLER_OFFSET(step.startupCounter), 0},
        {"checksum", good.size() - 8, 0},
    };
    // Takes the stored number and gives its replacement. The constants ignore the argument, while
    // the bit flips need it.
    struct Value {
        const char* what;
        double (*apply)(double);
    };
    // Bit 63 is the sign, bit 0 the last digit of the fraction and bit 60 lies in the exponent,
    // where flipping it changes the size by a factor of 2 to the power 256. A flipped sign turns 0
    // into -0.0, which compares equal to 0, yet without a rewritten checksum it must be refused
    // like the rest. So the checksum has to work on bits and not on values.
    const Value values[] = {
        {"NaN", [](double) { return std::numeric_limits<double>::quiet_NaN(); }},
        {"+inf", [](double) { return std::numeric_limits<double>::infinity(); }},
        {"-inf", [](double) { return -std::numeric_limits<double>::infinity(); }},
        {"-1e300", [](double) { return -1e300; }},
        {"1e9", [](double) { return 1e9; }},
        {"DBL_MAX", [](double) { return DBL_MAX; }},
        {"sign flip", [](double x) { return qm47test::flipBit(x, 63); }},
        {"lowest bit flip", [](double x) { return qm47test::flipBit(x, 0); }},
        {"exponent bit flip", [](double x) { return qm47test::flipBit(x, 60); }},
    };
    (void)nan;
    (void)inf;
    for (const Field& f : fields) {
        for (const Value& v : values) {
            for (bool resealed : {false, true}) {
                // Rewriting the checksum would replace the damaged value with the right one, and
                // the state would be whole again.
                if (resealed && f.at == good.size() - 8) continue;
                SCOPED_TRACE(std::string(f.what) + ", " + v.what + (resealed ? ", checksum rewritten" : ""));
                std::vector<char> bytes = good;
                WriteDouble(bytes, f.at, v.apply(ReadDouble(good, f.at)));
                if (resealed) Reseal(bytes);
                Unit b("b");
                b.Start(in);
                F::fmi2FMUstate s = nullptr;
                const F::fmi2Status rc = fmu.deSerializeFMUstate(b.c, bytes.data(), bytes.size(), &s);
                const double written = ReadDouble(bytes, f.at);
                // These states must be refused: any whose checksum no longer matches, any with an
                // impossible mode or step count, and a time beyond the limit. The negated
                // comparison also catches NaN. For the start time, 1e9 ends here even with a
                // matching checksum, while a flipped sign stays within 1e6 and goes on to the next
                // test.
                if (!resealed || f.adapterCheck == 2 || (f.adapterCheck == 1 && !(std::fabs(written) <= 1e6))) {
                    ASSERT_EQ(rc, F::fmi2Error);
                    EXPECT_EQ(s, nullptr);
                    EXPECT_TRUE(b.log.Has(F::fmi2Error, "logStatusError", "damaged"));
                    continue;
                }
                // Beyond the refusals that are certain, the adapter may turn down further values,
                // for instance by checking fields against each other. That is allowed as long as
                // the reason is logged.
                if (rc != F::fmi2OK) { // refused by the adapter's checks
                    EXPECT_TRUE(b.log.Has(F::fmi2Error, "logStatusError", "damaged"));
                    continue;
                }
                ASSERT_EQ(fmu.setFMUstate(b.c, s), F::fmi2OK);
                // The time may be the very field that was changed, so it is taken from the damaged
                // bytes. With the original time the first step would be refused for the wrong
                // communication point.
                b.time = ReadDouble(bytes, AdapterOffset(4));
                for (int n = 0; n < 300; ++n) {
                    HealthyGrid(b.time, in);
                    b.SetInputs(in);
                    // Once a state has been accepted, stepping it must not fail. Bad contents have
                    // to show as a disabled converter and not as an error from fmi2DoStep.
                    ASSERT_EQ(b.DoStep(kPeriod), F::fmi2OK);
                    b.Outputs(out);
                    bool allFinite = true;
                    for (double y : out) allFinite = allFinite && std::isfinite(y);
                    // The six compare values matter only while the converter is enabled. NaN fails
                    // both comparisons, so it is caught together with values that are out of
                    // range.
                    if (out[10] == 1) {
                        for (int e = 0; e < 6; ++e) ASSERT_TRUE(out[e] >= 0 && out[e] <= 4688) << "compare " << e;
                    }
                    // A number that is not finite may appear in the record only with the enable
                    // output at 0. If that output is itself NaN, it is not equal to 0 and the
                    // assertion fails too.
                    ASSERT_TRUE(allFinite || out[10] == 0) << "communication step " << n;
                }
            }
        }
    }

    // A saved state written over by the importer after fmi2GetFMUstate is refused too.
    F::fmi2FMUstate s = nullptr;
    ASSERT_EQ(fmu.getFMUstate(a.c, &s), F::fmi2OK);
    // Flips a single bit inside the saved object through the handle. XOR is certain to change the
    // byte, whatever it held, where storing a constant might not.
    reinterpret_cast<unsigned char*>(s)[2000] ^= 0x10;
    EXPECT_EQ(fmu.setFMUstate(a.c, s), F::fmi2Error);
    EXPECT_TRUE(a.log.Has(F::fmi2Error, "logStatusError", "changed since it was saved"));
    EXPECT_EQ(a.Serialize(), good);
    // A state that is refused for its contents can still be freed, so the importer is not left
    // with memory it cannot give back.
    ASSERT_EQ(fmu.freeFMUstate(a.c, &s), F::fmi2OK);
}

// A bad call: fmi2Error, a logged reason, and the instance exactly as before, so that
// it goes on as if the call had not been made.
struct BadCall {
    const char* what;
    // Gets the started unit, so a case can use the unit's current time and make only one argument
    // wrong. The call returns the unit's own status and does not touch the harness's copy of the
    // time.
    std::function<F::fmi2Status(Unit&)> call;
    const char* reason;
};

TEST(Fmi2Unit, BadCallsAreRejectedWithAReasonAndChangeNothing)
{
    const FmuBinary& fmu = FmuBinary::Get();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const unsigned outputVr = ValueReference("compareUpperA");
    const unsigned ratingVr = ValueReference("ratedPowerSetting");
    const unsigned settingVr = ValueReference("underVoltageDelay1");
    const unsigned inputVr = ValueReference("activePowerSetpoint");
    // Value references run from 0 through the inputs, the outputs and then the parameters, so the
    // sum of the three counts is the first number not in use. The model description test checks
    // this numbering.
    const unsigned unknownVr = static_cast<unsigned>(qm47::kInputSignalCount + qm47::kOutputSignalCount +
                                                     qm47::kParameterCount);
    // The last three cases meet two different limits. A step of 1e300 s ends beyond the time limit
    // of 1e6 s. An hour stays within it but would need 24 million control steps. One million
    // periods are 150 s, so 150.01 s is just too long and tests the edge. The other cases each
    // break one rule on the value reference, the value, the mode or an optional function.
    const BadCall cases[] = {
        {"communication point not the unit's time", [](Unit& u) { return FmuBinary::Get().doStep(u.c, u.time + 0.001, kPeriod, 1); }, "is not the unit's time"},
        {"negative step size", [](Unit& u) { return FmuBinary::Get().doStep(u.c, u.time, -kPeriod, 1); }, "not negative"},
        {"NaN step size", [nan](Unit& u) { return FmuBinary::Get().doStep(u.c, u.time, nan, 1); }, "must be finite"},
        {"set an unknown value reference after a good one",
         [=](Unit& u) {
             // The good reference comes first on purpose. The call must be refused as a whole, so
             // the unit has to check the list before it writes the first value.
             const F::fmi2ValueReference vr[] = {inputVr, unknownVr};
             const double v[] = {1000, 1};
             return FmuBinary::Get().setReal(u.c, vr, 2, v);
         },
         "unknown value reference"},
        {"get an unknown value reference",
         [=](Unit& u) {
             double v[2] = {};
             const F::fmi2ValueReference vr[] = {outputVr, unknownVr};
             return FmuBinary::Get().getReal(u.c, vr, 2, v);
         },
         "unknown value reference"},
        {"set an output", [=](Unit& u) { const double v = 1; return FmuBinary::Get().setReal(u.c, &outputVr, 1, &v); }, "is an output"},
        {"NaN setting", [=](Unit& u) { return FmuBinary::Get().setReal(u.c, &settingVr, 1, &nan); }, "finite number"},
        {"infinite setting", [=](Unit& u) { return FmuBinary::Get().setReal(u.c, &settingVr, 1, &inf); }, "finite number"},
        {"setting out of range", [=](Unit& u) { const double v = -1; return FmuBinary::Get().setReal(u.c, &settingVr, 1, &v); }, "outside its range"},
        {"fixed rating after initialization", [=](Unit& u) { const double v = 3000; return FmuBinary::Get().setReal(u.c, &ratingVr, 1, &v); }, "fixed parameter"},
        {"integer variable", [](Unit& u) { const F::fmi2ValueReference vr = 0; const int v = 1; return FmuBinary::Get().setInteger(u.c, &vr, 1, &v); }, "unknown value reference"},
        {"boolean variable", [](Unit& u) { const F::fmi2ValueReference vr = 0; int v = 0; return FmuBinary::Get().getBoolean(u.c, &vr, 1, &v); }, "unknown value reference"},
        {"setup after initialization", [](Unit& u) { return FmuBinary::Get().setupExperiment(u.c, 0, 0, 0, 0, 0); }, "not allowed in step complete mode"},
        {"initialization again", [](Unit& u) { return FmuBinary::Get().enterInitializationMode(u.c); }, "not allowed in step complete mode"},
        {"leave initialization twice", [](Unit& u) { return FmuBinary::Get().exitInitializationMode(u.c); }, "not allowed in step complete mode"},
        {"directional derivative", [](Unit& u) { return FmuBinary::Get().getDirectionalDerivative(u.c, nullptr, 0, nullptr, 0, nullptr, nullptr); }, "not provided"},
        {"input derivatives", [](Unit& u) { return FmuBinary::Get().setRealInputDerivatives(u.c, nullptr, 0, nullptr, nullptr); }, "does not interpolate"},
        {"cancel a step", [](Unit& u) { return FmuBinary::Get().cancelStep(u.c); }, "no step in progress"},
        {"unknown log category", [](Unit& u) { const char* cat = "logEverything"; return FmuBinary::Get().setDebugLogging(u.c, 1, 1, &cat); }, "unknown log category"},
        {"restore a state that is not one", [](Unit& u) { double junk[4] = {}; return FmuBinary::Get().setFMUstate(u.c, junk); }, "not a state of this unit"},
        {"step of 1e300 s", [](Unit& u) { return FmuBinary::Get().doStep(u.c, u.time, 1e300, 1); }, "beyond the unit's time limit"},
        {"step of an hour", [](Unit& u) { return FmuBinary::Get().doStep(u.c, u.time, 3600, 1); }, "more than 1000000 control steps"},
        {"step of 150.01 s", [](Unit& u) { return FmuBinary::Get().doStep(u.c, u.time, 150.01, 1); }, "split it into shorter"},
    };
    double in[kInputs];
    StartInputs(in);
    HealthyGrid(0, in);
    // This unit gets no bad call. Its rows 2000 to 2049 are what every other unit must produce
    // after its rejected call.
    Unit reference("reference");
    reference.Start(in);
    Advance(reference, 2000);
    const auto expected = Record(reference, 50);
    for (const BadCall& b : cases) {
        SCOPED_TRACE(b.what);
        // A new unit for each case, brought to the same point as the reference, so a change left
        // behind by one call cannot hide or cause a failure in the next.
        Unit u;
        u.Start(in);
        Advance(u, 2000);
        const std::vector<char> before = u.Serialize();
        EXPECT_EQ(b.call(u), F::fmi2Error);
        EXPECT_TRUE(u.log.Has(F::fmi2Error, "logStatusError", b.reason))
            << (u.log.records.empty() ? "nothing logged" : u.log.records.back().message);
        // Two checks that complement each other: the saved form is compared at once, and the next
        // 50 steps would also show a change in something that is not part of the saved form.
        EXPECT_EQ(u.Serialize(), before);
        EXPECT_TRUE(SameBits(Record(u, 50), expected));
    }
    (void)fmu;
}

TEST(Fmi2Unit, CallsOutOfOrderAreRejected)
{
    const FmuBinary& fmu = FmuBinary::Get();
    double v = 0;
    const F::fmi2ValueReference vr = 0;
    {
        Unit u; // instantiated, not initialised
        // The four calls are refused one after another on the same unit, and then the regular
        // order is gone through. A refused call must therefore not move the unit to another mode.
        EXPECT_EQ(fmu.doStep(u.c, 0, kPeriod, 1), F::fmi2Error);
        EXPECT_EQ(fmu.getReal(u.c, &vr, 1, &v), F::fmi2Error);
        EXPECT_EQ(fmu.exitInitializationMode(u.c), F::fmi2Error);
        EXPECT_EQ(fmu.terminate(u.c), F::fmi2Error);
        EXPECT_TRUE(u.log.Has(F::fmi2Error, "logStatusError", "fmi2DoStep: not allowed in instantiated mode"));
        // Still usable in order.
        double in[kInputs];
        StartInputs(in);
        u.Start(in);
        EXPECT_EQ(u.DoStep(kPeriod), F::fmi2OK);
    }
    {
        Unit u;
        double in[kInputs];
        StartInputs(in);
        u.Start(in);
        ASSERT_EQ(fmu.terminate(u.c), F::fmi2OK);
        EXPECT_EQ(fmu.doStep(u.c, 0, kPeriod, 1), F::fmi2Error);
        EXPECT_EQ(fmu.setReal(u.c, &vr, 1, &v), F::fmi2Error);
        EXPECT_EQ(fmu.getReal(u.c, &vr, 1, &v), F::fmi2OK); // values stay readable
        // Reset brings the terminated unit back to where it can be set up again, so Start runs its
        // whole sequence a second time on the same instance.
        ASSERT_EQ(fmu.reset(u.c), F::fmi2OK);                // and a reset starts over
        u.Start(in);
        EXPECT_EQ(u.DoStep(kPeriod), F::fmi2OK);
    }
    {
        Unit u;
        // The stop time of 0.5 s lies before the start at 1 s. The refusal leaves the unit waiting
        // for a setup, so the corrected call below is accepted.
        EXPECT_EQ(fmu.setupExperiment(u.c, 0, 0, 1.0, 1, 0.5), F::fmi2Error);
        EXPECT_TRUE(u.log.Has(F::fmi2Error, "logStatusError", "stop time"));
        double in[kInputs];
        StartInputs(in);
        ASSERT_EQ(fmu.setupExperiment(u.c, 0, 0, 0, 1, 0.001), F::fmi2OK);
        ASSERT_EQ(fmu.enterInitializationMode(u.c), F::fmi2OK);
        ASSERT_EQ(fmu.exitInitializationMode(u.c), F::fmi2OK);
        // Ends at 0.0009 s, inside the stop time of 0.001 s. Another 0.0002 s would end at 0.0011
        // s and is refused as a whole, not shortened to fit.
        EXPECT_EQ(u.DoStep(0.0009), F::fmi2OK);
        EXPECT_EQ(u.DoStep(0.0002), F::fmi2Error);
        EXPECT_TRUE(u.log.Has(F::fmi2Error, "logStatusError", "past the stop time"));
    }
}

TEST(Fmi2Unit, InstantiationChecksTypeGuidAndName)
{
    const FmuBinary& fmu = FmuBinary::Get();
    // A refused instantiation returns null, so there is no instance to ask for the reason and the
    // logger is the only way to learn it. The last argument switches logging off, yet these errors
    // must arrive all the same.
    LogSink log;
    const F::fmi2CallbackFunctions cb = Callbacks(&log);
    const std::string guid = ModelDescriptionGuid();
    EXPECT_EQ(fmu.instantiate("x", F::fmi2ModelExchange, guid.c_str(), "", &cb, 0, 0), nullptr);
    EXPECT_TRUE(log.Has(F::fmi2Error, "logStatusError", "only co-simulation"));
    EXPECT_EQ(fmu.instantiate("x", F::fmi2CoSimulation, "{00000000-0000-0000-0000-000000000000}", "", &cb, 0, 0), nullptr);
    EXPECT_TRUE(log.Has(F::fmi2Error, "logStatusError", "is not this unit's"));
    EXPECT_EQ(fmu.instantiate("", F::fmi2CoSimulation, guid.c_str(), "", &cb, 0, 0), nullptr);
    EXPECT_TRUE(log.Has(F::fmi2Error, "logStatusError", "name is empty"));
    // The same arguments without a mistake must work, which shows that each refusal above was due
    // to the one argument that differed. This instance is not held by a Unit and has to be freed
    // by hand.
    F::fmi2Component c = fmu.instantiate("x", F::fmi2CoSimulation, guid.c_str(), "", &cb, 0, 0);
    EXPECT_NE(c, nullptr);
    fmu.freeInstance(c);
    EXPECT_STREQ(fmu.getVersion(), "2.0");
    EXPECT_STREQ(fmu.getTypesPlatform(), "default");
}

TEST(Fmi2Unit, MessagesGoToTheLoggerByCategoryAndNeverToStandardOutput)
{
#ifdef _WIN32
    GTEST_SKIP() << "captures standard output with POSIX descriptors; the unit's code is the same on Linux";
#else
    const FmuBinary& fmu = FmuBinary::Get();
    // Text that the test program has already buffered must leave before descriptor 1 is
    // redirected. Otherwise it would be flushed into the capture file later and be counted as
    // written by the unit.
    std::fflush(stdout);
    char path[] = "/tmp/qm47_fmi2_stdoutXXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    // Keeps the real standard output open under another number, so that it can be put back after
    // the capture.
    const int saved = dup(1);
    dup2(capture, 1);
    std::size_t quiet = 0, traced = 0;
    {
        // The unit lives only in this inner block, so freeing the instance also happens while the
        // output is captured.
        Unit u("logged", false);
        double in[kInputs];
        StartInputs(in);
        HealthyGrid(0, in);
        u.Start(in);
        Advance(u, 100);
        quiet = u.log.records.size(); // logging off: nothing
        const char* calls = "logCalls";
        // Only the call category is switched on. The checks below show what follows from that:
        // calls are traced, errors are still reported, and the warning of a discarded call stays
        // silent.
        ASSERT_EQ(fmu.setDebugLogging(u.c, 1, 1, &calls), F::fmi2OK);
        Advance(u, 10);
        traced = u.log.records.size() - quiet;
        const F::fmi2ValueReference vr = 9999;
        double v = 0;
        EXPECT_EQ(fmu.getReal(u.c, &vr, 1, &v), F::fmi2Error);
        EXPECT_EQ(fmu.getStatus(u.c, F::fmi2DoStepStatus, nullptr), F::fmi2Discard);
        EXPECT_TRUE(u.log.Has(F::fmi2OK, "logCalls", "fmi2DoStep"));
        EXPECT_TRUE(u.log.Has(F::fmi2Error, "logStatusError", "fmi2GetReal: unknown value reference 9999"));
        EXPECT_FALSE(u.log.Has(F::fmi2Discard, "logStatusWarning", "")) << "warnings were not switched on";
        for (const LogRecord& r : u.log.records) EXPECT_EQ(r.instance, "logged");
    }
    // Flushes while descriptor 1 is still the file, so that text printed through stdio and still
    // in the buffer is counted. Restoring the descriptor first would let it escape to the console.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The end position is the file's size in bytes. The results are checked only after the console
    // is back, so that a failure message can be read there and does not end up in the file.
    const off_t written = lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    EXPECT_EQ(quiet, 0u);
    // Each advance makes one call to set all the inputs and one to step, so 10 steps give 20
    // records.
    EXPECT_EQ(traced, 20u) << "fmi2SetReal and fmi2DoStep of 10 steps";
    EXPECT_EQ(written, 0) << "the unit wrote to standard output";
#endif
}

TEST(Fmi2Unit, ModelDescriptionStatesTheTableAndTheBinarysIdentity)
{
#ifndef QM47_FMU_MODEL_DESCRIPTION
    GTEST_SKIP() << "cross builds generate no model description; checked in the Linux build";
#else
    const std::string xml = ModelDescriptionText();
    std::vector<std::string> names;
    std::vector<unsigned> vrs;
    // Expects the value reference directly after the name, as the description is written. A
    // variable with its attributes in another order would not match and would be missed in the
    // list of names compared below.
    const std::regex var("<ScalarVariable name=\"([^\"]+)\" valueReference=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), var); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1].str());
        vrs.push_back(static_cast<unsigned>(std::stoul((*it)[2].str())));
    }
    // The names are compared as one ordered list, so a missing, doubled or moved variable fails as
    // well as a misspelt one.
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) expected.push_back(qm47::kInputSignals[k].name);
    for (std::size_t k = 0; k < qm47::kOutputSignalCount; ++k) expected.push_back(qm47::kOutputSignals[k].name);
    for (std::size_t k = 0; k < qm47::kParameterCount; ++k) expected.push_back(qm47::kParameters[k].name);
    EXPECT_EQ(names, expected);
    // Each reference must equal its position in the file. The references computed in these tests
    // from the signal counts depend on that.
    for (std::size_t k = 0; k < vrs.size(); ++k) EXPECT_EQ(vrs[k], k);
    for (const char* attribute :
         {"modelIdentifier=\"QM47TRX\"", "canHandleVariableCommunicationStepSize=\"true\"",
          "canBeInstantiatedOnlyOncePerProcess=\"false\"", "canGetAndSetFMUstate=\"true\"",
          "canSerializeFMUstate=\"true\"", "stepSize=\"0.00015\""}) {
        EXPECT_NE(xml.find(attribute), std::string::npos) << attribute;
    }
    Unit u; // instantiated with the description's GUID
    EXPECT_NE(u.c, nullptr);
#endif
}

TEST(Fmi2Unit, BinaryExportsOnlyTheFmi2Functions)
{
    // The controller inside is not reachable by the native entry points, so a process that
    // loads the unit and the native library side by side gets each one's own functions.
    std::string error;
    void* h = qm47test::openLibrary(QM47_FMU_BINARY, error);
    ASSERT_NE(h, nullptr) << error;
    for (const char* name : {"InitQM47TRX", "StepQM47TRX", "TerminateQM47TRX", "InitQM47TRXDLL"}) {
        EXPECT_EQ(qm47test::findEntryPoint(h, name), nullptr) << name;
    }
    // The counter-check for the loop above: the lookup does find a function that is exported, so
    // the null results mean hidden names and not a lookup that fails for everything.
    EXPECT_NE(qm47test::findEntryPoint(h, "fmi2DoStep"), nullptr);
    qm47test::closeLibrary(h);
}

}  // namespace
