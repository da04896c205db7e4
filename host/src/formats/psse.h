// PSS/E files of the RMS model: dynamic data records (.dyr) and a version-33 power-flow case
// (.raw). The fields, order and units of each dynamic record live in one table
// (dyrLayouts()), which the writer, the reader and the docs all take.
#pragma once

#include <complex>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm47host {

enum class DyrFieldKind { Bus, Id, Integer, Real };

struct DyrField {
    const char *name;
    DyrFieldKind kind;
    const char *unit;
    const char *meaning;
};

// One dynamic model's record: IBUS 'MODEL' ID followed by its parameters, in this order.
struct DyrLayout {
    const char *model;
    std::vector<DyrField> fields;  // every field but the model name, IBUS and ID first
};
const std::vector<DyrLayout> &dyrLayouts();
const DyrLayout *findDyrLayout(const std::string &model);

// A record's values: the bus number, machine ID and the parameters by name.
struct DyrRecord {
    std::string model;
    int bus = 0;
    std::string id;
    std::map<std::string, double> values;
};

class PsseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record as PSS/E writes it: whitespace separated, the model name quoted, the machine ID
// unquoted, lines of at most 80 characters, closed by " /". Throws PsseError when a
// parameter of the layout is missing or not finite.
std::string formatDyrRecord(const DyrRecord &r);
// Every record of a .dyr text, checked against its layout (count and kind of each field);
// records of models without a layout are refused. Throws PsseError naming the record.
std::vector<DyrRecord> parseDyr(const std::string &text);

// The power-flow case of one unit on a single-machine-infinite-bus network.
struct RawCase {
    double sbase = 100.0;  // MVA
    double frequency = 50.0;
    double baseKv = 0.69;
    std::string title1, title2;
    struct Bus {
        int number;
        std::string name;
        int type;  // 1 load bus, 2 generator bus, 3 swing
        double vm, va;  // pu, degrees
    };
    struct Generator {
        int bus;
        std::string id;
        double pg, qg, qmax, qmin;  // MW, Mvar
        double vs;
        double mbase;  // MVA
        double zr, zx;  // pu on MBASE
        double pmax, pmin;
        int wmod;
    };
    struct Branch {
        int from, to;
        std::string ckt;
        double r, x, b;  // pu on SBASE
    };
    struct Shunt {
        int bus;
        std::string id;
        double gl, bl;  // MW, Mvar at 1 pu voltage
    };
    std::vector<Bus> buses;
    std::vector<Generator> generators;
    std::vector<Branch> branches;
    std::vector<Shunt> shunts;
};

std::string formatRaw(const RawCase &c);
// Reads what formatRaw writes (the bus, fixed-shunt, generator and branch sections of a
// version-33 case; the other sections must be empty). Throws PsseError.
RawCase parseRaw(const std::string &text);

// The case's load flow: the swing bus held at its VM and VA, every other bus injecting its
// generators' PG + jQG less its shunts. Bus voltages in pu (complex), in the order of buses.
std::vector<std::complex<double>> solveRaw(const RawCase &c);

}  // namespace qm47host
