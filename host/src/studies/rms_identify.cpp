#include "studies/rms_identify.h"

#include "sim/rms/rms_simulation.h"
#include "studies/validation_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace qm47host {

namespace {
double *findParameter(rms::UnitModel &u, const std::string &name) {
    for (auto &f : rms::regcaFields(u.regca))
        if (f.name == name) return f.value;
    for (auto &f : rms::reecaFields(u.reeca))
        if (f.name == name) return f.value;
    throw std::invalid_argument("no parameter named " + name);
}

ValidationBase baseOf(const Scenario &s) {
    ValidationBase b;
    b.ratedPowerW = s.plant.ratedPowerW;
    b.ratedVoltage = s.plant.ratedVoltage;
    b.nominalFrequency = s.plant.nominalFrequency;
    return b;
}
}  // namespace

Quantities quantitiesOf(const SignalTable &t, const Scenario &s) { return computeQuantities(t, SignalMap{}, baseOf(s)); }

Quantities rmsQuantities(const Scenario &s, const rms::UnitModel &u, double step) {
    PhaseSink sink;
    rms::runRmsScenario(s, u, step, {&sink});
    return quantitiesOf(sink.table(), s);
}

double fitResidual(const std::vector<FitCase> &cases, const rms::UnitModel &u, double step) {
    double sum = 0.0;
    size_t n = 0;
    for (const FitCase &c : cases) {
        const Quantities sim = rmsQuantities(c.scenario, u, step);
        std::vector<double> at;
        const double last = std::min(sim.t.back(), c.reference.t.back());
        for (double t : c.reference.t)
            if (t >= c.from && t >= sim.t.front() && t <= last) at.push_back(t);
        if (at.empty()) continue;
        for (int q = 0; q < Quantities::kCount; ++q) {
            const auto r = interpolate(c.reference.t, c.reference.x[q], at);
            const auto m = interpolate(sim.t, sim.x[q], at);
            for (size_t k = 0; k < at.size(); ++k) sum += (m[k] - r[k]) * (m[k] - r[k]);
            n += at.size();
        }
    }
    if (n == 0) throw std::invalid_argument("the fit has no samples to compare");
    return std::sqrt(sum / static_cast<double>(n));
}

std::vector<double> nelderMead(const std::function<double(const std::vector<double> &)> &f, std::vector<double> x0,
                               const std::vector<double> &scale, int maxEvaluations, double tolerance, double &fbest,
                               int &evaluations) {
    const size_t n = x0.size();
    std::vector<std::vector<double>> p(n + 1, x0);
    std::vector<double> fv(n + 1);
    evaluations = 0;
    auto eval = [&](const std::vector<double> &x) {
        ++evaluations;
        const double v = f(x);
        return std::isfinite(v) ? v : 1e300;
    };
    for (size_t k = 0; k < n; ++k) p[k + 1][k] += scale[k];
    for (size_t k = 0; k <= n; ++k) fv[k] = eval(p[k]);
    std::vector<size_t> order(n + 1);
    while (evaluations < maxEvaluations) {
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fv[a] < fv[b]; });
        const size_t best = order.front(), worst = order.back(), second = order[n - 1];
        if (std::fabs(fv[worst] - fv[best]) <= tolerance * (std::fabs(fv[best]) + 1e-30)) break;
        std::vector<double> c(n, 0.0);
        for (size_t k = 0; k <= n; ++k)
            if (k != worst)
                for (size_t i = 0; i < n; ++i) c[i] += p[k][i] / static_cast<double>(n);
        auto along = [&](double t) {
            std::vector<double> x(n);
            for (size_t i = 0; i < n; ++i) x[i] = c[i] + t * (p[worst][i] - c[i]);
            return x;
        };
        const auto xr = along(-1.0);
        const double fr = eval(xr);
        if (fr < fv[best]) {
            const auto xe = along(-2.0);
            const double fe = eval(xe);
            if (fe < fr) p[worst] = xe, fv[worst] = fe;
            else p[worst] = xr, fv[worst] = fr;
        } else if (fr < fv[second]) {
            p[worst] = xr, fv[worst] = fr;
        } else {
            const auto xc = fr < fv[worst] ? along(-0.5) : along(0.5);
            const double fc = eval(xc);
            if (fc < std::min(fr, fv[worst])) {
                p[worst] = xc, fv[worst] = fc;
            } else {
                // Shrink toward the best point.
                for (size_t k = 0; k <= n; ++k) {
                    if (k == best) continue;
                    for (size_t i = 0; i < n; ++i) p[k][i] = p[best][i] + 0.5 * (p[k][i] - p[best][i]);
                    fv[k] = eval(p[k]);
                }
            }
        }
    }
    const size_t best = static_cast<size_t>(std::min_element(fv.begin(), fv.end()) - fv.begin());
    fbest = fv[best];
    return p[best];
}

FitResult identify(const std::vector<FitCase> &cases, const rms::MappedUnit &start, const FitOptions &o) {
    FitResult r;
    r.mapped = start;
    rms::UnitModel u = start.unit;
    std::vector<double *> slots;
    for (const auto &name : o.parameters) slots.push_back(findParameter(u, name));
    std::vector<double> x0;
    for (double *s : slots) {
        if (!(*s > 0.0)) throw std::invalid_argument("a fitted parameter must start above 0");
        x0.push_back(std::log(*s));
    }
    auto residualAt = [&](const std::vector<double> &x) {
        for (size_t k = 0; k < slots.size(); ++k) *slots[k] = std::exp(x[k]);
        try {
            return fitResidual(cases, u, o.step);
        } catch (const std::runtime_error &) {
            return 1e300;  // a network collapse: not a candidate
        }
    };
    r.residualBefore = residualAt(x0);
    double best = 0.0;
    const std::vector<double> scale(x0.size(), std::log(3.0));
    // Restarts from the best point found keep the simplex from collapsing early.
    std::vector<double> x = x0;
    int total = 0;
    for (int round = 0; round < 8 && total < o.maxEvaluations; ++round) {
        int evals = 0;
        const double before = round == 0 ? r.residualBefore : best;
        x = nelderMead(residualAt, x, scale, o.maxEvaluations - total, o.tolerance, best, evals);
        total += evals;
        if (round > 0 && before - best <= o.tolerance * before) break;  // a restart found nothing better
    }
    r.evaluations = total;
    residualAt(x);
    r.residualAfter = best;
    r.mapped.unit = u;
    // The table: fitted values, and how much the residual grows for 10 % more of each.
    for (size_t k = 0; k < slots.size(); ++k) {
        const double v = *slots[k];
        *slots[k] = 1.1 * v;
        double grown = 0.0;
        try {
            grown = fitResidual(cases, u, o.step);
        } catch (const std::runtime_error &) {
            grown = 1e300;
        }
        *slots[k] = v;
        for (auto &row : r.mapped.table)
            if (row.name == o.parameters[k]) {
                row.value = v;
                row.origin = rms::Origin::Fit;
                row.note = fmt::format("least squares on {} EMT responses", cases.size());
                row.sensitivity = grown - best;
            }
    }
    return r;
}

}  // namespace qm47host
