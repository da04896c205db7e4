// Our FMI 2.0 declarations against the standard's own headers: the same types, sizes,
// enumeration values, structure layout and function types.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "fmi2_api.h"

namespace {
namespace Q = qm47::fmi2;
// The standard's header defines fmi2True and fmi2False as macros: take ours first.
constexpr Q::fmi2Boolean kOurTrue = Q::fmi2True;
// Once the header below is included, the preprocessor would replace the name after Q:: with a
// number, which does not compile.
constexpr Q::fmi2Boolean kOurFalse = Q::fmi2False;
}  // namespace

#include "fmi2FunctionTypes.h"

namespace {

// Our type -> the standard's, through pointers, const and function types.
template <typename T> struct Std { using type = T; };
// The specializations below use this shorthand to translate nested types recursively.
template <typename T> using StdT = typename Std<T>::type;
// Enumerations and structures declared in two places are distinct types even when identical, so
// these four are mapped by hand. Plain types such as double fall through the primary template
// unchanged.
template <> struct Std<Q::fmi2Status> { using type = ::fmi2Status; };
template <> struct Std<Q::fmi2Type> { using type = ::fmi2Type; };
template <> struct Std<Q::fmi2StatusKind> { using type = ::fmi2StatusKind; };
template <> struct Std<Q::fmi2CallbackFunctions> { using type = ::fmi2CallbackFunctions; };
// Peels one layer and translates what is inside: a pointer to our const fmi2CallbackFunctions goes
// through this rule, then the const rule, then the structure's own mapping.
template <typename T> struct Std<T*> { using type = StdT<T>*; };
template <typename T> struct Std<const T> { using type = const StdT<T>; };
// Translates the return type and each argument separately.
template <typename R, typename... A> struct Std<R(A...)> { using type = StdT<R>(StdT<A>...); };
// A function type with a C ellipsis does not match the rule above. Without this one the logger's
// type would stay untranslated, and its fmi2Status argument would fail the comparison.
template <typename R, typename... A> struct Std<R(A..., ...)> { using type = StdT<R>(StdT<A>..., ...); };

// Our type is translated first, then compared; the name is the message when the build fails.
#define SAME_TYPE(name) static_assert(std::is_same_v<StdT<Q::name>, ::name>, #name)

SAME_TYPE(fmi2Component);
SAME_TYPE(fmi2ComponentEnvironment);
SAME_TYPE(fmi2FMUstate);
SAME_TYPE(fmi2ValueReference);
SAME_TYPE(fmi2Real);
SAME_TYPE(fmi2Integer);
SAME_TYPE(fmi2Boolean);
SAME_TYPE(fmi2Char);
SAME_TYPE(fmi2String);
SAME_TYPE(fmi2Byte);
SAME_TYPE(fmi2CallbackLogger);
SAME_TYPE(fmi2CallbackAllocateMemory);
SAME_TYPE(fmi2CallbackFreeMemory);
SAME_TYPE(fmi2StepFinished);

// Here fmi2True and fmi2False are the standard's macros, compared with the values saved before the
// include.
static_assert(kOurTrue == fmi2True && kOurFalse == fmi2False, "fmi2True, fmi2False");

// The mapping above simply declares the enumerations equivalent, so a type comparison cannot
// reveal a difference between them. Their sizes and values are therefore checked separately.
static_assert(sizeof(Q::fmi2Status) == sizeof(::fmi2Status), "enum size");
static_assert(sizeof(Q::fmi2Type) == sizeof(::fmi2Type), "enum size");
static_assert(sizeof(Q::fmi2StatusKind) == sizeof(::fmi2StatusKind), "enum size");
// The enumerators belong to different types, so both are cast to int before comparing.
#define SAME_VALUE(name) static_assert(static_cast<int>(Q::name) == static_cast<int>(::name), #name)
SAME_VALUE(fmi2OK);
SAME_VALUE(fmi2Warning);
SAME_VALUE(fmi2Discard);
SAME_VALUE(fmi2Error);
SAME_VALUE(fmi2Fatal);
SAME_VALUE(fmi2Pending);
SAME_VALUE(fmi2ModelExchange);
SAME_VALUE(fmi2CoSimulation);
SAME_VALUE(fmi2DoStepStatus);
SAME_VALUE(fmi2PendingStatus);
SAME_VALUE(fmi2LastSuccessfulTime);
SAME_VALUE(fmi2Terminated);

// Checks position and type, since two members of the same size could be swapped without moving any
// offset.
#define SAME_MEMBER(m)                                                                                         \
    static_assert(offsetof(Q::fmi2CallbackFunctions, m) == offsetof(::fmi2CallbackFunctions, m), #m " offset"); \
    static_assert(std::is_same_v<StdT<decltype(Q::fmi2CallbackFunctions::m)>, decltype(::fmi2CallbackFunctions::m)>, #m " type")
// Together with the member checks, the total size reveals an additional member that enlarges only
// one of the structures.
static_assert(sizeof(Q::fmi2CallbackFunctions) == sizeof(::fmi2CallbackFunctions), "callback structure size");
SAME_MEMBER(logger);
SAME_MEMBER(allocateMemory);
SAME_MEMBER(freeMemory);
SAME_MEMBER(stepFinished);
SAME_MEMBER(componentEnvironment);

// Each function: our function type is the standard's, and the function this unit
// exports is declared with it.
#define SAME_FUNCTION(name)                                                                   \
    static_assert(std::is_same_v<StdT<Q::name##TYPE>, ::name##TYPE>, #name " type");        \
    static_assert(std::is_same_v<decltype(::name), Q::name##TYPE>, #name " declaration")

// Each use makes two checks. The first translates our function type to the standard's; the second
// has no translation, so the global function itself must be declared with our types.
SAME_FUNCTION(fmi2GetTypesPlatform);
SAME_FUNCTION(fmi2GetVersion);
SAME_FUNCTION(fmi2SetDebugLogging);
SAME_FUNCTION(fmi2Instantiate);
SAME_FUNCTION(fmi2FreeInstance);
SAME_FUNCTION(fmi2SetupExperiment);
SAME_FUNCTION(fmi2EnterInitializationMode);
SAME_FUNCTION(fmi2ExitInitializationMode);
SAME_FUNCTION(fmi2Terminate);
SAME_FUNCTION(fmi2Reset);
SAME_FUNCTION(fmi2GetReal);
SAME_FUNCTION(fmi2GetInteger);
SAME_FUNCTION(fmi2GetBoolean);
SAME_FUNCTION(fmi2GetString);
SAME_FUNCTION(fmi2SetReal);
SAME_FUNCTION(fmi2SetInteger);
SAME_FUNCTION(fmi2SetBoolean);
SAME_FUNCTION(fmi2SetString);
SAME_FUNCTION(fmi2GetFMUstate);
SAME_FUNCTION(fmi2SetFMUstate);
SAME_FUNCTION(fmi2FreeFMUstate);
SAME_FUNCTION(fmi2SerializedFMUstateSize);
SAME_FUNCTION(fmi2SerializeFMUstate);
SAME_FUNCTION(fmi2DeSerializeFMUstate);
SAME_FUNCTION(fmi2GetDirectionalDerivative);
SAME_FUNCTION(fmi2SetRealInputDerivatives);
SAME_FUNCTION(fmi2GetRealOutputDerivatives);
SAME_FUNCTION(fmi2DoStep);
SAME_FUNCTION(fmi2CancelStep);
SAME_FUNCTION(fmi2GetStatus);
SAME_FUNCTION(fmi2GetRealStatus);
SAME_FUNCTION(fmi2GetIntegerStatus);
SAME_FUNCTION(fmi2GetBooleanStatus);
SAME_FUNCTION(fmi2GetStringStatus);

// EXPECT_STREQ compares the characters rather than the addresses, so two separate strings with the
// same text pass.
TEST(Fmi2Declarations, AgreeWithTheStandardHeaders)
{
    // The checks above are made by the compiler; the platform name is checked here.
    EXPECT_STREQ(Q::kTypesPlatform, fmi2TypesPlatform);
}

}  // namespace
