// Starting state of an instance and the rating selected in every control step.
#include "qm47_ctrl.h"

void QM47Ctrl::SetDefaults()
{
    // Everything else is already 0 from the value-initialisation at creation.
    cc.activeRampRate = 2500;   // kW per second
    cc.reactiveRampRate = 2500; // kvar per second
}

void QM47Ctrl::SelectRating()
{
    // Exact matches only; anything else (NaN included) falls back to 3450 kW, 690 V.
    const double p = rating.ratedPower;
    if (p == 3450) {
        rating.ratedPower = 3450;
        rating.ratedVoltage = 690;
    } else if (p == 3300) {
        rating.ratedPower = 3300;
        rating.ratedVoltage = 660;
    } else if (p == 3150) {
        rating.ratedPower = 3150;
        rating.ratedVoltage = 630;
    } else if (p == 3000) {
        rating.ratedPower = 3000;
        rating.ratedVoltage = 600;
    } else if (p == 2750) {
        rating.ratedPower = 2750;
        rating.ratedVoltage = 550;
    } else if (p == 2500) {
        rating.ratedPower = 2500;
        if (rating.ratedVoltage != 630) rating.ratedVoltage = 550;
    } else {
        rating.ratedPower = 3450;
        rating.ratedVoltage = 690;
    }
}
