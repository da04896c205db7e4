# 64-bit ARM Linux (ARMv8-A) build on an x86-64 Debian machine with Debian's cross compiler
# (g++-aarch64-linux-gnu; run under qemu-aarch64 -L /usr/aarch64-linux-gnu).
# GCC contracts a * b + c into a fused multiply-add by default on AArch64, which rounds once
# instead of twice: -ffp-contract=off here too, for every file of the build, not only the
# controller's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QM47_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
