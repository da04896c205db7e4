/*
 * Our declarations of the IEEE/Cigre interface types against the layout that the
 * interface's published definition gives them on each target ABI, checked by the compiler:
 * size, alignment and every field's offset. The expected numbers are worked out by hand
 * from the published member lists (member order and types) and the ABI's rules, for the
 * three layouts our targets have:
 *   P8  64-bit pointers: x86-64 and 64-bit ARM Linux, Windows x64;
 *   P4  32-bit pointers, doubles aligned to 8 in structures: 32-bit ARM (EABI), Windows x86;
 *   P4D4 32-bit pointers, doubles aligned to 4 in structures: 32-bit x86 Linux (System V).
 * Compiled (never run) with the test build and, by check_layout_abis.sh, for every target
 * ABI whose cross compiler is installed; a difference stops the compilation with the name
 * of the field.
 */
#include <stddef.h>
#include <stdint.h>

#include "qm47trx/ieee_cigre_interface.h"

#if UINTPTR_MAX > 0xFFFFFFFFu
#define LAYOUT(p8, p4, p4d4) (p8)
#elif defined(__i386__) && !defined(_WIN32)
#define LAYOUT(p8, p4, p4d4) (p4d4)
#else
#define LAYOUT(p8, p4, p4d4) (p4)
#endif

