#!/usr/bin/env bash
# simulate.sh: runs a command (normally the updater) against a fresh modem-sim, in a private mount
# namespace whose /sys is a tmpfs (with class/tty, dev/char and devices in it, all modem-sim's), so
# the simulated restart never touches the host's sysfs. /run is a tmpfs of its own there too, with
# the host's entries bound into it but empty lock directories: /run/lock, and no /run/modem-flasher
# (the updater makes it), so no lock file is the host's and none is left for it. With --usb, /dev
# is one too: the modem's ttys are bound there under their names, as on a board.
#
# Usage: simulate.sh [SCRIPT OPTIONS] [MODEM-SIM OPTIONS] -- COMMAND [ARGS...]
#
#   Every argument of COMMAND that contains @TTY@ gets the tty path put in its place, e.g.
#     simulate.sh --dir /tmp/run1 --baud 115200 -- build/modem-flasher -a @TTY@ 1 pkg/firmware
#   With --usb usb-serial, @PORT0@ to @PORT3@ are the modem's four ports (one of them the AT port,
#   @TTY@); with --usb cdc-acm, @PORT0@ is @TTY@. With --second, @TTY2@ and @PORT2_0@ to @PORT2_3@
#   are the second modem's.
#
# Script options (before the modem-sim options):
#   --dir DIR     where the results go (created; default: a new directory under ${TMPDIR:-/tmp},
#                 whose name is printed on standard error at the end)
#   --sim PATH    the modem-sim executable (default: $MODEM_SIM, else modem-sim beside this
#                 script's build tree: <source>/build/modem-sim, else modem-sim on the PATH)
#   --tee         also show COMMAND's standard output while it runs
#   --limit S     end COMMAND with SIGTERM after S seconds (then SIGKILL 5 s later; status 124)
#   --uart        with --baud (the first modem's): COMMAND's writes to its ttys leave at that speed
#                 as far as tcdrain() is concerned, as on a real serial port (a pseudo-terminal's
#                 tcdrain() returns at once); preloads libmodem-sim-uart.so from beside modem-sim
#   --second 'MODEM-SIM OPTIONS'
#                 a second modem: another modem-sim in the same namespace (the same /sys, /run and
#                 /dev), started once the first is ready, with these options (split as a shell splits
#                 words: quotes and backslashes count, nothing is expanded) and the same options
#                 added as the first's, its results in DIR/second. With --usb, give it a place and a
#                 name of its own, e.g. --second '--usb usb-serial --usb-port 2 --serial SIM4G00002
#                 --first-tty 4' (a second modem on the first's port is refused; its ttys take the
#                 next free numbers anyway)
# Everything else up to "--" goes to modem-sim as it is. The script adds
#   --sysfs --ready DIR/ready --report DIR/report --record DIR/record --record-after DIR/record-after
# and, with --usb, --dev /dev: /dev is then a tmpfs of the namespace in which the host's entries
# stay reachable (its pts bound, the rest links into /dev/.host, where the host's /dev is bound),
# and modem-sim binds each tty of the modem at /dev/<name> (ttyUSB2, or ttyUSB6 after a restart
# under another name) while the tty exists.
#
# Results in DIR:
#   stdout, stderr   COMMAND's output
#   status           COMMAND's exit status
#   time             "wall=S user=S sys=S": COMMAND's wall-clock and CPU seconds (children included)
#   report           modem-sim's key=value report (see docs/modem-sim.md)
#   record           every byte the host sent to the modem up to its restart
#   record-after     every byte the host sent to the restarted modem (after the restart)
#   sim.log          modem-sim's own output
#   sim.status       modem-sim's exit status (0 = the session ran, 3 = its --timeout)
#   tty              the tty path COMMAND was given
#   sysfs            the private sysfs once COMMAND ended: "path=value" for each attribute,
#                    "path -> target" for each link (paths below /sys; both modems' with --second)
#   second/          with --second, the second modem's report, record, record-after, sim.log,
#                    sim.status and tty (@TTY2@)
#
# Exit status: COMMAND's exit status; 125 when the simulation could not be set up (no private mount
# namespace, a modem-sim failed to start), with the reason on standard error.
#
# As root the namespace comes from `unshare --mount`; as another user from
# `unshare --user --map-root-user --mount` (needs unprivileged user namespaces).
set -uo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
here=$(dirname "$script")

