#include "scenario/scenario.h"

#include "scenario/channels.h"
#include "scenario/report_figures.h"
#include "scenario/scenario_toml.h"
#include "scenario/suggest.h"
#include "scenario/toml_depth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace qm47host {

namespace {
constexpr double kDegToRad = 3.141592653589793 / 180.0;

std::string joinProblems(const std::vector<std::string> &problems) {
    std::string s;
    for (const auto &p : problems) {
        if (!s.empty()) s += '\n';
        s += p;
    }
    return s;
}

// Reads one TOML table against a fixed set of keys: every key read is remembered, values
// of the wrong type or outside their range are reported with file, line and key, and
// `finish` reports the keys nobody asked for.
class TableReader {
public:
    TableReader(const toml::table &table, std::string path, const std::string &file,
                std::vector<std::string> &problems)
        : table_(table), path_(std::move(path)), file_(file), problems_(problems) {}

    bool has(const std::string &key) const { return table_.contains(key); }
    const toml::node *node(const std::string &key) const { return table_.get(key); }

    std::string keyPath(const std::string &key) const {
        return path_.empty() ? key : path_ + "." + key;
    }

    std::string where(const toml::node *node) const {
        const auto &src = node ? node->source() : table_.source();
        return fmt::format("{}:{}:{}", file_, src.begin.line, src.begin.column);
    }

    int line(const std::string &key) const {
        const toml::node *n = table_.get(key);
        return static_cast<int>((n ? n->source() : table_.source()).begin.line);
    }

    void problem(const toml::node *node, const std::string &key, const std::string &what) {
        problems_.push_back(fmt::format("{}: {}: {}", where(node), keyPath(key), what));
    }

    // A number (integer or float) within [lo, hi]; `fallback` when the key is absent.
    double number(const std::string &key, double fallback, double lo, double hi) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return fallback;
        double v;
        if (auto i = n->as_integer()) {
            v = static_cast<double>(i->get());
        } else if (auto f = n->as_floating_point()) {
            v = f->get();
        } else {
            problem(n, key, fmt::format("expected a number, found {}", typeName(*n)));
            return fallback;
        }
        if (!std::isfinite(v) || v < lo || v > hi) {
            problem(n, key, fmt::format("expected a number from {} to {}, found {}", lo, hi, v));
            return fallback;
        }
        return v;
    }

    std::optional<double> optionalNumber(const std::string &key, double lo, double hi) {
        if (!has(key)) {
            used_.insert(key);
            return std::nullopt;
        }
        const size_t before = problems_.size();
        const double v = number(key, 0.0, lo, hi);
        if (problems_.size() != before) return std::nullopt;
        return v;
    }

    double required(const std::string &key, double lo, double hi) {
        if (!has(key)) {
            used_.insert(key);
            problem(nullptr, key, fmt::format("missing; expected a number from {} to {}", lo, hi));
            return lo;
        }
        return number(key, lo, lo, hi);
    }

