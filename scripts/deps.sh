#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet.
# As root: apt-get update once, then apt-get install -y. Otherwise: prints the line to run and fails.
# These are build and test tools: a service a package brings (mender-client's daemon, swupdate's
# daemon and its socket) is neither started by the install nor left enabled for the next boot.
# apt's locks (held by another apt, or a second run of this script) are waited for, at most
# LOCK_WAIT seconds each, instead of failing at once.
set -euo pipefail
policy=/usr/sbin/policy-rc.d
# The first lines of the policy-rc.d this script writes for the length of an install; the second
# names the process that wrote it.
policy_marker="# Written by modem-flasher's scripts/deps.sh for the length of an install."
LOCK_WAIT=120

# A policy-rc.d this script wrote in a run that never removed it (killed with SIGKILL, or the
# machine went down) would keep every later install on the machine from starting its services. It
# is removed when its writer is gone. Any other policy-rc.d, and one whose writer still runs (a run
# in another tree), is left alone.
remove_stale_policy() {
  [ -f "$policy" ] && [ "$(sed -n 2p "$policy")" = "$policy_marker" ] || return 0
  local writer
  writer=$(sed -n 's/^# pid \([0-9][0-9]*\)$/\1/p' "$policy")
  if [ -n "$writer" ] && { tr '\0' ' ' <"/proc/$writer/cmdline"; } 2>/dev/null | grep -q 'deps\.sh'; then
    return 0
  fi
  echo "Removing $policy left behind by an earlier run of this script"
  rm -f "$policy"
}

# apt-get update; while another apt holds the lists' lock (apt-get update does not wait for it),
# tries again every 2 s, for at most LOCK_WAIT seconds.
update_lists() {
  local errors deadline=$((SECONDS + LOCK_WAIT)) told=0
  errors=$(mktemp)
  while ! apt-get update -qq 2>"$errors"; do
    if ! grep -q 'lock' "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    if [ "$told" -eq 0 ]; then
      echo "Waiting for apt's lock (at most $LOCK_WAIT s)"
      told=1
    fi
    sleep 2
  done
  cat "$errors" >&2
  rm -f "$errors"
}

if [ "$(id -u)" -eq 0 ]; then
  remove_stale_policy
fi
missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages; install them with:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
update_lists
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n%s\n# pid %d\nexit 101\n' "$policy_marker" "$$" >"$policy" && chmod 755 "$policy" && own_policy=1
  trap '[ "$own_policy" -eq 0 ] || rm -f "$policy"' EXIT
fi
apt-get install -y -qq -o DPkg::Lock::Timeout="$LOCK_WAIT" --no-install-recommends "${missing[@]}" >/dev/null
for package in "${missing[@]}"; do
  units=$(dpkg-query -L "$package" 2>/dev/null |
    grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer|path)$' || true)
  for unit in $units; do
    echo "Disabling ${unit##*/} (from $package; installed here only for the build and tests)"
    deb-systemd-helper disable "${unit##*/}" >/dev/null 2>&1 || true
  done
done
