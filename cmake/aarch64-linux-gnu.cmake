# Cross build for 64-bit ARM Linux boards with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF
# The executables run on the host under user-mode emulation:
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/modem-flasher -h
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MF_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${MF_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MF_CROSS_TRIPLET}-g++)

# Libraries and headers come from the target's tree only, programs from the host. A sysroot with
# further target libraries (MF_AARCH64_SYSROOT, laid out like /, e.g. extracted :arm64 packages)
# is searched as well.
set(CMAKE_FIND_ROOT_PATH /usr/${MF_CROSS_TRIPLET})
if(DEFINED MF_AARCH64_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MF_AARCH64_SYSROOT})
  # Debian keeps the architecture's own headers (opensslconf.h and the like) in a multiarch directory.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${MF_AARCH64_SYSROOT}/usr/include/${MF_CROSS_TRIPLET})
  set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MF_AARCH64_SYSROOT)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How to run the target's executables on the host (try_run, test launchers).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${MF_CROSS_TRIPLET})
