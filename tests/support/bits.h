// Bit-level damage to doubles, for tests that corrupt saved states on purpose.
#pragma once

#include <cstdint>
#include <cstring>

namespace qm47test {

// x with bit `bit` (0: lowest of the mantissa, 63: the sign) inverted.
inline double flipBit(double x, int bit)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    b ^= std::uint64_t{1} << bit;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

} // namespace qm47test
