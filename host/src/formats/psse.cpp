#include "formats/psse.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <sstream>

namespace qm47host {

namespace {
using K = DyrFieldKind;

std::vector<DyrField> reecaFieldsTable() {
    std::vector<DyrField> f{
        {"IBUS", K::Bus, "", "bus of the unit"},
        {"ID", K::Id, "", "machine ID"},
        {"IREG", K::Integer, "", "remote bus of voltage control (0: the unit's own)"},
        {"PFFLAG", K::Integer, "", "1: power-factor control, 0: Q control"},
        {"VFLAG", K::Integer, "", "1: Q control, 0: voltage control"},
        {"QFLAG", K::Integer, "", "1: voltage or Q control, 0: constant power factor or Q"},
        {"PFLAG", K::Integer, "", "1: P reference times speed, 0: P reference alone"},
        {"PQFLAG", K::Integer, "", "current-limit priority, 0: Q, 1: P"},
        {"Vdip", K::Real, "pu", "voltage below which a dip is declared"},
        {"Vup", K::Real, "pu", "voltage above which a dip (swell) is declared"},
        {"Trv", K::Real, "s", "terminal voltage filter"},
        {"dbd1", K::Real, "pu", "dead band of the injection, low side (<= 0)"},
        {"dbd2", K::Real, "pu", "dead band of the injection, high side (>= 0)"},
        {"Kqv", K::Real, "pu/pu", "reactive-current injection gain"},
        {"Iqh1", K::Real, "pu", "largest injected reactive current"},
        {"Iql1", K::Real, "pu", "smallest injected reactive current"},
        {"Vref0", K::Real, "pu", "reference of the injection (0: the load flow's voltage)"},
        {"Iqfrz", K::Real, "pu", "injection held after a dip"},
        {"Thld", K::Real, "s", "time the injection is held after a dip"},
        {"Thld2", K::Real, "s", "time the active-current limit is held after a dip"},
        {"Tp", K::Real, "s", "electrical power filter"},
        {"QMax", K::Real, "pu", "largest reactive power reference"},
        {"QMin", K::Real, "pu", "smallest reactive power reference"},
        {"VMAX", K::Real, "pu", "largest voltage command"},
        {"VMIN", K::Real, "pu", "smallest voltage command"},
        {"Kqp", K::Real, "pu", "Q loop proportional gain"},
        {"Kqi", K::Real, "pu/s", "Q loop integral gain"},
        {"Kvp", K::Real, "pu", "voltage loop proportional gain"},
        {"Kvi", K::Real, "pu/s", "voltage loop integral gain"},
        {"Vref1", K::Real, "pu", "voltage loop reference (VFLAG = 0)"},
        {"Tiq", K::Real, "s", "reactive current lag (QFLAG = 0)"},
        {"dPmax", K::Real, "pu/s", "largest rate of the power order"},
        {"dPmin", K::Real, "pu/s", "smallest rate of the power order"},
        {"PMAX", K::Real, "pu", "largest power order"},
        {"PMIN", K::Real, "pu", "smallest power order"},
        {"Imax", K::Real, "pu", "converter current limit"},
        {"Tpord", K::Real, "s", "power order lag"},
    };
    static const char *vq[] = {"VQ1", "IQ1", "VQ2", "IQ2", "VQ3", "IQ3", "VQ4", "IQ4",
                               "VP1", "IP1", "VP2", "IP2", "VP3", "IP3", "VP4", "IP4"};
    for (int k = 0; k < 16; ++k)
        f.push_back({vq[k], K::Real, "pu",
                     k < 8 ? (k % 2 ? "reactive-current limit at that voltage" : "voltage of a reactive-current limit point")
                           : (k % 2 ? "active-current limit at that voltage" : "voltage of an active-current limit point")});
    return f;
}

bool parseNumber(const std::string &t, double &v) {
    const char *b = t.data(), *e = b + t.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

// The shortest text that reads back to the same double.
std::string number(double v) { return fmt::format("{}", v); }

}  // namespace

const std::vector<DyrLayout> &dyrLayouts() {
    static const std::vector<DyrLayout> layouts{
        {"REGCA1",
         {{"IBUS", K::Bus, "", "bus of the unit"},
          {"ID", K::Id, "", "machine ID"},
          {"Lvplsw", K::Integer, "", "low-voltage power logic, 1: on, 0: off"},
          {"Tg", K::Real, "s", "converter current lag"},
          {"Rrpwr", K::Real, "pu/s", "largest rate of rise of the active current"},
          {"Brkpt", K::Real, "pu", "breakpoint of the low-voltage power logic"},
          {"Zerox", K::Real, "pu", "zero crossing of the low-voltage power logic"},
          {"Lvpl1", K::Real, "pu", "active-current limit at the breakpoint"},
          {"Volim", K::Real, "pu", "voltage limit of the high-voltage reactive-current logic"},
          {"Lvpnt1", K::Real, "pu", "active-current management: full current from here"},
          {"Lvpnt0", K::Real, "pu", "active-current management: no current below here"},
          {"Iolim", K::Real, "pu", "current limit of the high-voltage logic"},
          {"Tfltr", K::Real, "s", "voltage filter of the low-voltage power logic"},
          {"Khv", K::Real, "pu/pu", "gain of the high-voltage logic"},
          {"Iqrmax", K::Real, "pu/s", "largest rate of the reactive current"},
          {"Iqrmin", K::Real, "pu/s", "smallest rate of the reactive current"},
          {"Accel", K::Real, "", "acceleration factor of the network solution"}}},
        {"REECA1", reecaFieldsTable()},
    };
    return layouts;
}

const DyrLayout *findDyrLayout(const std::string &model) {
    for (const auto &l : dyrLayouts())
        if (model == l.model) return &l;
    return nullptr;
}

std::string formatDyrRecord(const DyrRecord &r) {
    const DyrLayout *l = findDyrLayout(r.model);
    if (!l) throw PsseError("no record layout for model " + r.model);
    if (r.id.empty() || r.id.size() > 2 || r.id.find_first_of(" '\"/,") != std::string::npos)
        throw PsseError("machine ID \"" + r.id + "\" is not 1 or 2 plain characters");
    std::vector<std::string> tokens{fmt::format("{}", r.bus), "'" + std::string(l->model) + "'", r.id};
    for (size_t k = 2; k < l->fields.size(); ++k) {
        const DyrField &f = l->fields[k];
        const auto it = r.values.find(f.name);
        if (it == r.values.end()) throw PsseError(fmt::format("{}: {} is missing", r.model, f.name));
        if (!std::isfinite(it->second)) throw PsseError(fmt::format("{}: {} is not finite", r.model, f.name));
        if (f.kind == K::Integer) {
            if (it->second != std::floor(it->second)) throw PsseError(fmt::format("{}: {} is not an integer", r.model, f.name));
            tokens.push_back(fmt::format("{}", static_cast<long>(it->second)));
        } else {
            tokens.push_back(number(it->second));
        }
    }
    tokens.push_back("/");
    std::string out, line;
    for (const auto &t : tokens) {
        if (!line.empty() && line.size() + 1 + t.size() > 80) {
            out += line + "\n";
            line = "    ";
        }
        line += (line.empty() || line == "    " ? "" : " ") + t;
    }
    return out + line + "\n";
}

std::vector<DyrRecord> parseDyr(const std::string &text) {
    // Tokens up to each "/"; the rest of a line after "/" is a comment.
    std::vector<DyrRecord> records;
    std::vector<std::string> tokens;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0, recordLine = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        size_t i = 0;
        bool closed = false;
        while (i < line.size() && !closed) {
            const char ch = line[i];
            if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r') {
                ++i;
            } else if (ch == '/') {
                closed = true;
            } else if (ch == '\'' || ch == '"') {
                const size_t end = line.find(ch, i + 1);
                if (end == std::string::npos) throw PsseError(fmt::format("line {}: unclosed quote", lineNo));
                if (tokens.empty()) recordLine = lineNo;
                tokens.push_back("'" + line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else {
                const size_t end = line.find_first_of(" \t,/\r'\"", i);
                if (tokens.empty()) recordLine = lineNo;
                tokens.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
                i = end == std::string::npos ? line.size() : end;
            }
        }
        if (!closed) continue;
        if (tokens.empty()) continue;
        const std::string where = fmt::format("record at line {}", recordLine);
        if (tokens.size() < 3 || tokens[1].empty() || tokens[1][0] != '\'')
            throw PsseError(where + ": expected IBUS 'MODEL' ID ...");
        DyrRecord r;
        r.model = tokens[1].substr(1);
        const DyrLayout *l = findDyrLayout(r.model);
        if (!l) throw PsseError(where + ": no record layout for model " + r.model);
        if (tokens.size() != l->fields.size() + 1)
            throw PsseError(fmt::format("{}: {} has {} fields, found {}", where, r.model, l->fields.size(),
                                        tokens.size() - 1));
        double bus = 0;
        if (!parseNumber(tokens[0], bus) || bus != std::floor(bus) || bus < 1 || bus > 999997)
            throw PsseError(where + ": IBUS is not a bus number: " + tokens[0]);
        r.bus = static_cast<int>(bus);
        r.id = tokens[2][0] == '\'' ? tokens[2].substr(1) : tokens[2];
        for (size_t k = 2; k < l->fields.size(); ++k) {
            const DyrField &f = l->fields[k];
            double v = 0;
            if (!parseNumber(tokens[k + 1], v))
                throw PsseError(fmt::format("{}: {} is not a number: {}", where, f.name, tokens[k + 1]));
            if (f.kind == K::Integer && v != std::floor(v))
                throw PsseError(fmt::format("{}: {} is not an integer: {}", where, f.name, tokens[k + 1]));
            r.values[f.name] = v;
        }
        records.push_back(std::move(r));
        tokens.clear();
    }
    if (!tokens.empty()) throw PsseError(fmt::format("record at line {} is not closed by /", recordLine));
    return records;
}

// ---- power-flow case, version 33 ----

namespace {
const char *kSections[] = {"LOAD",        "FIXED SHUNT",      "GENERATOR",            "BRANCH",
                           "TRANSFORMER", "AREA",             "TWO-TERMINAL DC",      "VSC DC LINE",
                           "IMPEDANCE CORRECTION", "MULTI-TERMINAL DC", "MULTI-SECTION LINE", "ZONE",
                           "INTER-AREA TRANSFER",  "OWNER",             "FACTS DEVICE",       "SWITCHED SHUNT",
                           "GNE",                  "INDUCTION MACHINE"};

std::vector<std::string> splitRecord(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char ch : line) {
        if (ch == '\'') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && ch == '/') {
            break;
        } else if (!quoted && ch == ',') {
            out.push_back(cur);
            cur.clear();
            any = false;
        } else if (quoted || (ch != ' ' && ch != '\t' && ch != '\r')) {
            cur += ch;
            any = true;
        }
    }
    if (any || !cur.empty()) out.push_back(cur);
    return out;
}

double num(const std::vector<std::string> &f, size_t k, const std::string &where) {
    double v = 0;
    if (k >= f.size() || !parseNumber(f[k], v)) throw PsseError(fmt::format("{}: field {} is not a number", where, k + 1));
    return v;
}

int integer(const std::vector<std::string> &f, size_t k, const std::string &where) {
    const double v = num(f, k, where);
    if (v != std::floor(v) || v < -999999 || v > 999999)
        throw PsseError(fmt::format("{}: field {} is not an integer of a case", where, k + 1));
    return static_cast<int>(v);
}

void needFields(const std::vector<std::string> &f, size_t n, const char *what, const std::string &where) {
    if (f.size() < n) throw PsseError(fmt::format("{}: a {} record has {} fields, at least {} expected", where, what, f.size(), n));
}
}  // namespace

