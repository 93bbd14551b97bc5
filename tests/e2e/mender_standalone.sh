#!/usr/bin/env bash
# The Mender client in standalone mode against a simulated modem, run by simulate.sh inside its
# private mount namespace (as its COMMAND), so that nothing here reaches the host:
#   WORK/etc     is bind-mounted over /etc/mender (mender.conf, artifact_info, and modem-firmware.conf
#                made from WORK/modem-firmware.conf.in, "@TTY@" becoming the modem's tty),
#   WORK/modules over /usr/share/mender/modules/v3, the only place the client loads modules from,
#   WORK/data    is the client's --data directory,
#   a tmpfs      over /var/lib, so that state written to the default place would be seen (and lost).
#
# Usage: mender_standalone.sh TTY WORK STEP...
#   STEP: install (WORK/artifact.mender), install-kill:SIGNAL:WHEN (the install, its client's own
#   process sent SIGNAL in the update's phase WHEN: transfer or restart; client_driver.sh), inventory
#   (WORK/inventory/mender-inventory-modem-firmware, as the client runs it), commit,
#   rollback, show-artifact, hold-port (starts a
#   process that keeps the tty open until the end), hold-port-as-modemmanager (the same, with
#   ModemManager's command name), or module-sigterm: the module on its own,
#   ArtifactInstall on the payload tree WORK/payload (files/ filled by the caller), ended with
#   SIGTERM once the transfer has started, as a client stopping a deployment would.
# Results in WORK/results: <n>.<step>.out, .err and .status for the n-th step (from 1), and
# var-lib, what the client and the module left under /var/lib (client_driver.sh's list_var_lib).
set -uo pipefail

tty=$1
work=$2
shift 2
results=$work/results
mkdir -p "$results"

# The module's configuration comes from WORK/modem-firmware.conf.in afresh in every run, "@TTY@"
# replaced by this run's tty (and "@TTY2@" by a second modem's, TTY2, where there is one): a run before in the same WORK had a modem of its own, and the number
# of its tty may name another terminal by now.
rm -f "$work/etc/modem-firmware.conf"
if [ -f "$work/modem-firmware.conf.in" ]; then
    sed -e "s|@TTY@|$tty|g" -e "s|@TTY2@|${TTY2:-}|g" "$work/modem-firmware.conf.in" >"$work/etc/modem-firmware.conf"
fi
mount --bind "$work/etc" /etc/mender || exit 125
mount --bind "$work/modules" /usr/share/mender/modules/v3 || exit 125
mount -t tmpfs -o mode=755 mender-test /var/lib || exit 125

# shellcheck source=client_driver.sh
. "$(dirname "${BASH_SOURCE[0]}")/client_driver.sh"
private_system_bus "$work" || exit 125
n=0
for step in "$@"; do
    n=$((n + 1))
    out=$results/$n.${step%%:*}
    case $step in
    install) arguments=(install "$work/artifact.mender") ;;
    commit | rollback | show-artifact) arguments=("$step") ;;
    inventory)
        # The inventory script as the client runs it, from WORK/inventory.
        "$work/inventory/mender-inventory-modem-firmware" >"$out.out" 2>"$out.err" </dev/null
        echo $? >"$out.status"
        continue
        ;;
    modem-manager | modem-manager-refusing)
        if [ "$step" = modem-manager ]; then modem_manager "$tty" "$work"; else modem_manager "$tty" "$work" --refuse; fi
        echo $? >"$out.status"
        continue
        ;;
    hold-port | hold-port-as-modemmanager)
        name=sleep
        [ "$step" = hold-port-as-modemmanager ] && name=ModemManager
        hold_port "$tty" "$work" "$name"
        echo $? >"$out.status"
        continue
        ;;
    install-kill:*)
        # The client's own process stopped (install-kill:SIGNAL:WHEN), as an operator's kill or a
        # supervisor that signals the main process only does.
        kill_request=${step#install-kill:}
        setsid mender --no-syslog --config /etc/mender/mender.conf --data "$work/data" install \
            "$work/artifact.mender" >"$out.out" 2>"$out.err" </dev/null &
        client=$!
        wait_for_phase "$out.err" "${kill_request#*:}"
        stop_client "${kill_request%%:*}" "$client"
        wait "$client"
        echo $? >"$out.status"
        wait_for_updaters "$work" || echo "modem-flasher still runs 30 s after its client ended" >>"$out.err"
        continue
        ;;
    module-sigterm | module-sigint)
        module=/usr/share/mender/modules/v3/modem-firmware
        signal=TERM
        [ "$step" = module-sigint ] && signal=INT
        mkdir -p "$work/payload/tmp"
        # As a client starts it: with the signal's default action (a job started with & here would
        # have SIGINT ignored).
        env --default-signal="$signal" "$module" ArtifactInstall "$work/payload" >"$out.out" 2>"$out.err" </dev/null &
        module_pid=$!
        for _ in $(seq 1000); do
            grep -q '^Start transmission' "$out.out" 2>/dev/null && break
            sleep 0.01
        done
        sleep 0.5
        kill -"$signal" "$module_pid"
        wait "$module_pid"
        echo $? >"$out.status"
        continue
        ;;
    *) echo "unknown step $step" >&2; exit 125 ;;
    esac
    mender --no-syslog --config /etc/mender/mender.conf --data "$work/data" "${arguments[@]}" \
        >"$out.out" 2>"$out.err" </dev/null
    echo $? >"$out.status"
done

release_ports
list_var_lib "$results/var-lib"
exit 0
