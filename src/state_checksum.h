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
// Integer arithmetic only: every build gives the same checksum for the same block. The
// checksum becomes a double only in functions that are always inlined, from pieces of 26
// bits: on 32-bit x86 a 64-bit integer's conversion, or a double returned from a call, would
// go through the x87 unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define QM47_CHECKSUM_INLINE inline __attribute__((always_inline))
#else
#define QM47_CHECKSUM_INLINE inline
#endif

namespace qm47 {

namespace detail {

inline std::uint64_t Word(const double* x)
{
    std::uint64_t w;
    std::memcpy(&w, x, sizeof w);
    return w;
}

// Mixes the eight lane sums and the element count into a whole number below 2^52.
inline std::uint64_t FinishChecksum(const std::uint64_t (&lanes)[8], std::size_t n)
{
    std::uint64_t h = static_cast<std::uint64_t>(n);
    for (std::uint64_t lane : lanes) {
        h = (h ^ lane) * 0x9e3779b97f4a7c15u;
        h ^= h >> 31;
    }
    return h >> 12;
}

// The whole number c < 2^52 as a double, exactly: two pieces of 26 bits, each converted
// from a 32-bit integer.
QM47_CHECKSUM_INLINE double AsDouble(std::uint64_t c)
{
    const std::int32_t high = static_cast<std::int32_t>(c >> 26);
    const std::int32_t low = static_cast<std::int32_t>(c & 0x3ffffffu);
    return static_cast<double>(high) * 67108864.0 + static_cast<double>(low);
}

} // namespace detail

namespace detail {
// The sums, copying the doubles to dst on the way when Copy is set. Generic vectors of
// two lanes held in registers (SSE2 on x86, NEON on ARM; GCC and Clang), else scalars.
template <bool Copy>
std::uint64_t ChecksumLoop(const double* x, std::size_t n, double* dst)
{
    std::uint64_t lanes[8] = {};
    std::size_t i = 0;
#if defined(__GNUC__)
    typedef std::uint64_t Pair __attribute__((vector_size(16)));
    Pair s0 = {0, 0}, s1 = {0, 0}, s2 = {0, 0}, s3 = {0, 0};
    for (; i + 8 <= n; i += 8) {
        Pair w0, w1, w2, w3;
        std::memcpy(&w0, x + i, sizeof w0);
        std::memcpy(&w1, x + i + 2, sizeof w1);
        std::memcpy(&w2, x + i + 4, sizeof w2);
        std::memcpy(&w3, x + i + 6, sizeof w3);
        if (Copy) std::memcpy(dst + i, x + i, 8 * sizeof(double));
        s0 += w0;
        s1 += w1;
        s2 += w2;
        s3 += w3;
    }
    lanes[0] = s0[0], lanes[1] = s0[1], lanes[2] = s1[0], lanes[3] = s1[1];
    lanes[4] = s2[0], lanes[5] = s2[1], lanes[6] = s3[0], lanes[7] = s3[1];
#else
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] += Word(x + i + j);
        if (Copy) std::memcpy(dst + i, x + i, 8 * sizeof(double));
    }
#endif
    for (; i < n; ++i) {
        lanes[i % 8] += Word(x + i);
        if (Copy) dst[i] = x[i];
    }
    return FinishChecksum(lanes, n);
}
} // namespace detail

// Checksum of the n doubles at x.
QM47_CHECKSUM_INLINE double StateChecksum(const double* x, std::size_t n)
{
    return detail::AsDouble(detail::ChecksumLoop<false>(x, n, nullptr));
}

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
namespace detail {
// The same sums with 256-bit vectors, for processors that have them (same lanes, so the
// same checksum).
__attribute__((target("avx2"))) inline std::uint64_t StateChecksumAvx2(const double* x, std::size_t n, double* dst)
{
    typedef std::uint64_t Quad __attribute__((vector_size(32)));
    Quad s0 = {}, s1 = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Quad w0, w1;
        std::memcpy(&w0, x + i, sizeof w0);
        std::memcpy(&w1, x + i + 4, sizeof w1);
        std::memcpy(dst + i, &w0, sizeof w0);
        std::memcpy(dst + i + 4, &w1, sizeof w1);
        s0 += w0;
        s1 += w1;
    }
    std::uint64_t lanes[8] = {s0[0], s0[1], s0[2], s0[3], s1[0], s1[1], s1[2], s1[3]};
    for (; i < n; ++i) {
        lanes[i % 8] += Word(x + i);
        dst[i] = x[i];
    }
    return FinishChecksum(lanes, n);
}

inline bool HasAvx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
} // namespace detail
#endif

// Copies n doubles from src to dst and returns their checksum (StateChecksum's).
QM47_CHECKSUM_INLINE double CopyWithChecksum(double* dst, const double* src, std::size_t n)
{
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
    if (detail::HasAvx2()) return detail::AsDouble(detail::StateChecksumAvx2(src, n, dst));
#endif
    return detail::AsDouble(detail::ChecksumLoop<true>(src, n, dst));
}

} // namespace qm47
