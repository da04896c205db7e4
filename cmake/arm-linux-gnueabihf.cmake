# 32-bit ARM Linux (ARMv7-A, hard-float ABI) build on an x86-64 Debian machine with Debian's
# cross compiler (g++-arm-linux-gnueabihf; run under qemu-arm -L /usr/arm-linux-gnueabihf).
# Doubles in the VFPv3 unit (IEEE double precision in hardware, on every ARMv7-A board that
# runs the hard-float ABI). VFPv3 has no fused multiply-add instruction (its vmla/vmls round
# the product before the addition: the bits of a multiply then an add), NEON is not used
# (its arithmetic flushes subnormals to zero), and -ffp-contract=off keeps it so should the
# unit be raised to VFPv4.
# -Wno-psabi: GCC notes that it passes some C++ library iterators differently since GCC 7.1;
# that concerns code inside each library only, the interfaces are plain C.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QM47_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -ffp-contract=off -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
