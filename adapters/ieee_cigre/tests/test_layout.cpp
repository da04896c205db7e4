// Our declarations of the IEEE/Cigre interface types against the standard's own headers:
// the same enumeration values and, for every structure and union, the same size,
// alignment and field offsets, so that blocks pass unchanged between a program built on
// the standard's headers and our model.
#include <gtest/gtest.h>

#include <cstddef>

#include "IEEE_Cigre_DLLInterface.h"
#include "qm47trx/ieee_cigre_interface.h"

namespace {

// Run-time checks compare our interface declarations with the standard's, one test per structure
// and one each for the enumerations and the value unions. Two macros do the work: one compares
// size and alignment of a type, the other offset and size of a field. They use EXPECT, so a
// mismatch does not stop the test and one run lists each field that differs. The do/while (0)
// wrapper makes a macro call a single statement that takes its own semicolon.
#define EXPECT_SAME_SHAPE(Ours, Theirs)                 \
    do {                                                \
        EXPECT_EQ(sizeof(Ours), sizeof(Theirs));        \
        EXPECT_EQ(alignof(Ours), alignof(Theirs));      \
    } while (0)
// In C++ sizeof(Ours::field) is allowed without an object because the operand is not evaluated.
// The field name is streamed into the message, as the offsets alone would not tell which field is
// wrong.
#define EXPECT_SAME_FIELD(Ours, Theirs, field)                                                   \
    do {                                                                                         \
        EXPECT_EQ(offsetof(Ours, field), offsetof(Theirs, field)) << #field;                     \
        EXPECT_EQ(sizeof(Ours::field), sizeof(Theirs::field)) << #field;                         \
    } while (0)

// Type codes and return codes cross the interface as plain numbers, so equal layouts would not
// help if a value meant something else on the other side.
TEST(InterfaceLayout, EnumerationValuesAreTheStandards)
{
    EXPECT_EQ(CIGRE_CHAR, IEEE_Cigre_DLLInterface_DataType_char_T);
    EXPECT_EQ(CIGRE_INT8, IEEE_Cigre_DLLInterface_DataType_int8_T);
    EXPECT_EQ(CIGRE_UINT8, IEEE_Cigre_DLLInterface_DataType_uint8_T);
    EXPECT_EQ(CIGRE_INT16, IEEE_Cigre_DLLInterface_DataType_int16_T);
    EXPECT_EQ(CIGRE_UINT16, IEEE_Cigre_DLLInterface_DataType_uint16_T);
    EXPECT_EQ(CIGRE_INT32, IEEE_Cigre_DLLInterface_DataType_int32_T);
    EXPECT_EQ(CIGRE_UINT32, IEEE_Cigre_DLLInterface_DataType_uint32_T);
    EXPECT_EQ(CIGRE_REAL32, IEEE_Cigre_DLLInterface_DataType_real32_T);
    EXPECT_EQ(CIGRE_REAL64, IEEE_Cigre_DLLInterface_DataType_real64_T);
    EXPECT_EQ(CIGRE_C_STRING, IEEE_Cigre_DLLInterface_DataType_c_string_T);
    // Return codes: the model tests expect 0 for success, 1 with a general message and 2 with an
    // error message.
    EXPECT_EQ(CIGRE_RETURN_OK, IEEE_Cigre_DLLInterface_Return_OK);
    EXPECT_EQ(CIGRE_RETURN_MESSAGE, IEEE_Cigre_DLLInterface_Return_Message);
    EXPECT_EQ(CIGRE_RETURN_ERROR, IEEE_Cigre_DLLInterface_Return_Error);
    // The enum is stored inside signals and parameters, so its size matters as well as its values.
    EXPECT_SAME_SHAPE(CigreDataType, IEEE_Cigre_DLLInterface_DataType);
}

// The aliases keep the field lines short; O is our declaration and T the standard's.
TEST(InterfaceLayout, SignalMatches)
{
    using O = CigreSignal;
    using T = IEEE_Cigre_DLLInterface_Signal;
    // Size also covers trailing padding, which sets the distance between entries of the port
    // tables.
    EXPECT_SAME_SHAPE(O, T);
    EXPECT_SAME_FIELD(O, T, Name);
    EXPECT_SAME_FIELD(O, T, Description);
    EXPECT_SAME_FIELD(O, T, Unit);
    EXPECT_SAME_FIELD(O, T, DataType);
    EXPECT_SAME_FIELD(O, T, Width);
}

TEST(InterfaceLayout, ValueUnionsMatch)
{
    EXPECT_SAME_SHAPE(CigreDefaultValue, DefaultValueU);
    EXPECT_SAME_SHAPE(CigreMinMaxValue, MinMaxValueU);
// The nine members common to both unions. The last line has no semicolon, so the call supplies it,
// and the macro is undefined again after its two uses.
#define UNION_FIELDS(O, T)                  \
    EXPECT_SAME_FIELD(O, T, Char_Val);      \
    EXPECT_SAME_FIELD(O, T, Int8_Val);      \
    EXPECT_SAME_FIELD(O, T, Uint8_Val);     \
    EXPECT_SAME_FIELD(O, T, Int16_Val);     \
    EXPECT_SAME_FIELD(O, T, Uint16_Val);    \
    EXPECT_SAME_FIELD(O, T, Int32_Val);     \
    EXPECT_SAME_FIELD(O, T, Uint32_Val);    \
    EXPECT_SAME_FIELD(O, T, Real32_Val);    \
    EXPECT_SAME_FIELD(O, T, Real64_Val)
    // Union members share offset 0, so a difference can show up here just in a member's size.
    UNION_FIELDS(CigreDefaultValue, DefaultValueU);
    // Checked on its own because the min/max union has no pointer member.
    EXPECT_SAME_FIELD(CigreDefaultValue, DefaultValueU, Char_Ptr);
    UNION_FIELDS(CigreMinMaxValue, MinMaxValueU);
#undef UNION_FIELDS
}

// The unions sit inside this structure by value, so a failure in ValueUnionsMatch is likely to
// show here too; start with the union.
TEST(InterfaceLayout, ParameterMatches)
{
    using O = CigreParameter;
    using T = IEEE_Cigre_DLLInterface_Parameter;
    EXPECT_SAME_SHAPE(O, T);
    EXPECT_SAME_FIELD(O, T, Name);
    EXPECT_SAME_FIELD(O, T, GroupName);
    EXPECT_SAME_FIELD(O, T, Description);
    EXPECT_SAME_FIELD(O, T, Unit);
    EXPECT_SAME_FIELD(O, T, DataType);
    EXPECT_SAME_FIELD(O, T, FixedValue);
    EXPECT_SAME_FIELD(O, T, DefaultValue);
    EXPECT_SAME_FIELD(O, T, MinValue);
    EXPECT_SAME_FIELD(O, T, MaxValue);
}

// A program reads this description before it allocates anything, and takes the block sizes from
// the counts in it.
TEST(InterfaceLayout, ModelInfoMatches)
{
    using O = CigreModelInfo;
    using T = IEEE_Cigre_DLLInterface_Model_Info;
    EXPECT_SAME_SHAPE(O, T);
    EXPECT_SAME_FIELD(O, T, DLLInterfaceVersion);
    EXPECT_SAME_FIELD(O, T, ModelName);
    EXPECT_SAME_FIELD(O, T, ModelVersion);
    EXPECT_SAME_FIELD(O, T, ModelDescription);
    EXPECT_SAME_FIELD(O, T, GeneralInformation);
    EXPECT_SAME_FIELD(O, T, ModelCreated);
    EXPECT_SAME_FIELD(O, T, ModelCreator);
    EXPECT_SAME_FIELD(O, T, ModelLastModifiedDate);
    EXPECT_SAME_FIELD(O, T, ModelLastModifiedBy);
    EXPECT_SAME_FIELD(O, T, ModelModifiedComment);
    EXPECT_SAME_FIELD(O, T, ModelModifiedHistory);
    EXPECT_SAME_FIELD(O, T, FixedStepBaseSampleTime);
    EXPECT_SAME_FIELD(O, T, EMT_RMS_Mode);
    EXPECT_SAME_FIELD(O, T, NumInputPorts);
    // This compares the pointer itself; the layout of the entries behind it is covered by
    // SignalMatches, and that of ParametersInfo by ParameterMatches.
    EXPECT_SAME_FIELD(O, T, InputPortsInfo);
    EXPECT_SAME_FIELD(O, T, NumOutputPorts);
    EXPECT_SAME_FIELD(O, T, OutputPortsInfo);
    EXPECT_SAME_FIELD(O, T, NumParameters);
    EXPECT_SAME_FIELD(O, T, ParametersInfo);
    EXPECT_SAME_FIELD(O, T, NumIntStates);
    EXPECT_SAME_FIELD(O, T, NumFloatStates);
    EXPECT_SAME_FIELD(O, T, NumDoubleStates);
}

// The program allocates this block and passes its address to the model's calls, so a shifted
// pointer field would make the model read or write the wrong memory.
TEST(InterfaceLayout, InstanceMatches)
{
    using O = CigreInstance;
    using T = IEEE_Cigre_DLLInterface_Instance;
    EXPECT_SAME_SHAPE(O, T);
    EXPECT_SAME_FIELD(O, T, ExternalInputs);
    EXPECT_SAME_FIELD(O, T, ExternalOutputs);
    EXPECT_SAME_FIELD(O, T, Parameters);
    EXPECT_SAME_FIELD(O, T, Time);
    EXPECT_SAME_FIELD(O, T, SimTool_EMT_RMS_Mode);
    // Both message pointers are written by the model and read back by the program.
    EXPECT_SAME_FIELD(O, T, LastErrorMessage);
    EXPECT_SAME_FIELD(O, T, LastGeneralMessage);
    EXPECT_SAME_FIELD(O, T, IntStates);
    EXPECT_SAME_FIELD(O, T, FloatStates);
    EXPECT_SAME_FIELD(O, T, DoubleStates);
}

} // namespace
