#include "sim/simulation.h"

#include "sim/controller_library.h"
#include "sim/playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace qm47host {

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kInvSqrt2 = 1.0 / kSqrt2;

}  // namespace

MovingMean::MovingMean(size_t n) : buf_(std::max<size_t>(n, 1), 0.0) {}

double MovingMean::push(double x) {
    add(x);
    return mean();
}

// Re-summing once per turn of the buffer keeps rounding from piling up over long runs.
void MovingMean::wrap() {
    pos_ = 0;
    sum_ = 0.0;
    for (double v : buf_) sum_ += v;
}

double expectedReactivePower(const ControllerSettings &c) {
    if (c.reactiveMode == 1.0) return c.reactivePowerKvar;
    if (c.reactiveMode == 3.0) {
        double pf = c.powerFactor;
        // The controller keeps the power factor magnitude within 0.8 ... 1.
        if (pf > 0) pf = std::clamp(pf, 80.0, 100.0);
        else pf = std::clamp(pf, -100.0, -80.0);
        const double cosPhi = std::fabs(pf) / 100.0;
        const double tanPhi = std::sqrt(std::max(0.0, 1.0 - cosPhi * cosPhi)) / cosPhi;
        return (pf > 0 ? 1.0 : -1.0) * c.activePowerKw * tanPhi;
    }
    return 0.0;
}

void fillSettings(const ControllerSettings &c, std::array<double, QM47TRX_INPUT_COUNT> &in) {
    in[QM47_IN_ACTIVE_POWER_SETPOINT] = c.activePowerKw;
    in[QM47_IN_REACTIVE_POWER_SETPOINT] = c.reactivePowerKvar;
    in[QM47_IN_RUN_COMMAND] = c.run;
    in[QM47_IN_RATED_VOLTAGE] = c.ratedVoltageV;
    in[QM47_IN_RATED_POWER] = c.ratedPowerKw;
    in[QM47_IN_REACTIVE_POWER_MODE] = c.reactiveMode;
    in[QM47_IN_POWER_FACTOR] = c.powerFactor;
    in[QM47_IN_ANTI_ISLANDING_ENABLE] = c.antiIslanding;
    for (int k = 0; k < 3; ++k) {
        in[QM47_IN_UNDER_VOLTAGE_LEVEL1 + 2 * k] = c.underVoltage[k].level;
        in[QM47_IN_UNDER_VOLTAGE_DELAY1 + 2 * k] = c.underVoltage[k].delayMs;
        in[QM47_IN_OVER_VOLTAGE_LEVEL1 + 2 * k] = c.overVoltage[k].level;
        in[QM47_IN_OVER_VOLTAGE_DELAY1 + 2 * k] = c.overVoltage[k].delayMs;
        in[QM47_IN_UNDER_FREQUENCY_MARGIN1 + 2 * k] = c.underFrequency[k].level;
        in[QM47_IN_UNDER_FREQUENCY_DELAY1 + 2 * k] = c.underFrequency[k].delayMs;
        in[QM47_IN_OVER_FREQUENCY_MARGIN1 + 2 * k] = c.overFrequency[k].level;
        in[QM47_IN_OVER_FREQUENCY_DELAY1 + 2 * k] = c.overFrequency[k].delayMs;
    }
    in[QM47_IN_LOW_VOLTAGE_THRESHOLD] = c.lvrtThreshold;
    in[QM47_IN_HIGH_VOLTAGE_THRESHOLD] = c.hvrtThreshold;
}

