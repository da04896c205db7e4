#include "studies/scan.h"
#include "output/study_folder.h"

#include "formats/json_file.h"
#include "formats/output_file.h"
#include "formats/touchstone.h"
#include "output/scan_report.h"
#include "sim/controller_library.h"
#include "sim/simulation.h"
#include "studies/campaign.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qm47host {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kControlPeriod = 150e-6;  // s, the controller's step
constexpr double kMaxAmplitude = 0.2;      // pu; beyond it the scan is no longer small-signal
const Complex kJ(0.0, 1.0);

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void bad(const std::string &option, const std::string &what) {
    throw std::invalid_argument(fmt::format("--{}: {}", option, what));
}

bool finite(double v) { return std::isfinite(v); }

// Shared memory that forked processes write and the parent reads.
template <class T>
class SharedArray {
public:
    explicit SharedArray(size_t n) : n_(std::max<size_t>(n, 1)) {
        void *p = mmap(nullptr, n_ * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("cannot map shared memory for the scan");
        data_ = static_cast<T *>(p);
        std::fill(data_, data_ + n_, T{});
    }
    ~SharedArray() { munmap(data_, n_ * sizeof(T)); }
    SharedArray(const SharedArray &) = delete;
    SharedArray &operator=(const SharedArray &) = delete;
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

private:
    size_t n_;
    T *data_ = nullptr;
};

// The injected waveform: in the dq frame a cosine on one axis, in the sequence frame a
// rotating vector at f1 + fdq (positive) or f1 - fdq (mirror); ramped in with a raised
// cosine so that the network's slow modes are hardly excited.
class Injection : public SourceTerm {
public:
    Injection(bool series, ScanFrame frame, int which, double amplitude, double fdq, double f1, double phi,
              double t0, double ramp)
        : series_(series), frame_(frame), which_(which), a_(amplitude), wp_(kTwoPi * fdq), w1_(kTwoPi * f1),
          phi_(phi), t0_(t0), ramp_(ramp) {}
    void at(double t, std::array<double, 2> &seriesVoltage, std::array<double, 2> &shuntCurrent) override {
        const double tau = t - t0_;
        const double env = tau < ramp_ ? 0.5 * (1.0 - std::cos(kPi * tau / ramp_)) : 1.0;
        Complex x;
        if (frame_ == ScanFrame::Dq) {
            const Complex axis = which_ == 0 ? Complex(1.0) : kJ;
            x = a_ * env * std::cos(wp_ * tau) * axis * std::polar(1.0, phi_ + w1_ * tau);
        } else {
            const double w = which_ == 0 ? w1_ + wp_ : w1_ - wp_;
            x = a_ * env * std::polar(1.0, phi_ + w * tau);
        }
        const std::array<double, 2> v{x.real(), x.imag()};
        if (series_) seriesVoltage = v;
        else shuntCurrent = v;
        lastShunt_ = series_ ? Complex() : x;
    }
    Complex lastShunt() const { return lastShunt_; }

private:
    bool series_;
    ScanFrame frame_;
    int which_;
    double a_, wp_, w1_, phi_, t0_, ramp_;
    Complex lastShunt_;
};

// The device current: into everything on the converter's side of the point of connection.
Complex deviceCurrent(const Plant &p, Complex shunt) {
    const auto ig = p.gridBranchCurrentAlphaBeta();
    return shunt - Complex(ig[0], ig[1]);
}
Complex pccVoltage(const Plant &p) {
    const auto v = p.pccVoltageAlphaBeta();
    return {v[0], v[1]};
}

struct BaselineSample {
    double v[2], i[2];
};

class BaselineCapture : public RecordSink {
public:
    BaselineCapture(const Simulation &sim, long n0, SharedArray<BaselineSample> &buf, long count)
        : sim_(sim), n0_(n0), buf_(buf), count_(count) {}
    void add(const double *) override {
        const long k = sim_.stepIndex() - n0_;
        if (k < 1 || k > count_) return;
        const Complex v = pccVoltage(sim_.plant()), i = deviceCurrent(sim_.plant(), {});
        buf_[k - 1] = {{v.real(), v.imag()}, {i.real(), i.imag()}};
    }

private:
    const Simulation &sim_;
    long n0_;
    SharedArray<BaselineSample> &buf_;
    long count_;
};

// What one injection run leaves: the two bins of the response's voltage and current.
struct RunSlot {
    int done = 0;
    double v[4], i[4];  // bin at f1 + fdq (re, im), bin at f1 - fdq (re, im)
};

// Single-bin DFTs of (run - baseline) over the window, at f1 + fdq and f1 - fdq.
class ResponseCapture : public RecordSink {
public:
    ResponseCapture(const Simulation &sim, const Injection &inj, const SharedArray<BaselineSample> &base, long n0,
                    long first, long count, double fdq, double f1, double phi)
        : sim_(sim), inj_(inj), base_(base), n0_(n0), first_(first), count_(count),
          wa_(kTwoPi * (f1 + fdq)), wb_(kTwoPi * (f1 - fdq)), phi_(phi), h_(sim.step()) {}
    void add(const double *) override {
        const long k = sim_.stepIndex() - n0_;
        if (k < first_ || k >= first_ + count_) return;
        const BaselineSample &b = base_[k - 1];
        const Complex dv = pccVoltage(sim_.plant()) - Complex(b.v[0], b.v[1]);
        const Complex di = deviceCurrent(sim_.plant(), inj_.lastShunt()) - Complex(b.i[0], b.i[1]);
        const double tau = static_cast<double>(k) * h_;
        const Complex ea = std::polar(1.0, -(phi_ + wa_ * tau)), eb = std::polar(1.0, -(phi_ + wb_ * tau));
        va_ += dv * ea;
        vb_ += dv * eb;
        ia_ += di * ea;
        ib_ += di * eb;
    }
    void store(RunSlot &slot) const {
        const double n = static_cast<double>(count_);
        const Complex r[4] = {va_ / n, vb_ / n, ia_ / n, ib_ / n};
        slot.v[0] = r[0].real(), slot.v[1] = r[0].imag(), slot.v[2] = r[1].real(), slot.v[3] = r[1].imag();
        slot.i[0] = r[2].real(), slot.i[1] = r[2].imag(), slot.i[2] = r[3].real(), slot.i[3] = r[3].imag();
        slot.done = 1;
    }

private:
    const Simulation &sim_;
    const Injection &inj_;
    const SharedArray<BaselineSample> &base_;
    long n0_, first_, count_;
    double wa_, wb_, phi_, h_;
    Complex va_, vb_, ia_, ib_;
};

Matrix2 solve(const Complex i[4], const Complex v[4]) {
    // I = Y V with the two injections as columns: Y = I V^-1.
    const Complex det = v[0] * v[3] - v[1] * v[2];
    const Matrix2 inv = {v[3] / det, -v[1] / det, -v[2] / det, v[0] / det};
    return {i[0] * inv[0] + i[1] * inv[2], i[0] * inv[1] + i[1] * inv[3], i[2] * inv[0] + i[3] * inv[2],
            i[2] * inv[1] + i[3] * inv[3]};
}

// The admittance from the two runs of one amplitude, in the scan's frame.
Matrix2 admittance(const RunSlot &r0, const RunSlot &r1, ScanFrame frame) {
    // Columns: injection 0 and 1; rows: (bin a, conjugate of bin b) -> sequence frame.
    const RunSlot *r[2] = {&r0, &r1};
    Complex v[4], i[4];
    for (int c = 0; c < 2; ++c) {
        v[c] = Complex(r[c]->v[0], r[c]->v[1]);
        v[2 + c] = Complex(r[c]->v[2], -r[c]->v[3]);
        i[c] = Complex(r[c]->i[0], r[c]->i[1]);
        i[2 + c] = Complex(r[c]->i[2], -r[c]->i[3]);
    }
    const Matrix2 m = solve(i, v);
    return frame == ScanFrame::Dq ? sequenceToDq(m) : m;
}

double relativeDeviation(const Matrix2 &a, const Matrix2 &b) {
    double num = 0.0, den = 0.0;
    for (int k = 0; k < 4; ++k) {
        num += std::norm(a[k] - b[k]);
        den += std::norm(a[k]);
    }
    return den > 0.0 ? std::sqrt(num / den) : 0.0;
}

// SIGTERM, SIGINT and SIGHUP stop a scan as they stop a campaign: the running processes are
// stopped, nothing is written, and the scan says so and exits 128 + the signal (a sharded
// part's file is written only when the part is complete, so --resume skips only whole parts).
// ScanStopped is thrown for it, not as an exception a writer's catch would take.
struct ScanStopped {
    int signal;
};

// The stop signals of the scan running in this process (set by runScan).
const StudyStopSignals *g_scanSignals = nullptr;
int scanStopSignal() { return g_scanSignals != nullptr ? g_scanSignals->received() : 0; }

// Stops and reaps the running processes of an interrupted scan.
void stopForked(const std::map<pid_t, int> &running) {
    for (const auto &r : running) kill(r.first, SIGTERM);
    for (const auto &r : running) {
        int status = 0;
        while (waitpid(r.first, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Runs `count` items, each in a process forked from this one, at most `jobs` at a time.
// Throws ScanStopped when a stop signal arrives.
void forEachForked(int count, int jobs, const std::function<void(int)> &item, const std::function<void()> &finished) {
    std::map<pid_t, int> running;
    int next = 0;
    while (next < count || !running.empty()) {
        while (next < count && static_cast<int>(running.size()) < jobs && scanStopSignal() == 0) {
            const pid_t pid = fork();
            if (pid < 0) {
                stopForked(running);
                throw std::runtime_error("cannot start a scan process (fork failed)");
            }
            if (pid == 0) {
                // The process measures; the scan that forked it decides when to stop.
                StudyStopSignals::defaultActionsInChild();
                int rc = 0;
                try {
                    item(next);
                } catch (...) {
                    rc = 1;
                }
                _exit(rc);
            }
            running[pid] = next++;
        }
        if (const int sig = scanStopSignal()) {
            stopForked(running);
            throw ScanStopped{sig};
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) throw std::runtime_error("lost a scan process");
        if (running.erase(pid) && finished) finished();
    }
}
}  // namespace

ScanAnalysisInput analysisInput(const ScanResult &r, const ScanSettings &st, const Scenario &s) {
    ScanAnalysisInput in;
    in.frame = st.frame;
    in.fundamental = r.fundamental;
    in.ratedPowerW = s.plant.ratedPowerW;
    in.ratedVoltage = s.plant.ratedVoltage;
    in.nominalFrequency = s.plant.nominalFrequency;
    return in;
}

std::vector<PlannedPoint> planScan(const ScanSettings &st, const Scenario &s) {
    const double f1 = s.initialGridFrequency;
    const double h = s.step;
    for (int k = 0; k < 2; ++k) {
        const double a = st.amplitude[k];
        if (!finite(a) || !(a > 0.0) || a > kMaxAmplitude)
            bad("amplitude", fmt::format("expected above 0 and at most {} pu, found {}", kMaxAmplitude, a));
    }
    if (!finite(st.window) || !(st.window > 0.0) || st.window > 100.0)
        bad("window", fmt::format("expected 0 ... 100 s, found {}", st.window));
    if (!finite(st.settle) || st.settle < 0.0 || st.settle > 100.0)
        bad("settle", fmt::format("expected 0 ... 100 s, found {}", st.settle));
    if (!finite(st.linearityFactor) || !(st.linearityFactor > 0.0) || st.linearityFactor == 1.0 ||
        st.linearityFactor > 10.0)
        bad("linearity-factor", fmt::format("expected above 0, at most 10 and not 1, found {}", st.linearityFactor));
    if (!finite(st.linearityThreshold) || !(st.linearityThreshold > 0.0))
        bad("linearity-threshold", fmt::format("expected above 0, found {}", st.linearityThreshold));
    if (st.linearity && st.amplitude[0] * st.linearityFactor > kMaxAmplitude)
        bad("linearity-factor", "the second amplitude would be above the largest one allowed");
    // The snapshot is settled in one run: as long as the longest scenario at most.
    if (st.at >= 0.0 && (!finite(st.at) || st.at < 0.1 || st.at > 3600.0))
        bad("at", fmt::format("expected 0.1 ... 3600 s, found {}", st.at));
    for (const auto &g : st.grids)
        if (!finite(g.scr) || !(g.scr >= 1.0) || !finite(g.xOverR) || !(g.xOverR > 0.0))
            bad("grid", fmt::format("expected SCR >= 1 and X/R > 0, found {}/{}", g.scr, g.xOverR));
    const double perPeriod = 1.0 / (f1 * h);
    if (std::fabs(perPeriod - std::round(perPeriod)) > 1e-9 * perPeriod)
        bad("step", fmt::format("the scenario's step_us ({:g} us) must divide the grid period ({:g} Hz) exactly",
                                h * 1e6, f1));
    const long stepsPerPeriod = std::lround(perPeriod);

    std::vector<double> requested = st.frequencies;
    const std::string listOption = st.frequencies.empty() ? "to" : "frequencies";
    if (requested.empty()) {
        if (!finite(st.from) || !(st.from > 0.0)) bad("from", fmt::format("expected above 0 Hz, found {}", st.from));
        if (!finite(st.to) || !(st.to > st.from)) bad("to", fmt::format("expected above --from, found {}", st.to));
        if (st.points < 1 || st.points > 10000)
            bad("points", fmt::format("expected 1 ... 10000, found {}", st.points));
        for (int k = 0; k < st.points; ++k)
            requested.push_back(st.points == 1 ? st.from
                                               : st.from * std::pow(st.to / st.from, k / (st.points - 1.0)));
    }
    // The controller samples every 150 us: both bins, f1 +- fdq, must stay below half its rate.
    const double limit = 0.5 / kControlPeriod;
    std::vector<PlannedPoint> plan;
    for (double f : requested) {
        if (!finite(f) || !(f > 0.0)) bad(listOption, fmt::format("expected frequencies above 0 Hz, found {}", f));
        const double fdq = st.frame == ScanFrame::Dq ? f : f - f1;
        if (f1 + std::fabs(fdq) >= limit)
            bad(listOption, fmt::format("{:g} Hz is above the sampling limit: the controller runs every {:g} us, so "
                                        "f1 + |fdq| must stay below {:g} Hz ({:g} Hz in the {} frame)",
                                        f, kControlPeriod * 1e6, limit,
                                        st.frame == ScanFrame::Dq ? limit - f1 : limit,
                                        st.frame == ScanFrame::Dq ? "dq" : "sequence"));
        if (std::fabs(fdq) < 1e-9) bad(listOption, fmt::format("{:g} Hz is the fundamental itself", f));
        if (st.window * std::fabs(fdq) < 1.0 - 1e-9)
            bad("window", fmt::format("{:g} s is shorter than one period of {:g} Hz (the lowest frequency needs "
                                      "{:g} s)", st.window, std::fabs(fdq), 1.0 / std::fabs(fdq)));
        // Whole periods of the fundamental, at least the window; the fewest that put the
        // frequency within 0.5 % of the one asked for (else the closest within twice the window).
        const long m0 = static_cast<long>(std::ceil(st.window * f1 - 1e-9));
        long bestM = m0;
        double bestErr = 1e300, bestF = 0.0;
        for (long m = m0; m <= 2 * m0; ++m) {
            const double t = m / f1;
            const double n = std::max(1.0, std::round(std::fabs(fdq) * t));
            const double snapped = n / t;
            const double err = std::fabs(snapped - std::fabs(fdq)) / std::fabs(fdq);
            if (err < bestErr - 1e-12) bestErr = err, bestM = m, bestF = snapped;
            if (err <= 0.005) break;
        }
        PlannedPoint p;
        p.requested = f;
        p.dqFrequency = fdq < 0 ? -bestF : bestF;
        p.frequency = st.frame == ScanFrame::Dq ? p.dqFrequency : p.dqFrequency + f1;
        p.windowSteps = bestM * stepsPerPeriod;
        if (f1 + std::fabs(p.dqFrequency) >= limit)
            bad(listOption, fmt::format("{:g} Hz is above the sampling limit ({:g} Hz)", f, limit));
        plan.push_back(p);
    }
    // Two requests that land on the same frequency are measured once.
    std::sort(plan.begin(), plan.end(), [](const PlannedPoint &a, const PlannedPoint &b) { return a.frequency < b.frequency; });
    plan.erase(std::unique(plan.begin(), plan.end(),
                           [](const PlannedPoint &a, const PlannedPoint &b) { return a.frequency == b.frequency; }),
               plan.end());
    return plan;
}

namespace {
// The measurement from the state `sim` holds now (its own grid).
ScanResult measureFrom(Simulation &sim, const Scenario &s, const ScanSettings &st, const std::vector<PlannedPoint> &plan,
                       int jobs, const ScanProgress &progress, long fundamentalSteps) {
    ScanResult r;
    r.plan = plan;
    const double h = s.step;
    r.at = sim.time();
    const long n0 = sim.stepIndex();
    const double f1 = sim.plant().grid().frequency();
    r.fundamental = f1;
    const long settleSteps = std::lround(st.settle / h);
    long maxWindow = fundamentalSteps;
    if (maxWindow <= 0)
        for (const auto &p : plan) maxWindow = std::max(maxWindow, p.windowSteps);
    const long total = settleSteps + maxWindow;

    // The baseline: the same stretch without injection, from the same state.
    const auto t1 = Clock::now();
    SharedArray<BaselineSample> base(static_cast<size_t>(total));
    SharedArray<int> baseDone(1);
    forEachForked(1, 1, [&](int) {
        BaselineCapture cap(sim, n0, base, total);
        sim.setSinks({&cap});
        sim.runUntil(static_cast<double>(n0 + total) * h);
        baseDone[0] = 1;
    }, {});
    if (!baseDone[0]) throw std::runtime_error("the run without injection failed");
    r.timing.baseline = since(t1);

    // The d axis on the fundamental of the point-of-connection voltage over the first
    // whole periods of the window.
    const long periodSteps = std::lround(1.0 / (f1 * h));
    const long fundSteps = std::max(periodSteps, (maxWindow / periodSteps) * periodSteps);
    Complex v1, i1;
    for (long k = settleSteps + 1; k <= settleSteps + fundSteps && k <= total; ++k) {
        const Complex e = std::polar(1.0, -kTwoPi * f1 * static_cast<double>(k) * h);
        v1 += Complex(base[k - 1].v[0], base[k - 1].v[1]) * e;
        i1 += Complex(base[k - 1].i[0], base[k - 1].i[1]) * e;
    }
    v1 /= static_cast<double>(fundSteps);
    i1 /= static_cast<double>(fundSteps);
    const double phi = std::arg(v1);
    const double vPeak = s.plant.ratedVoltage * kSqrt2 / kSqrt3;
    r.pccVoltagePu = std::abs(v1) / vPeak;
    double srcAngle = std::fmod(sim.plant().grid().angle(), kTwoPi);
    r.pccAngleDeg = std::remainder(phi - srcAngle, kTwoPi) * 180.0 / kPi;
    // Exported power: the device current flows into the converter, so the export is -i.
    // P exported and Q supplied, as the loop's power channels (Q = 1.5 Im(v conj(i_export))).
    const Complex sPower = 1.5 * v1 * std::conj(-i1);
    r.activePowerKw = sPower.real() * 1e-3;
    r.reactivePowerKvar = sPower.imag() * 1e-3;

    // The injection runs: point, injection (0, 1), amplitude (0, or 1 for the linearity check).
    const int levels = st.linearity ? 2 : 1;
    const int count = static_cast<int>(plan.size()) * 2 * levels;
    SharedArray<RunSlot> slots(static_cast<size_t>(count));
    const double iPeak = s.plant.ratedPowerW / (kSqrt3 * s.plant.ratedVoltage) * kSqrt2;
    const double base1 = st.seriesVoltage ? vPeak : iPeak;
    int done = 0;
    const auto t2 = Clock::now();
    if (progress) progress(0, count);
    forEachForked(count, std::max(1, jobs), [&](int item) {
        const size_t p = static_cast<size_t>(item / (2 * levels));
        const int which = (item / levels) % 2;
        const int level = item % levels;
        const PlannedPoint &pp = plan[p];
        const double amp = st.amplitude[which] * (level ? st.linearityFactor : 1.0) * base1;
        Injection inj(st.seriesVoltage, st.frame, which, amp, pp.dqFrequency, f1, phi, r.at,
                      0.5 * settleSteps * h);
        ResponseCapture cap(sim, inj, base, n0, settleSteps + 1, pp.windowSteps, pp.dqFrequency, f1, phi);
        sim.setSourceTerm(&inj);
        sim.setSinks({&cap});
        sim.runUntil(static_cast<double>(n0 + settleSteps + pp.windowSteps) * h);
        cap.store(slots[static_cast<size_t>(item)]);
    }, [&] {
        if (progress) progress(++done, count);
    });
    r.timing.points = since(t2);
    r.timing.runs = count;

    const auto t3 = Clock::now();
    for (size_t p = 0; p < plan.size(); ++p) {
        auto slot = [&](int which, int level) -> const RunSlot & {
            const RunSlot &x = slots[p * 2 * levels + which * levels + level];
            if (!x.done)
                throw std::runtime_error(fmt::format("the injection run at {:g} Hz failed", plan[p].frequency));
            return x;
        };
        ScanPoint pt;
        pt.frequency = plan[p].frequency;
        pt.dqFrequency = plan[p].dqFrequency;
        pt.y = admittance(slot(0, 0), slot(1, 0), st.frame);
        if (st.linearity) {
            pt.linearityDeviation = relativeDeviation(pt.y, admittance(slot(0, 1), slot(1, 1), st.frame));
            pt.nonlinear = pt.linearityDeviation > st.linearityThreshold;
        }
        r.points.push_back(pt);
    }
    r.timing.analysis = since(t3);
    return r;
}


// Judges the operating point over [from, to] from the run's rows; trips count from the
// first row it sees.
class SteadyCapture : public RecordSink {
public:
    SteadyCapture(double from, double to) {
        stats_.from = from;
        stats_.to = to;
        const auto &flags = controllerFlags();
        for (size_t f = 0; f < flags.size(); ++f)
            if (flags[f].isTrip) tripChannels_.push_back(kFirstFlagChannel + static_cast<int>(f));
    }
    void add(const double *row) override {
        const double t = row[kTime];
        if (stats_.tripFlag < 0)
            for (int c : tripChannels_)
                if (row[c] == 1.0) {
                    stats_.tripFlag = c;
                    stats_.tripTime = t;
                    break;
                }
        if (t < stats_.from || t > stats_.to) return;
        const double p = row[kActivePower], q = row[kReactivePower], v = row[kPccVoltagePu];
        const bool ride = row[kFlagLvActive] == 1.0 || row[kFlagHvActive] == 1.0;
        if (stats_.samples == 0) {
            stats_.pMinKw = stats_.pMaxKw = p;
            stats_.qMinKvar = stats_.qMaxKvar = q;
            stats_.vMinPu = stats_.vMaxPu = v;
        } else if (ride != lastRide_) {
            ++stats_.modeChanges;
        }
        lastRide_ = ride;
        stats_.pMinKw = std::min(stats_.pMinKw, p), stats_.pMaxKw = std::max(stats_.pMaxKw, p);
        stats_.qMinKvar = std::min(stats_.qMinKvar, q), stats_.qMaxKvar = std::max(stats_.qMaxKvar, q);
        stats_.vMinPu = std::min(stats_.vMinPu, v), stats_.vMaxPu = std::max(stats_.vMaxPu, v);
        stats_.pSumKw += p;
        stats_.setpointKw = row[kActivePowerSetpoint];
        if (ride) ++stats_.rideThroughSamples;
        if (row[kFlagCurrentControl] == 1.0) ++stats_.currentControlSamples;
        ++stats_.samples;
    }
    const SteadyStats &stats() const { return stats_; }

private:
    SteadyStats stats_;
    std::vector<int> tripChannels_;
    bool lastRide_ = false;
};

// What a probe's process hands back besides the points.
struct ProbeSlot {
    int done = 0, scanned = 0;
    SteadyStats stats;
    double fundamental, at, pccVoltagePu, pccAngleDeg, activePowerKw, reactivePowerKvar;
    ScanTiming timing;
};
}  // namespace

SteadyBand steadyBand(const Scenario &s) {
    SteadyBand b;
    b.ratedPowerKw = s.plant.ratedPowerW * 1e-3;
    b.lvrtThresholdPu = s.controller.lvrtThreshold;
    return b;
}

struct SettledScenario::State {
    Scenario scenario;  // the loop's timeline; a probe's process adds its grid_strength event to its copy
    ControllerLibrary &lib;
    ScanSettings settings;
    Simulation sim;
    double settle = 0.0;
    State(const Scenario &s, ControllerLibrary &l, const ScanSettings &st) : scenario(s), lib(l), settings(st), sim(scenario, l) {}
};

SettledScenario::SettledScenario(const Scenario &s, ControllerLibrary &lib, const ScanSettings &st)
    : state_(new State(s, lib, st)) {
    const auto t0 = Clock::now();
    state_->sim.runUntil(st.at >= 0.0 ? st.at : s.duration);
    state_->settle = since(t0);
}

SettledScenario::~SettledScenario() {
    state_->lib.terminate();
    delete state_;
}

const Scenario &SettledScenario::scenario() const { return state_->scenario; }
double SettledScenario::settleSeconds() const { return state_->settle; }

ScanResult SettledScenario::measure(const std::vector<PlannedPoint> &plan, int jobs, const ScanProgress &progress,
                                    long fundamentalSteps) {
    ScanResult r = measureFrom(state_->sim, state_->scenario, state_->settings, plan, jobs, progress, fundamentalSteps);
    r.timing.settle = state_->settle;
    return r;
}

SettledScenario::Probe SettledScenario::probe(const GridCase &grid, bool scan, const std::vector<PlannedPoint> &plan,
                                              int jobs) {
    State &S = *state_;
    SharedArray<ProbeSlot> slot(1);
    SharedArray<ScanPoint> points(plan.size());
    const SteadyBand band = steadyBand(S.scenario);
    forEachForked(1, 1, [&](int) {
        Simulation &sim = S.sim;
        const double h = sim.step(), now = sim.time();
        if (grid.scr != S.scenario.plant.scr || grid.xOverR != S.scenario.plant.xOverR) {
            // The step acts in the next host step. Every event due by now has been taken, so
            // the new one goes in before the first that has not.
            Event e;
            e.kind = EventKind::GridStrength;
            e.at = now + h;
            e.gridScr = grid.scr;
            e.gridXOverR = grid.xOverR;
            e.label = "scan grid";
            auto &ev = S.scenario.events;
            ev.insert(std::upper_bound(ev.begin(), ev.end(), now + 0.5 * h,
                                       [](double t, const Event &x) { return t < x.at; }),
                      e);
        }
        const double from = now + kSteadySettleS, to = from + kSteadyWindowS;
        SteadyCapture cap(from, to);
        sim.setSinks({&cap});
        sim.runUntil(to);
        sim.setSinks({});
        ProbeSlot &o = slot[0];
        o.stats = cap.stats();
        if (scan && judgeOperatingPoint(o.stats, band).steady) {
            const ScanResult r = measureFrom(sim, S.scenario, S.settings, plan, jobs, {}, 0);
            for (size_t k = 0; k < r.points.size(); ++k) points[k] = r.points[k];
            o.fundamental = r.fundamental, o.at = r.at, o.pccVoltagePu = r.pccVoltagePu, o.pccAngleDeg = r.pccAngleDeg;
            o.activePowerKw = r.activePowerKw, o.reactivePowerKvar = r.reactivePowerKvar;
            o.timing = r.timing;
            o.scanned = 1;
        }
        o.done = 1;
    }, {});
    if (!slot[0].done) throw std::runtime_error(fmt::format("the run on the grid SCR {:g}, X/R {:g} failed", grid.scr, grid.xOverR));
    Probe p;
    p.operatingPoint = judgeOperatingPoint(slot[0].stats, band);
    if (slot[0].scanned) {
        const ProbeSlot &o = slot[0];
        p.scanned = true;
        p.scan.plan = plan;
        for (size_t k = 0; k < plan.size(); ++k) p.scan.points.push_back(points[k]);
        p.scan.fundamental = o.fundamental, p.scan.at = o.at, p.scan.pccVoltagePu = o.pccVoltagePu;
        p.scan.pccAngleDeg = o.pccAngleDeg, p.scan.activePowerKw = o.activePowerKw;
        p.scan.reactivePowerKvar = o.reactivePowerKvar, p.scan.timing = o.timing;
    }
    return p;
}

OperatingPointCheck startUpOnGrid(const Scenario &s, ControllerLibrary &lib, const GridCase &grid, double at) {
    SharedArray<ProbeSlot> slot(1);
    forEachForked(1, 1, [&](int) {
        Scenario w = s;
        w.plant.scr = grid.scr;
        w.plant.xOverR = grid.xOverR;
        const double from = at + kSteadySettleS, to = from + kSteadyWindowS;
        w.duration = std::max(w.duration, to);
        SteadyCapture cap(from, to);
        Simulation sim(w, lib, {&cap});
        sim.runUntil(to);
        slot[0].stats = cap.stats();
        slot[0].done = 1;
    }, {});
    if (!slot[0].done)
        throw std::runtime_error(fmt::format("the start-up on the grid SCR {:g}, X/R {:g} failed", grid.scr, grid.xOverR));
    return judgeOperatingPoint(slot[0].stats, steadyBand(s));
}

ScanResult measureScan(const Scenario &s, ControllerLibrary &lib, const ScanSettings &st,
                       const std::vector<PlannedPoint> &plan, int jobs, const ScanProgress &progress,
                       long fundamentalSteps) {
    SettledScenario settled(s, lib, st);
    return settled.measure(plan, jobs, progress, fundamentalSteps);
}

MinScrResult findMinimumScr(SettledScenario &settled, ControllerLibrary &lib, const ScanSettings &st,
                            const std::vector<PlannedPoint> &plan, int jobs, const ScanResult &scenarioScan,
                            double xOverR) {
    const Scenario &s = settled.scenario();
    MinScrResult m;
    m.xOverR = xOverR;
    m.searchedTo = std::max(1.0, s.plant.scr);
    const ScanAnalysisInput in0 = analysisInput(scenarioScan, st, s);
    m.oneAdmittanceEstimate = minimumStableScr(scenarioScan.points, in0, xOverR);
    const auto steady = [&](double scr) {
        ++m.settles;
        return settled.probe({scr, xOverR}, false, plan, jobs).operatingPoint;
    };
    // The verdict at a candidate: its operating point, then the criterion with its own scan.
    const bool ownRatio = xOverR == s.plant.xOverR;
    const auto judged = [&](double scr) {
        ++m.settles;
        if (ownRatio && scr == s.plant.scr) {  // the snapshot's own grid: its scan is there
            const auto p = settled.probe({scr, xOverR}, false, plan, jobs);
            const StabilityVerdict v = nyquistVerdict(scenarioScan.points, in0, {scr, xOverR});
            return gridVerdict({scr, xOverR}, p.operatingPoint, &v);
        }
        const auto p = settled.probe({scr, xOverR}, true, plan, jobs);
        if (!p.scanned) return gridVerdict({scr, xOverR}, p.operatingPoint, nullptr);
        ++m.scans;
        const StabilityVerdict v = nyquistVerdict(p.scan.points, analysisInput(p.scan, st, s), {scr, xOverR});
        return gridVerdict({scr, xOverR}, p.operatingPoint, &v);
    };
    double lo = m.searchedFrom, hi = m.searchedTo;
    const GridVerdict top = judged(hi);
    if (top.kind != GridVerdictKind::Stable) {
        m.binding = fmt::format("none: already {} at SCR {:g}", top.kind == GridVerdictKind::Unstable ? "unstable"
                                                                                                   : "no steady operating point",
                                hi);
        m.belowVerdict = top;
        m.hasBelow = true;
        return m;
    }
    // The operating point first (runs only): lo has none, hi has one.
    OperatingPointCheck loCheck = steady(lo);
    if (loCheck.steady) {
        hi = lo;
    } else {
        while (hi - lo > kMinScrResolution) {
            const double mid = 0.5 * (lo + hi);
            OperatingPointCheck c = steady(mid);
            if (c.steady) hi = mid;
            else lo = mid, loCheck = c;
        }
        m.belowVerdict = gridVerdict({lo, xOverR}, loCheck, nullptr);
        m.hasBelow = true;
    }
    m.operatingPointLimit = hi;
    // Then the criterion with a scan at that point and at kMinScrSamples SCRs spread evenly
    // (log scale) between it and the scenario's, which is stable: a band of instability above
    // the operating point's limit (a resonance the weakening grid moves through) is found
    // unless it falls between two samples. Above the highest sample that fails, bisection
    // with a new settle and scan per candidate.
    std::vector<double> samples{hi};
    for (int k = 1; k <= kMinScrSamples; ++k)
        samples.push_back(hi * std::pow(m.searchedTo / hi, static_cast<double>(k) / (kMinScrSamples + 1)));
    samples.push_back(m.searchedTo);
    std::vector<GridVerdict> sampled;
    int failing = -1;
    for (size_t k = 0; k + 1 < samples.size(); ++k) {
        sampled.push_back(judged(samples[k]));
        if (sampled.back().kind != GridVerdictKind::Stable) failing = static_cast<int>(k);
    }
    if (failing < 0) {
        m.minScr = hi;
        m.binding = "operating point";
    } else {
        double bad = samples[static_cast<size_t>(failing)], good = samples[static_cast<size_t>(failing) + 1];
        GridVerdict badVerdict = sampled[static_cast<size_t>(failing)];
        while (good - bad > kMinScrResolution) {
            const double mid = 0.5 * (bad + good);
            GridVerdict g = judged(mid);
            if (g.kind == GridVerdictKind::Stable) good = mid;
            else bad = mid, badVerdict = g;
        }
        m.minScr = good;
        m.binding = badVerdict.kind == GridVerdictKind::Unstable ? "small-signal stability" : "operating point";
        m.belowVerdict = badVerdict;
        m.hasBelow = true;
    }
    // The time domain's check: start-up on grids 10 % above and below.
    const double at = st.at >= 0.0 ? st.at : s.duration;
    m.aboveGrid = {1.1 * m.minScr, xOverR};
    m.belowGrid = {0.9 * m.minScr, xOverR};
    m.above = startUpOnGrid(s, lib, m.aboveGrid, at);
    m.checkedAbove = true;
    if (m.belowGrid.scr >= 1.0) {
        m.below = startUpOnGrid(s, lib, m.belowGrid, at);
        m.checkedBelow = true;
    }
    m.agrees = m.above.steady && (!m.checkedBelow || !m.below.steady);
    return m;
}

ScanVerdicts analyseScan(SettledScenario &settled, ControllerLibrary &lib, const ScanResult &r, const ScanSettings &st,
                         const std::vector<PlannedPoint> &plan, int jobs) {
    const Scenario &s = settled.scenario();
    ScanVerdicts v;
    std::vector<GridCase> grids = st.grids;
    if (grids.empty()) grids.push_back({s.plant.scr, s.plant.xOverR});
    const GridCase own{s.plant.scr, s.plant.xOverR};
    v.own = settled.probe(own, false, plan, jobs).operatingPoint;
    for (const auto &g : grids) {
        const bool isOwn = g.scr == own.scr && g.xOverR == own.xOverR;
        SettledScenario::Probe p;
        if (isOwn) p.operatingPoint = v.own;
        else p = settled.probe(g, true, plan, jobs);
        const ScanResult &at = isOwn ? r : p.scan;
        if (isOwn || p.scanned) {
            const StabilityVerdict n = nyquistVerdict(at.points, analysisInput(at, st, s), g);
            v.verdicts.push_back(gridVerdict(g, p.operatingPoint, &n));
            v.gridScans.push_back(at);
        } else {
            v.verdicts.push_back(gridVerdict(g, p.operatingPoint, nullptr));
            v.gridScans.push_back({});
        }
    }
    v.bands = passivityBands(r.points);
    if (st.minScr) {
        std::set<double> ratios;
        for (const auto &g : grids) ratios.insert(g.xOverR);
        for (double xr : ratios) v.minScr.push_back(findMinimumScr(settled, lib, st, plan, jobs, r, xr));
    }
    return v;
}

void readScanTable(const std::string &file, ScanSettings &st) {
    toml::table top;
    try {
        top = toml::parse_file(file);
    } catch (const toml::parse_error &e) {
        throw ScenarioError({fmt::format("{}:{}:{}: {}", file, e.source().begin.line, e.source().begin.column,
                                         e.description())});
    }
    const toml::table *t = top["scan"].as_table();
    if (!t) return;
    std::vector<std::string> problems;
    auto where = [&](const toml::node &n, const std::string &key, const std::string &what) {
        problems.push_back(fmt::format("{}:{}:{}: scan.{}: {}", file, n.source().begin.line, n.source().begin.column,
                                       key, what));
    };
    auto number = [&](const toml::node &n, const std::string &key, double &out) {
        if (auto v = n.value<double>()) out = *v;
        else where(n, key, "expected a number");
    };
    for (const auto &[k, n] : *t) {
        const std::string key(k.str());
        if (key == "from") number(n, key, st.from);
        else if (key == "to") number(n, key, st.to);
        else if (key == "window_s") number(n, key, st.window);
        else if (key == "settle_s") number(n, key, st.settle);
        else if (key == "at_s") number(n, key, st.at);
        else if (key == "linearity_factor") number(n, key, st.linearityFactor);
        else if (key == "linearity_threshold") number(n, key, st.linearityThreshold);
        else if (key == "points") {
            if (auto v = n.value<int64_t>()) st.points = static_cast<int>(std::clamp<int64_t>(*v, -1, 1000000));
            else where(n, key, "expected an integer");
        } else if (key == "frame" || key == "injection") {
            const auto v = n.value<std::string>();
            const bool frame = key == "frame";
            if (v && frame && (*v == "dq" || *v == "sequence")) st.frame = *v == "dq" ? ScanFrame::Dq : ScanFrame::Sequence;
            else if (v && !frame && (*v == "series-voltage" || *v == "shunt-current")) st.seriesVoltage = *v == "series-voltage";
            else where(n, key, frame ? "expected \"dq\" or \"sequence\"" : "expected \"series-voltage\" or \"shunt-current\"");
        } else if (key == "linearity" || key == "min_scr") {
            if (auto v = n.value<bool>()) (key == "linearity" ? st.linearity : st.minScr) = *v;
            else where(n, key, "expected true or false");
        } else if (key == "amplitude") {
            double a = 0;
            if (auto arr = n.as_array(); arr && arr->size() == 2 && (*arr)[0].value<double>() && (*arr)[1].value<double>())
                st.amplitude = {*(*arr)[0].value<double>(), *(*arr)[1].value<double>()};
            else if (n.value<double>()) number(n, key, a), st.amplitude = {a, a};
            else where(n, key, "expected a number or [d, q]");
        } else if (key == "frequencies") {
            const auto *arr = n.as_array();
            st.frequencies.clear();
            if (arr) for (const auto &e : *arr) if (auto v = e.value<double>()) st.frequencies.push_back(*v);
            if (!arr || st.frequencies.size() != arr->size()) where(n, key, "expected an array of numbers");
        } else if (key == "grids") {
            // [[scr, x_over_r], ...]
            const auto *arr = n.as_array();
            st.grids.clear();
            bool ok = arr != nullptr;
            if (arr)
                for (const auto &e : *arr) {
                    const auto *pair = e.as_array();
                    if (pair && pair->size() == 2 && (*pair)[0].value<double>() && (*pair)[1].value<double>())
                        st.grids.push_back({*(*pair)[0].value<double>(), *(*pair)[1].value<double>()});
                    else ok = false;
                }
            if (!ok) where(n, key, "expected an array of [scr, x_over_r] pairs");
        } else {
            where(n, key, "unknown key");
        }
    }
    if (!problems.empty()) throw ScenarioError(problems);
}

namespace {
const char *entryName(ScanFrame f, int k) {
    static const char *dq[] = {"dd", "dq", "qd", "qq"};
    static const char *seq[] = {"pp", "pn", "np", "nn"};
    return f == ScanFrame::Dq ? dq[k] : seq[k];
}

std::string num(double v) { return fmt::format("{:.17g}", v); }

void writeScanCsv(const fs::path &path, const ScanResult &r, const ScanSettings &st) {
    OutputStream o(path.string());
    const bool dq = st.frame == ScanFrame::Dq;
    o << "# converter admittance Y (S); current into the converter over the voltage at the point of connection; "
      << (dq ? "dq frame; d axis on the fundamental of the point-of-connection voltage; frequency_hz is the "
               "perturbation frequency in the dq frame"
             : "sequence frame: p = positive-sequence component at frequency_hz, n = conjugate of the component at "
               "the mirror frequency_hz - 2 f1")
      << "; phase in degrees\n";
    o << "frequency_hz";
    for (int k = 0; k < 4; ++k) {
        const std::string e = entryName(st.frame, k);
        o << ",y" << e << "_re_S,y" << e << "_im_S,y" << e << "_mag_S,y" << e << "_phase_deg";
    }
    o << ",hermitian_min_eig_S,linearity_deviation,nonlinear\n";
    const auto herm = hermitianMinEigenvalues(r.points);
    for (size_t p = 0; p < r.points.size(); ++p) {
        const ScanPoint &pt = r.points[p];
        o << num(pt.frequency);
        for (const auto &y : pt.y)
            o << "," << num(y.real()) << "," << num(y.imag()) << "," << num(std::abs(y)) << ","
              << num(std::arg(y) * 180.0 / kPi);
        o << "," << num(herm[p]) << ","
          << (pt.linearityDeviation < 0 ? std::string("") : num(pt.linearityDeviation)) << ","
          << (pt.nonlinear ? 1 : 0) << "\n";
    }
    o.commit();
}

// Each grid's eigenloci with the admittance its verdict rests on (none for a grid without a
// steady operating point).
void writeEigenloci(const fs::path &path, const ScanSettings &st, const Scenario &s, const ScanVerdicts &v) {
    OutputStream o(path.string());
    o << "grid,scr,x_over_r,frequency_hz,l1_re,l1_im,l2_re,l2_im\n";
    for (size_t g = 0; g < v.verdicts.size(); ++g) {
        const GridCase &gc = v.verdicts[g].grid;
        const ScanResult &r = v.gridScans[g];
        const auto loci = eigenloci(r.points, analysisInput(r, st, s), gc);
        for (size_t k = 0; k < loci.size(); ++k) {
            const auto &lam = loci[k];
            o << g << "," << num(gc.scr) << "," << num(gc.xOverR) << "," << num(r.points[k].frequency) << ","
              << num(lam[0].real()) << "," << num(lam[0].imag()) << "," << num(lam[1].real()) << ","
              << num(lam[1].imag()) << "\n";
        }
    }
    o.commit();
}

nlohmann::json checkJson(const OperatingPointCheck &c) {
    const SteadyStats &x = c.stats;
    const double n = x.samples > 0 ? static_cast<double>(x.samples) : 1.0;
    return {{"steady", c.steady},
            {"reason", c.reason},
            {"window_s", {x.from, x.to}},
            {"pcc_voltage_min_pu", x.vMinPu},
            {"pcc_voltage_max_pu", x.vMaxPu},
            {"active_power_kw", {x.pMinKw, x.pMaxKw}},
            {"active_power_mean_kw", x.pSumKw / n},
            {"active_power_setpoint_kw", x.setpointKw},
            {"reactive_power_kvar", {x.qMinKvar, x.qMaxKvar}},
            {"ride_through_share", x.rideThroughSamples / n},
            {"mode_changes", x.modeChanges},
            {"trip", x.tripFlag >= 0 ? nlohmann::json(channelInfo(x.tripFlag).name) : nlohmann::json()}};
}

nlohmann::json verdictJson(const GridVerdict &x, const ScanResult *scan) {
    nlohmann::json j = {{"scr", x.grid.scr},
                        {"x_over_r", x.grid.xOverR},
                        {"verdict", verdictName(x.kind)},
                        {"verdict_text", x.text},
                        {"stable", x.kind == GridVerdictKind::Stable},
                        {"steady_operating_point", checkJson(x.operatingPoint)}};
    if (x.kind != GridVerdictKind::NoSteadyPoint) {
        j["encirclements"] = x.nyquist.encirclements;
        j["min_distance"] = x.nyquist.minDistance;
        j["closest_frequency_hz"] = x.nyquist.closestFrequency;
        j["close_frequencies_hz"] = x.nyquist.closeFrequencies;
        j["crossing_frequency_hz"] = x.nyquist.crossingFrequency;
        j["rests_on_nonlinear_points"] = x.nyquist.restsOnNonlinearPoints;
    }
    if (scan && !scan->points.empty())
        j["operating_point"] = {{"at_s", scan->at},
                                {"pcc_voltage_pu", scan->pccVoltagePu},
                                {"pcc_angle_deg", scan->pccAngleDeg},
                                {"active_power_kw", scan->activePowerKw},
                                {"reactive_power_kvar", scan->reactivePowerKvar}};
    return j;
}

nlohmann::json summaryJson(const ScanResult &r, const ScanSettings &st, const Scenario &s, const ScanVerdicts &v,
                           const std::string &scenarioFile, const std::string &lib, int jobs) {
    nlohmann::json j;
    j["scenario"] = s.name;
    j["scenario_file"] = scenarioFile;
    j["library"] = lib;
    j["operating_point"] = {{"at_s", r.at},
                            {"fundamental_hz", r.fundamental},
                            {"pcc_voltage_pu", r.pccVoltagePu},
                            {"pcc_angle_deg", r.pccAngleDeg},
                            {"active_power_kw", r.activePowerKw},
                            {"reactive_power_kvar", r.reactivePowerKvar},
                            {"grid_scr", s.plant.scr},
                            {"grid_x_over_r", s.plant.xOverR},
                            {"steady_operating_point", checkJson(v.own)}};
    j["settings"] = {{"frame", st.frame == ScanFrame::Dq ? "dq" : "sequence"},
                     {"injection", st.seriesVoltage ? "series-voltage" : "shunt-current"},
                     {"amplitude_pu", {st.amplitude[0], st.amplitude[1]}},
                     {"points", r.points.size()},
                     {"from_hz", r.points.empty() ? 0.0 : r.points.front().frequency},
                     {"to_hz", r.points.empty() ? 0.0 : r.points.back().frequency},
                     {"window_s", st.window},
                     {"settle_s", st.settle},
                     {"step_us", s.step * 1e6},
                     {"linearity_check", st.linearity},
                     {"linearity_factor", st.linearityFactor},
                     {"linearity_threshold", st.linearityThreshold},
                     {"jobs", jobs}};
    nlohmann::json verdicts = nlohmann::json::array();
    for (size_t g = 0; g < v.verdicts.size(); ++g) verdicts.push_back(verdictJson(v.verdicts[g], &v.gridScans[g]));
    j["verdicts"] = verdicts;
    nlohmann::json bands = nlohmann::json::array();
    for (const auto &b : v.bands)
        bands.push_back({{"from_hz", b.from}, {"to_hz", b.to}, {"min_eigenvalue_S", b.minEigenvalue}});
    j["passivity_bands"] = bands;
    nlohmann::json ms = nlohmann::json::array();
    const auto orNull = [](double x) { return x < 0 ? nlohmann::json() : nlohmann::json(x); };
    for (const auto &m : v.minScr) {
        nlohmann::json e = {{"x_over_r", m.xOverR},
                            {"min_scr", orNull(m.minScr)},
                            {"binding", m.binding},
                            {"searched_scr", {m.searchedFrom, m.searchedTo}},
                            {"resolution_scr", kMinScrResolution},
                            {"operating_point_limit", orNull(m.operatingPointLimit)},
                            {"one_admittance_estimate", orNull(m.oneAdmittanceEstimate)},
                            {"settles", m.settles},
                            {"scans", m.scans}};
        if (m.hasBelow) e["below"] = verdictJson(m.belowVerdict, nullptr);
        if (m.minScr > 0) {
            nlohmann::json td = {{"agrees", m.agrees}};
            td["above"] = {{"scr", m.aboveGrid.scr}, {"check", checkJson(m.above)}};
            if (m.checkedBelow) td["below"] = {{"scr", m.belowGrid.scr}, {"check", checkJson(m.below)}};
            else td["below"] = nullptr;
            e["time_domain"] = td;
        }
        ms.push_back(e);
    }
    j["min_scr"] = ms;
    nlohmann::json flagged = nlohmann::json::array();
    for (const auto &p : r.points)
        if (p.nonlinear) flagged.push_back(p.frequency);
    j["nonlinear_points_hz"] = flagged;
    j["timing_s"] = {{"settle", r.timing.settle},
                     {"baseline", r.timing.baseline},
                     {"points", r.timing.points},
                     {"per_point", r.points.empty() ? 0.0 : r.timing.points / r.points.size()},
                     {"analysis", r.timing.analysis},
                     {"grids", r.timing.grids},
                     {"total", r.timing.total},
                     {"runs", r.timing.runs}};
    return j;
}
}  // namespace

namespace {
nlohmann::json complexJson(Complex c) { return {c.real(), c.imag()}; }

// A part of a scan: the operating point and its points, every number as its shortest
// round-trip text, so that a merged scan has the same bits as one run.
// What a part was measured with: a merge takes only parts measured as it would measure.
nlohmann::json partSettings(const ScanSettings &st, const Scenario &s) {
    return {{"scenario", s.name},
            {"frame", st.frame == ScanFrame::Dq ? "dq" : "sequence"},
            {"injection", st.seriesVoltage ? "series-voltage" : "shunt-current"},
            {"amplitude_pu", {st.amplitude[0], st.amplitude[1]}},
            {"window_s", st.window},
            {"settle_s", st.settle},
            {"at_s", st.at >= 0.0 ? st.at : s.duration},
            {"linearity_check", st.linearity},
            {"linearity_factor", st.linearityFactor},
            {"linearity_threshold", st.linearityThreshold},
            {"step_us", s.step * 1e6},
            {"grid", {s.plant.scr, s.plant.xOverR}}};
}

void writeScanPart(const fs::path &path, const ScanResult &r, const nlohmann::json &settings) {
    nlohmann::json j;
    j["settings"] = settings;
    j["fundamental_hz"] = r.fundamental;
    j["at_s"] = r.at;
    j["pcc_voltage_pu"] = r.pccVoltagePu;
    j["pcc_angle_deg"] = r.pccAngleDeg;
    j["active_power_kw"] = r.activePowerKw;
    j["reactive_power_kvar"] = r.reactivePowerKvar;
    j["timing_s"] = {r.timing.settle, r.timing.baseline, r.timing.points, r.timing.analysis};
    j["runs"] = r.timing.runs;
    nlohmann::json pts = nlohmann::json::array();
    for (const auto &p : r.points)
        pts.push_back({{"frequency_hz", p.frequency},
                       {"dq_frequency_hz", p.dqFrequency},
                       {"y", {complexJson(p.y[0]), complexJson(p.y[1]), complexJson(p.y[2]), complexJson(p.y[3])}},
                       {"linearity_deviation", p.linearityDeviation},
                       {"nonlinear", p.nonlinear}});
    j["points"] = pts;
    writeFileAtomically(path.string(), j.dump() + "\n");
}

ScanResult mergeScanParts(const fs::path &dir, int count, const std::vector<PlannedPoint> &plan,
                          const nlohmann::json &settings) {
    ScanResult r;
    r.plan = plan;
    for (int k = 0; k < count; ++k) {
        const fs::path path = dir / fmt::format("part-{}.json", k);
        std::ifstream in(path);
        if (!in) throw std::runtime_error(path.string() + ": missing (that part has not run)");
        nlohmann::json j;
        try {
            in >> j;
            const nlohmann::json &ps = j.at("settings");
            for (const auto &[key, want] : settings.items())
                if (!ps.contains(key) || ps[key] != want)
                    throw std::runtime_error(fmt::format(
                        "measured with {} = {}, the merge asks for {}; merge with the options the parts were "
                        "measured with",
                        key, ps.contains(key) ? ps[key].dump() : std::string("(none)"), want.dump()));
            if (k == 0) {
                r.fundamental = j.at("fundamental_hz").get<double>();
                r.at = j.at("at_s").get<double>();
                r.pccVoltagePu = j.at("pcc_voltage_pu").get<double>();
                r.pccAngleDeg = j.at("pcc_angle_deg").get<double>();
                r.activePowerKw = j.at("active_power_kw").get<double>();
                r.reactivePowerKvar = j.at("reactive_power_kvar").get<double>();
            } else if (j.at("at_s").get<double>() != r.at || j.at("fundamental_hz").get<double>() != r.fundamental) {
                throw std::runtime_error("its operating point differs from that of part-0.json");
            }
            const auto &t = j.at("timing_s");
            r.timing.settle = std::max(r.timing.settle, t.at(0).get<double>());
            r.timing.baseline = std::max(r.timing.baseline, t.at(1).get<double>());
            r.timing.points += t.at(2).get<double>();
            r.timing.runs += j.at("runs").get<int>();
            for (const auto &p : j.at("points")) {
                ScanPoint pt;
                pt.frequency = p.at("frequency_hz").get<double>();
                pt.dqFrequency = p.at("dq_frequency_hz").get<double>();
                for (int e = 0; e < 4; ++e)
                    pt.y[e] = Complex(p.at("y").at(e).at(0).get<double>(), p.at("y").at(e).at(1).get<double>());
                pt.linearityDeviation = p.at("linearity_deviation").get<double>();
                pt.nonlinear = p.at("nonlinear").get<bool>();
                r.points.push_back(pt);
            }
        } catch (const std::exception &e) {
            throw std::runtime_error(path.string() + ": " + e.what());
        }
    }
    std::sort(r.points.begin(), r.points.end(),
              [](const ScanPoint &a, const ScanPoint &b) { return a.frequency < b.frequency; });
    if (r.points.size() != plan.size())
        throw std::runtime_error(fmt::format("{}: the parts hold {} points, the scan plans {}", dir.string(),
                                             r.points.size(), plan.size()));
    for (size_t k = 0; k < plan.size(); ++k)
        if (r.points[k].frequency != plan[k].frequency)
            throw std::runtime_error(fmt::format("{}: the parts were measured with other settings ({:g} Hz where "
                                                 "{:g} Hz is planned)",
                                                 dir.string(), r.points[k].frequency, plan[k].frequency));
    return r;
}
}  // namespace

namespace {
// The job array of the parts and the merge job after it.
int submitScan(const ScanOptions &opt, const fs::path &out, int count, const std::string &lib) {
    const fs::path dir = out / "slurm";
    std::error_code ec;
    fs::create_directories(dir / "logs", ec);
    std::string todo;
    int todoCount = 0;
    for (int k = 0; k < count; ++k)
        if (!opt.resume || !fs::exists(out / "parts" / fmt::format("part-{}.json", k))) {
            todo += fmt::format("{}{}", todo.empty() ? "" : ",", k);
            ++todoCount;
        }
    std::string args;
    for (const auto &a : opt.forwarded) args += " " + shellQuoted(a);
    const std::string common = fmt::format("{} scan {} --out {} --lib {} --interface {}{}", shellQuoted(opt.self),
                                           shellQuoted(fs::absolute(opt.scenario).string()), shellQuoted(out.string()),
                                           shellQuoted(lib), opt.iface, args);
    const std::string array = fmt::format(R"(#!/bin/bash
# One part of the scan per array task: each settles the scenario by itself and measures
# every {0}-th frequency from its own index on.
#SBATCH --job-name=qm47-scan
#SBATCH --array={1}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={2}
exec {3} --shard "$SLURM_ARRAY_TASK_ID/{0}" -j 1 --plots off
)",
                                          count, todo.empty() ? "0" : todo,
                                          shellQuoted((dir / "logs" / "part-%A_%a.out").string()), common);
    const std::string merge = fmt::format(R"(#!/bin/bash
# Assembles the parts into the scan's results once every part has run.
#SBATCH --job-name=qm47-scan-merge
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={}
exec {} --merge {}
)",
                                          shellQuoted((dir / "logs" / "merge-%j.out").string()), common, count);
    for (const auto &[name, text] : {std::pair<const char *, const std::string &>{"parts.sbatch", array},
                                     std::pair<const char *, const std::string &>{"merge.sbatch", merge}}) {
        try {
            writeFileAtomically((dir / name).string(), text);
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim scan: {}\n", e.what());
            return 2;
        }
    }
    if (opt.dryRun) {
        fmt::print("{} parts ({} to run); job scripts in {}\n", count, todoCount, dir.string());
        return 0;
    }
    std::string error, arrayId;
    if (todoCount) {
        arrayId = sbatchSubmit(opt.sbatchArgs, (dir / "parts.sbatch").string(), "", error);
        if (arrayId.empty()) {
            fmt::print(stderr, "qm47sim scan: {}\n", error);
            return 2;
        }
    }
    const std::string mergeId =
        sbatchSubmit(opt.sbatchArgs, (dir / "merge.sbatch").string(), arrayId.empty() ? "" : "afterok:" + arrayId, error);
    if (mergeId.empty()) {
        fmt::print(stderr, "qm47sim scan: {}\n", error);
        return 2;
    }
    try {
        writeFileAtomically((dir / "jobs.txt").string(),
                            fmt::format("parts {}\nmerge {}\n", arrayId.empty() ? "-" : arrayId, mergeId));
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim scan: {} (the jobs were submitted)\n", e.what());
    }
    fmt::print("submitted {} parts as array job {} and the merge as job {}; results in {}\n", todoCount,
               arrayId.empty() ? "-" : arrayId, mergeId, out.string());
    return 0;
}
}  // namespace

namespace {
// 1: a grid unstable or without a steady operating point; 3: every grid stable but the time
// domain disagrees with a --min-scr figure; 0: stable and agreed.
int scanExitCode(bool stable, bool agrees) { return !stable ? 1 : !agrees ? 3 : 0; }
}  // namespace

int scanExitCode(const ScanVerdicts &v) {
    bool stable = true, agrees = true;
    for (const auto &x : v.verdicts) stable = stable && x.kind == GridVerdictKind::Stable;
    for (const auto &m : v.minScr) agrees = agrees && m.agrees;
    return scanExitCode(stable, agrees);
}

constexpr std::uintmax_t kStudyJsonLimit = 256u << 20;  // bytes of a summary read back

bool isScanFolder(const std::string &dir) {
    const fs::path d(dir);
    std::error_code ec;
    if (!fs::is_regular_file(d / "summary.json", ec) || !fs::is_regular_file(d / "scan.csv", ec)) return false;
    const auto j = tryReadJsonObject(d / "summary.json", kStudyJsonLimit);
    return j && j->contains("verdicts");
}

int reportScanFolder(const std::string &dir) {
    nlohmann::json j;
    try {
        j = readJsonObject(fs::path(dir) / "summary.json", kStudyJsonLimit);
        bool stable = true, agrees = true;
        for (const auto &v : j.at("verdicts")) stable = stable && v.at("stable").get<bool>();
        if (j.contains("min_scr")) {
            for (const auto &m : j["min_scr"]) {
                if (m.contains("time_domain")) agrees = agrees && m["time_domain"].at("agrees").get<bool>();
            }
        }
        writeScanReportHtml(dir);
        printScanSummary(dir);
        return scanExitCode(stable, agrees);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim report: {}: not a complete scan folder ({})\n", dir, e.what());
        return 2;
    }
}

namespace {
int runScanUntilStopped(const ScanOptions &opt, const std::function<void(ScanSettings &)> &applyCli);
}

int runScan(const ScanOptions &opt, const std::function<void(ScanSettings &)> &applyCli) {
    const StudyStopSignals signals(false);  // a signal ends the wait for a scan process at once
    const StudyStopSignals *outer = g_scanSignals;
    g_scanSignals = &signals;
    struct Restore {
        const StudyStopSignals *outer;
        ~Restore() { g_scanSignals = outer; }
    } restore{outer};
    try {
        return runScanUntilStopped(opt, applyCli);
    } catch (const ScanStopped &stop) {
        fmt::print(stderr,
                   "qm47sim scan: stopped by signal {}; its processes were stopped and no results were written{}\n",
                   stop.signal, opt.shardCount ? " (the parts that were complete are kept; --resume skips them)" : "");
        return 128 + stop.signal;
    }
}

namespace {
int runScanUntilStopped(const ScanOptions &opt, const std::function<void(ScanSettings &)> &applyCli) {
    const auto start = Clock::now();
    Scenario s;
    ScanSettings st;
    std::vector<PlannedPoint> plan;
    try {
        s = loadScenarioFile(opt.scenario);
        readScanTable(opt.scenario, st);
    } catch (const ScenarioError &e) {
        fmt::print(stderr, "qm47sim scan: the scenario cannot be used; nothing was run:\n{}\n", e.what());
        return 2;
    }
    if (applyCli) applyCli(st);
    try {
        plan = planScan(st, s);
    } catch (const std::invalid_argument &e) {
        fmt::print(stderr, "qm47sim scan: {}; nothing was run\n", e.what());
        return 2;
    }
    const auto kind = opt.iface == "ieee-cigre" ? ControllerInterface::IeeeCigre : ControllerInterface::Native;
    std::string libPath = opt.library.empty() ? defaultLibraryPath(kind) : opt.library;
    std::error_code ec;
    libPath = fs::absolute(libPath, ec).lexically_normal().string();
    std::unique_ptr<ControllerLibrary> lib;
    try {
        lib = std::make_unique<ControllerLibrary>(libPath, false, kind);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim scan: {}\n", e.what());
        return 2;
    }
    // Texts that reach a job script or a file name, checked as every study checks them.
    std::vector<std::pair<std::string, std::string>> texts{{"--out", opt.out}};
    if (opt.slurm)
        for (const auto &t : std::vector<std::pair<std::string, std::string>>{
                 {"scenario file", opt.scenario}, {"--lib", libPath}, {"qm47sim", opt.self}})
            texts.push_back(t);
    if (opt.slurm)
        for (const auto &f : opt.forwarded) texts.push_back({"option", f});
    for (const auto &[what, text] : texts)
        if (const std::string bad = jobTextProblem(what, text); !bad.empty()) {
            fmt::print(stderr, "qm47sim scan: {}; nothing was run\n", bad);
            return 2;
        }
    const fs::path out = fs::absolute(opt.out).lexically_normal();
    // A new scan starts in a folder of its own, clean; its parts, its merge and --resume go on
    // in the folder of their scan (never in one of another study).
    const bool newScan = opt.shardCount == 0 && opt.mergeParts == 0 && !opt.resume;
    if (const std::string bad = studyFolderProblem(out, "scan", opt.force, !newScan); !bad.empty()) {
        fmt::print(stderr, "qm47sim scan: {}; nothing was run\n", bad);
        return 2;
    }
    fs::create_directories(out, ec);
    if (ec) {
        fmt::print(stderr, "qm47sim scan: cannot create the output folder {}: {}\n", out.string(), ec.message());
        return 2;
    }
    // One scan at a time writes into a folder; the parts of one scan (--shard) run side by
    // side and share the lock.
    std::string problem;
    const int lockFd = lockStudyFolder(out, "scan.lock", "scan", opt.shardCount > 0, problem);
    if (lockFd < 0) {
        fmt::print(stderr, "qm47sim scan: {}; nothing was run\n", problem);
        return 2;
    }
    struct CloseLock {
        int fd;
        ~CloseLock() { ::close(fd); }
    } closeLock{lockFd};
    StudyFolder folder{out, "scan", {}};
    if (newScan) {
        try {
            if (const std::string bad = studyFolderProblem(out, "scan", opt.force); !bad.empty())
                throw std::runtime_error(bad);
            folder = claimStudyFolder(out, "scan", opt.force);
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim scan: {}; nothing was run\n", e.what());
            return 2;
        }
    }
    const int jobs = opt.jobs > 0 ? opt.jobs : std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    const bool tty = isatty(fileno(stderr));
    ScanResult r;
    const fs::path parts = out / "parts";
    if (opt.slurm) return submitScan(opt, out, std::min<int>(jobs, static_cast<int>(plan.size())), libPath);
    if (opt.shardCount && opt.resume && fs::exists(parts / fmt::format("part-{}.json", opt.shardIndex))) {
        fmt::print("part {} of {} is there already (--resume)\n", opt.shardIndex, opt.shardCount);
        return 0;
    }
    long fullWindow = 0;
    for (const auto &p : plan) fullWindow = std::max(fullWindow, p.windowSteps);
    const nlohmann::json settings = partSettings(st, s);
    std::unique_ptr<SettledScenario> settled;
    ScanVerdicts v;
    try {
        settled = std::make_unique<SettledScenario>(s, *lib, st);
        if (opt.mergeParts > 0) {
            r = mergeScanParts(parts, opt.mergeParts, plan, settings);
        } else {
            std::vector<PlannedPoint> mine;
            for (size_t k = 0; k < plan.size(); ++k)
                if (opt.shardCount == 0 || static_cast<int>(k % static_cast<size_t>(opt.shardCount)) == opt.shardIndex)
                    mine.push_back(plan[k]);
            fmt::print("scan {}: {} frequencies{}, {} frame, {} injection, {} processes\n", s.name, mine.size(),
                       opt.shardCount ? fmt::format(" (part {} of {})", opt.shardIndex, opt.shardCount) : "",
                       st.frame == ScanFrame::Dq ? "dq" : "sequence",
                       st.seriesVoltage ? "series-voltage" : "shunt-current", jobs);
            // Every part finds the d axis over the whole plan's longest window, as one run does.
            r = settled->measure(mine, jobs, [&](int done, int total) {
                if (opt.progress) {
                    opt.progress(done, total);
                    return;
                }
                if (!tty) return;
                const int width = 40, filled = total ? done * width / total : width;
                fmt::print(stderr, "\r  [{}{}] {}/{} runs", std::string(filled, '#'), std::string(width - filled, '.'),
                           done, total);
                if (done == total) fmt::print(stderr, "\n");
                std::fflush(stderr);
            }, fullWindow);
            if (opt.shardCount) {
                fs::create_directories(parts);
                writeScanPart(parts / fmt::format("part-{}.json", opt.shardIndex), r, settings);
                fmt::print("part {} of {}: {}\n", opt.shardIndex, opt.shardCount,
                           (parts / fmt::format("part-{}.json", opt.shardIndex)).string());
                return 0;
            }
        }
        const auto ta = Clock::now();
        if (st.minScr || st.grids.size() > 1 || (st.grids.size() == 1 && (st.grids[0].scr != s.plant.scr ||
                                                                          st.grids[0].xOverR != s.plant.xOverR)))
            fmt::print("settling and scanning at each grid's own operating point{}\n",
                       st.minScr ? " (and the --min-scr search)" : "");
        v = analyseScan(*settled, *lib, r, st, plan, jobs);
        r.timing.grids = since(ta);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim scan: {}\n", e.what());
        return 2;
    }
    r.timing.total = since(start);
    try {
        writeScanCsv(out / "scan.csv", r, st);
        std::vector<TwoPortPoint> tp;
        for (const auto &p : r.points) tp.push_back({p.frequency, p.y});
        writeTouchstoneY((out / "scan.s2p").string(), tp,
                         {fmt::format("converter admittance of scenario {} at {:g} s, {} frame, S", s.name, r.at,
                                      st.frame == ScanFrame::Dq ? "dq (1 = d, 2 = q)" : "sequence (1 = p, 2 = n)")});
        writeEigenloci(out / "eigenloci.csv", st, s, v);
        // The admittance of every other grid's own operating point, as scan.csv is the snapshot's.
        for (size_t g = 0; g < v.verdicts.size(); ++g) {
            const GridCase &gc = v.verdicts[g].grid;
            if (v.gridScans[g].points.empty() || (gc.scr == s.plant.scr && gc.xOverR == s.plant.xOverR)) continue;
            fs::create_directories(out / "grids");
            writeScanCsv(out / "grids" / fmt::format("scan_scr{:g}_xr{:g}.csv", gc.scr, gc.xOverR), v.gridScans[g], st);
        }
        nlohmann::json j = summaryJson(r, st, s, v, opt.scenario, libPath, jobs);
        if (opt.mergeParts > 0) j["settings"]["merged_parts"] = opt.mergeParts;
        writeFileAtomically((out / "summary.json").string(), j.dump(2) + "\n");
        if (opt.plots != "off") {
            const pid_t pid = fork();
            if (pid == 0) {
                execl("/usr/bin/python3", "python3", QM47_SOURCE_DIR "/tools/plot_scan.py", out.c_str(),
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                fmt::print(stderr, "qm47sim scan: the plots could not be drawn (needs /usr/bin/python3 with matplotlib)\n");
        }
        writeScanReportHtml(out.string());
        recordStudyFiles(folder);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim scan: writing the results failed: {}\n", e.what());
        return 2;
    }
    printScanSummary(out.string());
    return scanExitCode(v);
}

}  // namespace

}  // namespace qm47host
