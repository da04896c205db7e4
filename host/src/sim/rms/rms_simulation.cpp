#include "sim/rms/rms_simulation.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qm47host::rms {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;

bool balanced(const SourceShape &sh) {
    return sh.negative == 0.0 && sh.phase[0] == sh.phase[1] && sh.phase[1] == sh.phase[2];
}
}  // namespace

std::vector<std::string> refusals(const Scenario &s) {
    std::vector<std::string> out;
    if (s.playback) out.push_back("the grid voltage is played back from a record (the RMS model needs the source's phasor)");
    if (s.plant.dcPowerSource)
        out.push_back("the DC link is fed by a power source (the RMS model has no DC link; only a stiff DC source is assumed)");
    const auto rc = s.controller.reactiveMode;
    if (rc != 0.0 && rc != 1.0 && rc != 3.0)
        out.push_back(fmt::format("reactive-power mode {} has no generic-model counterpart here (0, 1 and 3 have)", rc));
    for (const Event &e : s.events) {
        const std::string at = fmt::format("event at {} s{}", e.at, e.label.empty() ? "" : " (" + e.label + ")");
        switch (e.kind) {
            case EventKind::Voltage:
                if (!balanced(e.shape))
                    out.push_back(at + ": an unbalanced voltage event (negative sequence or unequal phases) is not "
                                       "simulated in positive sequence; run it in the EMT domain");
                break;
            case EventKind::PhaseJump:
            case EventKind::Frequency:
            case EventKind::GridStrength: break;
            case EventKind::Setpoint:
                if (e.run || e.antiIslanding)
                    out.push_back(at + ": a run or anti-islanding command is not part of the generic model");
                if (e.reactiveMode && *e.reactiveMode != 0.0 && *e.reactiveMode != 1.0 && *e.reactiveMode != 3.0)
                    out.push_back(at + fmt::format(": reactive-power mode {} has no generic-model counterpart", *e.reactiveMode));
                break;
            case EventKind::BreakerOpen:
            case EventKind::BreakerClose:
                out.push_back(at + ": opening the grid breaker (islanding) is outside the single-machine-infinite-bus model");
                break;
            case EventKind::DcSource:
            case EventKind::MidpointShift:
                out.push_back(at + ": DC-link events are outside the RMS model (it has no DC link)");
                break;
        }
    }
    return out;
}

void Network::build(const PlantParameters &p, double scr, double xOverR) {
    const double zBase = p.ratedVoltage * p.ratedVoltage / p.ratedPowerW;
    const double w = 2.0 * kPi * p.nominalFrequency;
    const double angle = std::atan(xOverR);
    zGrid = std::polar(1.0 / scr, angle);
    yLoad = 0.0;
    if (p.loadEnabled && p.loadPowerW > 0.0) {
        const double w0 = 2.0 * kPi * p.loadResonanceHz;
        const double r = p.ratedVoltage * p.ratedVoltage / p.loadPowerW;
        const double l = r / (w0 * p.loadQualityFactor), c = p.loadQualityFactor / (w0 * r);
        yLoad = (1.0 / r + 1.0 / cplx(0.0, w * l) + cplx(0.0, w * c)) * zBase;
    }
    zL1 = cplx(p.r1, w * p.l1) / zBase;
    zL2 = cplx(p.r2, w * p.l2) / zBase;
    yC = p.c > 0.0 ? zBase / (p.rd + 1.0 / cplx(0.0, w * p.c)) : cplx(0.0);
    terminalAtPcc = p.meteringAtGrid;
    const cplx zp = 1.0 / (1.0 / zGrid + yLoad);
    const cplx vp = zp / zGrid;
    if (terminalAtPcc) {
        zth = zp;
        vth = vp;
    } else {
        const cplx zs = zp + zL2;
        zth = 1.0 / (1.0 / zs + yC);
        vth = vp * zth / zs;
    }
}

bool Network::solve(cplx e, double ip, double iq, cplx &v) const {
    // v = vn + zth (ip - j iq) v/|v|: with v = r e^(j phi), (r - A) e^(j phi) = vn.
    const cplx vn = e * vth;
    const cplx a = zth * cplx(ip, -iq);
    const double d = std::norm(vn) - a.imag() * a.imag();
    if (!(d > 0.0)) return false;
    const double r = a.real() + std::sqrt(d);
    if (!(r > 0.0)) return false;
    v = r * (vn / (r - a));
    return true;
}

