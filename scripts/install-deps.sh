#!/usr/bin/env bash
# Installs, on Debian 12 as root, whatever kestrin's build and tests need and the machine lacks.
# Idempotent and silent when everything is already there; runs `apt-get update` at most once.
# --test adds what the test suites need, --bench what the benchmark needs, --release what
# scripts/release.sh needs.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libfmt-dev libgtest-dev
  util-linux    # setpriv, for permission tests run as an unprivileged user
  procps        # ps/kill helpers used by the tests
)
for flag in "$@"; do
  case "$flag" in
    # Only the test command needs these. strace: end-to-end tests make openat2 fail under it and
    # count a run's system calls where cost matters (they skip where it is missing or cannot trace).
    --test) packages+=(clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16 python3 zsh fish mandoc man-db lintian dpkg-dev file strace) ;;
    # The benchmark's peers and tools.
    --bench) packages+=(hyperfine rsync fd-find python3 time gnuplot-nox strace) ;;
    # Every release file: the aarch64 ones need Debian's cross compiler, the amd64 package's
    # dependencies are computed by dpkg-shlibdeps.
    --release) packages+=(g++-aarch64-linux-gnu dpkg-dev) ;;
    # The full benchmark's kernel tree (large: only for bench/run.sh without --quick).
    --bench-trees) packages+=(linux-source) ;;
    *) echo "install-deps: unknown flag $flag (use --test, --bench, --bench-trees, --release)" >&2; exit 2 ;;
  esac
done
# mkfs.vfat, for the interrupt test on a vfat image: a file system without unnamed temporary files.
if [[ " $* " == *" --test "* ]]; then packages+=(dosfstools); fi
# The aarch64 build and its tests: Debian's cross compiler, and qemu-user to run what it makes
# (scripts/aarch64-emulation.sh registers it with binfmt_misc).
if [[ " $* " == *" --test "* ]]; then packages+=(g++-aarch64-linux-gnu qemu-user-static); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
