#include "formats/touchstone.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm47host {

void writeTouchstoneY(const std::string &path, const std::vector<TwoPortPoint> &points,
                      const std::vector<std::string> &comments) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error(path + ": cannot be written");
    for (const auto &c : comments) out << "! " << c << "\n";
    out << "# HZ Y RI R 1\n";
    for (const auto &p : points) {
        // Two-port data lines list 11, 21, 12, 22.
        const std::complex<double> v[4] = {p.m[0], p.m[2], p.m[1], p.m[3]};
        out << fmt::format("{:.17g}", p.frequency);
        for (const auto &x : v) out << fmt::format(" {:.17g} {:.17g}", x.real(), x.imag());
        out << "\n";
    }
    out.close();
    if (!out) throw std::runtime_error(path + ": writing failed");
}

std::vector<TwoPortPoint> readTouchstoneY(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::vector<TwoPortPoint> points;
    std::string line;
    bool option = false;
    for (int no = 1; std::getline(in, line); ++no) {
        const auto bang = line.find('!');
        if (bang != std::string::npos) line.erase(bang);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line[line.find_first_not_of(" \t")] == '#') {
            std::istringstream o(line);
            std::string hash, unit, kind, fmtName, r, ref;
            o >> hash >> unit >> kind >> fmtName >> r >> ref;
            if (unit != "HZ" || kind != "Y" || fmtName != "RI" || r != "R" || ref != "1")
                throw std::runtime_error(fmt::format("{}:{}: expected the option line \"# HZ Y RI R 1\"", path, no));
            option = true;
            continue;
        }
        if (!option) throw std::runtime_error(fmt::format("{}:{}: data before the option line", path, no));
        std::istringstream d(line);
        TwoPortPoint p;
        double v[8];
        d >> p.frequency;
        for (double &x : v) d >> x;
        std::string rest;
        if (!d || (d >> rest) || !std::isfinite(p.frequency))
            throw std::runtime_error(fmt::format("{}:{}: expected a frequency and 8 numbers", path, no));
        p.m = {std::complex<double>(v[0], v[1]), std::complex<double>(v[4], v[5]), std::complex<double>(v[2], v[3]),
               std::complex<double>(v[6], v[7])};
        points.push_back(p);
    }
    return points;
}

}  // namespace qm47host
