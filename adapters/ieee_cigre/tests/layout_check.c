/*
 * Our declarations of the IEEE/Cigre interface types against the standard's headers,
 * checked by the compiler: size, alignment and every field's offset and size. Compiled
 * (not run) for every target ABI a cross compiler is installed for, by
 * check_layout_abis.sh; a mismatch stops the compilation with the field's name.
 */
#include <stddef.h>

#include "IEEE_Cigre_DLLInterface.h"
#include "qm47trx/ieee_cigre_interface.h"

/* Compile-time assertions compare two sets of declarations of one binary interface, type by type
   and then field by field. Both macros expand to a _Static_assert at file scope, so the
   translation unit holds no function or data and its one result is whether it compiles. The enum
   and the two value unions come before the structures that embed them, so a disagreement in a
   small type is reported ahead of the larger layouts it shifts. A field added to one of these
   types needs a line of its own here, since the assertions cover just the names listed. */
#define SAME_SHAPE(O, T) _Static_assert(sizeof(O) == sizeof(T) && _Alignof(O) == _Alignof(T), #O " shape")
/* Neither sizeof operand is evaluated, so the null pointer cast is never dereferenced; it just
   gives a way to name the field's type. The message joins the two names, so a wrong Width is
   reported as "CigreSignal.Width". */
#define SAME_FIELD(O, T, f)                                                                          \
    _Static_assert(offsetof(O, f) == offsetof(T, f) && sizeof(((O *)0)->f) == sizeof(((T *)0)->f), \
                   #O "." #f)

/* The size of an enum is chosen by the compiler and ABI. The enum is also the type code of a
   signal or parameter, so a different size could move the fields behind it. */
SAME_SHAPE(enum CigreDataType, enum IEEE_Cigre_DLLInterface_DataType);
/* Three of the type codes are compared here; the run-time layout test goes through the full list. */
_Static_assert(CIGRE_CHAR == IEEE_Cigre_DLLInterface_DataType_char_T && CIGRE_REAL64 == IEEE_Cigre_DLLInterface_DataType_real64_T &&
               CIGRE_C_STRING == IEEE_Cigre_DLLInterface_DataType_c_string_T, "data type values");


/* The shape assertion also catches what field offsets cannot: extra padding or an extra member at
   the end, which would change the stride of an array of signals. */
SAME_SHAPE(CigreSignal, IEEE_Cigre_DLLInterface_Signal);
SAME_FIELD(CigreSignal, IEEE_Cigre_DLLInterface_Signal, Name);
SAME_FIELD(CigreSignal, IEEE_Cigre_DLLInterface_Signal, Description);
SAME_FIELD(CigreSignal, IEEE_Cigre_DLLInterface_Signal, Unit);
SAME_FIELD(CigreSignal, IEEE_Cigre_DLLInterface_Signal, DataType);
SAME_FIELD(CigreSignal, IEEE_Cigre_DLLInterface_Signal, Width);

/* Members of a union all start at offset 0, so for these lines the size half of SAME_FIELD does
   the work. The shape assertion then covers the largest member and the strictest alignment. */
SAME_SHAPE(CigreDefaultValue, union DefaultValueU);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Char_Val);
/* This pointer is 4 or 8 bytes depending on the ABI, and the min/max union below has no such
   member. */
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Char_Ptr);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Int8_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Uint8_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Int16_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Uint16_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Int32_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Uint32_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Real32_Val);
SAME_FIELD(CigreDefaultValue, union DefaultValueU, Real64_Val);

/* Compared separately from the default value because it is a distinct type with its own member
   list. */
SAME_SHAPE(CigreMinMaxValue, union MinMaxValueU);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Char_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Int8_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Uint8_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Int16_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Uint16_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Int32_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Uint32_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Real32_Val);
SAME_FIELD(CigreMinMaxValue, union MinMaxValueU, Real64_Val);

/* Three value unions are embedded here by value, so their size and alignment feed directly into
   these offsets. */
SAME_SHAPE(CigreParameter, IEEE_Cigre_DLLInterface_Parameter);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, Name);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, GroupName);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, Description);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, Unit);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, DataType);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, FixedValue);
/* Where a union holding a double must start on 8 bytes, padding can appear in front of it; where 4
   is enough, it does not. */
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, DefaultValue);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, MinValue);
SAME_FIELD(CigreParameter, IEEE_Cigre_DLLInterface_Parameter, MaxValue);

/* Text pointers, numbers and table pointers are mixed in this structure, so its offsets differ
   between 32-bit and 64-bit targets. What must hold is that both declarations agree on each
   target. */
SAME_SHAPE(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, DLLInterfaceVersion);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelName);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelVersion);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelDescription);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, GeneralInformation);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelCreated);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelCreator);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelLastModifiedDate);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelLastModifiedBy);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelModifiedComment);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ModelModifiedHistory);
/* On 32-bit targets the place of a double after pointers depends on whether the ABI aligns doubles
   to 4 or 8 bytes. */
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, FixedStepBaseSampleTime);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, EMT_RMS_Mode);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, NumInputPorts);
/* Equal pointer sizes say nothing about the entries pointed to. Walking the table also relies on
   the CigreSignal assertions above, because entry i lies i * sizeof(CigreSignal) bytes in. */
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, InputPortsInfo);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, NumOutputPorts);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, OutputPortsInfo);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, NumParameters);
/* As with the port tables, indexing this one relies on the CigreParameter shape asserted earlier. */
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, ParametersInfo);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, NumIntStates);
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, NumFloatStates);
/* A host sizes the state block from this count, so reading it at a wrong offset would give a block
   of the wrong length. */
SAME_FIELD(CigreModelInfo, IEEE_Cigre_DLLInterface_Model_Info, NumDoubleStates);

/* The caller fills this block and the model reads and writes through it, so both sides must find
   each pointer at the same place. */
SAME_SHAPE(CigreInstance, IEEE_Cigre_DLLInterface_Instance);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, ExternalInputs);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, ExternalOutputs);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, Parameters);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, Time);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, SimTool_EMT_RMS_Mode);
/* The model sets the two message pointers and the caller reads them, the reverse direction of the
   signal blocks. */
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, LastErrorMessage);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, LastGeneralMessage);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, IntStates);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, FloatStates);
SAME_FIELD(CigreInstance, IEEE_Cigre_DLLInterface_Instance, DoubleStates);
