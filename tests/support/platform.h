// What the black-box tests need from the operating system, for Linux and Windows alike:
// loading the library by path, a fresh temporary directory, and reading the logs, which
// the library writes in text mode (lines end in CR LF on Windows, LF elsewhere).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace qm47test {

// Opens a shared library; null with `error` set when that fails.
inline void* openLibrary(const char* path, std::string& error)
{
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(path);
    if (lib == nullptr) error = std::string("LoadLibrary failed for ") + path + ", error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(lib);
#else
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) error = std::string("dlopen failed: ") + dlerror();
    return lib;
#endif
}

inline void* findEntryPoint(void* lib, const char* name)
{
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
#else
    return dlsym(lib, name);
#endif
}

// An entry point the test cannot do without, as a function pointer of type F.
template <typename F>
F requireEntryPoint(void* lib, const char* name)
{
    void* p = findEntryPoint(lib, name);
    if (p == nullptr) throw std::runtime_error(std::string("missing entry point ") + name);
    return reinterpret_cast<F>(p);
}

inline void closeLibrary(void* lib)
{
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(lib));
#else
    dlclose(lib);
#endif
}

// Creates a new, empty directory below the test's temporary directory.
inline std::filesystem::path makeTemporaryDirectory(const std::string& prefix)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = testing::TempDir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + std::to_string(random() % 1000000000));
        if (std::filesystem::create_directory(dir)) return dir;
    }
    throw std::runtime_error("cannot create a temporary directory in " + base.string());
}

// Reads a file the library wrote in text mode and returns it with LF line ends. Adds a
// test failure if a line does not end as text mode ends it on this platform.
inline std::string readTextFile(const std::string& name)
{
    std::ifstream file(name, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string text;
    text.reserve(raw.size());
    int badLineEnds = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
#ifdef _WIN32
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            text += '\n';
            ++i;
            continue;
        }
        if (raw[i] == '\n' || raw[i] == '\r') ++badLineEnds;
#else
        if (raw[i] == '\r') ++badLineEnds;
#endif
        text += raw[i];
    }
#ifdef _WIN32
    EXPECT_EQ(badLineEnds, 0) << name << ": lines must end in CR LF on Windows";
#else
    EXPECT_EQ(badLineEnds, 0) << name << ": stray CR";
#endif
    return text;
}

} // namespace qm47test