void fillMeasurements(const PlantMeasurements &m, const PlantParameters &p,
                      std::array<double, QM47TRX_INPUT_COUNT> &in) {
    // The parameters read once (the stores into `in` could otherwise be taken to change them).
    const double sign = p.currentsIntoConverter ? -1e-3 : 1e-3;  // A to kA
    const double split = p.currentSplit, rest = 1.0 - p.currentSplit;
    const std::array<double, 3> &metered = p.meteringAtGrid ? m.gridCurrent : m.converterCurrent;
    const double capacitor = p.capacitorInputIsUpper ? m.upperCapacitor : m.lowerCapacitor;
    for (int k = 0; k < 3; ++k) {
        in[QM47_IN_PHASE_VOLTAGE_A + k] = m.pccVoltage[k] * 1e-3;
        const double i = m.converterCurrent[k] * sign;
        in[QM47_IN_PHASE_CURRENT_A1 + k] = split * i;
        in[QM47_IN_PHASE_CURRENT_A2 + k] = rest * i;
        in[QM47_IN_METERING_CURRENT_A + k] = metered[k] * sign;
    }
    in[QM47_IN_DC_VOLTAGE_TOTAL] = m.dcVoltage * 1e-3;
    in[QM47_IN_DC_CAPACITOR2] = capacitor * 1e-3;
}

Simulation::Simulation(const Scenario &s, ControllerLibrary &lib, std::vector<RecordSink *> sinks)
    : s_(s),
      lib_(lib),
      sinks_(std::move(sinks)),
      h_(s.step),
      plant_(s.plant),
      settings_(s.controller),
      perPeriod_(static_cast<size_t>(std::lround(1.0 / (s.plant.nominalFrequency * s.step)))),
      pMean_(perPeriod_),
      qMean_(perPeriod_),
      vMean_(perPeriod_),
      metrics_(s, s.step),
      checker_(s) {
    SourceShape baseShape;
    baseShape.positive = s_.initialGridVoltagePu;
    plant_.grid().setShape(baseShape);
    plant_.grid().setFrequency(s_.initialGridFrequency, 0.0);
    if (s_.playback) plant_.grid().setPlayback(loadPlayback(*s_.playback, s_.duration, s_.plant.nominalFrequency));
    if (s_.contactor == ContactorMode::AlwaysClosed) plant_.setContactor(true);
    fillSettings(settings_, in_);
    fillMeasurements(plant_.measure(), s_.plant, in_);
    lib_.create(in_.data(), out_.data(), 0.0);
    const auto &flags = controllerFlags();
    if (flags.size() != flagElements_.size()) throw std::logic_error("flag channels and controller flags differ");
    for (size_t f = 0; f < flags.size(); ++f) flagElements_[f] = flags[f].element;
}