std::string formatRaw(const RawCase &c) {
    std::string s = fmt::format("0, {:.2f}, 33, 0, 1, {:.2f}     / PSS/E-33 RAW, single machine on an infinite bus\n",
                                c.sbase, c.frequency);
    s += c.title1 + "\n" + c.title2 + "\n";
    for (const auto &b : c.buses)
        s += fmt::format("{},'{:<12}',{:.4f},{},1,1,1,{:.10g},{:.10g},1.1,0.9,1.1,0.9\n", b.number, b.name, c.baseKv, b.type,
                         b.vm, b.va);
    s += "0 / END OF BUS DATA, BEGIN LOAD DATA\n";
    s += "0 / END OF LOAD DATA, BEGIN FIXED SHUNT DATA\n";
    for (const auto &h : c.shunts) s += fmt::format("{},'{}',1,{:.10g},{:.10g}\n", h.bus, h.id, h.gl, h.bl);
    s += "0 / END OF FIXED SHUNT DATA, BEGIN GENERATOR DATA\n";
    for (const auto &g : c.generators)
        s += fmt::format("{},'{}',{:.10g},{:.10g},{:.10g},{:.10g},{:.10g},0,{:.10g},{:.10g},{:.10g},0,0,1,1,100,{:.10g},"
                         "{:.10g},1,1,0,1,0,1,0,1,{},1\n",
                         g.bus, g.id, g.pg, g.qg, g.qmax, g.qmin, g.vs, g.mbase, g.zr, g.zx, g.pmax, g.pmin, g.wmod);
    s += "0 / END OF GENERATOR DATA, BEGIN BRANCH DATA\n";
    for (const auto &b : c.branches)
        s += fmt::format("{},{},'{}',{:.10g},{:.10g},{:.10g},0,0,0,0,0,0,0,1,1,0,1,1,0,1,0,1,0,1\n", b.from, b.to, b.ckt,
                         b.r, b.x, b.b);
    const size_t count = std::size(kSections);
    for (size_t k = 3; k + 1 < count; ++k)
        s += fmt::format("0 / END OF {} DATA, BEGIN {} DATA\n", kSections[k], kSections[k + 1]);
    s += fmt::format("0 / END OF {} DATA\nQ\n", kSections[count - 1]);
    return s;
}

