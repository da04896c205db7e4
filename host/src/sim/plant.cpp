#include "sim/plant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm47host {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kCountsPerPeriod = 4688.0;
// Divisions by the same value over and over are multiplications by its reciprocal (within
// an ulp of the quotient: the runs stay within 1e-12 pu of those with the divisions).
constexpr double kPerCount = 1.0 / kCountsPerPeriod;
constexpr double kThird = 1.0 / 3.0;
constexpr double kInvSqrt3 = 1.0 / kSqrt3;
// Conductance from every node to ground (a voltage divider of the measurement); keeps the
// nodal matrix regular when a node is left with no other connection.
constexpr double kNodeLeak = 1e-6;
// Longest an opening contactor is taken to carry current that does not pass zero.
constexpr double kLongestArcS = 0.1;
// Direction of phase a, b, c in the alpha-beta plane: the phase's current is the projection
// of the alpha-beta current onto it (three wires, no zero sequence).
constexpr double kPoleCos[3] = {1.0, -0.5, -0.5};
constexpr double kPoleSin[3] = {0.0, 0.5 * kSqrt3, -0.5 * kSqrt3};

// Turns the alpha-beta pair (x, y) by the angle of cosine c and sine s.
void turn(double &x, double &y, double c, double s) {
    const double u = c * x - s * y, w = s * x + c * y;
    x = u;
    y = w;
}
}  // namespace

std::array<double, 2> toAlphaBeta(const std::array<double, 3> &abc) {
    return {(2.0 * abc[0] - abc[1] - abc[2]) * kThird, (abc[1] - abc[2]) * kInvSqrt3};
}

std::array<double, 3> fromAlphaBeta(double alpha, double beta) {
    return {alpha, -0.5 * alpha + 0.5 * kSqrt3 * beta, -0.5 * alpha - 0.5 * kSqrt3 * beta};
}

Plant::Plant(const PlantParameters &p) : p_(p), grid_(p.ratedVoltage, p.nominalFrequency) {
    setGridStrength(p_.scr, p_.xOverR);
    updateLoad();
    vUpper_ = p_.initialUpper;
    vLower_ = p_.initialLower;
    // The network starts at rest with the point of connection at the source voltage.
    const auto vs = toAlphaBeta(grid_.phaseVoltages());
    for (int a = 0; a < 2; ++a) net_.v2[a] = vs[a];
    lastSource_ = vs;
}

void Plant::setGridStrength(double scr, double xOverR) {
    p_.scr = scr;
    p_.xOverR = xOverR;
    const double zBase = p_.ratedVoltage * p_.ratedVoltage / p_.ratedPowerW;
    const double z = zBase / p_.scr;
    const double angle = std::atan(p_.xOverR);
    rg_ = z * std::cos(angle);
    lg_ = z * std::sin(angle) / (kTwoPi * p_.nominalFrequency);
    ++networkVersion_;
    markDiscontinuity(2);
}

void Plant::updateLoad() {
    ++networkVersion_;
    markDiscontinuity(2);
    if (!p_.loadEnabled || p_.loadPowerW <= 0.0) {
        loadR_ = loadL_ = loadC_ = 0.0;
        return;
    }
    // Parallel RLC: R takes the active power at rated voltage, L and C resonate at the set
    // frequency, and the quality factor is R * sqrt(C / L).
    const double w0 = kTwoPi * p_.loadResonanceHz;
    loadR_ = p_.ratedVoltage * p_.ratedVoltage / p_.loadPowerW;
    loadL_ = loadR_ / (w0 * p_.loadQualityFactor);
    loadC_ = p_.loadQualityFactor / (w0 * loadR_);
}