void Simulation::runUntil(double tEnd, const ProgressFn &progress) {
    const double h = h_;
    const long last = std::lround(tEnd / h);
    const double vPhasePeak = s_.plant.ratedVoltage * kSqrt2 / kSqrt3;
    const double iBase = s_.plant.ratedPowerW / (kSqrt3 * s_.plant.ratedVoltage);
    // The record's per-unit values are multiplied by the bases' reciprocals (within an ulp
    // of the quotients).
    const double invIBase = 1.0 / iBase, invVPhasePeak = 1.0 / vPhasePeak;
    const auto wallStart = std::chrono::steady_clock::now();
    double nextProgress = 0.0;
    Plant &plant = plant_;
    const Scenario &s = s_;
    ControllerSettings &settings = settings_;
    auto &in = in_;
    auto &out = out_;
    double qExpected = expectedReactivePower(settings);  // follows the set values
    // Whether the values derived from the means may be left out of a row (below).
    const double iReactDivisorMin = 3.0 * (0.02 * vPhasePeak) / kSqrt2;
    const bool mayLeaveOut = vPhasePeak >= 1.0 && iReactDivisorMin >= 1.0 && iBase >= 1.0;

    for (long n = step_ + 1; n <= last; ++n) {
        const double t = static_cast<double>(n) * h;
        step_ = n;
        if (sourceTerm_) {
            std::array<double, 2> series{}, shunt{};
            sourceTerm_->at(t, series, shunt);
            plant.setSourceTerm(series, shunt);
        }
        plant.advance(h);

        // Events due in this step act from now on.
        while (nextEvent_ < s.events.size() && s.events[nextEvent_].at <= t + 0.5 * h) {
            const Event &e = s.events[nextEvent_++];
            switch (e.kind) {
                case EventKind::Voltage:
                    if (e.duration > 0.0) reverts_.push_back({e.at + e.duration, plant.grid().shape()});
                    plant.grid().setShape(e.shape);
                    break;
                case EventKind::PhaseJump: plant.grid().jumpPhase(e.phaseJump); break;
                case EventKind::Frequency: plant.grid().setFrequency(e.frequencyHz, e.rateHzPerS); break;
                case EventKind::BreakerOpen: plant.setBreaker(false); break;
                case EventKind::BreakerClose: plant.setBreaker(true); break;
                case EventKind::Setpoint:
                    if (e.activePowerKw) settings.activePowerKw = *e.activePowerKw;
                    if (e.reactivePowerKvar) settings.reactivePowerKvar = *e.reactivePowerKvar;
                    if (e.reactiveMode) settings.reactiveMode = *e.reactiveMode;
                    if (e.powerFactor) settings.powerFactor = *e.powerFactor;
                    if (e.run) settings.run = *e.run;
                    if (e.antiIslanding) settings.antiIslanding = *e.antiIslanding;
                    qExpected = expectedReactivePower(settings);
                    fillSettings(settings, in);
                    break;
                case EventKind::MidpointShift: plant.shiftMidpoint(e.midpointShift); break;
                case EventKind::DcSource:
                    if (e.dcSourceVoltage) plant.setDcSourceVoltage(*e.dcSourceVoltage);
                    if (e.dcSourcePowerKw) plant.setDcSourcePower(*e.dcSourcePowerKw * 1e3);
                    break;
                case EventKind::GridStrength:
                    plant.setGridStrength(e.gridScr.value_or(plant.parameters().scr),
                                          e.gridXOverR.value_or(plant.parameters().xOverR));
                    break;
            }
        }
        for (auto it = reverts_.begin(); it != reverts_.end();) {
            if (it->at <= t + 0.5 * h) {
                plant.grid().setShape(it->shape);
                it = reverts_.erase(it);
            } else {
                ++it;
            }
        }

        // The settings' elements of the input array change only with a set-point event
        // (above); the controller reads its inputs and does not write them.
        const PlantMeasurements m = plant.measure();
        fillMeasurements(m, s.plant, in);
        lib_.step(in.data(), out.data(), t);

        // A disabled controller writes zero compare values, which would mean "phase at P
        // all the time": the bridge is blocked instead. The contactor closes once current
        // control runs (the voltage ramp has synchronised the filter capacitor with the
        // grid) and opens whenever the controller is disabled.
        const bool enabled = out[QM47_OUT_CONTROL_ENABLED] == 1.0;
        std::array<double, 6> compare{};
        for (int k = 0; k < 6; ++k) compare[k] = out[k];
        plant.setBridge(compare, enabled);
        if (s.contactor == ContactorMode::Auto) {
            if (!enabled) plant.setContactor(false);
            else if (out[QM47_OUT_CURRENT_CONTROL_RUNNING] == 1.0 && !plant.contactorClosed()) plant.setContactor(true);
        }

        // Power at the point of connection from the grid-side current, generator convention:
        // P > 0 exported, Q > 0 supplied.
        const auto v = toAlphaBeta(m.pccVoltage);
        const auto ig = toAlphaBeta(m.gridCurrent);
        const double p = 1.5 * (v[0] * ig[0] + v[1] * ig[1]);
        const double q = 1.5 * (v[1] * ig[0] - v[0] * ig[1]);
        pMean_.add(p);
        qMean_.add(q);
        vMean_.add(std::sqrt(v[0] * v[0] + v[1] * v[1]));

        double row[kChannelCount];
        row[kTime] = t;
        for (int k = 0; k < 3; ++k) {
            row[kPccVoltageA + k] = m.pccVoltage[k];
            row[kConverterCurrentA + k] = m.converterCurrent[k];
            row[kGridCurrentA + k] = m.gridCurrent[k];
            row[kSourceVoltageA + k] = m.sourceVoltage[k];
            row[kDutyA + k] = out[QM47_OUT_PHASE_DUTY_A + k];
        }
        row[kDcVoltage] = m.dcVoltage;
        row[kUpperCapacitor] = m.upperCapacitor;
        row[kLowerCapacitor] = m.lowerCapacitor;
        row[kNeutralPointDeviation] = m.upperCapacitor - m.lowerCapacitor;
        row[kActivePowerSetpoint] = settings.activePowerKw;
        row[kReactivePowerExpected] = qExpected;
        row[kSourceFrequency] = plant.grid().frequency();
        row[kPllFrequency] = out[QM47_OUT_GRID_FREQUENCY];
        row[kGridVoltagePuCtrl] = out[QM47_OUT_GRID_VOLTAGE_PU];
        row[kCurrentRefD] = out[QM47_OUT_CURRENT_REF_D] * 1e-3;
        row[kCurrentRefQ] = out[QM47_OUT_CURRENT_REF_Q] * 1e-3;
        row[kCurrentRefDTarget] = out[QM47_OUT_CURRENT_REF_D_TARGET] * 1e-3;
        row[kStartupCounter] = out[QM47_OUT_STARTUP_COUNTER];
        row[kContactorClosed] = plant.contactorClosed() ? 1.0 : 0.0;
        row[kBreakerClosed] = plant.breakerClosed() ? 1.0 : 0.0;
#pragma GCC unroll 16
        for (int f = 0; f < kFlagChannelCount; ++f) row[kFirstFlagChannel + f] = out[flagElements_[f]];

        // The means and what is derived from them, made only for a row that needs them:
        // every value for a row a sink keeps or an expectation reads in its window; the
        // powers while the metrics read them; the reactive current while the low-voltage
        // flag is set. The values left out hold 0. A mean is finite exactly when its sum
        // is (the count is at least 1), the values derived from the means exactly when the
        // means are (neither quotients by divisors of at least 1 nor products with their
        // reciprocals overflow): a row with a sum that is not finite is made whole, so the
        // expectations find the same first value that is not finite. With ratings so small
        // that the divisors can fall below 1 every row is made whole.
        bool whole = !mayLeaveOut || !std::isfinite(pMean_.sum()) || !std::isfinite(qMean_.sum()) ||
                     !std::isfinite(vMean_.sum()) || checker_.readsDerivedPowers(t);
        for (size_t k = 0; k < sinks_.size() && !whole; ++k) whole = sinks_[k]->takesNext();
        const bool lv = row[kFlagLvActive] == 1.0;
        const bool powers = whole || metrics_.readsPowers(row);
        const double pAvg = powers ? pMean_.mean() : 0.0;
        const double qAvg = powers || lv ? qMean_.mean() : 0.0;
        const double vAvg = whole || lv ? vMean_.mean() : 0.0;
        row[kActivePower] = pAvg * 1e-3;
        row[kReactivePower] = qAvg * 1e-3;
        row[kReactiveCurrent] =
            whole || lv ? qAvg / (3.0 * std::max(vAvg, 0.02 * vPhasePeak) * kInvSqrt2) * invIBase : 0.0;
        row[kPccVoltagePu] = whole ? vAvg * invVPhasePeak : 0.0;
        // The next step's source voltages, made while the processor works through the row
        // below (the last step's source is left as it is for whoever looks at the plant
        // between two runUntil calls).
        if (n < last) plant.prepareSource(h);
        // The flags are compared with the last row's once, for the metrics and the checker.
        const bool sameFlags = samples_ > 0 && sameFlagBits(row + kFirstFlagChannel, lastFlags_.data());
        if (!sameFlags) std::memcpy(lastFlags_.data(), row + kFirstFlagChannel, sizeof lastFlags_);
        metrics_.add(row, sameFlags);
        checker_.add(row, sameFlags);
        for (RecordSink *sink : sinks_) sink->add(row);
        ++samples_;

        if (progress && t >= nextProgress) {
            progress(t, tEnd);
            nextProgress = t + 0.25;
        }
    }
    wallSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
}

