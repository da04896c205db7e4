// Touchstone (version 1) files of two-port network data: frequency in Hz, then the four
// parameters as real and imaginary part, in the format's own order (11, 21, 12, 22).
#pragma once

#include <array>
#include <complex>
#include <string>
#include <vector>

namespace qm47host {

struct TwoPortPoint {
    double frequency = 0.0;  // Hz
    // Row-major: m[0] = 11, m[1] = 12, m[2] = 21, m[3] = 22.
    std::array<std::complex<double>, 4> m{};
};

// Writes Y parameters in siemens (reference resistance 1 ohm, so the values are the
// admittances themselves); `comments` become "!" lines at the top. Throws
// std::runtime_error when the file cannot be written.
void writeTouchstoneY(const std::string &path, const std::vector<TwoPortPoint> &points,
                      const std::vector<std::string> &comments);

// Reads back what writeTouchstoneY wrote (any "# HZ Y RI R 1" two-port file); throws
// std::runtime_error naming the line on anything else.
std::vector<TwoPortPoint> readTouchstoneY(const std::string &path);

}  // namespace qm47host
