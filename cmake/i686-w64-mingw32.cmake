# 32-bit Windows (x86) build on Debian with MinGW-w64 (g++-mingw-w64-i686-posix).
# SSE2 arithmetic (never the x87 unit) keeps results identical to the 64-bit builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QM47_MINGW_TRIPLET i686-w64-mingw32)

set(CMAKE_C_COMPILER ${QM47_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM47_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QM47_MINGW_TRIPLET}-windres)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_FIND_ROOT_PATH /usr/${QM47_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
