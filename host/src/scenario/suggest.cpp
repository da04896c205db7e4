#include "scenario/suggest.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm47host {

namespace {
size_t editDistance(const std::string &a, const std::string &b) {
    // Optimal string alignment distance over the lower-cased words.
    const auto low = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}
}  // namespace

std::string closestName(const std::string &word, const std::vector<std::string> &known) {
    // Words longer than any name are not slips; bounding them also bounds the work.
    if (word.empty() || word.size() > 64) return "";
    std::string leading = word;
    while (!leading.empty() && leading.front() == '-') leading.erase(leading.begin());
    const size_t allowed = std::max<size_t>(1, leading.size() / 3);
    std::string best;
    size_t bestDistance = allowed + 1;
    for (const std::string &k : known) {
        if (k == word || k.size() > 64) continue;
        const size_t dist = editDistance(word, k);
        if (dist < bestDistance) {
            bestDistance = dist;
            best = k;
        }
    }
    return best;
}

std::string didYouMean(const std::string &word, const std::vector<std::string> &known) {
    const std::string best = closestName(word, known);
    return best.empty() ? std::string() : fmt::format("; did you mean \"{}\"?", best);
}

const std::vector<SupportedRating> &supportedRatings() {
    // As the controller selects them (its rating selection matches the power exactly; at
    // 2500 kW the voltage 630 V is kept, anything else runs at 550 V).
    static const std::vector<SupportedRating> ratings = {{3450, 690}, {3300, 660}, {3150, 630}, {3000, 600},
                                                         {2750, 550}, {2500, 550}, {2500, 630}};
    return ratings;
}

bool isSupportedRating(double powerKw, double voltageV) {
    for (const SupportedRating &r : supportedRatings())
        if (r.powerKw == powerKw && r.voltageV == voltageV) return true;
    return false;
}

std::string supportedRatingsText() {
    std::string s;
    for (const SupportedRating &r : supportedRatings())
        s += fmt::format("{}{:g} kW at {:g} V", s.empty() ? "" : ", ", r.powerKw, r.voltageV);
    return s;
}

}  // namespace qm47host
