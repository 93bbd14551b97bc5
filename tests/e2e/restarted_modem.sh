#!/usr/bin/env bash
# Talks to a restarted modem as an updater confirming its firmware does, run by simulate.sh inside
# its private mount namespace (after the updater, as part of its COMMAND): opens the tty NODE (the
# tty that came back, at /dev/<its name>), sends "AT\r\n" once a second until an answer holds an OK
# line (at most TRIES times), then "ATI\r\n", whose answer it reads until an OK or ERROR line or
# for 3 s.
#
# Usage: restarted_modem.sh NODE TRIES
# Standard output:
#   node M:m sysfs M:m char NAME   NODE's device number, the `dev` of /sys/class/tty/<NODE's name>
#                                  and the tty that /sys/dev/char/<NODE's number> leads to
#   AT [ANSWER]                    for each AT: what came back within its second
#   ATI [ANSWER]                   after an OK
# with CR and LF in an ANSWER as \r and \n.
# Exit status: 0 when an AT was answered with OK, 1 when none was, 2 when NODE cannot be opened.
set -uo pipefail
export LC_ALL=C # EPOCHREALTIME with a decimal point

node=$1
tries=$2
number=$(stat -c %Hr:%Lr "$node") || exit 2
char=$(readlink -f "/sys/dev/char/$number")
echo "node $number sysfs $(cat "/sys/class/tty/${node##*/}/dev") char ${char##*/}"
exec 3<>"$node" || exit 2

# Reads whole lines until an OK or ERROR line or until $1 seconds passed (the last line perhaps
# cut): sets $answer. True when an OK line came.
collect() {
    local limit=$(($1 * 1000000)) start=${EPOCHREALTIME/./} left line status
    answer=
    while left=$((limit - (${EPOCHREALTIME/./} - start))) && [ "$left" -gt 0 ]; do
        IFS= read -r -t "$((left / 1000000)).$(printf %06d $((left % 1000000)))" line <&3
        status=$?
        if [ "$status" -ne 0 ]; then
            answer+=$line
            [ "$status" -gt 128 ] && continue # the time ran out: the loop ends
            return 1                          # end of file: the tty is gone
        fi
        answer+=$line$'\n'
        case $line in
        OK$'\r') return 0 ;;
        ERROR$'\r') return 1 ;;
        esac
    done
    return 1
}

shown() {
    local text=${1//$'\r'/\\r}
    printf '%s\n' "${text//$'\n'/\\n}"
}

answered=1
for ((try = 1; try <= tries; try++)); do
    start=${EPOCHREALTIME/./}
    printf 'AT\r\n' >&3
    collect 1
    ok=$?
    echo "AT [$(shown "$answer")]"
    if [ "$ok" -eq 0 ]; then
        answered=0
        break
    fi
    # The next AT a second after this one (what comes meanwhile is read after it).
    left=$((1000000 - (${EPOCHREALTIME/./} - start)))
    [ "$left" -le 0 ] || sleep "0.$(printf %06d "$left")"
done
[ "$answered" -eq 0 ] || exit 1
printf 'ATI\r\n' >&3
collect 3
echo "ATI [$(shown "$answer")]"
