#!/usr/bin/env bash
# A complete simulated update over an emulated serial line, and how well it keeps the line busy.
#
# Usage: bench/line_efficiency.sh [BUILD_DIR] [IMAGE_KIB] [BAUD]   (defaults: build-bench 384 115200)
#
# Makes an update package with a random image, runs the real modem-flasher against modem-sim
# paced at BAUD (10 bits a byte, both directions) through tools/modem-sim/simulate.sh (a private
# mount namespace: root, or unprivileged user namespaces), and reports the line efficiency:
#
#   efficiency = image bytes / (transfer time * BAUD / 10)
#
# beside the XMODEM-1K ceiling 1024/1030 (every 1024 payload bytes cost a 1029-byte frame and a
# one-byte ACK on the line). The transfer time is the modem's: from its receiver's first "C" to its
# ACK of EOT, as modem-sim logs it ("received N bytes in S s"). That span holds every frame, every
# ACK and the EOT exchange, and leaves out only the simulated modem's deliberate pause before its
# receiver starts. The updater's own view, from "Start transmission of firmware file..." to
# "Firmware transmission successfull." (time-stamped as they reach a pipe), is shown beside it; it
# also holds that pause and the wait for the first "C".
#
# The simulated modem and its line stand for hardware, which does not wait for a CPU: where the
# system allows it (root), modem-sim runs at real-time priority (chrt -f 1), so that its own
# scheduling delays on a loaded machine are not charged to the updater. modem-flasher runs at
# normal priority. Set MF_BENCH_SIM_RT=0 to run modem-sim at normal priority too.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
kib=${2:-384}
baud=${3:-115200}

work=$(mktemp -d "${TMPDIR:-/tmp}/line-efficiency.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/package"
head -c $((kib * 1024)) /dev/urandom >"$work/package/firmware"
md5sum "$work/package/firmware" | cut -c1-32 >"$work/package/checksum.txt"
printf 'SimCell SIM-4G\n' >"$work/package/targets"

sim=$build/modem-sim
priority="normal priority"
if [ "${MF_BENCH_SIM_RT:-1}" != 0 ] && chrt -f 1 true 2>/dev/null; then
    printf '#!/bin/sh\nexec chrt -f 1 "%s" "$@"\n' "$build/modem-sim" >"$work/modem-sim-rt"
    chmod +x "$work/modem-sim-rt"
    sim=$work/modem-sim-rt
    priority="real-time priority (chrt -f 1)"
fi

# Each line of the updater's output gets the time it reached the pipe (bash's EPOCHREALTIME, in µs).
stamp='set -o pipefail; "$0" "$@" | while IFS= read -r line; do printf "%s %s\n" "$EPOCHREALTIME" "$line"; done'

echo "Simulated update at $baud baud: a $kib KiB image, modem-flasher against modem-sim --baud $baud"
echo "  modem-sim at $priority, modem-flasher at normal priority"
status=0
"$source_dir/tools/modem-sim/simulate.sh" --dir "$work/run" --sim "$sim" --limit 600 \
    --baud "$baud" -- bash -c "$stamp" "$build/modem-flasher" -a @TTY@ bench "$work/package/firmware" ||
    status=$?
if [ "$status" -ne 0 ]; then
    echo "line_efficiency: the simulated update failed (status $status)" >&2
    cat "$work/run/stdout" "$work/run/sim.log" >&2 2>/dev/null || true
    exit 1
fi

at() { sed -n "s/^\([0-9.]*\) $1.*/\1/p" "$work/run/stdout" | head -n 1; }
host_start=$(at "Start transmission of firmware file")
host_end=$(at "Firmware transmission successfull")
read -r sim_bytes sim_seconds < <(sed -n 's/.*received \([0-9]*\) bytes in \([0-9.]*\) s.*/\1 \2/p' "$work/run/sim.log" | tail -n 1)
verified=$(sed -n 's/^image_verified=//p' "$work/run/report")
[ "$verified" = 1 ] && [ -n "$host_start" ] && [ -n "$host_end" ] && [ -n "${sim_seconds:-}" ] || {
    echo "line_efficiency: could not find the transfer in the results" >&2
    cat "$work/run/stdout" "$work/run/sim.log" >&2
    exit 1
}

awk -v bytes=$((kib * 1024)) -v baud="$baud" -v sim="$sim_seconds" -v hs="$host_start" -v he="$host_end" \
    -v blocks=$((kib)) 'BEGIN {
    rate = baud / 10; ceiling = 1024 / 1030; host = he - hs
    ideal = blocks * 1030 / rate
    printf "  image verified by the modem; line %d bytes/s; XMODEM-1K ceiling %.4f\n", rate, ceiling
    printf "  ideal transfer (1030 line bytes per block): %.3f s\n", ideal
    printf "  %-44s %8.3f s  efficiency %.4f = %.4f of the ceiling\n", "modem: first \"C\" to EOT ACK (primary)", sim,
           bytes / (sim * rate), bytes / (sim * rate) / ceiling
    printf "  %-44s %8.3f s  efficiency %.4f = %.4f of the ceiling\n", "updater: \"Start transmission\" to \"successfull\"",
           host, bytes / (host * rate), bytes / (host * rate) / ceiling
    printf "  time beyond the ideal per block: %.3f ms (modem view)\n", (sim - ideal) / blocks * 1000
    e = bytes / (sim * rate) / ceiling
    printf "  target >= 0.99 of the ceiling: %s\n", (e >= 0.99 ? "met" : "MISSED")
}'