    bool boolean(const std::string &key, bool fallback) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return fallback;
        if (auto b = n->as_boolean()) return b->get();
        problem(n, key, fmt::format("expected true or false, found {}", typeName(*n)));
        return fallback;
    }

    std::string text(const std::string &key, const std::string &fallback) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return fallback;
        if (auto s = n->as_string()) return s->get();
        problem(n, key, fmt::format("expected a string, found {}", typeName(*n)));
        return fallback;
    }

    // One of a fixed set of words.
    std::string choice(const std::string &key, const std::string &fallback,
                       const std::vector<std::string> &allowed, bool required = false) {
        if (required && !has(key)) {
            used_.insert(key);
            problem(nullptr, key, fmt::format("missing; expected one of {}", list(allowed)));
            return fallback;
        }
        const std::string v = text(key, fallback);
        for (const auto &a : allowed)
            if (a == v) return v;
        problem(table_.get(key), key, fmt::format("expected one of {}, found \"{}\"", list(allowed), v));
        return fallback;
    }

    // An array of `count` numbers, each within [lo, hi].
    std::optional<std::vector<double>> numbers(const std::string &key, size_t count, double lo,
                                               double hi) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return std::nullopt;
        const toml::array *arr = n->as_array();
        if (!arr || arr->size() != count) {
            problem(n, key, fmt::format("expected an array of {} numbers", count));
            return std::nullopt;
        }
        std::vector<double> out;
        for (const auto &el : *arr) {
            double v;
            if (auto i = el.as_integer()) v = static_cast<double>(i->get());
            else if (auto f = el.as_floating_point()) v = f->get();
            else {
                problem(&el, key, fmt::format("expected numbers in the array, found {}", typeName(el)));
                return std::nullopt;
            }
            if (!std::isfinite(v) || v < lo || v > hi) {
                problem(&el, key, fmt::format("expected array values from {} to {}, found {}", lo, hi, v));
                return std::nullopt;
            }
            out.push_back(v);
        }
        return out;
    }

    // Three protection stages as [[level, delay_ms], [level, delay_ms], [level, delay_ms]].
    void stages(const std::string &key, std::array<ProtectionStage, 3> &out, double levelLo,
                double levelHi) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return;
        const toml::array *arr = n->as_array();
        const std::string expected = fmt::format(
            "expected three [level, delay_ms] pairs with levels from {} to {} and delays from 1 to 600000 ms",
            levelLo, levelHi);
        if (!arr || arr->size() != 3) {
            problem(n, key, expected);
            return;
        }
        std::array<ProtectionStage, 3> stages{};
        for (size_t k = 0; k < 3; ++k) {
            const toml::array *pair = (*arr)[k].as_array();
            double vals[2];
            bool ok = pair && pair->size() == 2;
            for (size_t j = 0; ok && j < 2; ++j) {
                const toml::node &el = (*pair)[j];
                if (auto i = el.as_integer()) vals[j] = static_cast<double>(i->get());
                else if (auto f = el.as_floating_point()) vals[j] = f->get();
                else ok = false;
            }
            ok = ok && vals[0] >= levelLo && vals[0] <= levelHi && vals[1] >= 1.0 && vals[1] <= 600000.0;
            if (!ok) {
                problem(&(*arr)[k], key, expected);
                return;
            }
            stages[k] = {vals[0], vals[1]};
        }
        out = stages;
    }

    std::optional<std::vector<std::string>> strings(const std::string &key) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return std::nullopt;
        const toml::array *arr = n->as_array();
        std::vector<std::string> out;
        if (arr) {
            for (const auto &el : *arr) {
                if (auto str = el.as_string()) out.push_back(str->get());
                else arr = nullptr;
                if (!arr) break;
            }
        }
        if (!arr) {
            problem(n, key, "expected an array of strings");
            return std::nullopt;
        }
        return out;
    }

    const toml::table *subtable(const std::string &key) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return nullptr;
        if (auto t = n->as_table()) return t;
        problem(n, key, fmt::format("expected a table, found {}", typeName(*n)));
        return nullptr;
    }

    const toml::array *arrayOfTables(const std::string &key) {
        used_.insert(key);
        const toml::node *n = table_.get(key);
        if (!n) return nullptr;
        const toml::array *arr = n->as_array();
        if (!arr || !arr->is_array_of_tables()) {
            problem(n, key, fmt::format("expected an array of tables ([[{}]])", key));
            return nullptr;
        }
        return arr;
    }

    void finish() {
        // The keys this table was asked for are the ones it knows (an event's depend on its kind).
        const std::vector<std::string> known(used_.begin(), used_.end());
        for (const auto &entry : table_) {
            const toml::key &k = entry.first;
            const std::string key(k.str());
            if (!used_.count(key)) {
                const auto &b = k.source().begin;
                problems_.push_back(fmt::format("{}:{}:{}: {}: unknown key{}", file_, b.line, b.column, keyPath(key),
                                                didYouMean(key, known)));
            }
        }
    }

private:
    static std::string typeName(const toml::node &n) {
        switch (n.type()) {
            case toml::node_type::string: return "a string";
            case toml::node_type::integer: return "an integer";
            case toml::node_type::floating_point: return "a float";
            case toml::node_type::boolean: return "a boolean";
            case toml::node_type::array: return "an array";
            case toml::node_type::table: return "a table";
            default: return "a date or time";
        }
    }
    static std::string list(const std::vector<std::string> &v) {
        std::string s;
        for (const auto &a : v) s += (s.empty() ? "\"" : ", \"") + a + "\"";
        return s;
    }

    const toml::table &table_;
    std::string path_;
    const std::string &file_;
    std::vector<std::string> &problems_;
    std::set<std::string> used_;
};

