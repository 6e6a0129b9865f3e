#!/usr/bin/env bash
# Installs what is missing, checks formatting and the lint list, then builds and runs every test
# suite in the release and the sanitizer (ASan + UBSan) builds, builds the fully static binary and
# checks it and its tarball, cross-builds the static aarch64 binary and checks it, its tarball and its
# package, and runs the end-to-end suite against it under qemu-user, then a short libFuzzer run of each
# fuzz target and the benchmark's smoke run on a 10k-entry tree. Exits non-zero on the first failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --test --bench
scripts/build.sh release
echo "== lint: formatting and the lint list" >&2
scripts/lint.sh
for preset in release asan; do
  echo "== $preset: build" >&2
  scripts/build.sh "$preset"
  echo "== $preset: tests" >&2
  ctest --preset "$preset" -j "$(nproc)"
done
echo "== static: build, then check it stands alone (no shared library, the tarball, a run in an empty chroot)" >&2
scripts/build.sh static
ctest --preset static
echo "== static-aarch64: cross build, then its tarball and package (run in an empty chroot under qemu-user)" >&2
scripts/build.sh static-aarch64
emulation=true
why=$(scripts/aarch64-emulation.sh build/static-aarch64/kestrin) || emulation=false
ctest --preset static-aarch64
if $emulation; then
  echo "== static-aarch64 under qemu-user: the end-to-end suite (ptrace tests skip) and a differential run against the native binary" >&2
  KESTRIN_TEST_BINARY="$root/build/static-aarch64/kestrin" ctest --preset release -L e2e -j "$(nproc)"
else
  echo "== static-aarch64: the tests that run the aarch64 binary are skipped: $why" >&2
fi
echo "== fuzz: corpus replay and 30 s per target (clang, libFuzzer)" >&2
CTEST_PARALLEL_LEVEL=2 scripts/fuzz.sh 30
echo "== benchmark smoke run: the 10k tree, every tool's copy checked" >&2
bench/run.sh --quick --kestrin "$root/build/release/kestrin"
echo "== all test suites passed" >&2
