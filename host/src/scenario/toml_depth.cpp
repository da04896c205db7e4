#include "scenario/toml_depth.h"

#include "scenario/scenario.h"

#include <fmt/format.h>

#include <vector>

namespace qm47host {

namespace {

// One pass over the text: strings and comments are skipped, table headers and keys count
// one level per dotted part, each array and inline table one more.
class NestingScan {
public:
    NestingScan(const std::string &text, const std::string &file) : s_(text), file_(file) {}

    void run() {
        while (i_ < s_.size()) {
            if (frames_.empty()) topLevelLine();
            else inValue();
        }
    }

private:
    struct Frame {
        char kind;      // '[' array, '{' inline table
        int depth;      // the level of the values in it
        bool key;       // inline table: reading a key (before '=')
        int keyDots;    // dots of that key so far
    };

    char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++i_;
    }
    void check(int depth) const {
        if (depth > kMaxScenarioNesting)
            throw ScenarioError({fmt::format("{}:{}:{}: (file): nested deeper than {} levels (tables, dotted keys, "
                                             "arrays and inline tables together)",
                                             file_, line_, col_, kMaxScenarioNesting)});
    }
    void skipComment() {
        while (i_ < s_.size() && s_[i_] != '\n') advance();
    }
    // A string starting at the quote under the cursor, with its closing quote(s).
    void skipString() {
        const char q = peek();
        const bool multi = peek(1) == q && peek(2) == q;
        for (int k = 0; k < (multi ? 3 : 1); ++k) advance();
        while (i_ < s_.size()) {
            if (q == '"' && peek() == '\\') {
                advance();
                if (i_ < s_.size()) advance();
                continue;
            }
            if (peek() == q && (!multi || (peek(1) == q && peek(2) == q))) {
                for (int k = 0; k < (multi ? 3 : 1); ++k) advance();
                // A multi-line string may end in up to two more quotes.
                while (multi && peek() == q) advance();
                return;
            }
            if (!multi && peek() == '\n') return;
            advance();
        }
    }
    // Dots of a key or table header up to (not including) one of `stops`, outside quotes.
    int keyDots(const char *stops) {
        int dots = 0;
        while (i_ < s_.size()) {
            const char c = peek();
            if (c == '"' || c == '\'') {
                skipString();
                continue;
            }
            if (c == '\n' || c == '#') return dots;
            for (const char *p = stops; *p; ++p)
                if (c == *p) return dots;
            if (c == '.') {
                ++dots;
                check(table_ + dots + 1);
            }
            advance();
        }
        return dots;
    }
    void topLevelLine() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
        const char c = peek();
        if (c == '\n') return advance();
        if (c == '#') return skipComment();
        if (c == '[') {
            const bool arrayOfTables = peek(1) == '[';
            advance();
            if (arrayOfTables) advance();
            table_ = 0;
            table_ = keyDots("]") + 1 + (arrayOfTables ? 1 : 0);
            check(table_);
            while (i_ < s_.size() && peek() != '\n' && peek() != '#') advance();
            return;
        }
        const int depth = table_ + keyDots("=") + 1;
        check(depth);
        if (peek() == '=') advance();
        valueAt(depth);
    }
    // After '=' at the top level: the value up to the end of the line, or the first bracket.
    void valueAt(int depth) {
        while (i_ < s_.size()) {
            const char c = peek();
            if (c == '\n' || c == '#') return;
            if (c == '"' || c == '\'') {
                skipString();
                continue;
            }
            if (c == '[' || c == '{') return open(c, depth);
            advance();
        }
    }
    void open(char kind, int parent) {
        check(parent + 1);
        frames_.push_back({kind, parent + 1, kind == '{', 0});
        advance();
    }
    void inValue() {
        Frame &f = frames_.back();
        const char c = peek();
        if (c == '"' || c == '\'') return skipString();
        if (c == '#') return skipComment();
        if ((f.kind == '[' && c == ']') || (f.kind == '{' && c == '}')) {
            frames_.pop_back();
            advance();
            return;
        }
        if (f.kind == '{' && f.key) {
            if (c == '.') {
                ++f.keyDots;
                check(f.depth + f.keyDots);
            } else if (c == '=') {
                f.key = false;
            }
            return advance();
        }
        if (f.kind == '{' && c == ',') {
            f.key = true;
            f.keyDots = 0;
            return advance();
        }
        if (c == '[' || c == '{') return open(c, f.depth + (f.kind == '{' ? f.keyDots : 0));
        advance();
    }

    const std::string &s_;
    const std::string &file_;
    size_t i_ = 0, line_ = 1, col_ = 1;
    int table_ = 0;
    std::vector<Frame> frames_;
};

}  // namespace

void checkScenarioNesting(const std::string &text, const std::string &file) { NestingScan(text, file).run(); }

}  // namespace qm47host