#define SHAPE(T, size, align) \
    _Static_assert(sizeof(T) == (size) && _Alignof(T) == (align), #T ": size or alignment")
#define AT(T, field, offset) _Static_assert(offsetof(T, field) == (offset), #T "." #field ": offset")

/* The values the definition gives the enumerations. */
_Static_assert(CIGRE_CHAR == 1 && CIGRE_INT8 == 2 && CIGRE_UINT8 == 3 && CIGRE_INT16 == 4 && CIGRE_UINT16 == 5 &&
                   CIGRE_INT32 == 6 && CIGRE_UINT32 == 7 && CIGRE_REAL32 == 8 && CIGRE_REAL64 == 9 &&
                   CIGRE_C_STRING == 10,
               "data type values");
_Static_assert(CIGRE_RETURN_OK == 0 && CIGRE_RETURN_MESSAGE == 1 && CIGRE_RETURN_ERROR == 2, "return values");
SHAPE(enum CigreDataType, 4, 4);

/* Name, Description, Unit (pointers), DataType (enum), Width (int32). */
SHAPE(CigreSignal, LAYOUT(32, 20, 20), LAYOUT(8, 4, 4));
AT(CigreSignal, Name, 0);
AT(CigreSignal, Description, LAYOUT(8, 4, 4));
AT(CigreSignal, Unit, LAYOUT(16, 8, 8));
AT(CigreSignal, DataType, LAYOUT(24, 12, 12));
AT(CigreSignal, Width, LAYOUT(28, 16, 16));

/* Every member at offset 0; as large as a double (or a pointer, whichever is larger). */
SHAPE(CigreDefaultValue, 8, LAYOUT(8, 8, 4));
AT(CigreDefaultValue, Char_Val, 0);
AT(CigreDefaultValue, Char_Ptr, 0);
AT(CigreDefaultValue, Int32_Val, 0);
AT(CigreDefaultValue, Real32_Val, 0);
AT(CigreDefaultValue, Real64_Val, 0);
SHAPE(CigreMinMaxValue, 8, LAYOUT(8, 8, 4));
AT(CigreMinMaxValue, Char_Val, 0);
AT(CigreMinMaxValue, Uint32_Val, 0);
AT(CigreMinMaxValue, Real64_Val, 0);

/* Name, GroupName, Description, Unit (pointers), DataType, FixedValue (int32), then the
 * default, minimum and maximum (8-byte unions). */
SHAPE(CigreParameter, LAYOUT(64, 48, 48), LAYOUT(8, 8, 4));
AT(CigreParameter, Name, 0);
AT(CigreParameter, GroupName, LAYOUT(8, 4, 4));
AT(CigreParameter, Description, LAYOUT(16, 8, 8));
AT(CigreParameter, Unit, LAYOUT(24, 12, 12));
AT(CigreParameter, DataType, LAYOUT(32, 16, 16));
AT(CigreParameter, FixedValue, LAYOUT(36, 20, 20));
AT(CigreParameter, DefaultValue, LAYOUT(40, 24, 24));
AT(CigreParameter, MinValue, LAYOUT(48, 32, 32));
AT(CigreParameter, MaxValue, LAYOUT(56, 40, 40));

/* DLLInterfaceVersion (4 bytes), ten text pointers, FixedStepBaseSampleTime (double),
 * EMT_RMS_Mode (uint8), then counts (int32) and table pointers. */
SHAPE(CigreModelInfo, LAYOUT(160, 96, 92), LAYOUT(8, 8, 4));
AT(CigreModelInfo, DLLInterfaceVersion, 0);
AT(CigreModelInfo, ModelName, LAYOUT(8, 4, 4));
AT(CigreModelInfo, ModelVersion, LAYOUT(16, 8, 8));
AT(CigreModelInfo, ModelDescription, LAYOUT(24, 12, 12));
AT(CigreModelInfo, GeneralInformation, LAYOUT(32, 16, 16));
AT(CigreModelInfo, ModelCreated, LAYOUT(40, 20, 20));
AT(CigreModelInfo, ModelCreator, LAYOUT(48, 24, 24));
AT(CigreModelInfo, ModelLastModifiedDate, LAYOUT(56, 28, 28));
AT(CigreModelInfo, ModelLastModifiedBy, LAYOUT(64, 32, 32));
AT(CigreModelInfo, ModelModifiedComment, LAYOUT(72, 36, 36));
AT(CigreModelInfo, ModelModifiedHistory, LAYOUT(80, 40, 40));
AT(CigreModelInfo, FixedStepBaseSampleTime, LAYOUT(88, 48, 44));
AT(CigreModelInfo, EMT_RMS_Mode, LAYOUT(96, 56, 52));
AT(CigreModelInfo, NumInputPorts, LAYOUT(100, 60, 56));
AT(CigreModelInfo, InputPortsInfo, LAYOUT(104, 64, 60));
AT(CigreModelInfo, NumOutputPorts, LAYOUT(112, 68, 64));
AT(CigreModelInfo, OutputPortsInfo, LAYOUT(120, 72, 68));
AT(CigreModelInfo, NumParameters, LAYOUT(128, 76, 72));
AT(CigreModelInfo, ParametersInfo, LAYOUT(136, 80, 76));
AT(CigreModelInfo, NumIntStates, LAYOUT(144, 84, 80));
AT(CigreModelInfo, NumFloatStates, LAYOUT(148, 88, 84));
AT(CigreModelInfo, NumDoubleStates, LAYOUT(152, 92, 88));

/* Three block pointers, Time (double), SimTool_EMT_RMS_Mode (uint8), two message pointers,
 * three state array pointers. */
SHAPE(CigreInstance, LAYOUT(80, 48, 44), LAYOUT(8, 8, 4));
AT(CigreInstance, ExternalInputs, 0);
AT(CigreInstance, ExternalOutputs, LAYOUT(8, 4, 4));
AT(CigreInstance, Parameters, LAYOUT(16, 8, 8));
AT(CigreInstance, Time, LAYOUT(24, 16, 12));
AT(CigreInstance, SimTool_EMT_RMS_Mode, LAYOUT(32, 24, 20));
AT(CigreInstance, LastErrorMessage, LAYOUT(40, 28, 24));
AT(CigreInstance, LastGeneralMessage, LAYOUT(48, 32, 28));
AT(CigreInstance, IntStates, LAYOUT(56, 36, 32));
AT(CigreInstance, FloatStates, LAYOUT(64, 40, 36));
AT(CigreInstance, DoubleStates, LAYOUT(72, 44, 40));

/* Something for the compiler to emit. */
int qm47_cigre_layout_checked = 1;
