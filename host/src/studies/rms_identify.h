// Identification of the generic model's parameters that the controller's settings do not
// give (time constants and gains without a counterpart): least squares of the RMS responses
// against EMT responses of the same balanced cases, positive-sequence P, Q, Id and Iq in pu,
// by Nelder-Mead on the logarithms of the parameters.
#pragma once

#include "scenario/scenario.h"
#include "sim/rms/unit_mapping.h"
#include "studies/validation.h"

#include <functional>
#include <string>
#include <vector>

namespace qm47host {

// One response to fit: the scenario and its reference quantities (from an EMT run), compared
// from `from` on (the operating point reached).
struct FitCase {
    std::string name;
    Scenario scenario;
    Quantities reference;
    double from = 0.0;
};

// The scenario's RMS response as the validation's quantities (phase rows, one-period DFT).
Quantities rmsQuantities(const Scenario &s, const rms::UnitModel &u, double step);
// Quantities of a run's phase rows (the validation's pipeline, qm47sim's channel names).
Quantities quantitiesOf(const SignalTable &t, const Scenario &s);

// Root-mean-square difference (pu) over every case, quantity and sample from `from` on.
double fitResidual(const std::vector<FitCase> &cases, const rms::UnitModel &u, double step);

struct FitOptions {
    std::vector<std::string> parameters{"Tg", "Trv", "Tiq", "Tpord"};  // names of regcaFields/reecaFields
    double step = 1e-3;
    int maxEvaluations = 1500;
    double tolerance = 1e-12;  // relative change of the residual that ends the search
};

struct FitResult {
    rms::MappedUnit mapped;  // the table with the fitted rows marked Fit, their sensitivities
    double residualBefore = 0.0, residualAfter = 0.0;
    int evaluations = 0;
};

// Throws std::invalid_argument for an unknown parameter name.
FitResult identify(const std::vector<FitCase> &cases, const rms::MappedUnit &start, const FitOptions &o = {});

// Nelder-Mead minimisation of f from x0 with initial simplex steps `scale`; at most
// `maxEvaluations` calls; returns the best point, its value in `fbest`.
std::vector<double> nelderMead(const std::function<double(const std::vector<double> &)> &f, std::vector<double> x0,
                               const std::vector<double> &scale, int maxEvaluations, double tolerance, double &fbest,
                               int &evaluations);

}  // namespace qm47host
