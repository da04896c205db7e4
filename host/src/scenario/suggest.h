// Names a user most likely meant: the closest of the known names to one that is not known
// ("duraton_s" -> "duration_s", "--scenaro" -> "--scenario"), and the ratings the controller
// supports.
#pragma once

#include <string>
#include <vector>

namespace qm47host {

// The known name closest to `word` by edits (insert, delete, replace, swap of neighbours), if
// it is close enough to be a slip of the keyboard (at most a third of its letters, at least
// one); "" otherwise.
std::string closestName(const std::string &word, const std::vector<std::string> &known);

// "; did you mean \"NAME\"?" for closestName, "" when nothing is close.
std::string didYouMean(const std::string &word, const std::vector<std::string> &known);

// The ratings the controller selects by exact match: its rated power and the line voltage it
// runs at (2500 kW at 550 or 630 V). Anything else falls back to 3450 kW at 690 V inside the
// controller, which a host must not let happen unnoticed.
struct SupportedRating {
    double powerKw, voltageV;
};
const std::vector<SupportedRating> &supportedRatings();
bool isSupportedRating(double powerKw, double voltageV);
// "3450 kW at 690 V, 3300 kW at 660 V, ..."
std::string supportedRatingsText();

}  // namespace qm47host