void readRating(TableReader &r, Scenario &s) {
    s.controller.ratedPowerKw = r.number("power_kw", 3450.0, 1.0, 1e6);
    s.controller.ratedVoltageV = r.number("voltage_v", 690.0, 1.0, 1e5);
    s.plant.nominalFrequency = r.number("frequency_hz", 50.0, 40.0, 70.0);
    s.plant.ratedPowerW = s.controller.ratedPowerKw * 1e3;
    s.plant.ratedVoltage = s.controller.ratedVoltageV;
    // The controller would silently run another rating than the plant's (its own fallback).
    if ((r.has("power_kw") || r.has("voltage_v")) &&
        !isSupportedRating(s.controller.ratedPowerKw, s.controller.ratedVoltageV))
        r.problem(r.node(r.has("power_kw") ? "power_kw" : "voltage_v"), r.has("power_kw") ? "power_kw" : "voltage_v",
                  fmt::format("{:g} kW at {:g} V is not a rating the controller supports; it supports {}",
                              s.controller.ratedPowerKw, s.controller.ratedVoltageV, supportedRatingsText()));
    r.finish();
}

void readGrid(TableReader &r, Scenario &s, double &initialVoltage, double &initialFrequency) {
    s.plant.scr = r.number("scr", s.plant.scr, 1.0, 1e4);
    s.plant.xOverR = r.number("x_over_r", s.plant.xOverR, 0.1, 1e3);
    initialVoltage = r.number("voltage_pu", 1.0, 0.0, 2.0);
    initialFrequency = r.number("frequency_hz", s.plant.nominalFrequency, 40.0, 70.0);
    r.finish();
}

void readFilter(TableReader &r, Scenario &s) {
    auto &p = s.plant;
    p.l1 = r.number("l1_uh", p.l1 * 1e6, 1.0, 1e5) * 1e-6;
    p.r1 = r.number("r1_mohm", p.r1 * 1e3, 0.0, 1e4) * 1e-3;
    p.c = r.number("c_uf", p.c * 1e6, 0.0, 1e6) * 1e-6;
    p.rd = r.number("rd_mohm", p.rd * 1e3, 0.0, 1e5) * 1e-3;
    p.l2 = r.number("l2_uh", p.l2 * 1e6, 0.1, 1e5) * 1e-6;
    p.r2 = r.number("r2_mohm", p.r2 * 1e3, 0.0, 1e4) * 1e-3;
    r.finish();
}

void readDcLink(TableReader &r, Scenario &s) {
    auto &p = s.plant;
    const std::string source = r.choice("source", "voltage", {"voltage", "power"});
    p.dcPowerSource = source == "power";
    p.dcSourceVoltage = r.number("source_voltage_v", p.dcSourceVoltage, 0.0, 5000.0);
    p.dcSourceResistance = r.number("source_resistance_mohm", p.dcSourceResistance * 1e3, 0.01, 1e6) * 1e-3;
    p.dcSourcePowerW = r.number("source_power_kw", p.dcSourcePowerW * 1e-3, -1e5, 1e5) * 1e3;
    p.capacitorUpper = r.number("capacitor_upper_mf", p.capacitorUpper * 1e3, 0.01, 1e4) * 1e-3;
    p.capacitorLower = r.number("capacitor_lower_mf", p.capacitorLower * 1e3, 0.01, 1e4) * 1e-3;
    p.bleedResistance = r.number("bleed_resistance_ohm", p.bleedResistance, 0.0, 1e9);
    const double half = p.dcSourceVoltage / 2.0;
    p.initialUpper = r.number("initial_upper_v", half, 0.0, 5000.0);
    p.initialLower = r.number("initial_lower_v", half, 0.0, 5000.0);
    r.finish();
}

void readLocalLoad(TableReader &r, Scenario &s, bool &powerGiven) {
    auto &p = s.plant;
    p.loadEnabled = r.boolean("enabled", false);
    powerGiven = r.has("power_kw");
    p.loadPowerW = r.number("power_kw", 0.0, 1.0, 1e6) * 1e3;
    p.loadQualityFactor = r.number("quality_factor", 1.0, 0.1, 10.0);
    p.loadResonanceHz = r.number("resonance_hz", p.nominalFrequency, 30.0, 80.0);
    r.finish();
}