fail_setup() {
    echo "simulate.sh: $*" >&2
    exit 125
}

# --- Outside the namespace: enter it, with the same arguments. ---
if [ "${MF_SIMULATE_IN_NAMESPACE:-}" != 1 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        namespace=(unshare --mount --propagation private)
    else
        namespace=(unshare --user --map-root-user --mount --propagation private)
    fi
    if ! command -v unshare >/dev/null; then
        fail_setup "unshare (util-linux) is not installed; it is needed for a private mount namespace"
    fi
    if ! probe=$("${namespace[@]}" sh -c 'mount -t tmpfs none /sys && echo ok' 2>&1) || [ "$probe" != ok ]; then
        fail_setup "cannot create a private mount namespace with a tmpfs over /sys" \
            "(${namespace[*]}: ${probe:-failed}). Run as root, or enable unprivileged user namespaces" \
            "(sysctl kernel.unprivileged_userns_clone=1); in a container, allow unshare (CAP_SYS_ADMIN)."
    fi
    MF_SIMULATE_IN_NAMESPACE=1 exec "${namespace[@]}" "$BASH" "$script" "$@"
fi

# --- Inside the namespace. ---
dir=
sim=${MODEM_SIM:-}
tee=0
limit=
uart=0
second=0
second_text=
while [ $# -gt 0 ]; do
    case $1 in
    --dir) dir=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --tee) tee=1; shift ;;
    --limit) limit=$2; shift 2 ;;
    --uart) uart=1; shift ;;
    --second) second=1; second_text=$2; shift 2 ;;
    *) break ;;
    esac
done
# Whether modem-sim options make a USB modem.
has_usb() {
    local option
    for option in "$@"; do
        case $option in
        --usb | --usb=*) return 0 ;;
        esac
    done
    return 1
}
sim_options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    sim_options+=("$1")
    shift
done
usb=0
has_usb "${sim_options[@]}" && usb=1
second_options=()
if [ "$second" -eq 1 ]; then
    # Words as a shell splits them, without expanding anything: xargs' quoting.
    printf '%s' "$second_text" | xargs -r printf '' 2>/dev/null ||
        fail_setup "--second: cannot split \"$second_text\" into words (an unmatched quote?)"
    mapfile -d '' -t second_options < <(printf '%s' "$second_text" | xargs -r printf '%s\0')
    has_usb "${second_options[@]}" && usb=1
