#!/usr/bin/env bash
# Installs what is missing, checks formatting and the lint list, then builds and runs every test
# suite in the release and the sanitizer (ASan + UBSan) builds, builds the fully static binary and
# checks it and its tarball, cross-builds the static aarch64 binary and checks it, its tarball and its
# package, and runs the end-to-end suite against it under qemu-user, builds the binary-only package
# build and tries every install way in an empty Debian root, then a short libFuzzer run of each fuzz
# target and the benchmark's smoke run on a 10k-entry tree. Exits non-zero on the first failure.
# Each stage opens with a line that gives the time since the start ("== [3m12s] asan: tests"); the
# builds and the suites show their own progress, and a step that prints nothing for 30 s is said to
# be still running. Whether the run passes or fails, it ends with one line per skipped test and why,
# one per failed test, and the verdict: "all test suites passed" only when every stage ran and
# passed. Stopped by SIGINT (Ctrl-C), SIGTERM (`timeout`, a CI time limit) or SIGHUP, it stops the
# stage's commands, says in which stage and by what it was stopped and exits with 128 + the signal's
# number. Every temporary file, the tools' own included, goes to build/tmp, emptied at the start;
# only where uid 65534 cannot reach build/tmp (a clone in root's home or below `mktemp -d`) do the
# tests that run as that user lay their files in /tmp, /dev/shm or /var/tmp, and remove them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
started=$EPOCHSECONDS
stage="start"
stopped_by=
completed=0
stage_pid=
prepare_pid=
skipped=
failed=
registered_here=

# The time since the start, as 3m12s.
elapsed() {
  local seconds=$((EPOCHSECONDS - started))
  printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}

# begin TEXT: a new stage, announced with the time since the start.
begin() {
  stage=$1
  echo "== [$(elapsed)] $stage" >&2
}

# in_own_group COMMAND...: starts COMMAND in the background in a process group of its own, its pid
# (the group's) in $!, so that a signal stops all it started, and it reads nothing from the terminal.
in_own_group() {
  set -m
  "$@" </dev/null &
  set +m
}

# follow LOG COMMAND...: runs COMMAND with its output (both streams) shown on stderr as it comes, and
# appended to LOG unless LOG is empty; after 30 s without a line, says that the stage is still
# running. Returns COMMAND's status. It runs in the background, waited for, so that a signal to this
# script is acted on at once, not when COMMAND ends.
follow() {
  local status
  in_own_group follow_inline "$@"
  stage_pid=$!
  status=0
  wait "$stage_pid" || status=$?
  stage_pid=
  return "$status"
}
follow_inline() {
  local log=$1 line pending="" status
  shift
  set +e
  "$@" 2>&1 | while :; do
    if IFS= read -r -t 30 line; then
      printf '%s\n' "$line" >&2
      [[ -z $log ]] || printf '%s%s\n' "$pending" "$line" >>"$log"
      pending=""
    elif (($? > 128)); then
      # A line cut short by the timeout is shown as it stands, and logged whole once it ends.
      if [[ -n $line ]]; then
        printf '%s\n' "$line" >&2
        pending+=$line
      fi
      echo "== [$(elapsed)] $stage: still running" >&2
    else
      [[ -z $line ]] || printf '%s\n' "$line" >&2
      [[ -z $log || -z $pending$line ]] || printf '%s%s\n' "$pending" "$line" >>"$log"
      break
    fi
  done
  status=${PIPESTATUS[0]}
  set -e
  return "$status"
}

# The closing account, printed however the run ends: the skipped tests, the failed ones, the verdict.
# Whatever still runs in the background is stopped first.
finish() {
  local status=$?
  [[ -z $prepare_pid ]] || kill -TERM -- "-$prepare_pid" 2>/dev/null || true
  if [[ -n $skipped && -s $skipped ]]; then
    echo "== skipped tests, and why" >&2
    cat "$skipped" >&2
  fi
  if [[ -n $failed && -s $failed ]]; then
    echo "== failed tests" >&2
    cat "$failed" >&2
  fi
  # Other runs on this machine (another checkout, a container on the same kernel) may be using the
  # registration by now, so it stays, and the way to undo it is said.
  if [[ -n $registered_here ]]; then
    echo "== qemu-aarch64 stays registered with binfmt_misc, for aarch64 programs to run here; to remove it: echo -1 >$binfmt_entry" >&2
  fi
  if [[ -n $stopped_by ]]; then
    echo "== [$(elapsed)] stopped by $stopped_by in the stage: $stage (exit status $status)" >&2
  elif ((status == 0 && completed == 1)); then
    echo "== [$(elapsed)] all test suites passed" >&2
  else
    ((status != 0)) || status=1
    echo "== [$(elapsed)] failed in the stage: $stage (exit status $status)" >&2
  fi
  [[ -z $skipped ]] || rm -f "$skipped" "$failed"
  exit "$status"
}
trap finish EXIT

