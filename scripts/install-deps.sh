#!/usr/bin/env bash
# Installs, on Debian 12 as root, whatever kestrin's build and tests need and the machine lacks.
# Idempotent and silent when everything is already there; runs `apt-get update` at most once, and
# while it installs, says how far it has got at least every 10 s.
# With no flag: what building the kestrin binary needs (the `package` and `static` presets, and
# scripts/run.sh, whose demo also uses git). The flags add:
#   --package  making the Debian package: dpkg-dev (dpkg-shlibdeps works out its dependencies) and
#              file (CPack inspects the binary with it)
#   --test     the test suites, the lint list, the fuzzers and the aarch64 build and its emulation
#              (this includes --package)
#   --bench    the benchmark's peers and tools
#   --release  what scripts/release.sh needs
set -euo pipefail

packages=(g++ cmake ninja-build libfmt-dev git)
package=(dpkg-dev file)
for flag in "$@"; do
  case "$flag" in
    --package) packages+=("${package[@]}") ;;
    # GoogleTest for the suites. util-linux: setpriv, for permission tests run as an unprivileged
    # user; procps: ps/kill helpers. strace: end-to-end tests make openat2 fail under it and count a
    # run's system calls where cost matters (they skip where it is missing or cannot trace). zsh, fish,
    # mandoc and man-db check the completions and the manual page; lintian the package; mmdebstrap
    # makes the empty Debian root in which the install ways are tried; btrfs-progs and xfsprogs make
    # the file systems on which identities and in-place writes on a full disk are tried.
    --test) packages+=(libgtest-dev util-linux procps clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
                       python3 zsh fish mandoc man-db lintian "${package[@]}" strace mmdebstrap btrfs-progs xfsprogs) ;;
    # The benchmark's peers and tools.
    --bench) packages+=(hyperfine rsync fd-find python3 time gnuplot-nox strace) ;;
    # Every release file: the aarch64 ones need Debian's cross compiler, the amd64 package's
    # dependencies are computed by dpkg-shlibdeps.
    --release) packages+=(g++-aarch64-linux-gnu "${package[@]}") ;;
    # The full benchmark's kernel tree (large: only for bench/run.sh without --quick).
    --bench-trees) packages+=(linux-source) ;;
    *) echo "install-deps: unknown flag $flag (use --package, --test, --bench, --bench-trees, --release)" >&2; exit 2 ;;
  esac
done
# libfuse3-dev and pkg-config build the FUSE file system the tests control.
if [[ " $* " == *" --test "* ]]; then packages+=(libfuse3-dev pkg-config); fi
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
  echo "install-deps: missing packages: ${missing[*]} (run scripts/install-deps.sh${*:+ $*} as root, or with sudo, to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# took SECONDS: a duration as people read it.
took() {
  if (($1 >= 60)); then printf '%d min %d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}

# apt_get WHAT ARGS...: runs apt-get ARGS, which takes minutes on a fresh machine, showing how far it
# has got: apt's own status lines (APT::Status-Fd) become one line when it starts downloading, when it
# starts installing, and every 10 s in between. Its output goes to a log, shown on failure.
apt_get() {
  local what=$1 log
  shift
  log=$(mktemp)
  if ! { apt-get -q "$@" -o APT::Status-Fd=3 3>&1 >"$log" 2>&1; } | {
    phase= last=0
    while IFS=: read -r kind _ percent description; do
      case $kind in
        dlstatus) now=downloading ;;
        pmstatus) now=installing ;;
        *) continue ;;
      esac
      if [[ $now != "$phase" ]] || ((SECONDS - last >= 10)); then
        echo "install-deps: $what: $now, ${percent%%.*}% ($(took "$SECONDS")): $description" >&2
        phase=$now last=$SECONDS
      fi
    done
  }; then
    cat "$log" >&2
    rm -f "$log"
    echo "install-deps: apt-get $* failed (its output above)" >&2
    exit 1
  fi
  rm -f "$log"
}

echo "install-deps: installing ${#missing[@]} packages and what they need: ${missing[*]}" >&2
SECONDS=0
apt_get "apt-get update" update
apt_get "apt-get install" install -y --no-install-recommends "${missing[@]}"
echo "install-deps: installed in $(took "$SECONDS")" >&2