// A setpoint beyond the rating is a typing slip (kW for W, a digit too many): the controller
// would only limit it, and the run would show something else than the file asks for.
void checkSetpointsWithinRating(TableReader &r, const Scenario &s, std::optional<double> p, std::optional<double> q) {
    const double rated = s.controller.ratedPowerKw;
    if (p && r.has("active_power_kw") && std::fabs(*p) > rated)
        r.problem(r.node("active_power_kw"), "active_power_kw",
                  fmt::format("{:g} kW is beyond the rating ({:g} kW); expected -{:g} to {:g}", *p, rated, rated, rated));
    if (q && r.has("reactive_power_kvar") && std::fabs(*q) > rated)
        r.problem(r.node("reactive_power_kvar"), "reactive_power_kvar",
                  fmt::format("{:g} kvar is beyond the rating ({:g} kW); expected -{:g} to {:g}", *q, rated, rated,
                              rated));
}

void readController(TableReader &r, Scenario &s) {
    auto &c = s.controller;
    c.activePowerKw = r.number("active_power_kw", c.activePowerKw, -1e6, 1e6);
    c.reactivePowerKvar = r.number("reactive_power_kvar", c.reactivePowerKvar, -1e6, 1e6);
    c.run = r.number("run", c.run, -1e6, 1e6);
    c.reactiveMode = r.number("reactive_mode", c.reactiveMode, 0.0, 4.0);
    c.powerFactor = r.number("power_factor", c.powerFactor, -100.0, 100.0);
    c.antiIslanding = r.number("anti_islanding", c.antiIslanding, 0.0, 2.0);
    checkSetpointsWithinRating(r, s, c.activePowerKw, c.reactivePowerKvar);
    c.lvrtThreshold = r.number("lvrt_threshold_pu", c.lvrtThreshold, 0.25, 1.0);
    c.hvrtThreshold = r.number("hvrt_threshold_pu", c.hvrtThreshold, 1.0, 2.0);
    r.stages("under_voltage", c.underVoltage, 0.0, 1.0);
    r.stages("over_voltage", c.overVoltage, 1.0, 2.0);
    r.stages("under_frequency", c.underFrequency, 0.0, 10.0);
    r.stages("over_frequency", c.overFrequency, 0.0, 10.0);
    r.finish();
}

void readEvent(TableReader &r, Scenario &s, std::vector<std::string> &problems, size_t before) {
    Event e;
    const std::string kind = r.choice("kind", "voltage",
                                      {"voltage", "phase_jump", "frequency", "breaker_open",
                                       "breaker_close", "setpoint", "dc_source", "midpoint_shift", "grid_strength"},
                                      true);
    e.at = r.required("at_s", 0.0, 1e5);
    e.label = r.text("label", kind);
    if (kind == "voltage") {
        e.kind = EventKind::Voltage;
        e.duration = r.number("duration_s", 0.0, 0.0, 1e5);
        const bool hasPu = r.has("pu"), hasPhases = r.has("phases"),
                   hasSeq = r.has("positive") || r.has("negative");
        if (int(hasPu) + int(hasPhases) + int(hasSeq) != 1)
            r.problem(nullptr, "pu", "a voltage event needs exactly one of pu, phases, or positive/negative");
        e.shape.positive = r.number("pu", 1.0, 0.0, 2.0);
        if (auto ph = r.numbers("phases", 3, 0.0, 2.0)) e.shape.phase = {(*ph)[0], (*ph)[1], (*ph)[2]};
        if (hasSeq) e.shape.positive = r.number("positive", 1.0, 0.0, 2.0);
        e.shape.negative = r.number("negative", 0.0, 0.0, 2.0);
        e.shape.negativeAngle = r.number("negative_angle_deg", 0.0, -360.0, 360.0) * kDegToRad;
    } else if (kind == "phase_jump") {
        e.kind = EventKind::PhaseJump;
        e.phaseJump = r.required("degrees", -180.0, 180.0) * kDegToRad;
    } else if (kind == "frequency") {
        e.kind = EventKind::Frequency;
        e.frequencyHz = r.required("hz", 40.0, 70.0);
        e.rateHzPerS = r.number("rate_hz_per_s", 0.0, 0.0, 100.0);
    } else if (kind == "breaker_open") {
        e.kind = EventKind::BreakerOpen;
    } else if (kind == "breaker_close") {
        e.kind = EventKind::BreakerClose;
    } else if (kind == "setpoint") {
        e.kind = EventKind::Setpoint;
        e.activePowerKw = r.optionalNumber("active_power_kw", -1e6, 1e6);
        e.reactivePowerKvar = r.optionalNumber("reactive_power_kvar", -1e6, 1e6);
        e.reactiveMode = r.optionalNumber("reactive_mode", 0.0, 4.0);
        e.powerFactor = r.optionalNumber("power_factor", -100.0, 100.0);
        e.run = r.optionalNumber("run", -1e6, 1e6);
        e.antiIslanding = r.optionalNumber("anti_islanding", 0.0, 2.0);
        checkSetpointsWithinRating(r, s, e.activePowerKw, e.reactivePowerKvar);
    } else if (kind == "midpoint_shift") {
        e.kind = EventKind::MidpointShift;
        e.midpointShift = r.required("shift_v", -2000.0, 2000.0);
    } else if (kind == "dc_source") {
        e.kind = EventKind::DcSource;
        e.dcSourceVoltage = r.optionalNumber("voltage_v", 0.0, 5000.0);
        e.dcSourcePowerKw = r.optionalNumber("power_kw", -1e5, 1e5);
        if (e.dcSourceVoltage.has_value() == e.dcSourcePowerKw.has_value())
            r.problem(nullptr, "voltage_v", "a dc_source event needs exactly one of voltage_v or power_kw");
    } else if (kind == "grid_strength") {
        e.kind = EventKind::GridStrength;
        e.gridScr = r.optionalNumber("scr", 1.0, 1e4);
        e.gridXOverR = r.optionalNumber("x_over_r", 0.1, 1e3);
        if (!e.gridScr && !e.gridXOverR)
            r.problem(nullptr, "scr", "a grid_strength event needs scr, x_over_r or both");
    }
    r.finish();
    if (problems.size() == before) s.events.push_back(e);
}

