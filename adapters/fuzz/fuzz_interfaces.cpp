// Fuzz test of both model interfaces against states and call sequences a host could hand
// them: random bit flips and special values in the IEEE/Cigre model's DoubleStates (with and
// without a matching checksum), mutated serialised states of the co-simulation unit, and
// random sequences of fmi2 calls. The adapters are linked in, so a sanitizer build checks
// their own memory accesses.
//
// Properties: every call returns (the test's timeout is the watchdog); a refused call
// changes nothing; whenever the converter is enabled its compare values are finite and in
// 0..4688. A state whose checksum was forged to match may still carry a huge but finite
// value into a reported quantity (an output other than 0..8 that is not finite while the
// converter runs): such records are counted, not failed.
//
//   qm47_interface_fuzz [cases]    (deterministic: a fixed seed)
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fmi2_api.h"
#include "fmu_variables.h"
#include "model_description.h"
#include "qm47trx/qm47trx_io.h"
#include "signals/signal_table.h"
#include "state_checksum.h"

extern "C" {
// Declared by hand with C linkage, because the adapter is linked into this program and not loaded
// by path.
const CigreModelInfo* Model_GetInfo(void);
int32_t Model_Initialize(CigreInstance*);
int32_t Model_Outputs(CigreInstance*);
}

namespace {

namespace F = qm47::fmi2;

// All random choices come from this one generator, so a case depends on every draw before it. An
// added or removed draw, or another number of cases, changes what the later tests see. To repeat a
// failure, run with the same count.
std::mt19937_64 rng(20261214);
int failures = 0;
// Kept apart from the failures. It is printed at the end but has no influence on the exit code.
long reportedNotFinite = 0;

void fail(const std::string& what)
{
    // Every violation is counted, but only the first 20 are printed, so one broken rule does not
    // flood the log.
    if (++failures <= 20) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

// Gives 0 to n - 1. n must not be 0, so callers that pick from a list check first that it is not
// empty.
std::uint64_t below(std::uint64_t n) { return rng() % n; }

// One draw in four is any 64-bit pattern, which can be a NaN with an unusual payload or a
// denormal. The others come from a list of values at the edges of range checks.
double special()
{
    const double values[] = {NAN, INFINITY, -INFINITY, DBL_MAX, -DBL_MAX, 1e300, -1e300, 1e9, -0.0, DBL_MIN};
    if (below(4) == 0) {
        const std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, 8);
        return x;
    }
    return values[below(sizeof values / sizeof values[0])];
}

void flipBit(void* p, std::size_t bytes)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    // Changes exactly one bit. Two calls can hit the same bit and cancel out, so a block may come
    // back unchanged from several flips.
    b[below(bytes)] ^= static_cast<unsigned char>(1u << below(8));
}

// Changes 1..4 doubles (special values) or flips 1..4 bits of a block of doubles.
void mutate(double* x, std::size_t n)
{
    const int count = 1 + static_cast<int>(below(4));
    const bool bits = below(2) == 0;
    for (int k = 0; k < count; ++k) {
        if (bits) {
            flipBit(x, n * sizeof(double));
        } else {
            x[below(n)] = special();
        }
    }
}

// The converter-output properties of one output record.
void checkOutputs(const double* y, const char* where)
{
    bool allFinite = true;
    for (int e = 0; e < QM47TRX_OUTPUT_COUNT; ++e) allFinite = allFinite && std::isfinite(y[e]);
    if (y[10] == 1) {
        for (int e = 0; e < 6; ++e) {
            // The comparison is negated so that NaN, which fails both halves, counts as out of
            // range.
            if (!(y[e] >= 0 && y[e] <= 4688)) fail(std::string(where) + ": enabled with compare value out of range");
        }
    }
    // A non-finite enable output is not equal to 0 either, so such a record is counted as well.
    if (!allFinite && y[10] != 0) ++reportedNotFinite;
}

// Native inputs of a healthy 690 V grid at control step n, as the model's input block.
void healthyInputs(long n, double* u)
{
    // Builds the record by element number first and then picks the elements in the order of the
    // signal table, which is the order of the model's inputs. 690 V between the lines gives a peak
    // of 0.69 * sqrt(2/3), about 0.563 kV, per phase, and the phases are a third of a turn apart.
    // u must have room for kInputSignalCount numbers.
    double x[QM47TRX_INPUT_COUNT] = {};
    const double t = n * 0.00015, w = 2 * 3.141592653589793 * 50, peak = 0.69 * std::sqrt(2.0 / 3.0);
    for (int k = 0; k < 3; ++k) x[QM47_IN_PHASE_VOLTAGE_A + k] = peak * std::sin(w * t - k * 2.0943951023931953);
    x[QM47_IN_DC_VOLTAGE_TOTAL] = 1.1;
    x[QM47_IN_DC_CAPACITOR2] = 0.55;
    x[QM47_IN_ACTIVE_POWER_SETPOINT] = 1000;
    x[QM47_IN_RUN_COMMAND] = 1;
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) u[k] = x[qm47::kInputSignals[k].element];
}

