// The per-element bounds of the input check, taken from the signal table's kinds.
#include "signals/input_validity.h"

#include <cmath>

namespace qm47 {

namespace {

struct CheckTable {
    InputCheck entries[kCheckedInputCount];
};

// Inputs and parameters merged in element order. Built during the library's static
// initialisation; the signal table itself is constant-initialised before that.
CheckTable buildChecks()
{
    CheckTable t{};
    std::size_t n = 0, i = 0, p = 0;
    while (n < kCheckedInputCount && (i < kInputSignalCount || p < kParameterCount)) {
        const bool takeInput =
            p == kParameterCount || (i < kInputSignalCount && kInputSignals[i].element < kParameters[p].element);
        if (takeInput) {
            t.entries[n++] = {kInputSignals[i].element, validBound(kInputSignals[i].kind)};
            ++i;
        } else {
            t.entries[n++] = {kParameters[p].element, validBound(kParameters[p].kind)};
            ++p;
        }
    }
    return t;
}

const CheckTable kChecks = buildChecks();

}  // namespace

const InputCheck* checkedInputs() { return kChecks.entries; }

bool inputsValid(const double* x)
{
    bool valid = true;
    for (const InputCheck& c : kChecks.entries) valid &= std::fabs(x[c.element]) <= c.bound;
    return valid;
}

}  // namespace qm47
