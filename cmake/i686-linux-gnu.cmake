# 32-bit x86 Linux build on an x86-64 Debian machine with Debian's cross compiler
# (g++-i686-linux-gnu; its C library in /usr/i686-linux-gnu, where qemu-i386 -L finds it).
# SSE2 arithmetic (never the x87 unit) keeps results identical to the 64-bit build.
# Not g++-multilib: Debian's gcc-multilib conflicts with every cross compiler, so it could
# not be installed beside the ARM ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QM47_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