RunResult Simulation::finish() {
    lib_.terminate();
    RunResult result;
    result.step = h_;
    result.samples = samples_;
    result.wallSeconds = wallSeconds_;
    result.simulatedSeconds = static_cast<double>(step_) * h_;
    result.metrics = metrics_.result();
    result.checks = checker_.results();
    return result;
}

RunResult runScenario(const Scenario &s, ControllerLibrary &lib, const std::vector<RecordSink *> &sinks,
                      const ProgressFn &progress) {
    Simulation sim(s, lib, sinks);
    sim.runUntil(s.duration, progress);
    return sim.finish();
}

MetricsAccumulator::MetricsAccumulator(const Scenario &s, double step)
    : step_(step),
      ratedKw_(s.plant.ratedPowerW * 1e-3),
      iBasePeak_(s.plant.ratedPowerW / (kSqrt3 * s.plant.ratedVoltage) * kSqrt2) {
    const auto &flags = controllerFlags();
    for (size_t f = 0; f < flags.size(); ++f)
        if (flags[f].isTrip) tripFlags_.push_back(f);
    for (const auto &e : s.events) {
        eventStart_.push_back(e.at);
        eventEnd_.push_back(e.at + e.duration + 0.3);
    }
}

void MetricsAccumulator::add(const double *row) {
    add(row, sameFlagBits(row + kFirstFlagChannel, prevFlag_.data()));
}

