#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time on the seed corpus plus what earlier runs found.
# Usage: fuzz/run.sh BUILD_DIR SECONDS TARGET...
# Seeds: fuzz/corpus/<target>/ (in the repository, read only). New inputs: fuzz/corpus-work/<target>/.
# A crash, a sanitizer report, a leak or an input running longer than 10 s fails the run; the
# input is kept as BUILD_DIR/fuzz-artifacts/<target>-crash-... for replay (BUILD_DIR/<target> FILE).
set -euo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/fuzz-artifacts"
summary=()
for target in "$@"; do
  seeds="$here/corpus/$target"
  work="$here/corpus-work/$target"
  mkdir -p "$work"
  log="$build/fuzz-artifacts/$target.log"
  case $target in
    fuzz_xmodem_receive) max_len=8192 ;;
    *) max_len=4096 ;;
  esac
  echo "== $target: ${seconds}s"
  # -close_fd_mask=1: nothing a target might print on standard output is needed, and it would only
  # slow the run down.
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAILED: $target (log: $log)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  corpus=$(find "$work" "$seeds" -type f | wc -l)
  summary+=("$(printf '%-22s %6ss %10s runs %8s/s  cov %5s  corpus %5s' "$target" "$seconds" "$runs" "$rate" "$cov" "$corpus")")
done
echo "== fuzz summary (no crash, no sanitizer report, no timeout)"
printf '%s\n' "${summary[@]}"
