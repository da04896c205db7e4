// The importer as a program of its own, so that a state saved by one process can be
// continued by another, as importers hand states on between runs:
//
//   qm47_fmi2_import UNPACKED_FMU RECORDING STEP_US FROM_S TO_S [--save FILE] [--restore FILE]
//
// Replays RECORDING (a reference recording, xz-compressed) through the unit at a
// communication step of STEP_US (a whole multiple of 50 us) from FROM_S to TO_S, comparing
// the outputs at every communication point with the native ones (fmi2_replay.h). --restore
// starts from the serialised state in FILE (saved at FROM_S); --save writes the state
// reached at TO_S to FILE. Prints "N communication points x 40 outputs match" and exits 0,
// or names the first difference and exits 1 (2 for bad arguments or files).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fmi2_importer.h"
#include "fmi2_replay.h"
#include "support/recording.h"

namespace {

long toPoint(const char* text, double h, const char* what)
{
    char* end = nullptr;
    const double t = std::strtod(text, &end);
    const double n = std::round(t / h);
    if (end == text || *end != '\0' || !(t >= 0) || std::fabs(n * h - t) > 1e-9) {
        throw std::invalid_argument(std::string(what) + " " + text + " s is not a communication point");
    }
    return static_cast<long>(n);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: qm47_fmi2_import UNPACKED_FMU RECORDING STEP_US FROM_S TO_S [--save FILE] [--restore FILE]\n");
        return 2;
    }
    try {
        std::string save, restore;
        for (int i = 6; i < argc; ++i) {
            const std::string a = argv[i];
            if ((a == "--save" || a == "--restore") && i + 1 < argc) {
                (a == "--save" ? save : restore) = argv[++i];
            } else {
                throw std::invalid_argument("unknown argument " + a);
            }
        }
        const int stepUs = std::atoi(argv[3]);
        if (stepUs <= 0 || stepUs % 50 != 0) throw std::invalid_argument("STEP_US must be a multiple of 50");

        const fmi2import::Fmu fmu(argv[1]);
        const qm47test::Recording rec = qm47test::loadRecording(argv[2]);
        const fmi2replay::Replay replay(fmu, rec, stepUs / 50);
        const long from = toPoint(argv[4], replay.step(), "FROM_S");
        const long to = toPoint(argv[5], replay.step(), "TO_S");

        fmi2import::Slave s(fmu, "qm47_fmi2_import", false);
        if (restore.empty()) {
            if (from != 0) throw std::invalid_argument("FROM_S other than 0 needs --restore");
            replay.start(s);
        } else {
            std::ifstream in(restore, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + restore);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            replay.startFrom(s, bytes);
        }
        const fmi2replay::Outcome o = replay.run(s, from, to);
        if (!o.firstDifference.empty()) {
            std::printf("DIFFERENT after %zu matching communication points: %s\n", o.points, o.firstDifference.c_str());
            return 1;
        }
        if (!save.empty()) {
            fmi2import::fmi2FMUstate state = s.getState();
            const std::vector<char> bytes = s.serialize(state);
            s.freeState(state);
            std::ofstream out(save, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) throw std::runtime_error("cannot write " + save);
        }
        s.terminate();
        std::printf("%zu communication points x 40 outputs match\n", o.points);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qm47_fmi2_import: %s\n", e.what());
        return 2;
    }
}