void readExpectation(TableReader &r, Scenario &s, std::vector<std::string> &problems, size_t before) {
    Expectation x;
    x.sourceLine = r.line("kind");
    const std::string kind = r.choice(
        "kind", "no_trip",
        {"no_trip", "current_control_by", "active_power", "reactive_power", "reactive_current", "trip",
         "flag_seen", "flag_never", "np_deviation"},
        true);
    auto window = [&](bool fromRequired) {
        x.from = fromRequired ? r.required("from_s", 0.0, 1e5) : r.number("from_s", 0.0, 0.0, 1e5);
        x.to = r.number("to_s", 1e30, 0.0, 1e30);
        if (x.to < x.from) r.problem(nullptr, "to_s", "expected to_s not before from_s");
    };
    auto flagName = [&](bool tripsOnly) {
        x.flag = r.text("flag", "");
        const FlagInfo *f = findFlag(x.flag);
        if (!f || (tripsOnly && !f->isTrip)) {
            std::string names;
            for (const auto &fi : controllerFlags())
                if (!tripsOnly || fi.isTrip) names += (names.empty() ? "" : ", ") + std::string(fi.name);
            r.problem(r.node("flag"), "flag",
                      fmt::format("expected one of {}, found \"{}\"", names, x.flag));
        }
    };
    if (kind == "no_trip") {
        x.kind = ExpectKind::NoTrip;
        window(false);
    } else if (kind == "current_control_by") {
        x.kind = ExpectKind::CurrentControlBy;
        x.time = r.required("time_s", 0.0, 1e5);
    } else if (kind == "active_power") {
        x.kind = ExpectKind::ActivePower;
        window(true);
        x.value = r.required("value_kw", -1e6, 1e6);
        x.tolerance = r.required("tolerance_kw", 0.0, 1e6);
    } else if (kind == "reactive_power") {
        x.kind = ExpectKind::ReactivePower;
        window(true);
        x.value = r.required("value_kvar", -1e6, 1e6);
        x.tolerance = r.required("tolerance_kvar", 0.0, 1e6);
    } else if (kind == "reactive_current") {
        x.kind = ExpectKind::ReactiveCurrent;
        window(true);
        x.value = r.required("min_pu", 0.0, 2.0);
        x.withinMs = r.required("within_ms", 0.0, 1e5);
    } else if (kind == "trip") {
        x.kind = ExpectKind::Trip;
        flagName(true);
        x.from = r.required("after_s", 0.0, 1e5);
        x.to = r.required("before_s", 0.0, 1e5);
        if (x.to < x.from) r.problem(nullptr, "before_s", "expected before_s not before after_s");
    } else if (kind == "flag_seen" || kind == "flag_never") {
        x.kind = kind == "flag_seen" ? ExpectKind::FlagSeen : ExpectKind::FlagNever;
        flagName(false);
        window(false);
    } else if (kind == "np_deviation") {
        x.kind = ExpectKind::NpDeviation;
        window(false);
        x.value = r.required("max_v", 0.0, 1e4);
    }
    r.finish();
    if (problems.size() == before) s.expectations.push_back(x);
}

