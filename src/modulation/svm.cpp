// Three-level space-vector modulation by decomposition into two-level hexagons.
//
// The command plane is cut into six sectors centred on the small vectors; within a
// sector the command, taken relative to the sector's small vector, is synthesised on
// the hexagon around it from two corners and the centre's two redundant states.
// Table driven: comparisons, additions and multiplications only.
#include "qm47_ctrl.h"

namespace {

constexpr double kCounts = 4688; // compare counts per modulation period

enum Phase { A = 0, B = 1, C = 2 };

struct Sector {
    double shiftAlpha, shiftBeta; // small vector at the centre, x dcLinkVoltage
    bool upper[3];                // phase modulated in its upper channel (else lower)
};

const Sector kSectors[6] = {
    {0.333333333, 0, {true, false, false}},
    {0.166666667, 0.288675134, {true, true, false}},
    {-0.166666667, 0.288675134, {false, true, false}},
    {-0.333333333, 0, {false, true, true}},
    {-0.166666667, -0.288675134, {false, false, true}},
    {0.166666667, -0.288675134, {true, false, true}},
};

// Dwell of a corner as one of the three dwell quantities with a sign.
enum Dwell { D_POS, D_NEG, E_POS, E_NEG, F_POS, F_NEG };

struct Region {
    Dwell t1, t2;     // first corner (one phase up), second corner (two phases up)
    Phase order[3];   // phases in switching order
};

// Indexed by region code 1..6 (0 is the sector centre, 7 cannot occur).
const Region kRegions[7] = {
    {D_POS, D_POS, {A, B, C}}, // unused
    {E_NEG, F_POS, {B, A, C}}, // r = 1:  60..120 deg
    {F_POS, D_NEG, {A, C, B}}, // r = 2: 300..360 deg
    {E_POS, D_POS, {A, B, C}}, // r = 3:   0..60 deg
    {D_NEG, E_NEG, {C, B, A}}, // r = 4: 180..240 deg
    {D_POS, F_NEG, {B, C, A}}, // r = 5: 120..180 deg
    {F_NEG, E_POS, {C, A, B}}, // r = 6: 240..300 deg
};

// Time of the all-lower centre state: split so that the small-vector states without a
// phase on P and those without a phase on N get equal time.
enum FirstState { HALF_T0, HALF_T0_MINUS_T1, T0_MINUS_HALF_T0_MINUS_T2 };

constexpr FirstState H = HALF_T0, M1 = HALF_T0_MINUS_T1, M2 = T0_MINUS_HALF_T0_MINUS_T2;
// Rows: sector; columns: region code 0..6 (0 and 7 unused).
const FirstState kFirstState[6][7] = {
    //  -   r=1 r=2 r=3 r=4 r=5 r=6
    {H, M1, H, H, M1, M1, M1},
    {H, H, M2, H, M2, M2, M2},
    {H, H, M1, M1, M1, H, M1},
    {H, M2, M2, M2, H, H, M2},
    {H, M1, M1, M1, H, M1, H},
    {H, M2, H, M2, M2, M2, H},
};

double limitFraction(double t)
{
    if (t >= 1) t = 1;
    if (t <= 0) t = 0;
    return t;
}

int selectSector(double a, double b)
{
    if (b >= a * -0.577350269 && b < a * 0.577350269) return 0;
    if (b >= a * 0.577350269 && a > 0) return 1;
    if (a <= 0 && b > a * -0.577350269) return 2;
    if (b <= a * -0.577350269 && b > a * 0.577350269) return 3;
    if (b <= a * 0.577350269 && a < 0) return 4;
    return 5;
}

} // namespace

void QM47Ctrl::Modulate()
{
    const double a = cc.voltageCmdAlpha;
    const double b = cc.voltageCmdBeta;
    const double V = cc.dcLinkVoltage;
    const double G = cc.dcVoltageInverse;

    const int k = selectSector(a, b);
    const Sector sector = kSectors[k];
    const double aL = a - V * sector.shiftAlpha;
    const double bL = b - V * sector.shiftBeta;

    const double q1 = bL;
    const double q2 = (aL * 1.732050807569 - bL) * 0.5;
    const double q3 = (aL * 1.732050807569 + bL) * -0.5;
    const int r = (q1 > 0 ? 1 : 0) + (q2 > 0 ? 2 : 0) + (q3 > 0 ? 4 : 0);

    // r = 0: the command sits exactly on the sector centre; reuse the stored values.
    if (r != 0) {
        const double d = bL * 3.464101615138 * G;
        const double e = (aL * 3 - bL * 1.732050807569) * G;
        const double f = (bL * 1.732050807569 + aL * 3) * G;

        const Region region = kRegions[r];
        static_assert(D_POS == 0 && D_NEG == 1 && E_POS == 2 && E_NEG == 3 && F_POS == 4 && F_NEG == 5,
                      "the dwell table follows Dwell");
        const double dwells[6] = {d, -d, e, -e, f, -f};
        const double t1Unlimited = dwells[region.t1];
        const double t2Unlimited = dwells[region.t2];
        const double t0 = limitFraction(1 - t1Unlimited - t2Unlimited);
        const double t1 = limitFraction(t1Unlimited);
        const double t2 = limitFraction(t2Unlimited);

        double s0 = 0;
        switch (kFirstState[k][r]) {
        case HALF_T0: s0 = t0 * 0.5; break;
        case HALF_T0_MINUS_T1: s0 = (t0 - t1) * 0.5; break;
        case T0_MINUS_HALF_T0_MINUS_T2: s0 = t0 - (t0 - t2) * 0.5; break;
        }

        // The three switching instants, in the region's order of phases.
        auto setInstant = [&](Phase ph, double instant) {
            (sector.upper[ph] ? svm.rawCompareUpper : svm.rawCompareLower)[ph] = instant * kCounts;
        };
        const double s1 = s0 + t1;
        setInstant(region.order[0], s0);
        setInstant(region.order[1], s1);
        setInstant(region.order[2], s1 + t2);
    }

    for (int ph = 0; ph < 3; ++ph) {
        const bool modulatesUpper = sector.upper[ph];
        double c = (modulatesUpper ? svm.rawCompareUpper[ph] : svm.rawCompareLower[ph]) + np.npOffset;
        if (c > kCounts) {
            c = kCounts;
        } else if (c < 0) {
            c = 0;
        }
        if (modulatesUpper) {
            svm.compareUpper[ph] = c;
            svm.compareLower[ph] = 0;
        } else {
            svm.compareUpper[ph] = kCounts;
            svm.compareLower[ph] = c;
        }
    }
}
