# Cross build for 64-bit ARM Linux boards with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF
# The executables run on the host under user-mode emulation:
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/modem-flasher -h
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MF_CROSS_TRIPLET aarch64-linux-gnu)
set(MF_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