void readOutput(TableReader &r, Scenario &s) {
    s.output.csvDecimation = static_cast<int>(r.number("csv_decimation", s.output.csvDecimation, 1, 1e6));
    s.output.comtradeDecimation =
        static_cast<int>(r.number("comtrade_decimation", s.output.comtradeDecimation, 1, 1e6));
    if (auto names = r.strings("csv_signals")) {
        for (const auto &n : *names) {
            if (findChannel(n) < 0) {
                r.problem(nullptr, "csv_signals", fmt::format("unknown signal \"{}\"; known signals: {}", n,
                                                              channelNameList()));
            }
        }
        s.output.csvSignals = *names;
    }
    if (auto records = r.strings("records")) {
        s.output.csv = s.output.comtrade = false;
        for (const auto &n : *records) {
            if (n == "csv") s.output.csv = true;
            else if (n == "comtrade") s.output.comtrade = true;
            else r.problem(nullptr, "records", fmt::format("unknown record \"{}\"; known records: csv, comtrade", n));
        }
    }
    r.finish();
}

}  // namespace

}  // namespace qm47host

namespace qm47host {

ScenarioError::ScenarioError(const std::vector<std::string> &problems)
    : std::runtime_error(joinProblems(problems)), problems_(problems) {}

const std::vector<FlagInfo> &controllerFlags() {
    static const std::vector<FlagInfo> flags{
        {"current_control", 9, false},       {"enabled", 10, false},
        {"lv_active", 12, false},            {"hv_active", 13, false},
        {"over_voltage_trip", 18, true},     {"under_voltage_trip", 19, true},
        {"over_frequency_trip", 20, true},   {"under_frequency_trip", 21, true},
        {"all_lines_lost", 22, false},       {"dc_over_voltage_trip", 23, true},
        {"dc_under_voltage_trip", 24, true}, {"islanding_trip", 25, true},
        {"pll_locked", 29, false},           {"lv_recovery", 36, false},
    };
    return flags;
}

const FlagInfo *findFlag(const std::string &name) {
    for (const auto &f : controllerFlags())
        if (name == f.name) return &f;
    return nullptr;
}

std::string Expectation::text() const {
    auto window = [&] {
        return to >= 1e29 ? fmt::format("from {:g} s", from) : fmt::format("{:g}-{:g} s", from, to);
    };
    switch (kind) {
        case ExpectKind::NoTrip: return fmt::format("no trip ({})", window());
        case ExpectKind::CurrentControlBy: return fmt::format("current control by {:g} s", time);
        case ExpectKind::ActivePower:
            return fmt::format("P = {:g} +/- {:g} kW ({})", value, tolerance, window());
        case ExpectKind::ReactivePower:
            return fmt::format("Q = {:g} +/- {:g} kvar ({})", value, tolerance, window());
        case ExpectKind::ReactiveCurrent:
            return fmt::format("reactive current >= {:g} pu within {:g} ms of {:g} s, held to {:g} s", value,
                               withinMs, from, to);
        case ExpectKind::Trip: return fmt::format("{} between {:g} and {:g} s", flag, from, to);
        case ExpectKind::FlagSeen: return fmt::format("{} seen ({})", flag, window());
        case ExpectKind::FlagNever: return fmt::format("{} never set ({})", flag, window());
        case ExpectKind::NpDeviation:
            return fmt::format("neutral-point deviation <= {:g} V ({})", value, window());
    }
    return "";
}

// The built-in scenario, in the same schema as the files in scenarios/ and read by the
// same loader, so its defaults and checks cannot drift from what a file would give.
// A grid code that asks for ride-through of 0.2 pu for 625 ms, rising linearly to 0.9 pu
// at 2 s, cannot use a 0.5 pu / 500 ms under-voltage stage: this run uses 0.5 pu / 1200 ms.
const char kDefaultScenario[] = R"toml(
name = "default"
description = "Start-up on a stiff 50 Hz grid, ramp to rated power, balanced dip to 0.2 pu for 625 ms, recovery"
duration_s = 5.5

[controller]
under_voltage = [[0.85, 2000], [0.5, 1200], [0.2, 150]]

[[event]]
kind = "voltage"
at_s = 3.2
duration_s = 0.625
pu = 0.2
label = "dip to 0.2 pu"

[[expect]]
kind = "no_trip"

[[expect]]
kind = "current_control_by"
time_s = 1.3

[[expect]]
kind = "active_power"
from_s = 2.9
to_s = 3.15
value_kw = 3450
tolerance_kw = 120

[[expect]]
kind = "reactive_current"
from_s = 3.2
to_s = 3.8
min_pu = 0.9
within_ms = 60

[[expect]]
kind = "active_power"
from_s = 5.2
to_s = 5.5
value_kw = 3450
tolerance_kw = 120
)toml";

