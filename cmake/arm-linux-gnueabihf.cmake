# Cross build for 32-bit ARM Linux boards (ARMv7, hard float; Debian armhf) with Debian's cross
# compiler (g++-arm-linux-gnueabihf):
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake -DBUILD_TESTING=OFF
# The executables run on the host under user-mode emulation:
#   qemu-arm -L /usr/arm-linux-gnueabihf build-armhf/modem-flasher -h
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MF_CROSS_TRIPLET arm-linux-gnueabihf)
set(MF_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
