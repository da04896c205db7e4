// Checksum of a state block that a host keeps between calls (the IEEE/Cigre model's
// DoubleStates, the co-simulation unit's saved states): written with the block, checked
// before the block is used again, so that a block changed outside the controller is
// refused rather than stepped.
//
// The 64-bit patterns of the block's doubles are summed (modulo 2^64) in eight lanes,
// element i going to lane i mod 8, and the lane sums and the element count are mixed into
// one number. A change of any one element always changes the checksum; a change of
// several elements goes unseen only if it leaves every lane's sum as it was. The result
// depends on the values alone, not on where the block lives, so copies of a block
// (snapshots, a state moved to another instance or machine) keep their checksum. It is a
// whole number below 2^52 and so travels exactly as a double.
//
// Integer arithmetic only: every build gives the same checksum for the same block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm47 {

namespace detail {

#if defined(__GNUC__)
// Two lanes per vector (SSE2 on x86, NEON on ARM); GCC and Clang only.
typedef std::uint64_t ChecksumVector __attribute__((vector_size(16)));

struct ChecksumLanes {
    ChecksumVector v[4] = {};

    void add(const double* x)
    {
        for (int k = 0; k < 4; ++k) {
            ChecksumVector w;
            std::memcpy(&w, x + 2 * k, sizeof w);
            v[k] += w;
        }
    }
    std::uint64_t lane(int j) const { return v[j / 2][j % 2]; }
    void addToLane(int j, std::uint64_t w) { v[j / 2][j % 2] += w; }
};
#else
struct ChecksumLanes {
    std::uint64_t s[8] = {};

    void add(const double* x)
    {
        for (int j = 0; j < 8; ++j) {
            std::uint64_t w;
            std::memcpy(&w, x + j, sizeof w);
            s[j] += w;
        }
    }
    std::uint64_t lane(int j) const { return s[j]; }
    void addToLane(int j, std::uint64_t w) { s[j] += w; }
};
#endif

inline double FinishChecksum(const ChecksumLanes& lanes, std::size_t n)
{
    std::uint64_t h = static_cast<std::uint64_t>(n);
    for (int j = 0; j < 8; ++j) {
        h = (h ^ lanes.lane(j)) * 0x9e3779b97f4a7c15u;
        h ^= h >> 31;
    }
    return static_cast<double>(h >> 12);
}

} // namespace detail

// Checksum of the n doubles at x.
inline double StateChecksum(const double* x, std::size_t n)
{
    detail::ChecksumLanes lanes;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) lanes.add(x + i);
    for (; i < n; ++i) {
        std::uint64_t w;
        std::memcpy(&w, x + i, sizeof w);
        lanes.addToLane(static_cast<int>(i % 8), w);
    }
    return detail::FinishChecksum(lanes, n);
}

} // namespace qm47