Scenario defaultScenario() { return loadScenarioText(kDefaultScenario, "built-in default scenario"); }

bool isPlainName(const std::string &name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

namespace {
// The key a TOML syntax error is about: the key or table header on the line of the error,
// else the table that line belongs to.
std::string keyAtLine(const std::string &text, size_t line) {
    std::istringstream in(text);
    std::string l, table = "(top level)", key;
    for (size_t n = 1; std::getline(in, l) && n <= line; ++n) {
        const size_t b = l.find_first_not_of(" \t");
        if (b == std::string::npos || l[b] == '#') continue;
        if (l[b] == '[') {
            const size_t e = l.find(']', b);
            table = l.substr(b, e == std::string::npos ? std::string::npos : e - b + 1);
            key = n == line ? table : "";
        } else if (n == line) {
            const size_t eq = l.find('=');
            key = l.substr(b, eq == std::string::npos ? std::string::npos : eq - b);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        }
    }
    std::string k = key.empty() ? table : key;
    // Only printable ASCII of a bounded length goes into the message.
    std::string clean;
    for (const char c : k.substr(0, 80)) clean += (c >= 32 && c < 127) ? c : '?';
    return clean.empty() ? "(top level)" : clean;
}
}  // namespace

toml::table parseScenarioToml(const std::string &text, const std::string &file) {
    checkScenarioNesting(text, file);
    try {
        return toml::parse(text, file);
    } catch (const toml::parse_error &err) {
        const auto &b = err.source().begin;
        throw ScenarioError({fmt::format("{}:{}:{}: {}: TOML syntax: {}", file, b.line, b.column,
                                         keyAtLine(text, b.line), err.description())});
    }
}

Scenario loadScenarioText(const std::string &text, const std::string &file) {
    return loadScenarioTable(parseScenarioToml(text, file), file);
}

Scenario loadScenarioTable(const toml::table &root, const std::string &file) {
    std::vector<std::string> problems;
    Scenario s;
    s.sourceFile = file;
    s.events.clear();
    s.expectations.clear();
    TableReader top(root, "", file, problems);
    s.name = top.text("name", "");
    if (s.name.empty()) top.problem(top.node("name"), "name", "missing; expected a non-empty string");
    else if (!isPlainName(s.name))
        top.problem(top.node("name"), "name",
                    "expected a plain file-name word (letters, digits, _, - and ., not starting with .)");
    s.description = top.text("description", "");
    s.duration = top.number("duration_s", s.duration, 0.01, 3600.0);
    s.step = top.number("step_us", s.step * 1e6, 1.0, 1000.0) * 1e-6;

    if (auto t = top.subtable("rating")) {
        TableReader r(*t, "rating", file, problems);
        readRating(r, s);
    }
    s.initialGridFrequency = s.plant.nominalFrequency;
    if (auto t = top.subtable("grid")) {
        TableReader r(*t, "grid", file, problems);
        readGrid(r, s, s.initialGridVoltagePu, s.initialGridFrequency);
    }
    if (auto t = top.subtable("filter")) {
        TableReader r(*t, "filter", file, problems);
        readFilter(r, s);
    }
    if (auto t = top.subtable("dc_link")) {
        TableReader r(*t, "dc_link", file, problems);
        readDcLink(r, s);
    } else {
        s.plant.initialUpper = s.plant.initialLower = s.plant.dcSourceVoltage / 2.0;
    }
    if (auto t = top.subtable("controller")) {
        TableReader r(*t, "controller", file, problems);
        readController(r, s);
    }
    bool loadPowerGiven = false;
    if (auto t = top.subtable("local_load")) {
        TableReader r(*t, "local_load", file, problems);
        readLocalLoad(r, s, loadPowerGiven);
    }
    if (!loadPowerGiven) s.plant.loadPowerW = std::fabs(s.controller.activePowerKw) * 1e3;
    if (auto t = top.subtable("measurement")) {
        TableReader r(*t, "measurement", file, problems);
        s.plant.currentSplit = r.number("current_split", 0.5, 0.0, 1.0);
        s.plant.meteringAtGrid = r.choice("metering", "grid", {"grid", "converter"}) == "grid";
        s.plant.currentsIntoConverter =
            r.choice("current_direction", "out_of_converter", {"out_of_converter", "into_converter"}) ==
            "into_converter";
        s.plant.capacitorInputIsUpper = r.choice("capacitor_input", "lower", {"lower", "upper"}) == "upper";
        r.finish();
    }
    if (auto t = top.subtable("contactor")) {
        TableReader r(*t, "contactor", file, problems);
        s.contactor = r.choice("mode", "auto", {"auto", "always_closed"}) == "auto" ? ContactorMode::Auto
                                                                                    : ContactorMode::AlwaysClosed;
        r.finish();
    }
    if (auto t = top.subtable("output")) {
        TableReader r(*t, "output", file, problems);
        readOutput(r, s);
    }
    if (auto t = top.subtable("playback")) {
        TableReader r(*t, "playback", file, problems);
        PlaybackOptions pb;
        pb.file = r.text("file", "");
        if (pb.file.empty()) r.problem(r.node("file"), "file", "missing; expected the record's file name");
        else if (!file.empty() && std::filesystem::path(pb.file).is_relative())
            pb.file = (std::filesystem::path(file).parent_path() / pb.file).lexically_normal().string();
        if (auto names = r.strings("channels")) {
            if (names->size() == 3) std::copy(names->begin(), names->end(), pb.channels.begin());
            else r.problem(r.node("channels"), "channels", "expected three channel names (phases a, b, c)");
        }
        pb.scale = r.number("scale", 1.0, -1e9, 1e9);
        pb.offsetS = r.number("offset_s", 0.0, -3600.0, 3600.0);
        pb.atPcc = r.choice("at", "pcc", {"pcc", "source"}) == "pcc";
        // The record is the voltage at the point of connection: the source behind it is stiff.
        if (pb.atPcc) s.plant.scr = 1e4;
        r.finish();
        s.playback = pb;
    }
    // Parameter sweeps are expanded by the campaign (sweep.cpp), which checks them; here the
    // file runs with the values written in it.
    if (auto t = top.subtable("sweep")) s.hasSweep = !t->empty();
    // Settings of `qm47sim scan`, read and checked by the scan.
    top.subtable("scan");
    if (auto t = top.subtable("report")) {
        TableReader r(*t, "report", file, problems);
        std::vector<std::string> figures;
        for (const auto &f : reportFigures()) figures.push_back(f.key);
        s.report.heatmapFigure = r.choice("heatmap", figures.front(), figures);
        r.finish();
    }
    if (auto arr = top.arrayOfTables("event")) {
        size_t k = 0;
        for (const auto &node : *arr) {
            TableReader r(*node.as_table(), fmt::format("event[{}]", k++), file, problems);
            const size_t before = problems.size();
            readEvent(r, s, problems, before);
            if (problems.size() == before && s.events.back().at > s.duration)
                r.problem(r.node("at_s"), "at_s", fmt::format("expected a time within duration_s ({:g} s)", s.duration));
            else if (problems.size() == before && s.events.back().at + s.events.back().duration > s.duration)
                r.problem(r.node("duration_s"), "duration_s",
                          fmt::format("the event would last until {:g} s, beyond the end of the run (duration_s = {:g} "
                                      "s); durations are in seconds",
                                      s.events.back().at + s.events.back().duration, s.duration));
        }
    }
    if (auto arr = top.arrayOfTables("expect")) {
        size_t k = 0;
        for (const auto &node : *arr) {
            TableReader r(*node.as_table(), fmt::format("expect[{}]", k++), file, problems);
            readExpectation(r, s, problems, problems.size());
        }
    }
    top.finish();
    if (!problems.empty()) throw ScenarioError(problems);
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const Event &a, const Event &b) { return a.at < b.at; });
    return s;
}

Scenario loadScenarioFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError({fmt::format("{}: cannot open the scenario file", path)});
    std::stringstream buf;
    buf << in.rdbuf();
    return loadScenarioText(buf.str(), path);
}

}  // namespace qm47host