void Network::branches(cplx e, cplx vt, cplx it, cplx &vpcc, cplx &igrid, cplx &iconv) const {
    (void)e;
    if (terminalAtPcc) {
        vpcc = vt;
        igrid = it;
        iconv = it + yC * (vt + zL2 * it);
    } else {
        iconv = it;
        igrid = it - yC * vt;
        vpcc = vt - zL2 * igrid;
    }
}

cplx loadFlow(const Network &n, cplx e, double p, double q) {
    const cplx vn = e * n.vth, s(p, q);
    auto f = [&](cplx v) { return v * std::conj((v - vn) / n.zth) - s; };
    cplx v = vn;
    for (int k = 0; k < 60; ++k) {
        const cplx r = f(v);
        if (std::abs(r) < 1e-14) return v;
        const double eps = 1e-7;
        const cplx dr = (f(v + eps) - r) / eps, di = (f(v + cplx(0, eps)) - r) / eps;
        // Solve [dr di] [x y]^T = -r over the reals.
        const double det = dr.real() * di.imag() - di.real() * dr.imag();
        if (det == 0.0) break;
        const double x = (-r.real() * di.imag() + di.real() * r.imag()) / det;
        const double y = (-dr.real() * r.imag() + dr.imag() * r.real()) / det;
        v += cplx(x, y);
        if (!(std::abs(v) > 0.05) || !std::isfinite(v.real())) break;
    }
    if (std::abs(f(v)) < 1e-10 && std::abs(v) > 0.05) return v;
    throw std::invalid_argument(fmt::format("no load-flow solution for P = {:.4f} pu, Q = {:.4f} pu from a source "
                                            "of {:.4f} pu behind this grid",
                                            p, q, std::abs(e)));
}

RmsSimulation::RmsSimulation(const Scenario &s, const UnitModel &unit, double step, std::vector<RecordSink *> sinks)
    : s_(s), h_(step), sinks_(std::move(sinks)), settings_(s.controller), freq_(s.initialGridFrequency),
      freqTarget_(s.initialGridFrequency), scr_(s.plant.scr), xOverR_(s.plant.xOverR), metrics_(s, step) {
    if (const auto r = refusals(s); !r.empty()) {
        std::string text = "the RMS model cannot simulate this scenario:";
        for (const auto &line : r) text += "\n  " + line;
        throw std::invalid_argument(text);
    }
    if (!(step > 0.0) || step > 0.02) throw std::invalid_argument("the RMS step must be above 0 and at most 20 ms");
    gc_.prm = unit.regca;
    ec_.prm = unit.reeca;
    gc_.setup(h_);
    ec_.setup(h_);
    net_.build(s.plant, scr_, xOverR_);
    eMag_ = s.initialGridVoltagePu;
    const double rated = s.plant.ratedPowerW * 1e-3;
    const double p0 = settings_.activePowerKw / rated, q0 = expectedReactivePower(settings_) / rated;
    vt_ = loadFlow(net_, eMag_, p0, q0);
    OperatingPoint op{std::abs(vt_), p0, q0};
    applySettings();
    ec_.init(op);
    applySettings();
    gc_.init(ec_.ipcmd, ec_.iqcmd, op.v);
    solveNetwork();
    prevTerminalAngle_ = std::arg(vt_);
}

void RmsSimulation::applySettings() {
    const double rated = s_.plant.ratedPowerW * 1e-3;
    ec_.pref = settings_.activePowerKw / rated;
    if (settings_.reactiveMode == 3.0) {
        ec_.prm.PFFLAG = 1.0;
        const double q = expectedReactivePower(settings_), p = settings_.activePowerKw;
        ec_.pfAngle = std::atan2(q, p);
        ec_.qref = q / rated;
    } else {
        ec_.prm.PFFLAG = 0.0;
        ec_.qref = expectedReactivePower(settings_) / rated;
    }
}

