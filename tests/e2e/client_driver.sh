# Sourced by the OTA client drivers (mender_standalone.sh, swupdate_run.sh, rauc_run.sh), inside
# simulate.sh's namespace.
#
#   private_var_lib           a tmpfs over /var/lib, so that what a client or an adapter keeps there
#                             stays in the namespace and can be listed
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