RawCase parseRaw(const std::string &text) {
    RawCase c;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    if (lines.size() < 4) throw PsseError("the case is shorter than its three header lines");
    const auto head = splitRecord(lines[0]);
    c.sbase = num(head, 1, "header");
    if (num(head, 2, "header") != 33) throw PsseError("header: not a version-33 case");
    if (head.size() > 5) c.frequency = num(head, 5, "header");
    c.title1 = lines[1];
    c.title2 = lines[2];
    int section = 0;  // 0 bus, 1 load, 2 fixed shunt, 3 generator, 4 branch, then others
    for (size_t k = 3; k < lines.size(); ++k) {
        const std::string &l = lines[k];
        if (l == "Q" || l.rfind("Q ", 0) == 0) return c;
        const auto f = splitRecord(l);
        if (f.empty()) continue;
        if (f.size() == 1 && f[0] == "0") {
            ++section;
            continue;
        }
        const std::string where = fmt::format("line {}", k + 1);
        switch (section) {
            case 0:
                needFields(f, 9, "bus", where);
                c.baseKv = num(f, 2, where);
                c.buses.push_back({integer(f, 0, where), f[1], integer(f, 3, where), num(f, 7, where), num(f, 8, where)});
                break;
            case 2:
                needFields(f, 5, "fixed shunt", where);
                c.shunts.push_back({integer(f, 0, where), f[1], num(f, 3, where), num(f, 4, where)});
                break;
            case 3:
                needFields(f, 27, "generator", where);
                c.generators.push_back({integer(f, 0, where), f[1], num(f, 2, where), num(f, 3, where), num(f, 4, where),
                                        num(f, 5, where), num(f, 6, where), num(f, 8, where), num(f, 9, where),
                                        num(f, 10, where), num(f, 16, where), num(f, 17, where), integer(f, 26, where)});
                break;
            case 4:
                needFields(f, 6, "branch", where);
                c.branches.push_back({integer(f, 0, where), integer(f, 1, where), f[2], num(f, 3, where), num(f, 4, where),
                                      num(f, 5, where)});
                break;
            default: throw PsseError(where + ": a record in a section this reader does not take");
        }
    }
    throw PsseError("the case does not end with Q");
}