void RmsSimulation::solveNetwork() {
    // The injected currents depend on the terminal voltage through the low-voltage and
    // high-voltage logics: solved again with the outputs at the new voltage.
    const cplx e = std::polar(eMag_, angle_);
    cplx v = vt_;
    bool held = false;
    for (int k = 0; k < 3; ++k) {
        if (!net_.solve(e, gc_.ipOut, gc_.iqOut, v)) {
            // No terminal voltage lines up with currents of this size (a source near zero
            // behind the impedance): the currents keep the angle the terminal voltage had,
            // as the unit's angle reference holds it when its voltage vanishes.
            const cplx dir = std::abs(vt_) > 0.0 ? vt_ / std::abs(vt_) : cplx(1.0, 0.0);
            v = e * net_.vth + net_.zth * cplx(gc_.ipOut, -gc_.iqOut) * dir;
            if (!(std::abs(v) > 1e-9)) v = 1e-9 * dir;
            gc_.output(std::abs(v));
            held = true;
            break;
        }
        const double ipBefore = gc_.ipOut, iqBefore = gc_.iqOut;
        gc_.output(std::abs(v));
        if (gc_.ipOut == ipBefore && gc_.iqOut == iqBefore) break;
    }
    const cplx dir = held ? (std::abs(vt_) > 0.0 ? vt_ / std::abs(vt_) : cplx(1.0, 0.0)) : v / std::abs(v);
    vt_ = v;
    it_ = cplx(gc_.ipOut, -gc_.iqOut) * dir;
    const cplx sPu = vt_ * std::conj(it_);
    p_ = sPu.real();
    q_ = sPu.imag();
}

void RmsSimulation::runUntil(double tEnd) {
    const long last = std::lround(tEnd / h_);
    const auto wallStart = std::chrono::steady_clock::now();
    const double f0 = s_.plant.nominalFrequency;
    for (long n = step_ + 1; n <= last; ++n) {
        const double t = static_cast<double>(n) * h_;
        step_ = n;
        // The source moves on by one step.
        if (freqRate_ != 0.0) {
            const double df = freqRate_ * h_;
            if (std::fabs(freqTarget_ - freq_) <= std::fabs(df)) {
                freq_ = freqTarget_;
                freqRate_ = 0.0;
            } else {
                freq_ += freqTarget_ > freq_ ? std::fabs(df) : -std::fabs(df);
            }
        }
        angle_ += 2.0 * kPi * (freq_ - f0) * h_;
        bool gridChanged = false;
        while (nextEvent_ < s_.events.size() && s_.events[nextEvent_].at <= t + 0.5 * h_) {
            const Event &e = s_.events[nextEvent_++];
            switch (e.kind) {
                case EventKind::Voltage:
                    if (e.duration > 0.0) reverts_.push_back({e.at + e.duration, eMag_});
                    eMag_ = e.shape.positive * e.shape.phase[0];
                    break;
                case EventKind::PhaseJump: angle_ += e.phaseJump; break;
                case EventKind::Frequency:
                    freqTarget_ = e.frequencyHz;
                    if (e.rateHzPerS == 0.0) freq_ = e.frequencyHz;
                    freqRate_ = e.rateHzPerS == 0.0 ? 0.0 : std::fabs(e.rateHzPerS);
                    break;
                case EventKind::GridStrength:
                    scr_ = e.gridScr.value_or(scr_);
                    xOverR_ = e.gridXOverR.value_or(xOverR_);
                    gridChanged = true;
                    break;
                case EventKind::Setpoint:
                    if (e.activePowerKw) settings_.activePowerKw = *e.activePowerKw;
                    if (e.reactivePowerKvar) settings_.reactivePowerKvar = *e.reactivePowerKvar;
                    if (e.reactiveMode) settings_.reactiveMode = *e.reactiveMode;
                    if (e.powerFactor) settings_.powerFactor = *e.powerFactor;
                    applySettings();
                    break;
                default: break;  // refused before the run
            }
        }
        for (auto it = reverts_.begin(); it != reverts_.end();) {
            if (it->at <= t + 0.5 * h_) {
                eMag_ = it->magnitude;
                it = reverts_.erase(it);
            } else {
                ++it;
            }
        }
        if (gridChanged) net_.build(s_.plant, scr_, xOverR_);
        solveNetwork();
        emitRow(t);
        // The controls advance over the next step with what they measure now.
        const double v = std::abs(vt_);
        ec_.step(v, p_, q_, h_);
        gc_.step(ec_.ipcmd, ec_.iqcmd, v, h_);
    }
    wallSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
}