void fuzzIeeeCigre(int cases)
{
    const CigreModelInfo& info = *Model_GetInfo();
    // The model works on these blocks through the pointers stored in m below. They are sized once
    // and must keep their size, since a reallocation would leave m with old addresses.
    std::vector<double> u(info.NumInputPorts), y(info.NumOutputPorts), p(info.NumParameters);
    std::vector<double> states(info.NumDoubleStates);
    for (int i = 0; i < info.NumParameters; ++i) p[i] = info.ParametersInfo[i].DefaultValue.Real64_Val;
    CigreInstance m{};
    m.ExternalInputs = u.data();
    m.ExternalOutputs = y.data();
    m.Parameters = p.data();
    m.DoubleStates = states.data();
    Model_Initialize(&m);
    long n = 0;
    // 0.9 s of healthy operation. n keeps its value of 6000 afterwards, so the damaged states
    // continue with the grid phase that belongs to the saved one.
    for (; n < 6000; ++n) {
        healthyInputs(n, u.data());
        if (Model_Outputs(&m) != 0) fail("healthy step refused");
    }
    if (y[10] != 1) fail("the healthy run does not enable the converter");
    const std::vector<double> good = states;
    const std::size_t last = states.size() - 1;
    int acceptedUnsealed = 0;
    for (int c = 0; c < cases; ++c) {
        states = good;
        if (below(20) == 0) {
            for (double& x : states) x = special(); // a random block
        } else {
            mutate(states.data(), states.size());
        }
        const bool reseal = below(2) == 0;
        // The last number is the checksum, and it covers the numbers from index 1 up to the one
        // before it. With 10 states it stands at index 9 and covers the 8 numbers 1 to 8. Index 0
        // is outside it.
        if (reseal) states[last] = qm47::StateChecksum(states.data() + 1, last - 1);
        // Compared with the original because bit flips can cancel out or a value can be replaced
        // by itself, and accepting an unchanged state is right.
        const bool changed = std::memcmp(states.data(), good.data(), states.size() * sizeof(double)) != 0;
        const std::vector<double> before = states, outputsBefore = y;
        for (int k = 0; k < 20; ++k) {
            healthyInputs(n + k, u.data());
            const int32_t rc = Model_Outputs(&m);
            // Return code 2 is the refusal. It must leave both the states and the outputs as they
            // were. It is allowed only for k = 0, when the state is the damaged one; from then on
            // the model has written the state itself and has to accept it.
            if (rc == 2) {
                if (std::memcmp(before.data(), states.data(), states.size() * sizeof(double)) != 0 ||
                    std::memcmp(outputsBefore.data(), y.data(), y.size() * sizeof(double)) != 0) {
                    fail("IEEE/Cigre: a refused call changed the state or the outputs");
                }
                if (k > 0) fail("IEEE/Cigre: a state the model wrote was refused");
                break;
            }
            if (rc != 0) fail("IEEE/Cigre: unexpected return code");
            // Damage that was accepted without a matching checksum is counted for the summary but
            // is no failure. The output rules still have to hold for it.
            if (k == 0 && changed && !reseal) ++acceptedUnsealed;
            checkOutputs(y.data(), "IEEE/Cigre");
        }
    }
    std::printf("IEEE/Cigre: %d damaged states; %d changes went unseen by the checksum\n", cases, acceptedUnsealed);
}

// ---- co-simulation unit -------------------------------------------------------------------

void logger(F::fmi2ComponentEnvironment, F::fmi2String, F::fmi2Status, F::fmi2String, F::fmi2String, ...) {}

// The logger drops every message, since this program judges the return codes and values alone.
const F::fmi2CallbackFunctions kCallbacks = {logger, std::calloc, std::free, nullptr, nullptr};

F::fmi2Component newUnit()
{
    // Made on the first call and kept, because a unit is created for each random sequence.
    static const std::string guid = qm47::fmu::Guid();
    return fmi2Instantiate("fuzz", F::fmi2CoSimulation, guid.c_str(), "", &kCallbacks, F::fmi2False, F::fmi2False);
}

