#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and fuzzes each for the given number of
# seconds: `scripts/fuzz.sh` alone runs 600 seconds (ten minutes) per target, a real run;
# `scripts/fuzz.sh 30` is the short run for tests. The targets run one after the other (set
# CTEST_PARALLEL_LEVEL=2 to run two at once). Each first replays its seeds from fuzz/corpus/<target>,
# which are never changed, and keeps the new inputs it finds in build/fuzz/fuzz/corpus/<target>,
# where later runs pick them up. An input that breaks a check is saved as
# build/fuzz/fuzz/artifacts/<target>-crash-*; run build/fuzz/fuzz/kestrin_fuzz_<target> on it to
# see the failure again. KESTRIN_FUZZ_CXX chooses the compiler (default clang++-16).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/progress.sh
seconds="${1:-600}"
build=build/fuzz
log=$(mktemp)
trap 'rm -f "$log" "$log.status"' EXIT

# Warnings stay warnings here: the normal builds hold the code to -Werror with GCC already, and a
# warning only clang gives must not stop the fuzzing.
fuzz_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${KESTRIN_FUZZ_CXX:-clang++-16}" \
    -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_FUZZ=ON -DKESTRIN_BUILD_TESTS=OFF -DKESTRIN_WERROR=OFF \
    -DKESTRIN_FUZZ_SECONDS="$seconds" &&
    cmake --build "$build" --target kestrin_fuzzers
}
if ! quiet_step "fuzz: building the fuzz targets in $build" "$log" fuzz_build; then
  cat "$log" >&2
  echo "fuzz: the fuzz build failed" >&2
  exit 1
fi

status=0
ctest --test-dir "$build/fuzz" --output-on-failure --no-tests=error || status=$?
# One line per target: how many inputs it ran, and how many its scratch corpus holds now.
while read -r target runs elapsed; do
  kept=$(find "$build/fuzz/corpus/$target" -type f | wc -l)
  echo "fuzz: $target: $runs runs in $elapsed s, scratch corpus $kept inputs" >&2
done < <(awk '/^[0-9]+\/[0-9]+ Test: fuzz\./ { target = substr($3, 6) }
              /^Done [0-9]+ runs in/ { print target, $2, $5 }' "$build/fuzz/Testing/Temporary/LastTest.log")
exit "$status"
