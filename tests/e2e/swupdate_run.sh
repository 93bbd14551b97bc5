#!/usr/bin/env bash
# SWUpdate (`swupdate -i`) against a simulated modem, run by simulate.sh inside its private mount
# namespace (as its COMMAND). Everything SWUpdate reads or writes is under WORK:
#   WORK/modem           a symbolic link to the modem's tty, the device the image names,
#   WORK/swupdate.cfg    the configuration (-f), so that no /etc/swupdate.cfg is read; it includes
#                        /var/lib/modem-flasher/swupdate-versions.cfg, made from
#                        WORK/swupdate-versions.cfg (/var/lib is a tmpfs here),
#   WORK/cert.pem        the certificate the image is checked against (-k),
#   WORK/lua             the system's swupdate_handlers.lua (first on LUA_PATH), which requires the
#                        handler module from the directory HANDLER_DIR,
#   WORK/bin             modem-flasher and modem-port-users, first on SWUpdate's PATH,
#   WORK/tmp             SWUpdate's TMPDIR (its sockets, the extracted files, the handler's staging).
#
# Usage: swupdate_run.sh TTY WORK HANDLER_DIR STEP...
#   STEP: install:IMAGE (swupdate -i WORK/IMAGE on hardware test-board:1.0), hold-port or
#   hold-port-as-modemmanager (a process that keeps the tty open until the end; client_driver.sh),
#   install-kill:SIGNAL:WHEN:IMAGE (the install, swupdate's own process sent SIGNAL in the update's
#   phase WHEN: transfer or restart; client_driver.sh), install-progress:IMAGE (an install with swupdate-progress listening, its output in
#   <n>.install-progress.observed), install-watch-tmp:IMAGE (an install, with the most bytes TMPDIR
#   held meanwhile in <n>.install-watch-tmp.observed), stale-staging (staging directories as a
#   stopped run of the handler leaves them: one of a SWUpdate that is gone, one of a live process),
#   list-tmp (what TMPDIR holds, on standard output), small-tmp (a 256 KiB tmpfs over TMPDIR),
#   hold-port-as:NAME (a process of that command name keeps the tty open), or
#   install-sigterm:IMAGE: the same, ended with SIGTERM once the transfer has started, as a service
#   being stopped would be; then waits for modem-flasher, which goes on alone for the cancel, to
#   let go of the tty.
# Results in WORK/results: <n>.<step>.out, .err and .status for the n-th step (from 1; a step's
# name without its argument).
set -uo pipefail

tty=$1
work=$2
handlers=$3
shift 3
results=$work/results
mkdir -p "$results" "$work/tmp"
ln -sfn "$tty" "$work/modem"
# A second modem, where there is one (TTY2).
[ -z "${TTY2:-}" ] || ln -sfn "$TTY2" "$work/modem2"