const std::vector<qm47::fmu::Variable>& vars() { return qm47::fmu::Variables(); }

void setHealthyInputs(F::fmi2Component c, long n)
{
    double u[64];
    F::fmi2ValueReference vr[64];
    healthyInputs(n, u);
    // The inputs come first among the value references, so their position in the table is also
    // their reference.
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) vr[k] = static_cast<F::fmi2ValueReference>(k);
    fmi2SetReal(c, vr, qm47::kInputSignalCount, u);
}

void checkUnitOutputs(F::fmi2Component c)
{
    const qm47::fmu::Layout l = qm47::fmu::VariableLayout();
    F::fmi2ValueReference vr[QM47TRX_OUTPUT_COUNT];
    double y[QM47TRX_OUTPUT_COUNT];
    for (unsigned k = 0; k < l.outputCount; ++k) vr[k] = l.firstOutput + k;
    // In a mode where the outputs cannot be read there is nothing to check, so a refusal is not a
    // failure here.
    if (fmi2GetReal(c, vr, l.outputCount, y) == F::fmi2OK) checkOutputs(y, "FMU");
}

// Goes through the whole save: take a state, ask for its size, write the bytes, free the state.
// Returns an empty vector if no state can be taken, so a comparison of two results still works.
std::vector<char> serialize(F::fmi2Component c)
{
    F::fmi2FMUstate s = nullptr;
    std::size_t size = 0;
    std::vector<char> bytes;
    if (fmi2GetFMUstate(c, &s) != F::fmi2OK) return bytes;
    fmi2SerializedFMUstateSize(c, s, &size);
    bytes.resize(size);
    fmi2SerializeFMUstate(c, s, bytes.data(), size);
    fmi2FreeFMUstate(c, &s);
    return bytes;
}

void fuzzSerialisedStates(int cases)
{
    F::fmi2Component a = newUnit();
    fmi2SetupExperiment(a, F::fmi2False, 0, 0, F::fmi2False, 0);
    fmi2EnterInitializationMode(a);
    fmi2ExitInitializationMode(a);
    double t = 0;
    for (long n = 0; n < 6000; ++n, t += 0.00015) {
        setHealthyInputs(a, n);
        fmi2DoStep(a, t, 0.00015, F::fmi2True);
    }
    const std::vector<char> good = serialize(a);
    const std::size_t header = 20, doubles = (good.size() - header) / 8 - 1;
    int accepted = 0;
    // b is only instantiated and takes its mode and time from the states. It is reused for all
    // cases, so each accepted state replaces whatever the previous one left behind.
    F::fmi2Component b = newUnit();
    for (int c = 0; c < cases; ++c) {
        std::vector<char> bytes = good;
        // One case in ten changes the length, from 0 to 15 bytes too many, and one in ten flips a
        // header bit. The other eight damage the numbers, half of them with a checksum computed
        // after the damage so that they get past that check.
        const int kind = static_cast<int>(below(10));
        if (kind == 0) {
            bytes.resize(below(bytes.size() + 16)); // truncated or padded
        } else if (kind == 1) {
            flipBit(bytes.data(), header); // the header
        } else {
            std::vector<double> x(doubles);
            std::memcpy(x.data(), &bytes[header], doubles * 8);
            mutate(x.data(), doubles);
            if (below(2) == 0) {
                const double sum = qm47::StateChecksum(x.data(), doubles);
                std::memcpy(&bytes[header + doubles * 8], &sum, 8);
            }
            std::memcpy(&bytes[header], x.data(), doubles * 8);
        }
        const std::vector<char> before = serialize(b);
        F::fmi2FMUstate s = nullptr;
        if (fmi2DeSerializeFMUstate(b, bytes.data(), bytes.size(), &s) != F::fmi2OK) {
            if (s != nullptr) fail("FMU: a refused state was handed out");
            if (serialize(b) != before) fail("FMU: a refused state changed the unit");
            continue;
        }
        ++accepted;
        // Everything that can be wrong with the bytes has to be found when they are read. An
        // accepted state must then be one that can be set.
        if (fmi2SetFMUstate(b, s) != F::fmi2OK) fail("FMU: a state it accepted cannot be set");
        double now = 0;
        // The forged state may carry another time than the original, so the communication point is
        // read from the unit. It then moves on only with steps that succeed.
        fmi2GetRealStatus(b, F::fmi2LastSuccessfulTime, &now);
        // Mixes ordinary sizes with ones the unit must refuse. 0.0137 s covers about 91 control
        // periods in one call. The outputs are checked after a refused step too.
        const double steps[] = {0, 1e-5, 0.00015, 0.001, 0.0137, 1e300, 3600, -1};
        for (int k = 0; k < 8; ++k) {
            setHealthyInputs(b, 6000 + k);
            const double h = steps[below(8)];
            if (fmi2DoStep(b, now, h, F::fmi2True) == F::fmi2OK) now += h;
            checkUnitOutputs(b);
        }
        fmi2FreeFMUstate(b, &s);
    }
    fmi2FreeInstance(a);
    fmi2FreeInstance(b);
    std::printf("FMU: %d mutated serialised states, %d accepted\n", cases, accepted);
}

