#!/usr/bin/env bash
# Cross-builds the updater and the simulated modem for an ARM board and proves them on the host
# under user-mode emulation (qemu-aarch64 or qemu-arm): a complete simulated update, one with
# another program on the port, and one stopped with SIGTERM during the transfer.
#
# Usage: scripts/check-cross.sh [--build-only] ARCH [CROSS_BUILD [NATIVE_BUILD]]
#   ARCH          aarch64 (64-bit ARM, Debian arm64) or armhf (32-bit ARMv7, Debian armhf)
#   CROSS_BUILD   the cross build directory (default build-ARCH)
#   NATIVE_BUILD  the native build, whose modem-sim stands in when the simulator cannot be
#                 cross-built (default build)
#   --build-only  cross-build everything (for packaging) and run nothing
# Environment: MF_CROSS_SIM=0 runs the native simulator without trying the cross build.
#
# The simulator links libcrypto. Its cross build takes libcrypto.a and the headers from Debian's
# libssl-dev for the target architecture, downloaded with a private apt state into
# CROSS_BUILD/sysroot: the host's dpkg configuration and installed packages stay untouched (a
# system-wide libssl-dev:<arch> would have to be the very version of the host's libssl-dev, and
# could force upgrades). When that download fails (no mirror reachable), the updater alone is
# cross-built and run against the native simulator.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_only=0
if [ "${1:-}" = --build-only ]; then
    build_only=1
    shift
fi
arch=${1:-}
case $arch in
aarch64) triplet=aarch64-linux-gnu deb_arch=arm64 machine=AArch64 qemu_program=qemu-aarch64 ;;
armhf) triplet=arm-linux-gnueabihf deb_arch=armhf machine=ARM qemu_program=qemu-arm ;;
*)
    echo "usage: $0 [--build-only] aarch64|armhf [CROSS_BUILD [NATIVE_BUILD]]" >&2
    exit 2
    ;;
esac
shift
build=$(realpath -m "${1:-build-$arch}")
native=$(realpath -m "${2:-build}")
qemu=("$qemu_program" -L /usr/$triplet)

say() { echo "check-cross ($arch): $*"; }
fail() {
    echo "check-cross ($arch): FAILED: $*" >&2
    exit 1
}

if [ "$build_only" -eq 1 ]; then
    "$root/scripts/deps.sh" cmake make g++-$triplet binutils
else
    "$root/scripts/deps.sh" cmake make g++-$triplet binutils qemu-user util-linux
fi