void Plant::setBridge(const std::array<double, 6> &compare, bool switching) {
    // The controller holds its compare values between its steps: the same values and state
    // set nothing new.
    if (switching == switching_ && bridgeSet_ &&
        std::memcmp(compare.data(), lastCompare_.data(), sizeof lastCompare_) == 0)
        return;
    std::memcpy(lastCompare_.data(), compare.data(), sizeof lastCompare_);
    bridgeSet_ = true;
    // With an L filter the node between the two inductors follows the bridge voltage
    // without a state of its own, so a new bridge voltage is a discontinuity as well.
    const bool lFilter = p_.c <= 0.0;
    const auto before = lFilter ? bridgePhaseVoltages() : std::array<double, 3>{};
    for (int k = 0; k < 3; ++k) {
        const double upper = std::clamp(compare[k], 0.0, kCountsPerPeriod);
        const double lower = std::clamp(compare[3 + k], 0.0, kCountsPerPeriod);
        fP_[k] = 1.0 - upper * kPerCount;
        fN_[k] = std::min(lower * kPerCount, 1.0 - fP_[k]);
    }
    if (switching_ && !switching) {
        // Blocking: the bridge current commutates to the free-wheeling diodes and dies out
        // within microseconds; the inductor's energy is small and is dropped.
        net_.i1[0] = net_.i1[1] = 0.0;
    }
    if (switching_ != switching) markDiscontinuity(2);
    if (lFilter && switching && before != bridgePhaseVoltages()) markDiscontinuity(1);
    switching_ = switching;
}

void Plant::setContactor(bool closed) {
    if (closed) {
        // All three poles close at once (also the ones of an opening still under way).
        if (!contactor_ || openPole_ >= 0) markDiscontinuity(2);
        contactor_ = true;
        opening_ = false;
        openPole_ = -1;
        return;
    }
    if (!contactor_ || opening_) return;
    // The contacts part; each phase's arc goes out at its current's next zero (advance()).
    // Cutting the currents at once would drive the grid inductance to an unphysical voltage.
    opening_ = true;
    openingFor_ = 0.0;
    if (net_.i2[0] == 0.0 && net_.i2[1] == 0.0) openAllPoles();
}

void Plant::openAllPoles() {
    for (int a = 0; a < 2; ++a) {
        net_.i2[a] = 0.0;
        if (p_.c <= 0.0) net_.i1[a] = 0.0;  // L filter: nothing else carries the bridge current
    }
    contactor_ = false;
    opening_ = false;
    openPole_ = -1;
    markDiscontinuity(2);
}

void Plant::interruptAtCurrentZero(const std::array<double, 2> &before) {
    const std::array<double, 2> after{net_.i2[0], net_.i2[1]};
    if (openPole_ < 0) {
        // The first pole to clear is the phase whose current passed zero earliest in the step.
        int first = -1;
        double earliest = 2.0;
        for (int k = 0; k < 3; ++k) {
            const double i0 = kPoleCos[k] * before[0] + kPoleSin[k] * before[1];
            const double i1 = kPoleCos[k] * after[0] + kPoleSin[k] * after[1];
            if (i0 * i1 > 0.0) continue;
            const double at = i0 == 0.0 ? 0.0 : i0 / (i0 - i1);
            if (at < earliest) earliest = at, first = k;
        }
        if (first < 0) return;
        // What is left of its current (one step's change at most) is dropped.
        const double c = kPoleCos[first], s = kPoleSin[first];
        auto removeAlong = [&](double &x, double &y) {
            const double along = c * x + s * y;
            x -= along * c;
            y -= along * s;
        };
        removeAlong(net_.i2[0], net_.i2[1]);
        if (p_.c <= 0.0) removeAlong(net_.i1[0], net_.i1[1]);
        openPole_ = first;
        markDiscontinuity(2);
        return;
    }
    // The other two poles carry one current, in opposite directions: they clear together.
    const double c = kPoleCos[openPole_], s = kPoleSin[openPole_];
    const double i0 = -s * before[0] + c * before[1], i1 = -s * after[0] + c * after[1];
    if (i0 * i1 <= 0.0) openAllPoles();
}

void Plant::setBreaker(bool closed) {
    if (breaker_ != closed) markDiscontinuity(2);
    if (breaker_ && !closed) {
        for (int a = 0; a < 2; ++a) {
            net_.ig[a] = 0.0;
            if (!p_.loadEnabled) net_.i2[a] = 0.0;  // the point of connection is left open
        }
    }
    breaker_ = closed;
}

