// Ring of the PLL's phase and held frequency over the last 86 control periods; on the
// onset of a total voltage loss the loop restarts from the values stored before the
// collapse was confirmed.
#include "qm47_ctrl.h"

namespace {
// Index 0..84 selects an entry; 85 selects none, so a slot is revisited every 86 steps.
bool selectsEntry(double index) { return index >= 0 && index <= 84; }
} // namespace

void QM47Ctrl::StorePhaseHistory()
{
    if (selectsEntry(pll.phaseHistoryIndex)) {
        PhaseHistoryEntry& e = pll.phaseHistory[static_cast<int>(pll.phaseHistoryIndex)];
        e.phase = pll.pllPhase;
        e.heldFrequency = pll.pllHeldFrequency;
    }
    pll.phaseHistoryIndex = pll.phaseHistoryIndex + 1;
    if (pll.phaseHistoryIndex > 85) pll.phaseHistoryIndex = 0;
}

void QM47Ctrl::RecallPhaseHistory()
{
    if (selectsEntry(pll.phaseHistoryIndex)) {
        const PhaseHistoryEntry& e = pll.phaseHistory[static_cast<int>(pll.phaseHistoryIndex)];
        // Extrapolate the stored phase over the 86 periods since it was stored.
        pll.pllPhase = (0.0075 + pll.pllHeldFrequency) * 86 + e.phase;
        pll.pllHeldFrequency = e.heldFrequency;
    }
}
