#!/usr/bin/env bash
# Installs what is missing, checks formatting and the lint list, then builds and runs every test
# suite in the release and the sanitizer (ASan + UBSan) builds, builds the fully static binary and
# checks it and its tarball, cross-builds the static aarch64 binary and checks it, its tarball and its
# package, and runs the end-to-end suite against it under qemu-user, builds the binary-only package
# build and tries every install way in an empty Debian root, then a short libFuzzer run of each fuzz
# target and the benchmark's smoke run on a 10k-entry tree. Exits non-zero on the first failure; ends
# with one line per skipped test and why. Every temporary file, the tools' own included, goes to
# build/tmp, emptied at the start.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --test --bench
rm -rf build/tmp
mkdir -p build/tmp
export TMPDIR=$root/build/tmp
skipped=$(mktemp)
# The empty Debian root that the install ways are tried in is made once and kept in build/package;
# making it is mostly waiting on the network, so it is made while the builds run. The test waits for
# it, and says why it skips when it could not be made.
bash tests/packaging/empty_root.sh --prepare "$root/build/package" >build/tmp/empty-root.log 2>&1 &

# run_tests PRESET: runs the preset's tests, and notes each skipped one with the reason its output
# gives (a packaging script's "SKIPPED: ..." line, or the message after GoogleTest's "Skipped").
run_tests() {
  local preset=$1 out status=0 name reason
  shift
  out=$(mktemp)
  ctest --preset "$preset" -j "$(nproc)" "$@" | tee "$out" || status=$?
  while read -r name; do
    reason=$(awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, "Test: ") + 6); next }
      current != name { next }
      /^SKIPPED: / { print substr($0, 10); exit }
      /: Skipped$/ { getline; print; exit }' "build/$preset/Testing/Temporary/LastTest.log")
    echo "skipped ($preset): $name: ${reason:-no reason given}" >>"$skipped"
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$out")
  rm -f "$out"
  return "$status"
}

scripts/build.sh release
echo "== lint: formatting and the lint list" >&2
scripts/lint.sh
for preset in release asan; do
  echo "== $preset: build" >&2
  scripts/build.sh "$preset"
  echo "== $preset: tests" >&2
  run_tests "$preset"
done
echo "== static: build, then check it stands alone (no shared library, the tarball, a run in an empty chroot)" >&2
scripts/build.sh static
run_tests static
echo "== static-aarch64: cross build, then its tarball and package (run in an empty chroot under qemu-user)" >&2
scripts/build.sh static-aarch64
emulation=true
why=$(scripts/aarch64-emulation.sh build/static-aarch64/kestrin) || emulation=false
run_tests static-aarch64
if $emulation; then
  echo "== static-aarch64 under qemu-user: the end-to-end suite (ptrace tests skip) and a differential run against the native binary" >&2
  KESTRIN_TEST_BINARY="$root/build/static-aarch64/kestrin" run_tests release -L e2e
else
  echo "== static-aarch64: the tests that run the aarch64 binary are skipped: $why" >&2
  echo "skipped (static-aarch64): the end-to-end suite under qemu-user: $why" >>"$skipped"
fi
echo "== package: build the binary alone, then install it every way the README gives in an empty Debian root" >&2
scripts/build.sh package
run_tests package
echo "== fuzz: corpus replay and 30 s per target (clang, libFuzzer)" >&2
CTEST_PARALLEL_LEVEL=2 scripts/fuzz.sh 30
echo "== benchmark smoke run: the 10k tree, every tool's copy checked" >&2
bench/run.sh --quick --kestrin "$root/build/release/kestrin"
echo "== all test suites passed" >&2
if [[ -s $skipped ]]; then
  echo "== skipped tests, and why" >&2
  cat "$skipped" >&2
fi
rm -f "$skipped"
