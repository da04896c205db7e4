// The model as the reference wrapper of the IEEE/Cigre interface loads and lays it out
// (the wrapper's own C code, built from ../shared): the first instance comes with the
// wrapper, further ones from its CreateModelInstance.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows.h" // the wrapper's Linux stand-in

extern "C" {
#include "IEEE_Cigre_DLLWrapper.h"
}

namespace cigretest {

using WrappedInstance = IEEE_Cigre_DLLInterface_Instance;

class WrappedModel {
public:
    explicit WrappedModel(const char* path = QM47TRX_IEEE_CIGRE_PATH)
    {
        std::string name = path;
        w_ = CreateFirstDLLModel(name.data());
        if (w_ == nullptr) throw std::runtime_error("the wrapper could not load " + name);
    }
    ~WrappedModel() { FreeFirstDLLModel(w_); }
    WrappedModel(const WrappedModel&) = delete;
    WrappedModel& operator=(const WrappedModel&) = delete;

    Wrapped_IEEE_Cigre_DLL& operator*() const { return *w_; }
    Wrapped_IEEE_Cigre_DLL* operator->() const { return w_; }

private:
    Wrapped_IEEE_Cigre_DLL* w_;
};

// Another instance of the same model, laid out by the wrapper; parameters at defaults.
class ExtraInstance {
public:
    explicit ExtraInstance(const WrappedModel& model)
    {
        m_ = CreateModelInstance(model->pInfo, &parameterMap, &inputMap, &outputMap);
    }
    ~ExtraInstance() { FreeModelInstance(m_, parameterMap, inputMap, outputMap); }
    ExtraInstance(const ExtraInstance&) = delete;
    ExtraInstance& operator=(const ExtraInstance&) = delete;

    WrappedInstance* get() const { return m_; }
    ArrayMap *parameterMap = nullptr, *inputMap = nullptr, *outputMap = nullptr;

private:
    WrappedInstance* m_;
};

inline void put(void* block, const ArrayMap& map, double value)
{
    std::memcpy(static_cast<char*>(block) + map.offset, &value, map.size);
}

inline double get(const void* block, const ArrayMap& map)
{
    double value = 0;
    std::memcpy(&value, static_cast<const char*>(block) + map.offset, map.size);
    return value;
}

} // namespace cigretest
