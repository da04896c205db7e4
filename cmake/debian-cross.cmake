# Common part of the Linux cross toolchain files: Debian's cross compiler for
# QM47_CROSS_TRIPLET, with that target's C library and headers under /usr/<triplet>.
set(CMAKE_C_COMPILER ${QM47_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QM47_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QM47_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE NEVER)
