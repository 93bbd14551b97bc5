#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet.
# As root: apt-get update once, then apt-get install -y. Otherwise: prints the line to run and fails.
# These are build and test tools: a service a package brings (mender-client's daemon, swupdate's
# daemon and its socket) is neither started by the install nor left enabled for the next boot.
set -euo pipefail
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
apt-get update -qq
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
  trap '[ "$own_policy" -eq 0 ] || rm -f "$policy"' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
for package in "${missing[@]}"; do
  units=$(dpkg-query -L "$package" 2>/dev/null |
    grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer|path)$' || true)
  for unit in $units; do
    echo "Disabling ${unit##*/} (from $package; installed here only for the build and tests)"
    deb-systemd-helper disable "${unit##*/}" >/dev/null 2>&1 || true
  done
done
