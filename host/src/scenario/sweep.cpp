#include "scenario/sweep.h"

#include "scenario/scenario_toml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

namespace qm47host {

namespace {

constexpr size_t kMaxValuesPerParameter = 1000;
constexpr size_t kMaxCases = 10000;

struct Parameter {
    std::string path;
    std::string where;  // FILE:LINE:COLUMN of the sweep key
    size_t line = 0, column = 0;
    std::vector<std::unique_ptr<toml::node>> values;
    std::vector<std::string> labels;
};

std::string location(const std::string &file, const toml::source_region &src) {
    return fmt::format("{}:{}:{}", file, src.begin.line, src.begin.column);
}

// A value as it appears in a case name: digits, letters, '.', '-' and '_' only.
std::string label(const toml::node &v) {
    if (auto i = v.as_integer()) return fmt::format("{}", i->get());
    if (auto f = v.as_floating_point()) return fmt::format("{}", f->get());
    if (auto b = v.as_boolean()) return b->get() ? "true" : "false";
    std::string raw;
    if (auto s = v.as_string()) {
        raw = s->get();
    } else if (auto a = v.as_array()) {
        for (const auto &el : *a) raw += (raw.empty() ? "" : "_") + label(el);
    } else {
        raw = "value";
    }
    std::string out;
    for (const char c : raw.substr(0, 40)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        out += ok ? c : '_';
    }
    return out.empty() ? "_" : out;
}

std::unique_ptr<toml::node> copyOf(const toml::node &n) {
    std::unique_ptr<toml::node> out;
    n.visit([&](const auto &v) { out = std::make_unique<std::decay_t<decltype(v)>>(v); });
    return out;
}

std::optional<double> numberOf(const toml::node *n) {
    if (!n) return std::nullopt;
    if (auto i = n->as_integer()) return static_cast<double>(i->get());
    if (auto f = n->as_floating_point()) return f->get();
    return std::nullopt;
}

// { from = A, to = B, step = S } or { from = A, to = B, count = N }, both ends included.
void readRange(const toml::table &t, Parameter &p, const std::string &key, std::vector<std::string> &problems) {
    auto bad = [&](const std::string &what) { problems.push_back(fmt::format("{}: {}: {}", p.where, key, what)); };
    for (const auto &entry : t) {
        const std::string k(entry.first.str());
        if (k != "from" && k != "to" && k != "step" && k != "count")
            return bad(fmt::format("unknown key \"{}\" in a range; expected from, to and step or count", k));
    }
    const auto from = numberOf(t.get("from")), to = numberOf(t.get("to")), step = numberOf(t.get("step")),
               count = numberOf(t.get("count"));
    if (!from || !to || !std::isfinite(*from) || !std::isfinite(*to) || *to < *from)
        return bad("expected a range with finite numbers from <= to");
    if (step.has_value() == count.has_value()) return bad("expected a range with exactly one of step or count");
    size_t n = 0;
    if (step) {
        if (!std::isfinite(*step) || !(*step > 0)) return bad("expected a finite step above 0");
        const double k = std::floor((*to - *from) / *step + 1e-9);
        if (!(k < static_cast<double>(kMaxValuesPerParameter))) return bad("expected at most 1000 values");
        n = static_cast<size_t>(k) + 1;
    } else {
        if (!(*count >= 1 && *count <= static_cast<double>(kMaxValuesPerParameter) && *count == std::floor(*count)))
            return bad("expected a whole count from 1 to 1000");
        n = static_cast<size_t>(*count);
    }
    const bool integers = t.get("from")->is_integer() && t.get("to")->is_integer() &&
                          (step ? t.get("step")->is_integer() : (n < 2 || std::fmod(*to - *from, double(n - 1)) == 0));
    for (size_t k = 0; k < n; ++k) {
        double v = step ? *from + static_cast<double>(k) * *step
                        : (n == 1 ? *from : *from + static_cast<double>(k) * (*to - *from) / static_cast<double>(n - 1));
        // 12 significant digits: 0.1 + 2 * 0.2 is the 0.5 the user meant.
        v = std::stod(fmt::format("{:.12g}", v));
        if (integers) p.values.push_back(std::make_unique<toml::value<int64_t>>(static_cast<int64_t>(v)));
        else p.values.push_back(std::make_unique<toml::value<double>>(v));
    }
}

void collect(const toml::table &t, const std::string &prefix, const std::string &file, std::vector<Parameter> &out,
             std::vector<std::string> &problems) {
    for (const auto &entry : t) {
        const std::string name(entry.first.str());
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        const toml::node &v = entry.second;
        const auto &src = entry.first.source().begin.line ? entry.first.source() : v.source();
        const std::string key = "sweep." + path;
        if (auto tb = v.as_table(); tb && !tb->contains("from")) {
            collect(*tb, path, file, out, problems);
            continue;
        }
        Parameter p;
        p.path = path;
        p.where = location(file, src);
        p.line = src.begin.line;
        p.column = src.begin.column;
        if (auto arr = v.as_array()) {
            if (arr->empty() || arr->size() > kMaxValuesPerParameter) {
                problems.push_back(fmt::format("{}: {}: expected a list of 1 to 1000 values", p.where, key));
                continue;
            }
            for (const auto &el : *arr) p.values.push_back(copyOf(el));
        } else if (auto tb = v.as_table()) {
            const size_t before = problems.size();
            readRange(*tb, p, key, problems);
            if (problems.size() != before) continue;
        } else {
            problems.push_back(fmt::format(
                "{}: {}: expected a list of values or a range {{ from, to, step }} / {{ from, to, count }}", p.where,
                key));
            continue;
        }
        for (const auto &val : p.values) p.labels.push_back(label(*val));
        out.push_back(std::move(p));
    }
}

// A parameter path as assign() reads it: its dotted parts without surrounding blanks.
std::string normalisedPath(const std::string &path) {
    std::string out, seg;
    std::stringstream ss(path);
    while (std::getline(ss, seg, '.')) {
        const size_t b = seg.find_first_not_of(" \t"), e = seg.find_last_not_of(" \t");
        out += (out.empty() ? "" : ".") + (b == std::string::npos ? std::string() : seg.substr(b, e - b + 1));
    }
    return out;
}

// Puts `value` at `path` in the document; an empty string, or what is wrong with the path.
std::string assign(toml::table &root, const std::string &path, const toml::node &value) {
    std::vector<std::string> segments;
    std::stringstream ss(path);
    for (std::string seg; std::getline(ss, seg, '.');) segments.push_back(seg);
    if (segments.empty() || path.back() == '.') return "expected a parameter path such as grid.scr or event[0].pu";
    toml::table *t = &root;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string name = segments[i];
        const bool last = i + 1 == segments.size();
        std::optional<size_t> index;
        if (const size_t b = name.find('['); b != std::string::npos) {
            const size_t e = name.find(']', b);
            const std::string digits = e == std::string::npos ? "" : name.substr(b + 1, e - b - 1);
            if (e != name.size() - 1 || digits.empty() || digits.size() > 6 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return fmt::format("\"{}\": expected a key, or name[N] for the N-th [[name]] table", name);
            index = std::stoul(digits);
            name = name.substr(0, b);
        }
        if (name.empty()) return "expected a parameter path such as grid.scr or event[0].pu";
        if (i == 0 && (name == "sweep" || name == "name")) return fmt::format("\"{}\" cannot be swept", name);
        if (last) {
            if (index) return "expected the path to end in a key, not in a [[table]]";
            if (t->contains(name) && t->get(name)->is_table())
                return fmt::format("\"{}\" is a table; expected the path of a value inside it", name);
            value.visit([&](const auto &v) { t->insert_or_assign(name, v); });
            return "";
        }
        toml::node *n = t->get(name);
        if (index) {
            toml::array *arr = n ? n->as_array() : nullptr;
            const size_t have = arr && arr->is_array_of_tables() ? arr->size() : 0;
            if (*index >= have)
                return fmt::format("the scenario has {} [[{}]] table{}; {}[{}] counts from 0", have, name,
                                   have == 1 ? "" : "s", name, *index);
            t = (*arr)[*index].as_table();
        } else if (!n) {
            t->insert(name, toml::table{});
            t = t->get(name)->as_table();
        } else if (!(t = n->as_table())) {
            return fmt::format("\"{}\" is not a table", name);
        }
    }
    return "";
}

// A loader problem of an expanded case ("FILE:L:C: KEY: what"), restated at the sweep key
// it comes from.
std::string restate(const std::string &problem, const std::string &file, const std::vector<Parameter> &params,
                    const std::vector<size_t> &choice, const std::string &caseName) {
    std::string rest = problem.substr(std::min(problem.size(), file.size() + 1));
    size_t p = rest.find(": ");
    rest = p == std::string::npos ? rest : rest.substr(p + 2);
    p = rest.find(": ");
    const std::string key = p == std::string::npos ? "" : rest.substr(0, p);
    const std::string what = p == std::string::npos ? rest : rest.substr(p + 2);
    auto under = [](const std::string &a, const std::string &b) {  // a is b or inside b
        return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && (a[b.size()] == '.' || a[b.size()] == '['));
    };
    for (size_t k = 0; k < params.size(); ++k) {
        const Parameter &pr = params[k];
        if (what.compare(0, 11, "unknown key") == 0 && (under(key, pr.path) || under(pr.path, key)))
            return fmt::format("{}: sweep.{}: {}: {}", pr.where, pr.path, key, what);
        if (under(key, pr.path) || under(pr.path, key))
            return fmt::format("{}: sweep.{}: value {}: {}", pr.where, pr.path, pr.labels[choice[k]],
                               key == pr.path ? what : key + ": " + what);
    }
    return fmt::format("{}: sweep: case {}: {}: {}", params.front().where, caseName, key, what);
}

// A case's copy of the scenario is written into the case's folder and run from there: a
// relative [playback] file, which the loader resolves against the scenario file's folder,
// is written into the copy as the absolute path it resolves to, so that the copy plays the
// same record wherever it lies. Whether the document changed.
bool anchorPlayback(toml::table &doc, const std::string &file) {
    toml::table *pb = doc["playback"].as_table();
    if (!pb || file.empty()) return false;
    const auto name = (*pb)["file"].value<std::string>();
    if (!name || name->empty() || std::filesystem::path(*name).is_absolute()) return false;
    std::error_code ec;
    const std::filesystem::path resolved =
        std::filesystem::absolute(std::filesystem::path(file).parent_path() / *name, ec).lexically_normal();
    if (ec) return false;
    pb->insert_or_assign("file", resolved.string());
    return true;
}

}  // namespace

