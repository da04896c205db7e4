// The co-simulation unit's variables, taken from the controller's signal table: the
// measured and command inputs, the 40 outputs and the parameters (rating, settings), with
// value references in that order. The binary and the generated model description both
// read this list, so they cannot disagree.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qm47::fmu {

enum class Causality { Input, Output, Parameter };
enum class Variability { Continuous, Discrete, Fixed, Tunable };

struct Variable {
    unsigned valueReference; // position in the list
    Causality causality;
    Variability variability;
    const char* name;
    const char* unit;
    const char* description;
    const char* group;       // parameters: the setting group; others: null
    int element;             // index in the controller's input or output array
    bool hasStart;           // inputs and parameters
    double start;
    bool hasRange;           // parameters
    double minimum, maximum;
};

// All variables, ordered by value reference.
const std::vector<Variable>& Variables();

// First value reference of each causality and the counts.
struct Layout {
    unsigned firstInput, inputCount;
    unsigned firstOutput, outputCount;
    unsigned firstParameter, parameterCount;
};
Layout VariableLayout();

const char* CausalityName(Causality c);
const char* VariabilityName(Variability v);

// The unit's identity: a GUID derived from every variable's attributes, the size of the
// controller's state and the saved-state format, so that a model description and a binary
// agree exactly when they were built from the same table and state layout.
std::string Guid();

constexpr const char* kModelIdentifier = "QM47TRX";
constexpr double kControlPeriod = 0.00015;       // s, the controller's own step
constexpr unsigned kSavedStateFormatVersion = 2; // layout of a serialised state

}  // namespace qm47::fmu
