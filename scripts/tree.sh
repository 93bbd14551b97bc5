#!/usr/bin/env bash
# Configures and builds the product tree of one Debian architecture: the executables and libraries
# that the packages hold, built with Debian's build flags (dpkg-buildflags, hardening included),
# installed under /usr. The end-to-end tests run these very executables (a foreign architecture's
# under user-mode emulation) and packaging/package.sh packs them.
#
# Usage: scripts/tree.sh [--jobs N] ARCH TREE
#   ARCH   a Debian architecture: this machine's (amd64 here), or arm64, armhf, ... cross-built
#          with cmake/<GNU type>.cmake and Debian's g++-<GNU type>
#   TREE   the build directory
#
# A foreign architecture's libraries come from its Debian packages (libc6, libstdc++6, libssl3,
# libdbus-1-3 and what they need, with libssl-dev and libdbus-1-dev), downloaded with a private apt
# state into TREE/target/apt and unpacked once into TREE/target/debs/<package>/ (a tree like a
# package being built, where dpkg-shlibdeps looks for symbols files): the host's dpkg set-up stays
# untouched. TREE/target/sysroot is one tree of them all but libc6 (the cross toolchain's own): the
# build links against it (cmake/cross-linux.cmake: MF_CROSS_SYSROOT) and qemu loads from it.
# TREE/emulator then holds the command prefix that runs the tree's executables on this machine:
#   qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=TREE/target/sysroot/lib/...:...
# For this machine's architecture the file is empty.
set -euo pipefail
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
if [ "${1:-}" = --jobs ]; then
    jobs=$2
    shift 2
fi
if [ $# -ne 2 ]; then
    echo "Usage: $0 [--jobs N] ARCH TREE" >&2
    exit 2
fi
arch=$1
tree=$(realpath -m "$2")

say() { echo "tree ($arch): $*"; }
fail() {
    echo "tree ($arch): FAILED: $*" >&2
    exit 1
}
arch_var() { dpkg-architecture -a"$arch" -q"$1" 2>/dev/null; }

native=$(dpkg --print-architecture)
gnu_type=$(arch_var DEB_HOST_GNU_TYPE) || fail "unknown architecture $arch"
multiarch=$(arch_var DEB_HOST_MULTIARCH)

# The target packages whose libraries the executables may link, the ones whose headers and link
# libraries the updater (libcrypto, libdbus-1, the JSON header library) and the simulator
# (libcrypto) are built with, and the libraries those need in turn (libdbus-1.so.3 needs
# libsystemd.so.0, which needs the rest). A library that none of them holds makes dpkg-shlibdeps
# fail ("cannot find library"): add its package here.
runtime_packages=(libc6 libgcc-s1 libstdc++6 libssl3 libdbus-1-3)
dev_packages=(libssl-dev libdbus-1-dev nlohmann-json3-dev)
indirect_packages=(libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1)

# Downloads the packages named for the target and unpacks each, control files included, into
# DEBS/<package>/; DEBS/.fetched lists them once they are all there.
fetch_target_packages() {
    local debs=$1
    shift
    local wanted="$*"
    if [ -f "$debs/.fetched" ] && [ "$(cat "$debs/.fetched")" = "$wanted" ]; then
        return 0
    fi
    local apt=$tree/target/apt
    local options=(-q -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
        -o Dir::State::status="$apt/status" -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
        -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
    touch "$apt/status"
    say "fetching ${wanted// /, } for $arch"
    apt-get "${options[@]}" update >"$apt/update.log" 2>&1 ||
        fail "apt-get update for $arch failed (see $apt/update.log)"
    rm -f "$apt"/download/*.deb
    (cd "$apt/download" && apt-get "${options[@]}" download "${@/%/:$arch}") >"$apt/download.log" 2>&1 ||
        fail "downloading the $arch packages failed (see $apt/download.log)"
    rm -rf "$debs"
    mkdir -p "$debs"
    local package
    for package in "$@"; do
        # Headers alone (nlohmann-json3-dev) come as an architecture-independent package.
        local deb=$apt/download/${package}_missing.deb candidate
        for candidate in "$apt"/download/"${package}"_*_"$arch".deb "$apt"/download/"${package}"_*_all.deb; do
            [ -e "$candidate" ] && deb=$candidate
        done
        dpkg-deb -R "$deb" "$debs/$package"
    done
    echo "$wanted" >"$debs/.fetched"
}

# The compiler and linker flags of a Debian build for the architecture.
buildflag() { (cd "$root" && DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cxxflags="$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)"
ldflags=$(buildflag LDFLAGS)
configure=(cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
    -DMF_SIM=ON -DMF_MODEMMANAGER=ON -DCMAKE_INSTALL_PREFIX=/usr "-DCMAKE_CXX_FLAGS=$cxxflags")
emulator=()
if [ "$arch" != "$native" ]; then
    toolchain=$root/cmake/$gnu_type.cmake
    [ -f "$toolchain" ] || fail "no toolchain file $toolchain for $arch"
    debs=$tree/target/debs
    sysroot=$tree/target/sysroot
    fetch_target_packages "$debs" "${runtime_packages[@]}" "${dev_packages[@]}" "${indirect_packages[@]}"
    if [ "$(cat "$sysroot/.made" 2>/dev/null)" != "$(cat "$debs/.fetched")" ]; then
        rm -rf "$sysroot"
        mkdir -p "$sysroot"
        for package in "${runtime_packages[@]}" "${dev_packages[@]}" "${indirect_packages[@]}"; do
            [ "$package" = libc6 ] || cp -a "$debs/$package/." "$sysroot/"
        done
        rm -rf "$sysroot/DEBIAN"
        # A link to an absolute path (/usr/lib/<triplet>/libdbus-1.so -> /lib/<triplet>/...) means
        # the same path in the tree.
        find "$sysroot" -type l -lname '/*' -print | while read -r link; do
            ln -sfn "$sysroot$(readlink "$link")" "$link"
        done
        cp "$debs/.fetched" "$sysroot/.made"
    fi
    library_path=$sysroot/lib/$multiarch:$sysroot/usr/lib/$multiarch
    ldflags+=" -Wl,-rpath-link,$library_path"
    configure+=(--toolchain "$toolchain" -DMF_CROSS_SYSROOT="$sysroot"
        -DOPENSSL_INCLUDE_DIR="$debs/libssl-dev/usr/include"
        -DOPENSSL_CRYPTO_LIBRARY="$debs/libssl3/usr/lib/$multiarch/libcrypto.so.3")
    # The loader and libc stay those of the cross toolchain (-L), which must match each other.
    emulator=("qemu-$(arch_var DEB_HOST_GNU_CPU)" -L "/usr/$gnu_type" -E "LD_LIBRARY_PATH=$library_path")
fi
configure+=("-DCMAKE_EXE_LINKER_FLAGS=$ldflags")

mkdir -p "$tree"
say "building in $tree"
"${configure[@]}" >"$tree/configure.log" || fail "configuring (see $tree/configure.log)"
cmake --build "$tree" -j "$jobs" >"$tree/build.log" 2>&1 || {
    tail -n 30 "$tree/build.log" >&2
    fail "building (see $tree/build.log)"
}
echo "${emulator[*]}" >"$tree/emulator"
for binary in modem-flasher modem-sim; do
    say "$binary: $(readelf -h "$tree/$binary" | sed -n 's/^ *Machine: *//p')${emulator:+, run with ${emulator[0]}}"
done