fi
[ $# -gt 0 ] || fail_setup "missing \"--\" before the command (usage: simulate.sh [OPTIONS] -- COMMAND ...)"
shift
[ $# -gt 0 ] || fail_setup "no command given after \"--\""

if [ -z "$sim" ]; then
    if [ -x "$here/../../build/modem-sim" ]; then
        sim=$here/../../build/modem-sim
    elif command -v modem-sim >/dev/null; then
        sim=$(command -v modem-sim)
    fi
fi
[ -n "$sim" ] && [ -x "$sim" ] || fail_setup "modem-sim not found (build it, or give --sim PATH or MODEM_SIM)"

uart_baud=
if [ "$uart" -eq 1 ]; then
    for ((i = 0; i + 1 < ${#sim_options[@]}; i++)); do
        [ "${sim_options[i]}" = --baud ] && uart_baud=${sim_options[i + 1]}
    done
    [ -n "$uart_baud" ] || fail_setup "--uart needs the line speed: give modem-sim --baud N"
    uart_library=$(dirname "$sim")/libmodem-sim-uart.so
    [ -r "$uart_library" ] || fail_setup "$uart_library not found (build the modem-sim-uart target)"
fi

announce_dir=0
if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/modem-sim.XXXXXX") || fail_setup "cannot create a result directory"
    announce_dir=1
fi
mkdir -p "$dir" || fail_setup "cannot create $dir"
rm -f "$dir"/{ready,report,record,record-after,stdout,stderr,status,time,sim.log,sim.status,tty,sysfs}
rm -f "$dir"/second/{ready,report,record,record-after,sim.log,sim.status,tty}
if [ "$second" -eq 1 ]; then
    mkdir -p "$dir/second" || fail_setup "cannot create $dir/second"
else
    rmdir "$dir/second" 2>/dev/null
fi

mount -t tmpfs -o mode=755 modem-sim /sys || fail_setup "cannot mount a tmpfs over /sys"
mkdir -p /sys/class/tty /sys/dev/char /sys/devices || fail_setup "cannot create the private sysfs"
# /run: a tmpfs of the namespace's own, so that lock files are none of the host's and none are left
# for it. The host's entries are bound into it (reached through a descriptor of the covered /run),
# except the lock directories, which start empty: /run/lock (mode 1777, when the host has one) and
# the updater's /run/modem-flasher (missing: the updater makes it); and /run/mount, mount(8)'s notes
# on the host's mounts.
exec {host_run}</run || fail_setup "cannot open /run"
mount -t tmpfs -o mode=755 modem-sim-run /run || fail_setup "cannot mount a tmpfs over /run"
host_run_path=/proc/$$/fd/$host_run
for entry in "$host_run_path"/* "$host_run_path"/.[!.]* "$host_run_path"/..?*; do
    name=${entry##*/}
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "/run/$name"
    elif [ "$name" = lock ] && [ -d "$entry" ]; then
        mkdir -m 1777 /run/lock
    elif [ ! -e "$entry" ] || [ "$name" = modem-flasher ] || [ "$name" = mount ]; then
        continue # an unmatched pattern, or left out
    elif [ -d "$entry" ]; then
        mkdir "/run/$name" && mount --no-canonicalize --rbind "$entry" "/run/$name"
    else
        : >"/run/$name" && mount --no-canonicalize --bind "$entry" "/run/$name"
    fi || echo "simulate.sh: /run/$name is left out of the simulation's /run" >&2
done
exec {host_run}<&-

# A /dev of the namespace's own, where modem-sim binds the USB modem's ttys under their names as
# udev makes a board's nodes: a tmpfs over /dev, the host's /dev bound at /dev/.host (through the
# private /sys, where it is bound first), its pts bound at /dev/pts (so the ttys' paths stay as
# they are) and each other entry a link into /dev/.host. Nothing is written to the host's /dev.
# (Binds, not a move: a user namespace may not move what it got from the host's mounts.)
private_dev() {
    mkdir /sys/.host-dev &&
        mount --rbind /dev /sys/.host-dev &&
        mount -t tmpfs -o mode=755 modem-sim-dev /dev &&
        mkdir /dev/.host /dev/pts &&
        mount --rbind /sys/.host-dev /dev/.host &&
        umount --lazy /sys/.host-dev &&
        rmdir /sys/.host-dev &&
        mount --rbind /dev/.host/pts /dev/pts || return 1
    local entries=() path
    for path in /dev/.host/* /dev/.host/.[!.]*; do
        [ -e "$path" ] || [ -L "$path" ] || continue
        [ "${path##*/}" = pts ] || entries+=(".host/${path##*/}")
    done
    [ ${#entries[@]} -eq 0 ] || ln -s -t /dev "${entries[@]}"
}
dev_options=()
if [ "$usb" -eq 1 ]; then
    private_dev || fail_setup "cannot make a /dev of the namespace's own"
    dev_options=(--dev /dev)
fi

sim_pids=()
sim_dirs=()
# Starts a modem-sim with its results in the directory $1 and the options that follow.
start_sim() {
    local results=$1
    shift
    "$sim" --sysfs --ready "$results/ready" --report "$results/report" --record "$results/record" \
        --record-after "$results/record-after" "${dev_options[@]}" "$@" >"$results/sim.log" 2>&1 &
    sim_pids+=($!)
    sim_dirs+=("$results")
}

stop_sims() {
    local i pid
    for pid in "${sim_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for i in "${!sim_pids[@]}"; do
        pid=${sim_pids[i]}
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        echo $? >"${sim_dirs[i]}/sim.status"
    done
}
trap 'stop_sims; exit 143' TERM INT HUP

# Waits for the last modem-sim started ($1 names it) to be ready; puts its AT port's tty in the
# variable named $2 and its ports, by interface, in the array named $3.
await_ready() {
    local -n ready_tty=$2 ready_ports=$3
    local pid=${sim_pids[-1]} results=${sim_dirs[-1]} interface port
    for _ in $(seq 500); do
        [ -s "$results/ready" ] && break
        if ! kill -0 "$pid" 2>/dev/null; then
            stop_sims
            cat "$results/sim.log" >&2
            fail_setup "$1 did not start"
        fi
        sleep 0.02
    done
    [ -s "$results/ready" ] || { stop_sims; fail_setup "$1 was not ready within 10 s"; }
    ready_tty=$(head -n 1 "$results/ready")
    echo "$ready_tty" >"$results/tty"
    while read -r interface port; do
        ready_ports[interface]=$port
    done < <(tail -n +2 "$results/ready")
}

tty=
ports=()
start_sim "$dir" "${sim_options[@]}"
await_ready modem-sim tty ports
second_tty=
second_ports=()
if [ "$second" -eq 1 ]; then
    start_sim "$dir/second" "${second_options[@]}"
    await_ready "the second modem-sim" second_tty second_ports
fi

command=()
for argument in "$@"; do
    argument=${argument//@TTY@/$tty}
    for interface in "${!ports[@]}"; do
        argument=${argument//@PORT$interface@/${ports[interface]}}
    done
    if [ "$second" -eq 1 ]; then
        argument=${argument//@TTY2@/$second_tty}
        for interface in "${!second_ports[@]}"; do
            argument=${argument//@PORT2_$interface@/${second_ports[interface]}}
        done
    fi
    command+=("$argument")
done
if [ -n "$uart_baud" ]; then
    # A sanitizer runtime would insist on being the first library loaded.
    command=(env "LD_PRELOAD=$uart_library${LD_PRELOAD:+:$LD_PRELOAD}" "MODEM_SIM_UART_BAUD=$uart_baud"
             "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "${command[@]}")
fi
if [ -n "$limit" ]; then
    command=(timeout --kill-after=5 "$limit" "${command[@]}")
fi

TIMEFORMAT='wall=%3R user=%3U sys=%3S'
if [ "$tee" -eq 1 ]; then
    { time { "${command[@]}" 2>"$dir/stderr" | tee "$dir/stdout"; status=${PIPESTATUS[0]}; }; } 2>"$dir/time"
else
    { time { "${command[@]}" >"$dir/stdout" 2>"$dir/stderr"; status=$?; }; } 2>"$dir/time"
fi
echo "$status" >"$dir/status"

# What the command left in sysfs (a tty's name, power/control), before modem-sim ends.
(cd /sys && find . -mindepth 1 \( -type f -printf '%P=' -exec awk 'NR == 1 { print; exit } END { if (NR == 0) print "" }' {} \; \) -o \( -type l -printf '%P -> %l\n' \)) \
    >"$dir/sysfs" 2>/dev/null

stop_sims
[ "$announce_dir" -eq 1 ] && echo "simulate.sh: results in $dir" >&2
exit "$status"
