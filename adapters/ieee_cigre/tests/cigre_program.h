// The simulation program's side of the IEEE/Cigre DLL interface (API version 2), written
// from the interface's published definition and nothing else: a model library loaded by
// path, its description read through Model_GetInfo and checked, and each instance's blocks
// laid out from the description's tables the way a program lays them out (the inputs, the
// outputs and the parameters each one C structure of the listed members in the listed
// order, every member of its DataType and Width at its natural alignment; the state arrays
// of the stated lengths), owned by the program and passed to every call.
//
// Values go in and out by member index or name, converted to and from double by the
// member's DataType, so the harness does not assume that a model's signals are doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qm47trx/ieee_cigre_interface.h"
#include "support/platform.h"

namespace cigreprogram {

// Size and alignment of one element of a data type inside a C structure.
struct TypeShape {
    std::size_t size;
    std::size_t align;
};

template <typename T>
struct InStruct {
    char before;
    T value;
};
#define CIGRE_SHAPE(T) TypeShape{sizeof(T), offsetof(InStruct<T>, value)}

inline TypeShape shapeOf(CigreDataType type)
{
    switch (type) {
    case CIGRE_CHAR: return CIGRE_SHAPE(char);
    case CIGRE_INT8: return CIGRE_SHAPE(int8_t);
    case CIGRE_UINT8: return CIGRE_SHAPE(uint8_t);
    case CIGRE_INT16: return CIGRE_SHAPE(int16_t);
    case CIGRE_UINT16: return CIGRE_SHAPE(uint16_t);
    case CIGRE_INT32: return CIGRE_SHAPE(int32_t);
    case CIGRE_UINT32: return CIGRE_SHAPE(uint32_t);
    case CIGRE_REAL32: return CIGRE_SHAPE(float);
    case CIGRE_REAL64: return CIGRE_SHAPE(double);
    case CIGRE_C_STRING: return CIGRE_SHAPE(const char*);
    }
    throw std::runtime_error("unknown data type " + std::to_string(static_cast<int>(type)));
}
#undef CIGRE_SHAPE

// One member of a block.
struct Member {
    std::string name;
    CigreDataType type;
    int width;
    std::size_t offset; // bytes from the start of the block
};

// A block's members and its size, as a C compiler lays out the structure.
struct Layout {
    std::vector<Member> members;
    std::size_t size = 0;
    std::size_t align = 1;

    int indexOf(const std::string& name) const
    {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].name == name) return static_cast<int>(i);
        }
        throw std::runtime_error("the model has no member " + name);
    }

    void add(const char* name, CigreDataType type, int width)
    {
        if (name == nullptr || *name == '\0') throw std::runtime_error("a member without a name");
        if (width < 1) throw std::runtime_error(std::string("member ") + name + " has width " + std::to_string(width));
        for (const Member& m : members) {
            if (m.name == name) throw std::runtime_error(std::string("member ") + name + " is listed twice");
        }
        const TypeShape s = shapeOf(type);
        size = (size + s.align - 1) / s.align * s.align;
        members.push_back({name, type, width, size});
        size += s.size * static_cast<std::size_t>(width);
        if (s.align > align) align = s.align;
    }

    void close() { size = (size + align - 1) / align * align; }
};

inline Layout layOut(const CigreSignal* signals, int count)
{
    if (count < 0 || (count > 0 && signals == nullptr)) throw std::runtime_error("a signal table without signals");
    Layout l;
    for (int i = 0; i < count; ++i) l.add(signals[i].Name, signals[i].DataType, signals[i].Width);
    l.close();
    return l;
}

inline Layout layOut(const CigreParameter* parameters, int count)
{
    if (count < 0 || (count > 0 && parameters == nullptr)) throw std::runtime_error("a parameter table without parameters");
    Layout l;
    for (int i = 0; i < count; ++i) l.add(parameters[i].Name, parameters[i].DataType, 1);
    l.close();
    return l;
}

// A block of memory aligned for any member (8 bytes covers every data type), every byte 0.
class Block {
public:
    explicit Block(std::size_t bytes) : words_(bytes / sizeof(uint64_t) + 1, 0) {}
    void* data() { return words_.data(); }
    const void* data() const { return words_.data(); }

private:
    std::vector<uint64_t> words_;
};
static_assert(alignof(uint64_t) >= alignof(double) && alignof(uint64_t) >= alignof(const char*),
              "a block's words align every data type");