// Random call sequences, saved states freed in both forms, twice included.
void fuzzCallOrders(int sequences)
{
    for (int q = 0; q < sequences; ++q) {
        F::fmi2Component c = newUnit();
        std::vector<F::fmi2FMUstate> states;
        std::vector<F::fmi2FMUstate> freed;
        double now = 0;
        // The return codes are mostly ignored, since many of these calls come in the wrong mode on
        // purpose. What counts is that each one returns and that the outputs which can be read
        // keep their rules.
        for (int k = 0; k < 40; ++k) {
            switch (below(12)) {
            case 0: fmi2SetupExperiment(c, F::fmi2False, 0, below(2) ? 0 : special(), below(2), special()); break;
            case 1: fmi2EnterInitializationMode(c); break;
            case 2: fmi2ExitInitializationMode(c); break;
            case 3: {
                // Reaches two numbers past the last variable to include unknown references. The
                // remainder in the next line keeps the lookup of a start value within the list for
                // those.
                const F::fmi2ValueReference vr = static_cast<F::fmi2ValueReference>(below(vars().size() + 2));
                const double v = below(2) ? special() : vars()[vr % vars().size()].start;
                fmi2SetReal(c, &vr, 1, &v);
                break;
            }
            case 4:
            case 5: {
                const double steps[] = {0, 1e-5, 0.00015, 0.001, 0.05, 1e300, 200, -1, NAN};
                const double h = steps[below(9)];
                double t = now;
                // Asks the unit for its time so that most steps are not refused just for a wrong
                // communication point. t starts from the last known time in case the query itself
                // is refused.
                fmi2GetRealStatus(c, F::fmi2LastSuccessfulTime, &t);
                setHealthyInputs(c, k);
                fmi2DoStep(c, t, h, F::fmi2True);
                fmi2GetRealStatus(c, F::fmi2LastSuccessfulTime, &now);
                checkUnitOutputs(c);
                break;
            }
            case 6: {
                F::fmi2FMUstate s = nullptr;
                if (fmi2GetFMUstate(c, &s) == F::fmi2OK) states.push_back(s);
                break;
            }
            case 7:
                if (!states.empty()) fmi2SetFMUstate(c, states[below(states.size())]);
                break;
            case 8:
                if (!states.empty()) {
                    const std::size_t i = below(states.size());
                    F::fmi2FMUstate s = states[i];
                    // The handle moves from the live list to the freed one, so case 7 does not
                    // pick it again, while case 9 can free it a second time.
                    freed.push_back(s);
                    states.erase(states.begin() + static_cast<long>(i));
                    if (below(2) == 0) {
                        fmi2FreeFMUstate(c, reinterpret_cast<F::fmi2FMUstate*>(s)); // the state itself
                    } else {
                        fmi2FreeFMUstate(c, &s);
                    }
                }
                break;
            case 9:
                if (!freed.empty()) { // a freed state again, in the state-itself form
                    F::fmi2FMUstate s = freed[below(freed.size())];
                    fmi2FreeFMUstate(c, reinterpret_cast<F::fmi2FMUstate*>(s));
                }
                break;
            case 10: fmi2Reset(c); break;
            default: fmi2Terminate(c); break;
            }
        }
        fmi2FreeInstance(c);
    }
    std::printf("FMU: %d random call sequences\n", sequences);
}

} // namespace

int main(int argc, char** argv)
{
    // A count that is not a number gives 0 and runs no damaged cases. The default of 3000 makes
    // 600 call sequences. The three parts share the generator, so their order is part of what
    // makes a run repeatable.
    const int cases = argc > 1 ? std::atoi(argv[1]) : 3000;
    fuzzIeeeCigre(cases);
    fuzzSerialisedStates(cases);
    fuzzCallOrders(cases / 5);
    std::printf("records from forged states with a reported quantity not finite while enabled: %ld\n",
                reportedNotFinite);
    if (failures != 0) {
        std::printf("%d property violations\n", failures);
        return 1;
    }
    std::printf("all properties hold\n");
    return 0;
}