std::vector<std::complex<double>> solveRaw(const RawCase &c) {
    using cplx = std::complex<double>;
    const size_t n = c.buses.size();
    auto index = [&](int bus) {
        for (size_t k = 0; k < n; ++k)
            if (c.buses[k].number == bus) return k;
        throw PsseError(fmt::format("bus {} is not in the case", bus));
    };
    std::vector<std::vector<cplx>> y(n, std::vector<cplx>(n));
    for (const auto &b : c.branches) {
        const size_t i = index(b.from), j = index(b.to);
        const cplx ys = 1.0 / cplx(b.r, b.x), ysh(0.0, b.b / 2.0);
        y[i][i] += ys + ysh;
        y[j][j] += ys + ysh;
        y[i][j] -= ys;
        y[j][i] -= ys;
    }
    for (const auto &h : c.shunts) y[index(h.bus)][index(h.bus)] += cplx(h.gl, h.bl) / c.sbase;
    std::vector<cplx> s(n), v(n);
    for (const auto &g : c.generators) s[index(g.bus)] += cplx(g.pg, g.qg) / c.sbase;
    size_t swing = n;
    for (size_t k = 0; k < n; ++k) {
        v[k] = std::polar(c.buses[k].type == 3 ? c.buses[k].vm : 1.0, c.buses[k].va * 3.14159265358979323846 / 180.0);
        if (c.buses[k].type == 3) swing = k;
    }
    if (swing == n) throw PsseError("the case has no swing bus");
    // Gauss-Seidel: small cases only.
    for (int it = 0; it < 100000; ++it) {
        double change = 0.0;
        for (size_t k = 0; k < n; ++k) {
            if (k == swing) continue;
            cplx sum = 0.0;
            for (size_t j = 0; j < n; ++j)
                if (j != k) sum += y[k][j] * v[j];
            const cplx next = (std::conj(s[k] / v[k]) - sum) / y[k][k];
            change = std::max(change, std::abs(next - v[k]));
            v[k] = next;
        }
        if (change < 1e-13) return v;
    }
    throw PsseError("the case's load flow does not converge");
}

}  // namespace qm47host