ScenarioCases expandScenarioText(const std::string &text, const std::string &file) {
    const toml::table root = parseScenarioToml(text, file);
    ScenarioCases out;
    std::vector<std::string> problems;
    Scenario base;
    try {
        base = loadScenarioTable(root, file);
    } catch (const ScenarioError &e) {
        problems = e.problems();
    }
    std::vector<Parameter> params;
    if (const toml::node *sw = root.get("sweep"); sw && sw->as_table()) collect(*sw->as_table(), "", file, params, problems);
    // In the order written (the document keeps its keys sorted).
    std::stable_sort(params.begin(), params.end(), [](const Parameter &a, const Parameter &b) {
        return a.line < b.line || (a.line == b.line && a.column < b.column);
    });
    // `"grid.scr" = ...` and `grid.scr = ...` are two keys to TOML but the same parameter.
    for (size_t i = 0; i < params.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (normalisedPath(params[i].path) == normalisedPath(params[j].path))
                problems.push_back(fmt::format("{}: sweep.{}: the same parameter as sweep.{} at {}; give each parameter "
                                               "once",
                                               params[i].where, params[i].path, params[j].path, params[j].where));
    if (!problems.empty()) throw ScenarioError(problems);
    out.heatmapFigure = base.report.heatmapFigure;
    if (params.empty()) {
        ScenarioCase c;
        c.name = c.group = base.name;
        c.file = file;
        c.toml = text;
        if (toml::table doc = root; anchorPlayback(doc, file)) {
            std::ostringstream ss;
            ss << "# " << file << ", with its playback file's path resolved\n" << doc << "\n";
            c.toml = ss.str();
        }
        c.scenario = base;
        out.cases.push_back(std::move(c));
        return out;
    }

    // Every path must lead somewhere before a single case is built.
    for (const Parameter &p : params) {
        toml::table scratch = root;
        const std::string err = assign(scratch, p.path, *p.values.front());
        if (!err.empty()) problems.push_back(fmt::format("{}: sweep.{}: {}", p.where, p.path, err));
    }
    double total = 1;
    for (const Parameter &p : params) total *= static_cast<double>(p.values.size());
    if (total > static_cast<double>(kMaxCases))
        problems.push_back(fmt::format("{}: sweep: {:.0f} cases; expected at most {}", params.front().where, total,
                                       kMaxCases));
    if (!problems.empty()) throw ScenarioError(problems);

    // Short labels (the last key of each path) unless two parameters share one.
    std::vector<std::string> shortNames;
    for (const Parameter &p : params) {
        const size_t dot = p.path.rfind('.');
        shortNames.push_back(dot == std::string::npos ? p.path : p.path.substr(dot + 1));
    }
    std::vector<std::string> labels = shortNames;
    for (size_t i = 0; i < params.size(); ++i) {
        for (size_t j = 0; j < params.size(); ++j) {
            if (i == j || shortNames[i] != shortNames[j]) continue;
            labels[i].clear();
            for (const char ch : params[i].path)
                if (ch != '[' && ch != ']') labels[i] += ch;
        }
    }
    shortNames = labels;

    std::set<std::string> seenProblems, names;
    std::vector<size_t> choice(params.size(), 0);
    for (;;) {
        ScenarioCase c;
        c.group = base.name;
        c.file = file;
        c.name = base.name;
        for (size_t k = 0; k < params.size(); ++k) {
            c.name += "-" + shortNames[k] + params[k].labels[choice[k]];
            c.parameters.emplace_back(params[k].path, params[k].labels[choice[k]]);
        }
        toml::table doc = root;
        doc.erase("sweep");
        for (size_t k = 0; k < params.size(); ++k) assign(doc, params[k].path, *params[k].values[choice[k]]);
        doc.insert_or_assign("name", c.name);
        anchorPlayback(doc, file);
        try {
            if (!names.insert(c.name).second)
                throw ScenarioError({fmt::format("{}:0:0: name: two cases are named {}; the values differ only in "
                                                             "characters a name cannot hold",
                                                             file, c.name)});
            c.scenario = loadScenarioTable(doc, file);
            std::ostringstream ss;
            ss << "# Case " << c.name << " of the sweep in " << file << "\n" << doc << "\n";
            c.toml = ss.str();
            c.scenario.sourceFile = file;
            out.cases.push_back(std::move(c));
        } catch (const ScenarioError &e) {
            for (const auto &pr : e.problems()) {
                const std::string msg = restate(pr, file, params, choice, c.name);
                if (seenProblems.insert(msg).second) problems.push_back(msg);
            }
        }
        size_t k = params.size();
        while (k > 0 && ++choice[k - 1] == params[k - 1].values.size()) choice[--k] = 0;
        if (k == 0) break;
    }
    if (!problems.empty()) throw ScenarioError(problems);
    for (const Parameter &p : params) out.sweep.push_back({p.path, p.labels});
    return out;
}

ScenarioCases expandScenarioFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError({fmt::format("{}:1:1: (file): cannot open the scenario file", path)});
    std::stringstream buf;
    buf << in.rdbuf();
    return expandScenarioText(buf.str(), path);
}

}  // namespace qm47host