void MetricsAccumulator::add(const double *row, bool sameFlagsAsLastRow) {
    RunMetrics &m = m_;
    const double t = row[kTime];
    auto flag = [&](int c) { return row[c] == 1.0; };
    // The first times flags rose: a row with the last row's flags has none of them (the
    // last row was looked at, and the lock flag is the one before it).
    if (!sameFlagsAsLastRow) {
        if (m.lockTime < 0 && flag(kFlagPllLocked)) m.lockTime = t;
        // The lock that holds into operation: the last time the flag rose before the
        // converter was first enabled.
        if (flag(kFlagPllLocked) && prevLocked_ != 1.0 && m.enableTime < 0) m.lockSettledTime = t;
        prevLocked_ = row[kFlagPllLocked];
        if (m.enableTime < 0 && flag(kFlagEnabled)) m.enableTime = t;
        if (m.currentControlTime < 0 && flag(kFlagCurrentControl)) m.currentControlTime = t;
    }
    const double pSet = row[kActivePowerSetpoint];
    if (m.ratedPowerTime < 0 && pSet > 0 && row[kActivePower] >= 0.98 * ratedKw_) m.ratedPowerTime = t;
    // A trip is a trip flag rising from the previous row. The flags stay as they are for
    // long stretches: while their bits equal the previous row's, none can have risen.
    const double *flagsNow = row + kFirstFlagChannel;
    if (!sameFlagsAsLastRow) {
        const auto &flags = controllerFlags();
        for (size_t f : tripFlags_)
            if (flagsNow[f] == 1.0 && prevFlag_[f] != 1.0) m.trips.push_back({flags[f].name, t});
        std::memcpy(prevFlag_.data(), flagsNow, prevFlag_.size() * sizeof(double));
    }
    const bool lv = flag(kFlagLvActive);
    if (lv) {
        if (m.lvEntryTime < 0) m.lvEntryTime = t;
        if (lvStart_ < 0) lvStart_ = t;
        const double ir = row[kReactiveCurrent];
        // The first grid period of an event is still averaging the voltage before it.
        if (t - lvStart_ > 0.02) {
            lvSum_ += ir;
            ++lvCount_;
        }
        m.lvReactiveCurrentMax = std::max(m.lvReactiveCurrentMax, ir);
        if (m.lvReactiveCurrentReachTime < 0 && ir >= 0.9) m.lvReactiveCurrentReachTime = t;
    } else {
        lvStart_ = -1.0;
    }
    const bool switching = flag(kFlagEnabled);
    if (switching) {
        const double dev = std::fabs(row[kNeutralPointDeviation]);
        m.npDeviationMax = std::max(m.npDeviationMax, dev);
        const double vdc = row[kDcVoltage];
        if (!dcSeen_) m.dcVoltageMin = m.dcVoltageMax = vdc;
        dcSeen_ = true;
        m.dcVoltageMin = std::min(m.dcVoltageMin, vdc);
        m.dcVoltageMax = std::max(m.dcVoltageMax, vdc);
        for (int k = 0; k < 3; ++k)
            maxConverterCurrent_ = std::max(maxConverterCurrent_, std::fabs(row[kConverterCurrentA + k]));
    }
    const bool steadyNow = steadyAt_ == t ? steadyNow_ : steady(row);
    steadyAt_ = -1.0;
    steadyFor_ = steadyNow ? steadyFor_ + step_ : 0.0;
    if (steadyFor_ >= 0.2) {
        const double pe = std::fabs(row[kActivePower] - pSet) / ratedKw_ * 100.0;
        const double qe = std::fabs(row[kReactivePower] - row[kReactivePowerExpected]) / ratedKw_ * 100.0;
        pErrSum_ += pe;
        qErrSum_ += qe;
        m.pTrackingMaxPct = std::max(m.pTrackingMaxPct, pe);
        m.qTrackingMaxPct = std::max(m.qTrackingMaxPct, qe);
        m.npDeviationSteadyMax = std::max(m.npDeviationSteadyMax, std::fabs(row[kNeutralPointDeviation]));
        ++steadyCount_;
    }
}

