#!/usr/bin/env bash
# Builds every release file of the checked-out commit, each in a fresh build directory, into dist/:
#   kestrin-VERSION-linux-x86_64.tar.gz   the static x86-64 binary with the manual page, completions,
#   kestrin-VERSION-linux-aarch64.tar.gz  README, licence and example hook; the same for 64-bit ARM
#   kestrin_VERSION_amd64.deb             the release build, depending on the C and C++ runtimes
#   kestrin_VERSION_arm64.deb             the static aarch64 binary, depending on nothing
#   kestrin-VERSION.tgz, kestrin-linux-x64-VERSION.tgz, kestrin-linux-arm64-VERSION.tgz
#                                         the npm packages (scripts/npm-pack.sh; npm stamps their
#                                         files with its own fixed time)
#   SHA256SUMS                            their checksums: `sha256sum -c SHA256SUMS` in dist/ checks them
# and checks the sums. Every time stamp in the files is the commit's (SOURCE_DATE_EPOCH) and the gzip
# headers hold none, so the same commit built again here gives the same files, byte for byte.
# What it needs (git and the cross compiler among it) is installed first, when run as root. Says how
# far it has got, a line at least every 10 s.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/progress.sh
SECONDS=0
writable_or_stop release dist dist
scripts/install-deps.sh --release
# Root in another user's clone (through su or sudo) reads the commit as that user: git refuses a
# repository of another owner to root, rightly, since its configuration can name programs to run
# (a file system monitor, filters); run as its owner, they run as that user, as for any git command
# there.
owner=$(stat -c %u .)
if [[ $(id -u) -eq 0 && $owner != 0 ]]; then
  owner_group=$(stat -c %g .)
  owner_home=$(getent passwd "$owner" | cut -d: -f6) || owner_home=/
  git() { setpriv --reuid="$owner" --regid="$owner_group" --clear-groups env HOME="$owner_home" git "$@"; }
fi
if ! status=$(git status --porcelain 2>&1); then
  echo "release: $root is not a git checkout that git here can read, and a release is built from a commit: $status" >&2
  exit 1
fi
if [[ -n $status ]]; then
  echo "release: the work tree has changes that are not committed; a release is built from a commit" >&2
  git status --short >&2
  exit 1
fi
export LC_ALL=C
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
# pack PRESET GENERATOR: configures and builds the binary of PRESET in a fresh directory (no test
# suites) and packs it with CPack's GENERATOR into dist/.
pack() {
  local build=$work/$1 log=$work/$1.log
  echo "release: $1 → $2 ($(took "$SECONDS") so far)" >&2
  scripts/build.sh "$1" "$build"
  if ! quiet_step "release: packing $1 ($2)" "$log" cpack --config "$build/CPackConfig.cmake" -G "$2" -B "$work/out-$1"; then
    cat "$log" >&2
    echo "release: packing $1 failed" >&2
    exit 1
  fi
  find "$work/out-$1" -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.deb' \) -exec mv -t dist {} +
}

rm -rf dist
mkdir dist
pack static TGZ
pack static-aarch64 TGZ
pack release DEB
pack static-aarch64 DEB
# The npm packages kestrin, kestrin-linux-x64 and kestrin-linux-arm64, from the static binaries.
echo "release: npm packages ($(took "$SECONDS") so far)" >&2
scripts/npm-pack.sh dist "$work/static/kestrin" "$work/static-aarch64/kestrin"

cd dist
files=(*)
if [[ ${#files[@]} -ne 7 ]]; then
  echo "release: expected 7 files in dist/, found: ${files[*]}" >&2
  exit 1
fi
sha256sum -- "${files[@]}" >SHA256SUMS
sha256sum -c SHA256SUMS >&2
echo "release: dist/ holds the release of $(git log -1 --format='%h (%cs)'), made in $(took "$SECONDS"):" >&2
ls -l >&2
