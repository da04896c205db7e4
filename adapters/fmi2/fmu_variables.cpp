// The co-simulation unit's variables from the signal table (see fmu_variables.h).
#include "fmu_variables.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qm47_ctrl.h"
#include "signals/signal_table.h"

namespace qm47::fmu {

namespace {

// Flattens the input, output and parameter signal tables into one list and derives the unit's
// layout and GUID from it. The list is built on the first call to Variables() and shared from then
// on. VariableLayout() computes the block boundaries from the table counts alone, so it relies on
// the order inputs, outputs, parameters used here. Guid() walks the same list, so order and
// content both shape the identity.
std::vector<Variable> BuildVariables()
{
    std::vector<Variable> list;
    list.reserve(kInputSignalCount + kOutputSignalCount + kParameterCount);
    for (std::size_t k = 0; k < kInputSignalCount; ++k) {
        const InputSignal& s = kInputSignals[k];
        // Everything the table does not mark Continuous becomes Discrete.
        const Variability v = s.variability == qm47::Variability::Continuous ? Variability::Continuous
                                                                              : Variability::Discrete;
        // The size is read before the element is added, so each value reference equals the
        // element's index. The initialisers are positional and must follow the member order of
        // Variable.
        list.push_back({static_cast<unsigned>(list.size()), Causality::Input, v, s.name, s.unit,
                        s.description, nullptr, s.element, true, s.start, false, 0, 0});
    }
    for (std::size_t k = 0; k < kOutputSignalCount; ++k) {
        const OutputSignal& s = kOutputSignals[k];
        list.push_back({static_cast<unsigned>(list.size()), Causality::Output, Variability::Discrete,
                        s.name, s.unit, s.description, nullptr, s.element, false, 0, false, 0, 0});
    }
    for (std::size_t k = 0; k < kParameterCount; ++k) {
        const Parameter& p = kParameters[k];
        list.push_back({static_cast<unsigned>(list.size()), Causality::Parameter,
                        p.fixed ? Variability::Fixed : Variability::Tunable, p.name, p.unit,
                        p.description, p.group, p.element, true, p.defaultValue, true, p.minimum,
                        p.maximum});
    }
    return list;
}

// 64-bit FNV-1a over bytes.
struct Fnv64 {
    std::uint64_t h;
    void bytes(const void* data, std::size_t n)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (std::size_t k = 0; k < n; ++k) {
            // The xor comes before the multiply, which is what makes this the 1a variant; the
            // product wraps modulo 2^64.
            h ^= p[k];
            h *= 0x100000001b3ULL;
        }
    }
    // The terminating zero is hashed too, so "ab" then "c" differs from "a" then "bc".
    void text(const char* s) { bytes(s, std::strlen(s) + 1); }
    void number(double x)
    {
        // Little-endian bytes of the IEEE double, the same on every supported target.
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        unsigned char b[8];
        // Shifting puts the lowest byte first whatever the host order: 1.0 is 0x3FF0000000000000,
        // giving b[7] = 0x3F, b[6] = 0xF0 and zeros below.
        for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(bits >> (8 * k));
        bytes(b, 8);
    }
    // The value of x as a double (x < 2^53, exact), converted through 31-bit halves: a
    // conversion from an unsigned or 64-bit integer is x87 code on 32-bit x86.
    void integer(std::uint64_t x)
    {
        // Below 2^53 the upper part is under 2^22, so both halves fit a signed 32-bit integer. For
        // x = 2^31 + 5, high is 1 and low is 5.
        const double high = static_cast<double>(static_cast<std::int32_t>(x >> 31));
        const double low = static_cast<double>(static_cast<std::int32_t>(x & 0x7fffffffu));
        number(high * 0x1p31 + low);
    }
};

}  // namespace

const std::vector<Variable>& Variables()
{
    // Initialised once, even with concurrent first callers; the returned reference stays valid
    // until static destruction.
    static const std::vector<Variable> list = BuildVariables();
    return list;
}

Layout VariableLayout()
{
    return {0, static_cast<unsigned>(kInputSignalCount),
            static_cast<unsigned>(kInputSignalCount), static_cast<unsigned>(kOutputSignalCount),
            static_cast<unsigned>(kInputSignalCount + kOutputSignalCount),
            static_cast<unsigned>(kParameterCount)};
}

const char* CausalityName(Causality c)
{
    switch (c) {
    case Causality::Input: return "input";
    case Causality::Output: return "output";
    case Causality::Parameter: return "parameter";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

const char* VariabilityName(Variability v)
{
    switch (v) {
    case Variability::Continuous: return "continuous";
    case Variability::Discrete: return "discrete";
    case Variability::Fixed: return "fixed";
    case Variability::Tunable: return "tunable";
    }
    return "";
}

std::string Guid()
{
    // Two differently seeded hashes of the same content make the 128 bits.
    Fnv64 a{0xcbf29ce484222325ULL}, b{0x84222325cbf29ce4ULL};
    for (Fnv64* h : {&a, &b}) {
        h->text(kModelIdentifier);
        h->number(kControlPeriod);
        h->integer(kSavedStateFormatVersion);
        h->integer(static_cast<std::uint64_t>(kControllerStateDoubles));
        for (const Variable& v : Variables()) {
            h->integer(v.valueReference);
            // The enumerators' numeric values enter the hash, so reordering them changes the GUID.
            h->integer(static_cast<std::uint64_t>(v.causality));
            h->integer(static_cast<std::uint64_t>(v.variability));
            h->text(v.name);
            h->text(v.unit);
            h->integer(static_cast<std::uint64_t>(v.element));
            // An absent start or range is hashed as 0, so every variable feeds the same sequence
            // of fields.
            h->number(v.hasStart ? v.start : 0);
            h->number(v.hasRange ? v.minimum : 0);
            h->number(v.hasRange ? v.maximum : 0);
        }
    }
    // The text takes 38 characters plus the terminator: 32 hex digits, four hyphens and two
    // braces. The first 16 digits come from a, the last 16 from b.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%04x-%04x%08x}",
                  static_cast<unsigned>(a.h >> 32), static_cast<unsigned>((a.h >> 16) & 0xffff),
                  static_cast<unsigned>(a.h & 0xffff), static_cast<unsigned>(b.h >> 48),
                  static_cast<unsigned>((b.h >> 32) & 0xffff), static_cast<unsigned>(b.h & 0xffffffff));
    return text;
}

}  // namespace qm47::fmu
