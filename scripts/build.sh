#!/usr/bin/env bash
# Configures and builds one preset (default: release) in build/PRESET; given a BUILD_DIR as well, a
# fresh build of the binary alone (no test suites) there, as a release is made. Says how far it has
# got, a line at least every 10 s (the build's step count, or that a step is still running) and the
# time taken, and nothing when there is nothing to do; the compiler's output only on failure. Stops
# with one line saying how to give it back when the build directory is another user's (sudo).
# Usage: build.sh [PRESET [BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
preset="${1:-release}"
if [[ $# -ge 2 ]]; then
  dir=$2
  configure=(cmake --preset "$preset" -B "$dir" -DKESTRIN_BUILD_TESTS=OFF)
  build=(cmake --build "$dir" --target kestrin)
  writable_or_stop build "$dir" "$dir"
else
  dir=build/$preset
  configure=(cmake --preset "$preset")
  build=(cmake --build --preset "$preset")
  writable_or_stop build build "$dir"
fi

log=$(mktemp)
trap 'rm -f "$log" "$log.status"' EXIT
SECONDS=0
failed() {
  cat "$log" >&2
  echo "build: the $preset build failed" >&2
  exit 1
}
if [[ ! -f $dir/CMakeCache.txt ]]; then
  echo "build: configuring $dir (preset $preset)" >&2
fi
quiet_step "build: configuring $dir" "$log" "${configure[@]}" || failed

# Ninja writes "[done/total] what" as each step ends; the first and the last are shown, and between
# them, at least every 10 s, the step count: the latest step's line, or, while a step runs on alone
# (a big compile, the link), that it is still building. No step means nothing to do, and nothing is
# said.
: >"$log.status"
{ { "${build[@]}" 2>&1 || echo "$?" >"$log.status"; } | tee -a "$log" | {
  steps=0 total= done_steps=0 pending= last=${EPOCHREALTIME/./}
  while :; do
    wait_us=$((9500000 - (${EPOCHREALTIME/./} - last)))
    ((wait_us > 100000)) || wait_us=100000
    if IFS= read -r -t "$((wait_us / 1000000)).$(printf '%06d' $((wait_us % 1000000)))" line; then
      line=$pending$line pending=
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
      done_steps=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      if ((steps == 0)); then
        echo "build: building $dir ($total steps)" >&2
      elif ((${EPOCHREALTIME/./} - last >= 9500000 || done_steps == total)); then
        echo "build: $dir: $done_steps/$total ($(took "$SECONDS")): ${BASH_REMATCH[3]}" >&2
      else
        steps=$((steps + 1))
        continue
      fi
      steps=$((steps + 1)) last=${EPOCHREALTIME/./}
    elif (($? > 128)); then
      # Silence: a step that runs long (a big compile, the link, cmake checking the build). A line
      # not yet ended is kept for the next read.
      pending+=$line
      echo "build: $dir: $done_steps/${total:-?} ($(took "$SECONDS")): still building" >&2
      last=${EPOCHREALTIME/./}
    else
      break
    fi
  done
  ((steps == 0)) || echo "build: $dir built in $(took "$SECONDS")" >&2
}; }
[[ ! -s $log.status ]] || failed
