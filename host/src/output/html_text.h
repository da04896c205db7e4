// Text for an HTML page: the characters that would end a text or an attribute value escaped.
#pragma once

#include <string>

namespace qm47host {

inline std::string htmlEscaped(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace qm47host