# stop SIGNAL: the run was stopped from outside. The stage's commands get the same signal (a
# Ctrl-C reaches only this script's process group, `timeout` only this script), and the run ends with
# 128 + the signal's number, after the closing account.
stop() {
  stopped_by=SIG$1
  trap '' INT TERM HUP
  if [[ -n $stage_pid ]]; then
    kill -s "$1" -- "-$stage_pid" 2>/dev/null || true
    wait "$stage_pid" 2>/dev/null || true
  fi
  exit $((128 + $(kill -l "$1")))
}
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the signal's name is fixed here, on purpose
  trap "stop $signal" "$signal"
done

begin "install: what the suites need and the machine lacks"
follow "" scripts/install-deps.sh --test --bench
rm -rf build/tmp
mkdir -p build/tmp
export TMPDIR=$root/build/tmp
skipped=$(mktemp)
failed=$(mktemp)

# The empty Debian root that the install ways are tried in is made once and kept in build/package;
# making it is mostly waiting on the network, so it is made while the builds run. The test waits for
# it, and says why it skips when it could not be made.
in_own_group bash tests/packaging/empty_root.sh --prepare "$root/build/package" >build/tmp/empty-root.log 2>&1
prepare_pid=$!

# build PRESET: configures and builds the preset, with the build's own progress.
build() {
  follow "" cmake --preset "$1"
  follow "" cmake --build --preset "$1"
}

# run_tests PRESET: runs the preset's tests, and notes each skipped one with the reason its output
# gives (a packaging script's "SKIPPED: ..." line, or the message after GoogleTest's "Skipped"), and
# each failed one.
run_tests() {
  local preset=$1 out status=0 name reason
  shift
  out=$(mktemp)
  follow "$out" ctest --preset "$preset" -j "$(nproc)" "$@" || status=$?
  while read -r name; do
    reason=$(awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, "Test: ") + 6); next }
      current != name { next }
      /^SKIPPED: / { print substr($0, 10); exit }
      /: Skipped$/ { getline; print; exit }' "build/$preset/Testing/Temporary/LastTest.log")
    echo "skipped ($preset): $name: ${reason:-no reason given}" >>"$skipped"
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$out")
  awk -v preset="$preset" '
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); print "failed (" preset "): " $0; next }
    { listing = 0 }' "$out" >>"$failed"
  rm -f "$out"
  return "$status"
}

begin "release: build"
build release
begin "lint: formatting and the lint list"
follow "" scripts/lint.sh
for preset in release asan; do
  begin "$preset: build"
  build "$preset"
  begin "$preset: tests"
  run_tests "$preset"
done
begin "static: build, then check it stands alone (no shared library, the tarball, a run in an empty chroot)"
build static
run_tests static
begin "static-aarch64: cross build, then its tarball and package (run in an empty chroot under qemu-user)"
build static-aarch64
emulation=true
binfmt_entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
[[ -e $binfmt_entry ]] || registered_here=1
why=$(scripts/aarch64-emulation.sh build/static-aarch64/kestrin) || emulation=false
[[ -e $binfmt_entry ]] || registered_here=
run_tests static-aarch64
if $emulation; then
  begin "static-aarch64 under qemu-user: the end-to-end suite (ptrace tests skip) and a differential run against the native binary"
  KESTRIN_TEST_BINARY="$root/build/static-aarch64/kestrin" run_tests release -L e2e
else
  echo "== [$(elapsed)] static-aarch64: the tests that run the aarch64 binary are skipped: $why" >&2
  echo "skipped (static-aarch64): the end-to-end suite under qemu-user: $why" >>"$skipped"
fi
begin "package: build the binary alone, then install it every way the README gives in an empty Debian root"
build package
run_tests package
begin "fuzz: corpus replay and 30 s per target (clang, libFuzzer)"
CTEST_PARALLEL_LEVEL=2 follow "" scripts/fuzz.sh 30
begin "benchmark smoke run: the 10k tree, every tool's copy checked"
follow "" bench/run.sh --quick --kestrin "$root/build/release/kestrin"
wait "$prepare_pid" 2>/dev/null || true
prepare_pid=
stage="the closing account"
completed=1