void RmsSimulation::emitRow(double t) {
    const PlantParameters &pl = s_.plant;
    const double vPk = pl.ratedVoltage * kSqrt2 / kSqrt3;
    const double iPk = pl.ratedPowerW / (kSqrt3 * pl.ratedVoltage) * kSqrt2;
    const double rated = pl.ratedPowerW * 1e-3;
    const cplx e = std::polar(eMag_, angle_);
    cplx vpcc, igrid, iconv;
    net_.branches(e, vt_, it_, vpcc, igrid, iconv);
    const cplx spcc = vpcc * std::conj(igrid);
    const double wt = 2.0 * kPi * pl.nominalFrequency * t;
    const cplx rot(std::cos(wt), std::sin(wt));
    static const cplx shiftB = std::polar(1.0, -2.0 * kPi / 3.0), shiftC = std::polar(1.0, 2.0 * kPi / 3.0);
    const cplx rots[3] = {rot, rot * shiftB, rot * shiftC};
    const double vpu = std::abs(vpcc);
    // The terminal's frequency from its angle's change over the step.
    double dAngle = std::arg(vt_) - prevTerminalAngle_;
    if (dAngle > kPi) dAngle -= 2.0 * kPi;
    if (dAngle < -kPi) dAngle += 2.0 * kPi;
    prevTerminalAngle_ = std::arg(vt_);

    double row[kChannelCount];
    row[kTime] = t;
    for (int k = 0; k < 3; ++k) {
        row[kPccVoltageA + k] = vPk * (vpcc * rots[k]).real();
        row[kConverterCurrentA + k] = iPk * (iconv * rots[k]).real();
        row[kGridCurrentA + k] = iPk * (igrid * rots[k]).real();
        row[kSourceVoltageA + k] = vPk * (e * rots[k]).real();
        row[kDutyA + k] = 0.0;
    }
    row[kUpperCapacitor] = pl.initialUpper;
    row[kLowerCapacitor] = pl.initialLower;
    row[kDcVoltage] = pl.initialUpper + pl.initialLower;
    row[kNeutralPointDeviation] = 0.0;
    row[kActivePower] = spcc.real() * rated;
    row[kReactivePower] = spcc.imag() * rated;
    row[kActivePowerSetpoint] = settings_.activePowerKw;
    row[kReactivePowerExpected] = expectedReactivePower(settings_);
    row[kReactiveCurrent] = spcc.imag() / std::max(vpu, 0.02);
    row[kPccVoltagePu] = vpu;
    row[kSourceFrequency] = freq_;
    row[kPllFrequency] = pl.nominalFrequency + dAngle / (2.0 * kPi * h_);
    row[kGridVoltagePuCtrl] = ec_.vt.x;
    row[kCurrentRefD] = ec_.ipcmd;
    row[kCurrentRefQ] = ec_.iqcmd;
    row[kCurrentRefDTarget] = ec_.ipcmd;
    row[kStartupCounter] = 0.0;
    row[kContactorClosed] = 1.0;
    row[kBreakerClosed] = 1.0;
    for (int c = kFirstFlagChannel; c < kChannelCount; ++c) row[c] = 0.0;
    row[kFlagCurrentControl] = 1.0;
    row[kFlagEnabled] = 1.0;
    row[kFlagPllLocked] = 1.0;
    row[kFlagLvActive] = ec_.dip && ec_.vt.x < ec_.prm.Vdip ? 1.0 : 0.0;
    row[kFlagHvActive] = ec_.dip && ec_.vt.x > ec_.prm.Vup ? 1.0 : 0.0;
    metrics_.add(row);
    for (RecordSink *sink : sinks_) sink->add(row);
    ++samples_;
}

RunResult RmsSimulation::finish() {
    RunResult r;
    r.step = h_;
    r.samples = samples_;
    r.wallSeconds = wallSeconds_;
    r.simulatedSeconds = static_cast<double>(step_) * h_;
    r.metrics = metrics_.result();
    return r;
}

RunResult runRmsScenario(const Scenario &s, const UnitModel &unit, double step, const std::vector<RecordSink *> &sinks) {
    RmsSimulation sim(s, unit, step, sinks);
    sim.runUntil(s.duration);
    return sim.finish();
}

}  // namespace qm47host::rms