void Plant::shiftMidpoint(double volts) {
    // Total voltage kept: the upper capacitor gains what the lower one loses, in proportion
    // to the other capacitor so that the charge moved is the same on both.
    const double c1 = p_.capacitorUpper, c2 = p_.capacitorLower;
    vUpper_ = std::max(vUpper_ + volts * c2 / (c1 + c2), 0.0);
    vLower_ = std::max(vLower_ - volts * c1 / (c1 + c2), 0.0);
}

std::array<double, 3> Plant::bridgePhaseVoltages() const {
    std::array<double, 3> e{};
    for (int k = 0; k < 3; ++k) e[k] = fP_[k] * vUpper_ - fN_[k] * vLower_;
    return e;
}

double Plant::dcStoredEnergy() const {
    return 0.5 * p_.capacitorUpper * vUpper_ * vUpper_ + 0.5 * p_.capacitorLower * vLower_ * vLower_;
}

void Plant::advance(double h) {
    // The source voltage is taken as linear over the step from the value it had at the end
    // of the last step, so that a step change of the source (a dip) enters smoothly.
    const auto vsOld = lastSource_;
    if (!sourcePrepared_) grid_.advance(h);
    sourcePrepared_ = false;
    auto vsNew = toAlphaBeta(grid_.phaseVoltages());
    vsNew[0] += seriesVoltage_[0];
    vsNew[1] += seriesVoltage_[1];
    // Element by element: a whole-array copy of values just stored one at a time makes the
    // processor wait for the stores (the wide load cannot take its data from two of them).
    lastSource_[0] = vsNew[0];
    lastSource_[1] = vsNew[1];
    // The bridge voltages are held over the step (the capacitor voltages change at its end).
    const auto e = bridgePhaseVoltages();
    auto eb = toAlphaBeta(e);
    const auto iBridgeOld = fromAlphaBeta(net_.i1[0], net_.i1[1]);
    const std::array<double, 2> i2Before{net_.i2[0], net_.i2[1]};
    auto vsOldHere = vsOld;
    auto shunt = shuntCurrent_;
    // With one pole of the contactor open, the contactor conducts only at right angles to that
    // phase's direction: the network is solved in the frame turned onto it, where the first
    // axis has the contactor open and the second has it closed (every other element is the
    // same on both axes).
    const bool turned = openPole_ >= 0;
    const double tc = turned ? kPoleCos[openPole_] : 1.0, ts = turned ? kPoleSin[openPole_] : 0.0;
    auto turnAll = [&](double c, double s) {
        turn(eb[0], eb[1], c, s);
        turn(vsOldHere[0], vsOldHere[1], c, s);
        turn(vsNew[0], vsNew[1], c, s);
        turn(shunt[0], shunt[1], c, s);
        for (auto f : {&Network::i1, &Network::vc, &Network::ic, &Network::i2, &Network::ig, &Network::iLoadL,
                       &Network::vLoadC, &Network::iLoadC, &Network::v1, &Network::v2})
            turn((net_.*f)[0], (net_.*f)[1], c, s);
    };
    if (turned) turnAll(tc, -ts);

    // Trapezoidal companions normally; backward Euler for the steps right after a
    // discontinuity, where the trapezoidal rule would keep an undamped oscillation at half
    // the step frequency alive.
    const bool be = dampedSteps_ > 0;
    if (be) --dampedSteps_;
    const Coefficients &co = coefficients(h, be);
    const bool hasC = p_.c > 0.0;
    const double k1 = co.k1, kc = co.kc, k2 = co.k2, kg = co.kg;
    const bool load = loadR_ > 0.0;
    const double kL = co.kL, kC = co.kC;

    {
    // Both axes at once: each lane takes exactly the operations the axis would take alone.
    typedef double V2 __attribute__((vector_size(16)));
    typedef long long M2 __attribute__((vector_size(16)));
    const auto ld = [](const double *p) {
        V2 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto st = [](double *p, V2 v) { std::memcpy(p, &v, sizeof v); };
    const auto both = [](double x) { return V2{x, x}; };
    Network &x = net_;
    const V2 zero = both(0.0);
    // The contactor conducts on both axes, or with one pole open only on the second.
    const bool closed0 = contactor_ && !turned, closed1 = contactor_;
    const M2 closed{closed0 ? -1LL : 0LL, closed1 ? -1LL : 0LL};
    // Pairs just stored one value at a time are taken up value by value (a wide load of them
    // would wait for the stores to complete).
    const auto pair = [](const std::array<double, 2> &p) { return V2{p[0], p[1]}; };
    const V2 ebV = pair(eb), vsOldV = pair(vsOldHere), vsNewV = pair(vsNew), shuntV = pair(shunt);
    const V2 i1 = ld(x.i1), vc = ld(x.vc), ic = ld(x.ic), i2 = ld(x.i2), ig = ld(x.ig);
    const V2 iLoadL = ld(x.iLoadL), vLoadC = ld(x.vLoadC), iLoadC = ld(x.iLoadC), v1Old = ld(x.v1), v2Old = ld(x.v2);
    const V2 k1v = both(k1), kcv = both(kc), k2v = both(k2), kgv = both(kg), kLv = both(kL), kCv = both(kC);
    // History terms. The bridge voltage is held over the whole step, so its value at both
    // ends of the step is the held value.
    V2 h1, hc, h2, hg, hL, hC;
    if (be) {
        h1 = both(co.h1i) * i1;
        hc = -kcv * vc;
        h2 = both(co.h2i) * i2;
        hg = both(co.hgi) * ig;
        hL = iLoadL;
        hC = -kCv * vLoadC;
    } else {
        h1 = k1v * (ebV - v1Old) + both(co.h1i) * i1;
        hc = -kcv * (vc + both(co.hcc) * ic);
        h2 = k2v * (v1Old - v2Old) + both(co.h2i) * i2;
        hg = kgv * (v2Old - vsOldV) + both(co.hgi) * ig;
        hL = kLv * v2Old + iLoadL;
        hC = -kCv * vLoadC - iLoadC;
    }
    if (!switching_) h1 = zero;
    if (!hasC) hc = zero;
    h2 = closed ? h2 : zero;
    if (!breaker_) hg = zero;
    if (!load) hL = hC = zero;

    // Two node equations: node 1 (filter capacitor) and node 2 (point of connection).
    // (On an axis where the contactor is open the node equations do not couple.)
    const V2 g11{closed0 ? co.g11 : co.g11Open, closed1 ? co.g11 : co.g11Open};
    const V2 g12{closed0 ? co.g12 : -0.0, closed1 ? co.g12 : -0.0};
    const V2 g22{closed0 ? co.g22 : co.g22Open, closed1 ? co.g22 : co.g22Open};
    const V2 invDet{closed0 ? co.invDet : co.invDetOpen, closed1 ? co.invDet : co.invDetOpen};
    const V2 j1 = k1v * ebV + h1 - hc - h2;
    const V2 j2 = h2 + kgv * vsNewV - hg - hL - hC + shuntV;
    const V2 v1 = (j1 * g22 - g12 * j2) * invDet;
    const V2 v2 = (g11 * j2 - g12 * j1) * invDet;

    const V2 i1New = switching_ ? k1v * (ebV - v1) + h1 : zero;
    const V2 icNew = hasC ? kcv * v1 + hc : zero;
    const V2 i2New = closed ? k2v * (v1 - v2) + h2 : zero;
    const V2 igNew = breaker_ ? kgv * (v2 - vsNewV) + hg : zero;
    if (hasC) st(x.vc, vc + (be ? both(co.hc) * icNew : both(co.hcc) * (ic + icNew)));
    if (load) {
        const V2 iC = kCv * v2 + hC;
        st(x.vLoadC, vLoadC + (be ? both(co.hLoad) * iC : both(co.hLoad2) * (iLoadC + iC)));
        st(x.iLoadC, iC);
        st(x.iLoadL, kLv * v2 + hL);
    }
    st(x.i1, i1New);
    st(x.ic, icNew);
    st(x.i2, i2New);
    st(x.ig, igNew);
    st(x.v1, v1);
    st(x.v2, v2);
    }
    if (turned) turnAll(tc, ts);
    if (opening_) {
        interruptAtCurrentZero(i2Before);
        // A current that does not pass zero (a direct current) is not interrupted by the arcs;
        // after a few periods the contactor is taken as open all the same.
        openingFor_ += h;
        if (opening_ && openingFor_ >= kLongestArcS) openAllPoles();
    }

    // DC link: the bridge draws from P and N with the step mean of its phase currents.
    const auto iBridgeNew = fromAlphaBeta(net_.i1[0], net_.i1[1]);
    double iP = 0.0, iN = 0.0, iO = 0.0, pBridge = 0.0;
    if (switching_) {
        for (int k = 0; k < 3; ++k) {
            const double i = 0.5 * (iBridgeOld[k] + iBridgeNew[k]);
            iP += fP_[k] * i;
            iN += fN_[k] * i;
            iO += (1.0 - fP_[k] - fN_[k]) * i;
            pBridge += e[k] * i;
        }
    }
    const double gs = co.gs;  // source as a conductance to Vs, or as an injected current
    double is = 0.0;
    if (p_.dcPowerSource) is = p_.dcSourcePowerW / std::max(vUpper_ + vLower_, 50.0);
    else is = gs * p_.dcSourceVoltage;
    // x' = M x + u with x = (upper, lower) capacitor voltages; trapezoidal step.
    const double m11 = co.m11, m12 = co.m12, m21 = co.m21, m22 = co.m22;
    const double u1 = (is - iP) * co.invC1, u2 = (is + iN) * co.invC2;
    const double a11 = co.a11, a12 = co.a12, a21 = co.a21, a22 = co.a22;
    const double r1 = vUpper_ + 0.5 * h * (m11 * vUpper_ + m12 * vLower_) + h * u1;
    const double r2 = vLower_ + 0.5 * h * (m21 * vUpper_ + m22 * vLower_) + h * u2;
    vUpper_ = (r1 * a22 - a12 * r2) * co.invDcDet;
    vLower_ = (a11 * r2 - a21 * r1) * co.invDcDet;
    // Neither capacitor can be driven below zero: the clamping diodes and the switches'
    // free-wheeling diodes then conduct around it.
    vUpper_ = std::max(vUpper_, 0.0);
    vLower_ = std::max(vLower_, 0.0);
    dcSourceCurrent_ = p_.dcPowerSource ? is : gs * (p_.dcSourceVoltage - vUpper_ - vLower_);
    npCurrent_ = iO;
    bridgePower_ = pBridge;
}

const Plant::Coefficients &Plant::coefficients(double h, bool be) {
    Coefficients &c = co_;
    unsigned long long hBits;
    std::memcpy(&hBits, &h, sizeof hBits);
    if (c.valid && c.hBits == hBits && c.version == networkVersion_ && c.be == be && c.switching == switching_ &&
        c.contactor == contactor_ && c.breaker == breaker_ && c.dcPower == p_.dcPowerSource)
        return c;
    c.valid = true;
    c.hBits = hBits;
    c.version = networkVersion_;
    c.be = be;
    c.switching = switching_;
    c.contactor = contactor_;
    c.breaker = breaker_;
    c.dcPower = p_.dcPowerSource;

    const double m = be ? 1.0 : 2.0;  // L/h factor: 2L/h (trapezoidal) or L/h (backward Euler)
    const bool hasC = p_.c > 0.0;
    c.k1 = switching_ ? 1.0 / (m * p_.l1 / h + p_.r1) : 0.0;
    c.kc = hasC ? 1.0 / (p_.rd + h / (m * p_.c)) : 0.0;
    c.k2 = contactor_ ? 1.0 / (m * p_.l2 / h + p_.r2) : 0.0;
    c.kg = breaker_ ? 1.0 / (m * lg_ / h + rg_) : 0.0;
    const bool load = loadR_ > 0.0;
    c.gR = load ? 1.0 / loadR_ : 0.0;
    c.kL = load ? h / (m * loadL_) : 0.0;
    c.kC = load ? m * loadC_ / h : 0.0;
    if (be) {
        c.h1i = c.k1 * (p_.l1 / h);
        c.h2i = c.k2 * (p_.l2 / h);
        c.hgi = c.kg * (lg_ / h);
    } else {
        c.h1i = c.k1 * (2.0 * p_.l1 / h - p_.r1);
        c.h2i = c.k2 * (2.0 * p_.l2 / h - p_.r2);
        c.hgi = c.kg * (2.0 * lg_ / h - rg_);
    }
    c.hc = h / p_.c;
    c.hcc = h / (2.0 * p_.c);
    c.hLoad = h / loadC_;
    c.hLoad2 = h / (2.0 * loadC_);
    // Two node equations: node 1 (filter capacitor) and node 2 (point of connection).
    c.g11 = c.k1 + c.kc + c.k2 + kNodeLeak;
    c.g12 = -c.k2;
    c.g22 = c.k2 + c.kg + c.gR + c.kL + c.kC + kNodeLeak;
    c.invDet = 1.0 / (c.g11 * c.g22 - c.g12 * c.g12);
    // The same on an axis where the contactor is open (its conductance 0 there).
    const double k2Open = 0.0, g12Open = -k2Open;
    c.g11Open = c.k1 + c.kc + k2Open + kNodeLeak;
    c.g22Open = k2Open + c.kg + c.gR + c.kL + c.kC + kNodeLeak;
    c.invDetOpen = 1.0 / (c.g11Open * c.g22Open - g12Open * g12Open);

    // DC link.
    const double c1 = p_.capacitorUpper, c2 = p_.capacitorLower;
    c.gb = p_.bleedResistance > 0.0 ? 1.0 / p_.bleedResistance : 0.0;
    c.gs = p_.dcPowerSource ? 0.0 : 1.0 / p_.dcSourceResistance;
    const double gs = c.gs, gb = c.gb;
    c.m11 = -(gs + gb) / c1;
    c.m12 = -gs / c1;
    c.m21 = -gs / c2;
    c.m22 = -(gs + gb) / c2;
    c.a11 = 1.0 - 0.5 * h * c.m11;
    c.a12 = -0.5 * h * c.m12;
    c.a21 = -0.5 * h * c.m21;
    c.a22 = 1.0 - 0.5 * h * c.m22;
    c.invDcDet = 1.0 / (c.a11 * c.a22 - c.a12 * c.a21);
    c.invC1 = 1.0 / c1;
    c.invC2 = 1.0 / c2;
    return c;
}

PlantMeasurements Plant::measure() const {
    PlantMeasurements m;
    const auto &vs = grid_.phaseVoltages();
    m.sourceVoltage = vs;
    // The converter side has no zero-sequence path, so the point of connection carries
    // the source's zero-sequence voltage unchanged while the breaker is closed.
    const double v0 = breaker_ ? (vs[0] + vs[1] + vs[2]) * kThird : 0.0;
    const auto pcc = fromAlphaBeta(net_.v2[0], net_.v2[1]);
    for (int k = 0; k < 3; ++k) m.pccVoltage[k] = pcc[k] + v0;
    m.converterCurrent = fromAlphaBeta(net_.i1[0], net_.i1[1]);
    m.gridCurrent = fromAlphaBeta(net_.i2[0], net_.i2[1]);
    m.capacitorNodeVoltage = fromAlphaBeta(net_.v1[0], net_.v1[1]);
    m.upperCapacitor = vUpper_;
    m.lowerCapacitor = vLower_;
    m.dcVoltage = vUpper_ + vLower_;
    m.dcSourceCurrent = dcSourceCurrent_;
    m.neutralPointCurrent = npCurrent_;
    m.bridgePower = bridgePower_;
    return m;
}

}  // namespace qm47host
