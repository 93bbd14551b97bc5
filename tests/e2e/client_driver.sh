# Sourced by the OTA client drivers (mender_standalone.sh, swupdate_run.sh, rauc_run.sh), inside
# simulate.sh's namespace.
#
#   private_var_lib           a tmpfs over /var/lib, so that what a client or an adapter keeps there
#                             stays in the namespace and can be listed
#   private_system_bus WORK   a system bus of the run's own (dbus-daemon, DBUS_SYSTEM_BUS_ADDRESS),
#                             so that the updater asks no ModemManager but the run's
#   modem_manager TTY WORK [--refuse]
#                             a stand-in for ModemManager on that bus that holds TTY and keeps off
#                             the modem when asked, or with --refuse does not agree to
#                             (fake_modem_manager.py)
#   list_var_lib FILE         every file under /var/lib, each with its content:
#                             "./PATH:" and then its lines
#   wait_for_phase FILE WHEN  until FILE (a log) shows the update's phase WHEN: transfer (the
#                             transfer began a moment ago) or restart (the modem is to restart)
#   stop_client SIGNAL PID    sends SIGNAL to PID, or with SIGNAL-group (TERM-group) to its whole
#                             process group, as systemd's KillMode=control-group stops a service
#                             (the client must then lead a group of its own: setsid)
#   wait_for_updaters WORK    until no modem-flasher or modem-flasher-ota working on WORK's files is
#                             left (after its client was stopped), at most 30 s
#
# Processes that keep the modem's tty open, as programs on a board do, for the port-holder cases:
#
#   hold_port TTY WORK NAME   starts a process that keeps TTY open until release_ports: `sleep`, or
#                             a copy of it under the command name NAME (with ModemManager a root
#                             process of ModemManager's name, on no bus: it cannot be asked to keep
#                             off the modem)
#   release_ports             ends them
holders=()

hold_port() {
    local tty=$1 work=$2 name=$3 program=sleep
    if [ "$name" != sleep ]; then
        cp /bin/sleep "$work/$name"
        program=$work/$name
    fi
    "$program" 300 <>"$tty" &
    local holder=$!
    holders+=("$holder")
    # Until the process shows the tty among its descriptors, under its name.
    for _ in $(seq 200); do
        [ "$(readlink "/proc/$holder/fd/0")" = "$tty" ] &&
            [ "$(cat "/proc/$holder/comm")" = "$(basename "$program")" ] && return 0
        sleep 0.01
    done
    return 1
}

release_ports() {
    local holder
    for holder in "${holders[@]}"; do
        kill "$holder"
        wait "$holder" 2>/dev/null
    done
    holders=()
}

private_var_lib() {
    mount -t tmpfs -o mode=755 ota-test /var/lib
}

list_var_lib() {
    (cd /var/lib && find . -type f | sort | while IFS= read -r file; do
        echo "$file:"
        cat "$file"
    done) >"$1"
}

wait_for_phase() {
    local log=$1 when=$2 pattern='Start transmission'
    [ "$when" = restart ] && pattern='Wait for wwan modem to power off'
    for _ in $(seq 3000); do
        grep -q "$pattern" "$log" 2>/dev/null && break
        sleep 0.01
    done
    # Well into the transfer, not at its first block.
    [ "$when" = transfer ] && sleep 0.5
    return 0
}

wait_for_updaters() {
    for _ in $(seq 3000); do
        pgrep -f "^[^ ]*/modem-flasher(-ota)? .*$1" >/dev/null || return 0
        sleep 0.01
    done
    return 1
}

stop_client() {
    case $1 in
    *-group) kill -"${1%-group}" -- -"$2" ;;
    *) kill -"$1" "$2" ;;
    esac
}

private_system_bus() {
    cat >"$1/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    rm -f "$1/system-bus"
    dbus-daemon --config-file="$1/system-bus.conf" --nofork --nopidfile >/dev/null 2>&1 &
    holders+=("$!")
    for _ in $(seq 500); do
        [ -S "$1/system-bus" ] && break
        sleep 0.01
    done
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/system-bus"
    [ -S "$1/system-bus" ]
}

modem_manager() {
    local tty=$1 work=$2
    shift 2
    rm -f "$work/modem-manager.ready"
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/fake_modem_manager.py" "$tty" "$work/modem-manager.ready" "$@" \
        >"$work/modem-manager.log" 2>&1 &
    holders+=("$!")
    for _ in $(seq 1000); do
        [ -e "$work/modem-manager.ready" ] && return 0
        sleep 0.01
    done
    cat "$work/modem-manager.log" >&2
    return 1
}
