/*
 * Types of the IEEE/Cigre DLL modelling interface, API version 2, as this project uses
 * them: the model's static description (signals, parameters, model information) and the
 * per-instance block that a simulation program owns and passes to every call.
 *
 * Written from the interface's published definition: field order, field types and
 * enumeration values are those of the standard, so a program built against the standard's
 * own headers exchanges these blocks with our model unchanged (a test compares sizes,
 * alignments and offsets). Member constness is left out: it does not change the layout,
 * and it lets the model fill its description tables from the controller's signal table.
 *
 * Usable from C and C++.
 */
#ifndef QM47TRX_IEEE_CIGRE_INTERFACE_H
#define QM47TRX_IEEE_CIGRE_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data type of a signal or parameter. */
enum CigreDataType {
    CIGRE_CHAR = 1,
    CIGRE_INT8 = 2,
    CIGRE_UINT8 = 3,
    CIGRE_INT16 = 4,
    CIGRE_UINT16 = 5,
    CIGRE_INT32 = 6,
    CIGRE_UINT32 = 7,
    CIGRE_REAL32 = 8,
    CIGRE_REAL64 = 9,
    CIGRE_C_STRING = 10 /* pointer to a null-terminated C string */
};

/* Return value of every model call. */
enum CigreReturn {
    CIGRE_RETURN_OK = 0,
    CIGRE_RETURN_MESSAGE = 1, /* see LastGeneralMessage */
    CIGRE_RETURN_ERROR = 2    /* see LastErrorMessage; the simulation stops */
};

/* An input or output signal. */
typedef struct CigreSignal {
    const char *Name;        /* valid C identifier */
    const char *Description;
    const char *Unit;
    enum CigreDataType DataType;
    int32_t Width;           /* array dimension, 1 for a scalar */
} CigreSignal;

/* Default value of a parameter (the member its DataType names). */
typedef union CigreDefaultValue {
    char Char_Val;
    const char *Char_Ptr;
    int8_t Int8_Val;
    uint8_t Uint8_Val;
    int16_t Int16_Val;
    uint16_t Uint16_Val;
    int32_t Int32_Val;
    uint32_t Uint32_Val;
    float Real32_Val;
    double Real64_Val;
} CigreDefaultValue;

/* Minimum or maximum of a parameter (strings have none). */
typedef union CigreMinMaxValue {
    char Char_Val;
    int8_t Int8_Val;
    uint8_t Uint8_Val;
    int16_t Int16_Val;
    uint16_t Uint16_Val;
    int32_t Int32_Val;
    uint32_t Uint32_Val;
    float Real32_Val;
    double Real64_Val;
} CigreMinMaxValue;

/* A scalar parameter. */
typedef struct CigreParameter {
    const char *Name;        /* valid C identifier */
    const char *GroupName;
    const char *Description;
    const char *Unit;
    enum CigreDataType DataType;
    int32_t FixedValue;      /* 1: set before the start and never changed; 0: may change any time */
    CigreDefaultValue DefaultValue;
    CigreMinMaxValue MinValue;
    CigreMinMaxValue MaxValue;
} CigreParameter;

/* What a model is, independent of any instance. */
typedef struct CigreModelInfo {
    uint8_t DLLInterfaceVersion[4];
    const char *ModelName;
    const char *ModelVersion;
    const char *ModelDescription;
    const char *GeneralInformation;
    const char *ModelCreated;
    const char *ModelCreator;
    const char *ModelLastModifiedDate;
    const char *ModelLastModifiedBy;
    const char *ModelModifiedComment;
    const char *ModelModifiedHistory;
    double FixedStepBaseSampleTime; /* s */
    uint8_t EMT_RMS_Mode;           /* 1 EMT, 2 RMS, 3 both */

    int32_t NumInputPorts;
    const CigreSignal *InputPortsInfo;
    int32_t NumOutputPorts;
    const CigreSignal *OutputPortsInfo;
    int32_t NumParameters;
    const CigreParameter *ParametersInfo;

    int32_t NumIntStates;
    int32_t NumFloatStates;
    int32_t NumDoubleStates;
} CigreModelInfo;

/* One model instance: every block belongs to the simulation program. */
typedef struct CigreInstance {
    void *ExternalInputs;   /* inputs in InputPortsInfo order, laid out as a C struct */
    void *ExternalOutputs;  /* outputs in OutputPortsInfo order */
    void *Parameters;       /* parameters in ParametersInfo order */
    double Time;            /* s */
    uint8_t SimTool_EMT_RMS_Mode;
    const char *LastErrorMessage;
    const char *LastGeneralMessage;
    int32_t *IntStates;
    float *FloatStates;
    double *DoubleStates;
} CigreInstance;

/* Entry points of a model library (cdecl, undecorated names "Model_GetInfo", ...). */
#if defined(_WIN32) && !defined(_WIN64)
#  define CIGRE_CALL __cdecl
#else
#  define CIGRE_CALL
#endif
typedef const CigreModelInfo *(CIGRE_CALL *CigreGetInfoFn)(void);
typedef int32_t(CIGRE_CALL *CigreModelFn)(CigreInstance *instance);
typedef int32_t(CIGRE_CALL *CigrePrintInfoFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QM47TRX_IEEE_CIGRE_INTERFACE_H */