export TMPDIR=$work/tmp
export LUA_PATH="$work/lua/?.lua;$handlers/?.lua"
export PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Log level 3: errors, warnings and information (the handler's lines), no debug or trace.
swupdate=(swupdate -f "$work/swupdate.cfg" -k "$work/cert.pem" -l 3 -H test-board:1.0 -i)

# Until nobody but this script has the tty open, or the tty is gone (the modem closed the line),
# at most 15 s.
wait_for_free_port() {
    for _ in $(seq 1500); do
        modem-port-users "$tty" >/dev/null 2>&1
        [ $? -ne 1 ] && return 0
        sleep 0.01
    done
    return 1
}

# shellcheck source=client_driver.sh
. "$(dirname "${BASH_SOURCE[0]}")/client_driver.sh"
private_var_lib || exit 125
private_system_bus "$work" || exit 125
# The versions list swupdate.cfg includes, as the board's setup leaves it before the first update.
mkdir -p /var/lib/modem-flasher && cp "$work/swupdate-versions.cfg" /var/lib/modem-flasher/ || exit 125
n=0
for step in "$@"; do
    n=$((n + 1))
    out=$results/$n.${step%%:*}
    image=$work/${step#*:}
    case $step in
    modem-manager | modem-manager-refusing)
        if [ "$step" = modem-manager ]; then modem_manager "$tty" "$work"; else modem_manager "$tty" "$work" --refuse; fi
        echo $? >"$out.status"
        ;;
    hold-port | hold-port-as-modemmanager)
        name=sleep
        [ "$step" = hold-port-as-modemmanager ] && name=ModemManager
        hold_port "$tty" "$work" "$name"
        echo $? >"$out.status"
        ;;
    install:*)
        "${swupdate[@]}" "$image" >"$out.out" 2>"$out.err" </dev/null
        echo $? >"$out.status"
        ;;
    install-progress:*)
        # swupdate-progress on SWUpdate's progress socket (in TMPDIR) while the image installs.
        swupdate-progress -w >"$out.observed" 2>&1 </dev/null &
        progress_pid=$!
        "${swupdate[@]}" "$image" >"$out.out" 2>"$out.err" </dev/null
        echo $? >"$out.status"
        kill "$progress_pid" 2>/dev/null
        wait "$progress_pid" 2>/dev/null
        ;;
    install-kill:*)
        # swupdate's own process stopped (install-kill:SIGNAL:WHEN:IMAGE).
        kill_request=${step#install-kill:}
        setsid "${swupdate[@]}" "$work/${kill_request#*:*:}" >"$out.out" 2>"$out.err" </dev/null &
        swupdate_pid=$!
        when=${kill_request#*:}
        wait_for_phase "$out.out" "${when%%:*}"
        stop_client "${kill_request%%:*}" "$swupdate_pid"
        wait "$swupdate_pid"
        echo $? >"$out.status"
        wait_for_updaters "$work" || echo "modem-flasher still runs 30 s after swupdate ended" >>"$out.err"
        ;;
    install-watch-tmp:*)
        "${swupdate[@]}" "$image" >"$out.out" 2>"$out.err" </dev/null &
        swupdate_pid=$!
        most=0
        while kill -0 "$swupdate_pid" 2>/dev/null; do
            bytes=$(du -sb "$work/tmp" 2>/dev/null | cut -f1)
            [ "${bytes:-0}" -gt "$most" ] && most=$bytes
            sleep 0.02
        done
        wait "$swupdate_pid"
        echo $? >"$out.status"
        echo "$most" >"$out.observed"
        ;;
    stale-staging)
        mkdir -p "$work/tmp/modem-firmware.999999999.AbCdEf/package" "$work/tmp/modem-firmware.1.GhIjKl"
        head -c 100000 /dev/zero >"$work/tmp/modem-firmware.999999999.AbCdEf/package/firmware"
        echo 0 >"$out.status"
        ;;
    list-tmp)
        ls "$work/tmp" >"$out.out"
        echo 0 >"$out.status"
        ;;
    small-tmp)
        mount -t tmpfs -o size=256k small-tmp "$work/tmp"
        echo $? >"$out.status"
        ;;
    hold-port-as:*)
        hold_port "$tty" "$work" "${step#*:}"
        echo $? >"$out.status"
        ;;
    install-sigterm:*)
        "${swupdate[@]}" "$image" >"$out.out" 2>"$out.err" </dev/null &
        swupdate_pid=$!
        for _ in $(seq 1000); do
            grep -q 'Start transmission' "$out.out" 2>/dev/null && break
            sleep 0.01
        done
        sleep 0.5
        kill -TERM "$swupdate_pid"
        wait "$swupdate_pid"
        echo $? >"$out.status"
        wait_for_free_port || echo "the tty is still in use 15 s after SIGTERM" >>"$out.err"
        # modem-sim takes bytes in at the line's pace: time for the last ones modem-flasher wrote
        # (the cancel sequence is about 50 ms of a 19200-baud line) before simulate.sh ends it.
        sleep 0.5
        ;;
    *) echo "unknown step $step" >&2; exit 125 ;;
    esac
done
release_ports
list_var_lib "$results/var-lib"
exit 0
