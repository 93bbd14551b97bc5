# Cross build for 64-bit ARM Linux boards with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF
# The target's libdbus-1 (and libcrypto for the simulator) come from -DMF_CROSS_SYSROOT=<dir>, a tree
# of unpacked arm64 packages such as scripts/tree.sh puts in build-arm64/target/sysroot, or from
# packages installed for arm64 with Debian's multiarch (libdbus-1-dev:arm64).
# The executables run on the host under user-mode emulation (with a sysroot, its libraries too:
# -E LD_LIBRARY_PATH=<dir>/lib/aarch64-linux-gnu:<dir>/usr/lib/aarch64-linux-gnu):
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/modem-flasher -h
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MF_CROSS_TRIPLET aarch64-linux-gnu)
set(MF_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
