// A recording replayed through an FMU instance (see fmi2_replay.h).
#include "fmi2_replay.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "qm47trx/qm47trx_io.h"
#include "signals/signal_table.h"
#include "support/library.h"

namespace fmi2replay {

namespace {

const fmi2import::ScalarVariable& variableFor(const fmi2import::ModelDescription& md, const char* name,
                                              const char* causality)
{
    const fmi2import::ScalarVariable& v = md.variable(name);
    if (v.causality != causality || v.type != "Real") {
        throw std::runtime_error(std::string("variable ") + name + " is a " + v.causality + " " + v.type + ", not a " +
                                 causality + " Real");
    }
    return v;
}

std::vector<double> valuesOf(const std::vector<std::pair<fmi2ValueReference, int>>& links, const std::vector<double>& x)
{
    std::vector<double> v;
    for (const auto& l : links) v.push_back(x[static_cast<std::size_t>(l.second)]);
    return v;
}

std::vector<fmi2ValueReference> referencesOf(const std::vector<std::pair<fmi2ValueReference, int>>& links)
{
    std::vector<fmi2ValueReference> vr;
    for (const auto& l : links) vr.push_back(l.first);
    return vr;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

Connections Connections::of(const fmi2import::ModelDescription& md)
{
    Connections c;
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) {
        const auto& s = qm47::kInputSignals[k];
        c.inputs.emplace_back(variableFor(md, s.name, "input").valueReference, s.element);
    }
    for (std::size_t k = 0; k < qm47::kParameterCount; ++k) {
        const auto& p = qm47::kParameters[k];
        const fmi2import::ScalarVariable& v = variableFor(md, p.name, "parameter");
        if (v.variability == "fixed") {
            c.fixed.emplace_back(v.valueReference, p.element);
        } else if (v.variability == "tunable") {
            c.tunable.emplace_back(v.valueReference, p.element);
        } else {
            throw std::runtime_error(std::string("parameter ") + p.name + " has variability " + v.variability);
        }
    }
    for (std::size_t k = 0; k < qm47::kOutputSignalCount; ++k) {
        const auto& s = qm47::kOutputSignals[k];
        c.outputs.emplace_back(variableFor(md, s.name, "output").valueReference, s.element);
    }
    return c;
}

Replay::Replay(const fmi2import::Fmu& fmu, const qm47test::Recording& rec, int hostSteps)
    : fmu_(fmu), rec_(rec), hostSteps_(hostSteps), h_(hostSteps * kHostStep), c_(Connections::of(fmu.description()))
{
    if (hostSteps < 1) throw std::invalid_argument("a communication step of at least one host step");
    if (rec.calls.empty()) throw std::invalid_argument("an empty recording");
    stepCalls_.push_back(0); // (no step 0)
    for (std::size_t i = 0; i < rec.calls.size(); ++i) {
        if (rec.calls[i].stepped) stepCalls_.push_back(i);
    }
}

long Replay::firstStepIn(long point) const
{
    // Control step k is due at host step 3k (k * 150 us); the unit runs it in communication
    // step n if n j <= 3k < (n + 1) j.
    const long k = (point * hostSteps_ + 2) / 3;
    return (k >= 1 && 3 * k < (point + 1) * hostSteps_ && k < static_cast<long>(stepCalls_.size())) ? k : 0;
}

long Replay::points() const { return static_cast<long>(rec_.calls.size()) / hostSteps_; }

const std::vector<double>& Replay::inputsAt(long point) const
{
    // The native host ran a control step at the first call at or after its due time (one
    // host step late where the sum of host steps fell short of it): a communication step
    // that runs control steps gets the inputs of the call that ran the first of them;
    // any other the inputs of the call at its time.
    if (const long k = firstStepIn(point)) return rec_.calls[stepCalls_[static_cast<std::size_t>(k)]].inputs;
    return point == 0 ? rec_.initInputs : rec_.calls[static_cast<std::size_t>(point * hostSteps_ - 1)].inputs;
}

void Replay::start(fmi2import::Slave& s) const
{
    const std::vector<double>& x0 = inputsAt(0);
    const std::vector<double>& settings = rec_.calls.front().inputs;
    // In the instantiated state: the parameters of the run.
    s.setReal(referencesOf(c_.fixed), valuesOf(c_.fixed, settings));
    s.setReal(referencesOf(c_.tunable), valuesOf(c_.tunable, settings));
    s.setupExperiment(rec_.startTime, std::nullopt);
    s.enterInitializationMode();
    s.setReal(referencesOf(c_.inputs), valuesOf(c_.inputs, x0));
    s.exitInitializationMode();
}

void Replay::startFrom(fmi2import::Slave& s, const std::vector<char>& state) const
{
    start(s);
    fmi2import::fmi2FMUstate saved = s.deserialize(state);
    s.setState(saved);
    s.freeState(saved);
}

const std::vector<std::vector<double>> &Replay::expectedOutputs() const
{
    if (expected_.empty()) expected_ = computeExpectedOutputs();
    return expected_;
}

std::vector<std::vector<double>> Replay::computeExpectedOutputs() const
{
    const long to = points();
    std::vector<std::vector<double>> expected(static_cast<std::size_t>(to));
    const int j = hostSteps_;
    // Before its first control step the unit's outputs are a fresh controller's record (0
    // but for the constant element), where a native host holds what it started with.
    std::vector<double> fresh(40, 0.0);
    fresh[QM47_OUT_ALWAYS_55] = 55;
    if (3 % j == 0) {
        // Every control step sees the inputs of the call that ran it natively: the outputs
        // at a communication point are those that call recorded for the last step before it.
        for (long n = 0; n < to; ++n) {
            const long last = std::min(((n + 1) * j - 1) / 3, static_cast<long>(stepCalls_.size()) - 1);
            expected[static_cast<std::size_t>(n)] =
                last >= 1 ? rec_.calls[stepCalls_[static_cast<std::size_t>(last)]].outputs : fresh;
        }
        return expected;
    }
    // Inputs held over the communication step: the native library given the same.
    static const qm47test::Library lib(QM47TRX_LIBRARY_PATH);
    std::vector<double> in = rec_.initInputs;
    std::vector<double> out = rec_.initOutputs;
    std::vector<uint8_t> params = rec_.parameterBlock;
    QM47Ctrl* ctrl = nullptr;
    if (lib.init(&ctrl, 0, 51, 40, 0, in.data(), out.data(), 0, params.data(), rec_.startTime, 0) != 0) {
        throw std::runtime_error("InitQM47TRX failed");
    }
    long k = 1;                                                         // next control step
    for (long n = 0; n < to; ++n) {
        // Control step k is due at host step 3k; it runs in communication step n if
        // n j <= 3k < (n + 1) j, with the inputs of point n.
        for (; 3 * k < (n + 1) * j && k < static_cast<long>(stepCalls_.size()); ++k) {
            in = inputsAt(n);
            // At the time of the call that ran step k natively: the gate runs exactly one step.
            lib.step(ctrl, 0, in.data(), out.data(), 0, params.data(), rec_.calls[stepCalls_[static_cast<std::size_t>(k)]].time);
        }
        expected[static_cast<std::size_t>(n)] = k > 1 ? out : fresh;
    }
    std::fflush(stdout); // the library announces its end on standard output
    lib.terminate(ctrl);
    return expected;
}

Outcome Replay::run(fmi2import::Slave& s, long from, long to) const
{
    if (from < 0 || to > points() || from > to) throw std::invalid_argument("communication points outside the recording");
    const std::vector<std::vector<double>> &expected = expectedOutputs();
    const std::vector<fmi2ValueReference> inputRefs = referencesOf(c_.inputs), tunableRefs = referencesOf(c_.tunable),
                                          outputRefs = referencesOf(c_.outputs);
    std::vector<double> fixed = valuesOf(c_.fixed, rec_.calls.front().inputs);
    std::vector<double> tunable = valuesOf(c_.tunable, rec_.calls.front().inputs);
    Outcome o;
    for (long n = from; n < to; ++n) {
        const double t = static_cast<double>(n) * h_;
        const std::vector<double>& x = inputsAt(n);
        if (!sameBits(valuesOf(c_.fixed, x), fixed)) {
            throw std::runtime_error("the recording changes a fixed parameter at " + std::to_string(t) + " s");
        }
        std::vector<double> now = valuesOf(c_.tunable, x);
        if (!sameBits(now, tunable)) {
            s.setReal(tunableRefs, now);
            tunable = now;
        }
        s.setReal(inputRefs, valuesOf(c_.inputs, x));
        const fmi2import::fmi2Status status = s.doStep(t, h_);
        if (status != fmi2import::fmi2OK) {
            o.firstDifference = "fmi2DoStep at " + std::to_string(t) + " s answered " + fmi2import::statusName(status);
            return o;
        }
        const std::vector<double> y = s.getReal(outputRefs);
        const std::vector<double>& want = expected[static_cast<std::size_t>(n)];
        for (std::size_t i = 0; i < y.size(); ++i) {
            const int e = c_.outputs[i].second;
            if (!qm47test::sameDouble(y[i], want[static_cast<std::size_t>(e)])) {
                char text[200];
                std::snprintf(text, sizeof text, "communication point %ld (%.6f s): output %d (%s) %.17g, native %.17g",
                              n + 1, (n + 1) * h_, e, qm47::kOutputSignals[static_cast<std::size_t>(e)].name, y[i],
                              want[static_cast<std::size_t>(e)]);
                o.firstDifference = text;
                return o;
            }
        }
        ++o.points;
    }
    return o;
}

}  // namespace fmi2replay
