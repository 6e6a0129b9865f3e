#!/usr/bin/env bash
# Rebuilds the benchmark trees and times kestrin against the limit walker and its peers; rewrites the
# results in doc/benchmarks.md. Generated trees and results stay in bench/work/ (not in git).
#
#   bench/run.sh                 everything: installs what is missing, builds the release binary, all trees
#   bench/run.sh --quick         the 10k tree only, few runs, no installs; checks every copy and exits 1
#                                when kestrin's is wrong (under 30 s; what CI runs)
#   bench/run.sh --kestrin PATH  time that binary instead of building build/release/kestrin
#   bench/run.sh --reuse-trees   keep trees already built in bench/work/trees
#   bench/run.sh --trees a,b     a subset: synthetic-10k,synthetic-100k,synthetic-1m,worktrees-100k,
#                                chain-5000,chain-env-1000,chain-env-5000,flat-200k,linux,npm (the other
#                                trees' results are kept)
# BENCH_WORK=DIR puts trees and results there instead (default bench/work, bench/work/quick for --quick).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"

quick=0
kestrin=""
pass=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1; pass+=(--quick) ;;
    --kestrin) kestrin="$2"; shift ;;
    --reuse-trees) pass+=(--reuse-trees) ;;
    --trees) pass+=(--trees "$2"); shift ;;
    *) echo "usage: bench/run.sh [--quick] [--kestrin PATH] [--reuse-trees] [--trees a,b]" >&2; exit 2 ;;
  esac
  shift
done

# The quick run has its own work directory, so that it can run while a full run is under way.
if [[ $quick -eq 1 ]]; then
  work="${BENCH_WORK:-$bench/work/quick}"
else
  work="${BENCH_WORK:-$bench/work}"
  "$root/scripts/install-deps.sh" --bench --bench-trees
fi
if [[ -z "$kestrin" ]]; then
  # Only the binary is needed here, not the test suites.
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target kestrin >/dev/null)
  kestrin="$root/build/release/kestrin"
fi

mkdir -p "$work/bin"
cc -O2 -Wall -Wextra -Werror -o "$work/bin/limit" "$bench/limit.c"

python=/usr/bin/python3
[[ -x $python ]] || python=python3
umask 022
export PYTHONDONTWRITEBYTECODE=1
exec "$python" "$bench/bench.py" --kestrin "$kestrin" --limit "$work/bin/limit" --work "$work" "${pass[@]}"
