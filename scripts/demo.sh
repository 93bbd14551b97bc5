#!/usr/bin/env bash
# A complete firmware update against the simulated modem: makes a demo update package, starts
# modem-sim in a private mount namespace as a four-port USB modem (its restart happens in a tmpfs
# over /sys, never in the host's sysfs), runs the real modem-flasher against it and shows the
# updater's own output.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build; `make demo` builds it first)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd) || {
    echo "demo: build directory ${1:-build} not found; run 'make demo' (it builds first)" >&2
    exit 1
}
flasher=$build/modem-flasher
sim=$build/modem-sim
for program in "$flasher" "$sim"; do
    [ -x "$program" ] || { echo "demo: $program is missing; run 'make demo' (it builds first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/modem-flasher-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
package=$work/package
mkdir -p "$package"

# The update package: a random image of 4 MiB, its MD5, the accepted modems and the version the
# new firmware shows (the simulated modem shows 1.0 before the update, 2.0 once it runs the image).
head -c $((4 * 1024 * 1024)) /dev/urandom >"$package/firmware"
md5sum "$package/firmware" | cut -c1-32 >"$package/checksum.txt"
printf 'SimCell SIM-4G\n' >"$package/targets"
printf '2.0\n' >"$package/version"

echo "== modem-flasher demo: a complete update against the simulated modem =="
echo "Update package $package:"
echo "  firmware      $(stat -c %s "$package/firmware") bytes of random data"
echo "  checksum.txt  $(cat "$package/checksum.txt")"
echo "  targets       $(cat "$package/targets")"
echo "  version       $(cat "$package/version")"
echo "Simulated modem: modem-sim, a four-port USB modem whose AT port ttyUSB2 is offered as"
echo "$work/ttyUSB2 (a link to its pseudo-terminal); it shows firmware 1.0, and 2.0 once restarted"
echo
echo "\$ modem-flasher -a $work/ttyUSB2 demo-modem $package/firmware"

status=0
"$source_dir/tools/modem-sim/simulate.sh" --dir "$work/run" --sim "$sim" --tee --limit 300 \
    --usb usb-serial --link "$work/ttyUSB2" --on-ati-after '\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n' \
    -- "$flasher" -a "$work/ttyUSB2" demo-modem "$package/firmware" || status=$?

if [ "$status" -eq 125 ]; then
    echo
    echo "demo: the simulation could not be set up (see the reason above)." >&2
    echo "demo: it needs a private mount namespace: run as root (sudo make demo), or enable" >&2
    echo "demo: unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1)." >&2
    exit 1
fi

echo
echo "exit status: $status"
report=$work/run/report
value() { sed -n "s/^$1=//p" "$report"; }
transfer=$(sed -n 's/.*received \([0-9]*\) bytes in \([0-9.]*\) s.*/\1 \2/p' "$work/run/sim.log" | tail -n 1)
if [ -n "$transfer" ]; then
    read -r bytes seconds <<<"$transfer"
    awk -v b="$bytes" -v s="$seconds" 'BEGIN {
        printf "transfer: %d bytes in %.2f s (%.2f MB/s)\n", b, s, (s > 0 ? b / s / 1e6 : 0) }'
fi
echo "whole run: $(sed 's/wall=\([0-9.]*\).*/\1/' "$work/run/time") s"
echo "modem-sim: image verified=$(value image_verified) (MD5 of the $(value image_size) image bytes matched)," \
    "verdict=$(value verdict), restarted=$(value restarted)"

if [ "$status" -ne 0 ] || [ "$(value image_verified)" != 1 ] || [ "$(value restarted)" != 1 ]; then
    echo "demo: the update did not complete; the simulated modem's log follows:" >&2
    cat "$work/run/sim.log" >&2
    exit 1
fi
