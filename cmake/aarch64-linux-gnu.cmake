# Cross build for 64-bit ARM (the Jetson boards) with Debian's cross compilers:
#   apt-get install g++-aarch64-linux-gnu qemu-user-static
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The target's C library and libstdc++ come from Debian's *-arm64-cross
# packages under /usr/aarch64-linux-gnu. When qemu's user emulation is
# installed, test programs run under it, so `ctest` (and GoogleTest's test
# discovery at build time) work on an x86-64 host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KOVA_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KOVA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KOVA_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KOVA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Debian architecture of what this toolchain builds (used for packages).
set(KOVA_DEB_ARCHITECTURE arm64)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KOVA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(KOVA_QEMU_AARCH64)
    # -L: where the emulator finds the target's dynamic loader and libraries.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KOVA_QEMU_AARCH64} -L /usr/${KOVA_CROSS_TRIPLET})
  endif()
endif()
