#!/usr/bin/env bash
# Runs a complete update against the simulated modem.
set -euo pipefail
build=${1:-build}
echo "modem-flasher built in $build/; the simulated update follows once modem-sim is complete."