# --- libcrypto for the target, from Debian's libssl-dev:<arch> ---
sysroot=$build/sysroot
fetch_libcrypto() {
    local apt=$build/apt
    local options=(-q -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
        -o Dir::State::status="$apt/status" -o APT::Architecture=$deb_arch -o APT::Architectures::=$deb_arch
        -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
    touch "$apt/status"
    apt-get "${options[@]}" update >"$apt/update.log" 2>&1 || return 1
    (cd "$apt/download" && rm -f ./*.deb && apt-get "${options[@]}" download libssl-dev:$deb_arch) \
        >"$apt/download.log" 2>&1 || return 1
    rm -rf "$sysroot.new"
    mkdir -p "$sysroot.new"
    dpkg-deb -x "$apt"/download/libssl-dev_*_"$deb_arch".deb "$sysroot.new" || return 1
    rm -rf "$sysroot"
    mv "$sysroot.new" "$sysroot"
}
cross_sim=${MF_CROSS_SIM:-1} # 0: use the native simulator without trying
if [ "$cross_sim" -eq 1 ] && [ ! -f "$sysroot/usr/lib/$triplet/libcrypto.a" ]; then
    say "fetching libssl-dev:$deb_arch into $sysroot"
    if ! fetch_libcrypto; then
        cross_sim=0
        say "libssl-dev:$deb_arch could not be fetched (see $build/apt/*.log): the simulator runs natively"
    fi
fi

# --- cross build ---
# Without the ModemManager inhibition: libdbus-1 for the target would bring libsystemd0 and its own
# libraries along, for the link and under qemu alike; the inhibition is tested natively.
configure=(cmake -S "$root" -B "$build" --toolchain "$root/cmake/$triplet.cmake"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DMF_MODEMMANAGER=OFF)
if [ "$cross_sim" -eq 1 ]; then
    configure+=(-DMF_SIM=ON -DMF_CROSS_SYSROOT="$sysroot" -DOPENSSL_ROOT_DIR=/usr -DOPENSSL_USE_STATIC_LIBS=TRUE)
else
    configure+=(-DMF_SIM=OFF)
fi
"${configure[@]}" >/dev/null
targets=()
if [ "$build_only" -eq 0 ]; then
    targets=(--target modem-flasher)
    [ "$cross_sim" -eq 1 ] && targets+=(modem-sim)
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"

for binary in modem-flasher $([ "$cross_sim" -eq 1 ] && echo modem-sim); do
    built_for=$(readelf -h "$build/$binary" | sed -n 's/^ *Machine: *//p')
    [ "$built_for" = "$machine" ] || fail "$build/$binary is built for \"$built_for\", not $machine"
    say "$binary: ELF for $built_for"
done
[ "$build_only" -eq 1 ] && exit 0

# --- the simulated updates under emulation ---
if [ "$cross_sim" -eq 1 ]; then
    sim=$build/qemu-modem-sim
    printf '#!/bin/sh\nexec %s %s %s "$@"\n' "${qemu[*]}" "$build/modem-sim" >"$sim"
    chmod +x "$sim"
    say "modem-sim: $machine, under ${qemu[*]}"
else
    [ -x "$native/modem-sim" ] || fail "no native simulator at $native/modem-sim (run make build first)"
    sim=$native/modem-sim
    say "modem-sim: native ($sim)"
fi

work=$build/check
rm -rf "$work"
mkdir -p "$work/package"
head -c 200000 /dev/urandom >"$work/package/firmware"
md5sum "$work/package/firmware" | cut -c1-32 >"$work/package/checksum.txt"
echo "SIM-4G" >"$work/package/targets" # modem-sim's identification: "SimCell SIM-4G 1.0"
flasher=("${qemu[@]}" "$build/modem-flasher")

expected_complete="Start transmission of firmware file. This will take some time.
Firmware transmission successfull.
Wait for wwan modem to power off
Device powered off. Wait for it to power back on again.
Modem was successfully restarted"

# Runs one simulated update; the results land in $work/<name>.
simulate() {
    local name=$1
    shift
    local status=0
    "$root/tools/modem-sim/simulate.sh" --dir "$work/$name" --sim "$sim" "$@" || status=$?
    echo "$status"
}
field() { sed -n "s/^$2=//p" "$work/$1/report"; }
show() {
    local name=$1
    for file in stdout stderr report sim.log; do
        echo "--- $name/$file"
        cat "$work/$name/$file" 2>/dev/null || true
    done
}

# 1. A complete update: the specified messages, nothing on standard error, the image verified.
status=$(simulate complete -- "${flasher[@]}" -a @TTY@ 1 "$work/package/firmware")
if [ "$status" != 0 ] || [ "$(cat "$work/complete/stdout")" != "$expected_complete" ] ||
    [ -s "$work/complete/stderr" ] || [ "$(field complete image_verified)" != 1 ] ||
    [ "$(field complete restarted)" != 1 ]; then
    show complete
    fail "complete update (status $status)"
fi
say "complete update: status 0, image verified, modem restarted ($(cat "$work/complete/time"))"

# 2. Another program holds the port (a child of the updater, so not one it waits for): named on
# standard error, standard output unchanged, the update goes on.
# shellcheck disable=SC2016 # expanded by the inner shell
status=$(simulate other-program -- sh -c 'sleep 60 <"$1" & holder=$!; shift; "$@"; s=$?; kill $holder; exit $s' \
    sh @TTY@ \
    "${flasher[@]}" -a @TTY@ 1 "$work/package/firmware")
tty=$(cat "$work/other-program/tty")
if [ "$status" != 0 ] || [ "$(cat "$work/other-program/stdout")" != "$expected_complete" ] ||
    ! grep -q "^Warning: sleep (pid [0-9]*) also has $tty open; what it sends can disturb the update\.$" \
        "$work/other-program/stderr"; then
    show other-program
    fail "update with another program on the port (status $status)"
fi
say "another program on the port: $(head -n 1 "$work/other-program/stderr")"

# 3. SIGTERM during the transfer (a slow line keeps it going): cancel sequence, message, status 1
# (timeout reports 124 for the command it had to stop).
status=$(simulate interrupted --limit 4 --baud 9600 -- "${flasher[@]}" -a @TTY@ 1 "$work/package/firmware")
expected_interrupted="Start transmission of firmware file. This will take some time.
Update interrupted by SIGTERM; the update was cancelled on the modem."
if [ "$status" != 124 ] || [ "$(cat "$work/interrupted/stdout")" != "$expected_interrupted" ] ||
    [ "$(field interrupted cancel_seen)" != 1 ]; then
    show interrupted
    fail "update stopped with SIGTERM (status $status)"
fi
say "SIGTERM during the transfer: cancel sequence seen by the modem, message printed"
say "passed"