// Steady operation: current control with the reference at its target, no ride-through
// or recovery window, connected, not within 0.3 s of an event; its figures are taken after
// 0.2 s of it.
bool MetricsAccumulator::steady(const double *row) const {
    const double t = row[kTime];
    auto flag = [&](int c) { return row[c] == 1.0; };
    bool nearEvent = false;
    for (size_t e = 0; e < eventStart_.size() && !nearEvent; ++e)
        nearEvent = t >= eventStart_[e] && t <= eventEnd_[e];
    return !nearEvent && flag(kFlagCurrentControl) && !flag(kFlagLvActive) && !flag(kFlagHvActive) &&
           !flag(kFlagLvRecovery) && row[kContactorClosed] == 1.0 && row[kBreakerClosed] == 1.0 &&
           row[kCurrentRefD] == row[kCurrentRefDTarget];
}

bool MetricsAccumulator::readsPowers(const double *row) {
    if (m_.ratedPowerTime < 0 && row[kActivePowerSetpoint] > 0) return true;
    // add() of the same row takes the answer from here.
    steadyNow_ = steady(row);
    steadyAt_ = row[kTime];
    return steadyNow_ && steadyFor_ + step_ >= 0.2;
}

RunMetrics MetricsAccumulator::result() const {
    RunMetrics m = m_;
    m.maxConverterCurrentPu = maxConverterCurrent_ / iBasePeak_;
    if (steadyCount_) {
        m.pTrackingMeanPct = pErrSum_ / steadyCount_;
        m.qTrackingMeanPct = qErrSum_ / steadyCount_;
        m.steadySeconds = steadyCount_ * step_;
    }
    if (lvCount_) m.lvReactiveCurrentMean = lvSum_ / lvCount_;
    return m;
}

}  // namespace qm47host
