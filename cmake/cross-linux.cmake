# What the cross toolchain files share (cmake/aarch64-linux-gnu.cmake, cmake/arm-linux-gnueabihf.cmake).
# They set MF_CROSS_TRIPLET (Debian's cross compiler prefix), CMAKE_SYSTEM_PROCESSOR and
# MF_CROSS_QEMU (the user-mode emulator that runs the target's executables), then include this.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${MF_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MF_CROSS_TRIPLET}-g++)

# Libraries and headers come from the target's tree only, programs from the host. A sysroot with
# further target libraries (MF_CROSS_SYSROOT, laid out like /, e.g. extracted packages of the
# target architecture) is searched as well.
set(CMAKE_FIND_ROOT_PATH /usr/${MF_CROSS_TRIPLET})
if(DEFINED MF_CROSS_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MF_CROSS_SYSROOT})
  # Debian keeps the architecture's own headers (opensslconf.h and the like) in a multiarch directory.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${MF_CROSS_SYSROOT}/usr/include/${MF_CROSS_TRIPLET})
  set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MF_CROSS_SYSROOT)
  # pkg-config (libdbus-1's dbus-1.pc) reads the sysroot's .pc files and prefixes their paths with it.
  set(ENV{PKG_CONFIG_LIBDIR}
      ${MF_CROSS_SYSROOT}/usr/lib/${MF_CROSS_TRIPLET}/pkgconfig:${MF_CROSS_SYSROOT}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MF_CROSS_SYSROOT})
  # The linker looks for the libraries that the sysroot's shared libraries need in turn there too
  # (libdbus-1.so.3 needs libsystemd.so.0, which needs ...).
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${MF_CROSS_SYSROOT}/lib/${MF_CROSS_TRIPLET}:${MF_CROSS_SYSROOT}/usr/lib/${MF_CROSS_TRIPLET}")
else()
  # Never the host's .pc files: those of target packages installed with Debian's multiarch
  # (libdbus-1-dev:arm64, ...), whose libraries the cross linker finds in /usr/lib/<triplet>.
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MF_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How to run the target's executables on the host (try_run, test launchers).
set(CMAKE_CROSSCOMPILING_EMULATOR ${MF_CROSS_QEMU} -L /usr/${MF_CROSS_TRIPLET})
