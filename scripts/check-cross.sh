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
# The updater links libdbus-1 (the ModemManager inhibition): libdbus-1-dev and libdbus-1-3 for the
# target, with the shared libraries libdbus-1.so.3 needs (libsystemd0 and its own), come into the
# same sysroot; the linker finds them there and qemu loads them from there. The simulated updates
# run with a private bus of their own (dbus-daemon), without ModemManager on it. When those packages
# cannot be fetched, the updater is built without the inhibition (MF_MODEMMANAGER=OFF).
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
    "$root/scripts/deps.sh" cmake make g++-$triplet binutils qemu-user util-linux dbus
fi

# --- target libraries: libcrypto (libssl-dev:<arch>), libdbus-1 and what it needs ---
sysroot=$build/sysroot
apt=$build/apt
apt_options=(-q -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
    -o Dir::State::status="$apt/status" -o APT::Architecture=$deb_arch -o APT::Architectures::=$deb_arch
    -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
apt_updated=0
# Downloads the named packages for the target and unpacks them into the sysroot; NAME.fetched in the
# sysroot lists them once they are all there. Fails, leaving that list out, when any cannot be had.
fetch_into_sysroot() {
    local name=$1
    shift
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download/$name" "$sysroot"
    touch "$apt/status"
    if [ "$apt_updated" -eq 0 ]; then
        apt-get "${apt_options[@]}" update >"$apt/update.log" 2>&1 || return 1
        apt_updated=1
    fi
    rm -f "$sysroot/$name.fetched"
    (cd "$apt/download/$name" && rm -f ./*.deb && apt-get "${apt_options[@]}" download "${@/%/:$deb_arch}") \
        >"$apt/download-$name.log" 2>&1 || return 1
    local deb link
    for deb in "$apt/download/$name"/*.deb; do
        dpkg-deb -x "$deb" "$sysroot" || return 1
    done
    # A link to an absolute path (/usr/lib/<triplet>/libdbus-1.so -> /lib/<triplet>/...) means the
    # same path in the sysroot.
    find "$sysroot" -type l -lname '/*' ! -lname "$sysroot/*" -print | while read -r link; do
        ln -sfn "$sysroot$(readlink "$link")" "$link"
    done
    echo "$*" >"$sysroot/$name.fetched"
}
# libdbus-1.so.3 needs libsystemd.so.0, which needs the libraries of the rest.
dbus_packages=(libdbus-1-dev libdbus-1-3 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1)
cross_sim=${MF_CROSS_SIM:-1} # 0: use the native simulator without trying
if [ "$cross_sim" -eq 1 ] && [ "$(cat "$sysroot/libssl.fetched" 2>/dev/null)" != libssl-dev ]; then
    say "fetching libssl-dev:$deb_arch into $sysroot"
    if ! fetch_into_sysroot libssl libssl-dev; then
        cross_sim=0
        say "libssl-dev:$deb_arch could not be fetched (see $apt/*.log): the simulator runs natively"
    fi
fi
modem_manager=1
if [ "$(cat "$sysroot/dbus.fetched" 2>/dev/null)" != "${dbus_packages[*]}" ]; then
    say "fetching ${dbus_packages[*]/%/:$deb_arch} into $sysroot"
    if ! fetch_into_sysroot dbus "${dbus_packages[@]}"; then
        modem_manager=0
        say "libdbus-1 for $deb_arch could not be fetched (see $apt/*.log): the updater is built without the ModemManager inhibition (MF_MODEMMANAGER=OFF)"
    fi
fi

# --- cross build ---
configure=(cmake -S "$root" -B "$build" --toolchain "$root/cmake/$triplet.cmake"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF)
if [ "$cross_sim" -eq 1 ] || [ "$modem_manager" -eq 1 ]; then
    # The toolchain file's linker flags for a sysroot, also in a build directory configured before.
    configure+=(-DMF_CROSS_SYSROOT="$sysroot"
        -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$sysroot/lib/$triplet:$sysroot/usr/lib/$triplet")
else
    configure+=(-UMF_CROSS_SYSROOT -DCMAKE_EXE_LINKER_FLAGS=)
fi
if [ "$cross_sim" -eq 1 ]; then
    configure+=(-DMF_SIM=ON -DOPENSSL_ROOT_DIR=/usr -DOPENSSL_USE_STATIC_LIBS=TRUE)
else
    configure+=(-DMF_SIM=OFF)
fi
if [ "$modem_manager" -eq 1 ]; then
    configure+=(-DMF_MODEMMANAGER=ON)
    # libdbus-1 and the libraries it needs, under emulation.
    qemu+=(-E "LD_LIBRARY_PATH=$sysroot/lib/$triplet:$sysroot/usr/lib/$triplet")
else
    configure+=(-DMF_MODEMMANAGER=OFF)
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

# The updater's system bus: a private one (dbus-daemon) without ModemManager, watched by
# dbus-monitor so that the updater is seen asking it for ModemManager's modems.
bus_pids=()
if [ "$modem_manager" -eq 1 ]; then
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    trap 'kill "${bus_pids[@]}" 2>/dev/null || true' EXIT
    dbus-daemon --config-file="$work/bus.conf" --nofork >"$work/bus.log" 2>&1 &
    bus_pids+=($!)
    for _ in $(seq 500); do
        [ -S "$work/bus" ] && break
        sleep 0.01
    done
    [ -S "$work/bus" ] || fail "dbus-daemon did not start: $(cat "$work/bus.log")"
    dbus-monitor --address "unix:path=$work/bus" >"$work/bus-monitor.log" 2>&1 &
    bus_pids+=($!)
    for _ in $(seq 500); do
        [ -s "$work/bus-monitor.log" ] && break
        sleep 0.01
    done
    flasher=("${qemu[@]}" -E "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus" "$build/modem-flasher")
fi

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
if [ "$modem_manager" -eq 1 ]; then
    grep -q "destination=org.freedesktop.ModemManager1 .*member=GetManagedObjects" "$work/bus-monitor.log" ||
        fail "the updater did not ask the bus for ModemManager's modems (see $work/bus-monitor.log)"
    say "ModemManager inhibition: the updater asked the private bus for ModemManager's modems"
fi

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
