# Cross build for 32-bit ARM Linux boards (ARMv7, hard float; Debian armhf) with Debian's cross
# compiler (g++-arm-linux-gnueabihf):
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake -DBUILD_TESTING=OFF
# The target's libdbus-1 (and libcrypto for the simulator) come from -DMF_CROSS_SYSROOT=<dir>, a tree
# of unpacked armhf packages such as scripts/tree.sh puts in build-armhf/target/sysroot, or from
# packages installed for armhf with Debian's multiarch (libdbus-1-dev:armhf).
# The executables run on the host under user-mode emulation (with a sysroot, its libraries too:
# -E LD_LIBRARY_PATH=<dir>/lib/arm-linux-gnueabihf:<dir>/usr/lib/arm-linux-gnueabihf):
#   qemu-arm -L /usr/arm-linux-gnueabihf build-armhf/modem-flasher -h
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MF_CROSS_TRIPLET arm-linux-gnueabihf)
set(MF_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
