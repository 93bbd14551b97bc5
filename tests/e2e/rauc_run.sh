#!/usr/bin/env bash
# The RAUC service and client against a simulated modem, run by simulate.sh inside its private mount
# namespace (as its COMMAND). Everything RAUC reads or writes is under WORK:
#   WORK/modem        a symbolic link to the modem's tty, the modem slot's device,
#   WORK/system.conf  the system configuration (noop bootloader, a rootfs slot on WORK/rootfs.img,
#                     the modem slot, keyring WORK/cert.pem, status file, mount prefix WORK/mnt),
#   WORK/cmdline      bind-mounted over /proc/cmdline: "rauc.slot=A" names the booted rootfs slot,
#   WORK/bin          modem-flasher and modem-port-users, first on the service's PATH,
#   WORK/tmp          the service's TMPDIR (the hook's staging),
# and the service and the client talk over a private bus (dbus-daemon on WORK/bus, used as the
# session bus: DBUS_STARTER_BUS_TYPE=session).
#
# Usage: rauc_run.sh TTY WORK STEP...
#   STEP: install:BUNDLE (rauc install WORK/BUNDLE), status (rauc status --detailed, shell format),
#   install-kill-service:SIGNAL:WHEN:BUNDLE (the install, the service's own process sent SIGNAL in
#   the update's phase WHEN: transfer or restart; client_driver.sh), hold-port or
#   hold-port-as-modemmanager (a process keeps the tty open until the end).
# Results in WORK/results: <n>.<step>.out, .err and .status for the n-th step (from 1; a step's
# name without its argument), and service.log, what the service printed.
set -uo pipefail

tty=$1
work=$2
shift 2
results=$work/results
mkdir -p "$results" "$work/tmp" "$work/mnt"
ln -sfn "$tty" "$work/modem"
# A second modem, where there is one (TTY2).
[ -z "${TTY2:-}" ] || ln -sfn "$TTY2" "$work/modem2"

echo "rauc.slot=A" >"$work/cmdline"
mount --bind "$work/cmdline" /proc/cmdline || exit 125
# shellcheck source=client_driver.sh
. "$(dirname "${BASH_SOURCE[0]}")/client_driver.sh"
private_var_lib || exit 125

cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$results/bus.log" 2>&1 &
bus_pid=$!
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
export DBUS_STARTER_BUS_TYPE=session
unset DBUS_SYSTEM_BUS_ADDRESS
# The system bus only the updater uses (RAUC is on the session bus), set before the service starts:
# its hooks, and the updater, inherit the bus's address.
private_system_bus "$work" || exit 125

stop() {
    [ -n "${service_pid:-}" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid"
    kill -TERM "$bus_pid" 2>/dev/null
    wait "$bus_pid"
}
trap stop EXIT

for _ in $(seq 500); do
    [ -S "$work/bus" ] && break
    sleep 0.01
done
[ -S "$work/bus" ] || { echo "dbus-daemon did not start" >&2; exit 125; }

# In a process group of its own, as a service's processes are in a control group of their own.
TMPDIR=$work/tmp PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    setsid rauc --conf="$work/system.conf" service >"$results/service.log" 2>&1 &
service_pid=$!
# Until the service answers on the bus.
for _ in $(seq 500); do
    dbus-send --session --print-reply --dest=de.pengutronix.rauc / org.freedesktop.DBus.Peer.Ping \
        >/dev/null 2>&1 && break
    kill -0 "$service_pid" 2>/dev/null || { echo "rauc service ended" >&2; exit 125; }
    sleep 0.01
done

n=0
for step in "$@"; do
    n=$((n + 1))
    out=$results/$n.${step%%:*}
    case $step in
    install:*) rauc --conf="$work/system.conf" install "$work/${step#install:}" >"$out.out" 2>"$out.err" </dev/null ;;
    install-kill-service:*)
        # The service's own process stopped (install-kill-service:SIGNAL:WHEN:BUNDLE) during the
        # install: the hook it started must not go on unseen.
        kill_request=${step#install-kill-service:}
        rauc --conf="$work/system.conf" install "$work/${kill_request#*:*:}" >"$out.out" 2>"$out.err" </dev/null &
        client=$!
        when=${kill_request#*:}
        wait_for_phase "$results/service.log" "${when%%:*}"
        stop_client "${kill_request%%:*}" "$service_pid"
        wait "$client"
        client_status=$?
        wait_for_updaters "$work" || echo "modem-flasher still runs 30 s after the service ended" >>"$out.err"
        (exit "$client_status")
        ;;
    modem-manager) modem_manager "$tty" "$work" ;;
    modem-manager-refusing) modem_manager "$tty" "$work" --refuse ;;
    hold-port) hold_port "$tty" "$work" sleep ;;
    hold-port-as-modemmanager) hold_port "$tty" "$work" ModemManager ;;
    status) rauc --conf="$work/system.conf" status --detailed --output-format=shell >"$out.out" 2>"$out.err" </dev/null ;;
    *) echo "unknown step $step" >&2; exit 125 ;;
    esac
    echo $? >"$out.status"
done
release_ports
list_var_lib "$results/var-lib"
exit 0
