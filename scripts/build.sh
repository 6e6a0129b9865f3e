#!/usr/bin/env bash
# Configures and builds one preset (default: release) in build/PRESET; given a BUILD_DIR as well, a
# fresh build of the binary alone (no test suites) there, as a release is made. Says how far it has
# got, the build's step count at least every 10 s and the time taken, and nothing when there is
# nothing to do; the compiler's output only on failure.
# Usage: build.sh [PRESET [BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
if [[ $# -ge 2 ]]; then
  dir=$2
  configure=(cmake --preset "$preset" -B "$dir" -DKESTRIN_BUILD_TESTS=OFF)
  build=(cmake --build "$dir" --target kestrin)
else
  dir=build/$preset
  configure=(cmake --preset "$preset")
  build=(cmake --build --preset "$preset")
fi

# A build directory that root made (`sudo scripts/run.sh` in one's own clone) cannot be written by
# anyone else, and cmake's complaint names a file, not the cause or the cure.
unwritable=
if [[ $# -lt 2 && -e build ]]; then
  unwritable=$(find build -maxdepth 0 ! -writable)
  [[ -n $unwritable || ! -e $dir ]] || unwritable=$(find "$dir" -maxdepth 2 ! -writable -print -quit)
fi
if [[ -n $unwritable ]]; then
  echo "build: $unwritable is not writable by $(id -un) (made by root, perhaps with sudo?): run 'sudo chown -R $(id -un): build' or 'sudo rm -rf build', then this again" >&2
  exit 1
fi

# took SECONDS: a duration as people read it.
took() {
  if (($1 >= 60)); then printf '%d min %d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
SECONDS=0
failed() {
  cat "$log" >&2
  echo "build: the $preset build failed" >&2
  exit 1
}
if [[ ! -f $dir/CMakeCache.txt ]]; then
  echo "build: configuring $dir (preset $preset)" >&2
fi
"${configure[@]}" >"$log" 2>&1 || failed
# Ninja writes "[done/total] what" for each step; its first step, its last and one every 10 s are
# shown. No step means nothing to do, and nothing is said.
{ "${build[@]}" 2>&1 | tee -a "$log" | {
  steps=0 last=0
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    done_steps=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if ((steps == 0)); then
      echo "build: building $dir ($total steps)" >&2
    elif ((SECONDS - last >= 10 || done_steps == total)); then
      echo "build: $dir: $done_steps/$total ($(took "$SECONDS")): ${BASH_REMATCH[3]}" >&2
    else
      steps=$((steps + 1))
      continue
    fi
    steps=$((steps + 1)) last=$SECONDS
  done
  ((steps == 0)) || echo "build: $dir built in $(took "$SECONDS")" >&2
}; } || failed