inline void store(void* block, const Member& m, int element, double value)
{
    char* p = static_cast<char*>(block) + m.offset + static_cast<std::size_t>(element) * shapeOf(m.type).size;
    switch (m.type) {
    case CIGRE_CHAR: { const char v = static_cast<char>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_INT8: { const int8_t v = static_cast<int8_t>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_UINT8: { const uint8_t v = static_cast<uint8_t>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_INT16: { const int16_t v = static_cast<int16_t>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_UINT16: { const uint16_t v = static_cast<uint16_t>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_INT32: { const int32_t v = static_cast<int32_t>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_UINT32: { const uint32_t v = static_cast<uint32_t>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_REAL32: { const float v = static_cast<float>(value); std::memcpy(p, &v, sizeof v); return; }
    case CIGRE_REAL64: std::memcpy(p, &value, sizeof value); return;
    case CIGRE_C_STRING: break;
    }
    throw std::runtime_error("member " + m.name + " takes no number");
}

inline double load(const void* block, const Member& m, int element)
{
    const char* p = static_cast<const char*>(block) + m.offset + static_cast<std::size_t>(element) * shapeOf(m.type).size;
    switch (m.type) {
    case CIGRE_CHAR: { char v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_INT8: { int8_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_UINT8: { uint8_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_INT16: { int16_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_UINT16: { uint16_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_INT32: { int32_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_UINT32: { uint32_t v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_REAL32: { float v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_REAL64: { double v; std::memcpy(&v, p, sizeof v); return v; }
    case CIGRE_C_STRING: break;
    }
    throw std::runtime_error("member " + m.name + " holds no number");
}

// A model library and its checked description.
class Model {
public:
    explicit Model(const char* path)
    {
        std::string error;
        lib_ = qm47test::openLibrary(path, error);
        if (lib_ == nullptr) throw std::runtime_error(error);
        getInfo_ = entry<CigreGetInfoFn>("Model_GetInfo");
        firstCall = entry<CigreModelFn>("Model_FirstCall");
        checkParameters = entry<CigreModelFn>("Model_CheckParameters");
        initialize = entry<CigreModelFn>("Model_Initialize");
        outputs = entry<CigreModelFn>("Model_Outputs");
        terminate = entry<CigreModelFn>("Model_Terminate");
        printInfo = entry<CigrePrintInfoFn>("Model_PrintInfo");

        info = getInfo_();
        if (info == nullptr) throw std::runtime_error("Model_GetInfo returned no description");
        // The generations of the interface whose blocks this program lays out (1.x, 2.x).
        if (info->DLLInterfaceVersion[0] != 1 && info->DLLInterfaceVersion[0] != 2) {
            throw std::runtime_error("interface version " + std::to_string(info->DLLInterfaceVersion[0]) + "." +
                                     std::to_string(info->DLLInterfaceVersion[1]) + " is not one this program reads");
        }
        if (!(info->FixedStepBaseSampleTime > 0)) throw std::runtime_error("no positive base sample time");
        if ((info->EMT_RMS_Mode & 1) == 0) throw std::runtime_error("not an EMT model");
        if (info->NumIntStates < 0 || info->NumFloatStates < 0 || info->NumDoubleStates < 0) {
            throw std::runtime_error("a negative number of states");
        }
        inputs = layOut(info->InputPortsInfo, info->NumInputPorts);
        outputsLayout = layOut(info->OutputPortsInfo, info->NumOutputPorts);
        parameters = layOut(info->ParametersInfo, info->NumParameters);
    }
    ~Model() { qm47test::closeLibrary(lib_); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    CigreModelFn firstCall, checkParameters, initialize, outputs, terminate;
    CigrePrintInfoFn printInfo;
    const CigreModelInfo* info;
    Layout inputs, outputsLayout, parameters;

private:
    template <typename F>
    F entry(const char* name) { return qm47test::requireEntryPoint<F>(lib_, name); }
    void* lib_;
    CigreGetInfoFn getInfo_;
};

// One instance: its blocks, parameters at the description's defaults, states zeroed.
class Instance {
public:
    explicit Instance(const Model& model)
        : model_(model), in_(model.inputs.size), out_(model.outputsLayout.size), par_(model.parameters.size),
          ints_(static_cast<std::size_t>(model.info->NumIntStates) + 1),
          floats_(static_cast<std::size_t>(model.info->NumFloatStates) + 1),
          doubles_(static_cast<std::size_t>(model.info->NumDoubleStates) + 1)
    {
        const CigreModelInfo& info = *model.info;
        for (int i = 0; i < info.NumParameters; ++i) {
            const CigreParameter& p = info.ParametersInfo[i];
            const Member& m = model.parameters.members[static_cast<std::size_t>(i)];
            char* at = static_cast<char*>(par_.data()) + m.offset;
            switch (p.DataType) {
            case CIGRE_CHAR: std::memcpy(at, &p.DefaultValue.Char_Val, sizeof(char)); break;
            case CIGRE_INT8: std::memcpy(at, &p.DefaultValue.Int8_Val, sizeof(int8_t)); break;
            case CIGRE_UINT8: std::memcpy(at, &p.DefaultValue.Uint8_Val, sizeof(uint8_t)); break;
            case CIGRE_INT16: std::memcpy(at, &p.DefaultValue.Int16_Val, sizeof(int16_t)); break;
            case CIGRE_UINT16: std::memcpy(at, &p.DefaultValue.Uint16_Val, sizeof(uint16_t)); break;
            case CIGRE_INT32: std::memcpy(at, &p.DefaultValue.Int32_Val, sizeof(int32_t)); break;
            case CIGRE_UINT32: std::memcpy(at, &p.DefaultValue.Uint32_Val, sizeof(uint32_t)); break;
            case CIGRE_REAL32: std::memcpy(at, &p.DefaultValue.Real32_Val, sizeof(float)); break;
            case CIGRE_REAL64: std::memcpy(at, &p.DefaultValue.Real64_Val, sizeof(double)); break;
            case CIGRE_C_STRING: std::memcpy(at, &p.DefaultValue.Char_Ptr, sizeof(const char*)); break;
            }
        }
        block.ExternalInputs = in_.data();
        block.ExternalOutputs = out_.data();
        block.Parameters = par_.data();
        block.IntStates = ints_.data();
        block.FloatStates = floats_.data();
        block.DoubleStates = doubles_.data();
        block.SimTool_EMT_RMS_Mode = 1;
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // The calls of a run, in the order a program makes them.
    int32_t firstCall() { return model_.firstCall(&block); }
    int32_t checkParameters() { return model_.checkParameters(&block); }
    int32_t initialize() { return model_.initialize(&block); }
    int32_t outputs(double time)
    {
        block.Time = time;
        return model_.outputs(&block);
    }
    int32_t terminate() { return model_.terminate(&block); }
    // FirstCall, CheckParameters and Initialize; the first that fails throws with its message.
    void start()
    {
        if (firstCall() != CIGRE_RETURN_OK) throw std::runtime_error("Model_FirstCall: " + message());
        if (checkParameters() != CIGRE_RETURN_OK) throw std::runtime_error("Model_CheckParameters: " + message());
        if (initialize() != CIGRE_RETURN_OK) throw std::runtime_error("Model_Initialize: " + message());
    }
    std::string message() const
    {
        if (block.LastErrorMessage != nullptr && *block.LastErrorMessage != '\0') return block.LastErrorMessage;
        return block.LastGeneralMessage != nullptr ? block.LastGeneralMessage : "";
    }

    void setInput(int i, double v) { store(in_.data(), model_.inputs.members.at(static_cast<std::size_t>(i)), 0, v); }
    void setInput(const std::string& name, double v) { setInput(model_.inputs.indexOf(name), v); }
    void setParameter(int i, double v)
    {
        store(par_.data(), model_.parameters.members.at(static_cast<std::size_t>(i)), 0, v);
    }
    void setParameter(const std::string& name, double v) { setParameter(model_.parameters.indexOf(name), v); }
    double output(int i) const { return load(out_.data(), model_.outputsLayout.members.at(static_cast<std::size_t>(i)), 0); }
    double output(const std::string& name) const { return output(model_.outputsLayout.indexOf(name)); }
    void setOutput(int i, double v) { store(out_.data(), model_.outputsLayout.members.at(static_cast<std::size_t>(i)), 0, v); }

    // The states a program saves to go back to a point of the run, and puts back.
    struct States {
        std::vector<int32_t> ints;
        std::vector<float> floats;
        std::vector<double> doubles;
    };
    States saveStates() const
    {
        const CigreModelInfo& info = *model_.info;
        return {std::vector<int32_t>(ints_.begin(), ints_.begin() + info.NumIntStates),
                std::vector<float>(floats_.begin(), floats_.begin() + info.NumFloatStates),
                std::vector<double>(doubles_.begin(), doubles_.begin() + info.NumDoubleStates)};
    }
    void restoreStates(const States& s)
    {
        std::copy(s.ints.begin(), s.ints.end(), ints_.begin());
        std::copy(s.floats.begin(), s.floats.end(), floats_.begin());
        std::copy(s.doubles.begin(), s.doubles.end(), doubles_.begin());
    }

    CigreInstance block{};

private:
    const Model& model_;
    Block in_, out_, par_;
    std::vector<int32_t> ints_;
    std::vector<float> floats_;
    std::vector<double> doubles_;
};

} // namespace cigreprogram
