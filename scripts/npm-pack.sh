#!/usr/bin/env bash
# Packs the npm packages of this checkout into OUT_DIR, as `npm pack` names them:
#   kestrin-VERSION.tgz              the `kestrin` command (a small Node.js launcher), README, licence
#                                    and the example post-checkout hook; it names the two below as
#                                    optional dependencies of exactly its own version
#   kestrin-linux-x64-VERSION.tgz    the static x86-64 binary (X64_BINARY), for os linux, cpu x64
#   kestrin-linux-arm64-VERSION.tgz  the static aarch64 binary (ARM64_BINARY), for os linux, cpu arm64
# VERSION is the project's, from CMakeLists.txt. The binaries are stripped on the way in. npm packs
# with fixed time stamps and modes, so the same inputs give the same files, byte for byte.
# A binary given as "-" leaves its package out (the tests, where one build has only its own binary).
# Needs node and npm; uses no network.
# Usage: npm-pack.sh OUT_DIR X64_BINARY ARM64_BINARY
set -euo pipefail
if (($# != 3)); then
  echo "usage: $0 OUT_DIR X64_BINARY ARM64_BINARY" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
out=$(mkdir -p "$1" && cd "$1" && pwd)
declare -A binaries=([x64]=$2 [arm64]=$3)
declare -A machines=([x64]="X86-64" [arm64]="AArch64")
declare -A strip_tools=([x64]=strip [arm64]=aarch64-linux-gnu-strip)
for cpu in x64 arm64; do
  [[ ${binaries[$cpu]} != - ]] || unset "strip_tools[$cpu]"
done
for tool in node npm readelf "${strip_tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "npm-pack: $tool is not installed (scripts/install-deps.sh --release installs it)" >&2; exit 1; }
done
version=$(sed -n 's/^project(kestrin VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "npm-pack: no project(kestrin VERSION ...) in CMakeLists.txt" >&2; exit 1; }

stage=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-npm-pack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
# Files keep their modes in the package (npm makes each 0644, or 0755 when executable) whatever the
# umask of the checkout.
umask 022

# manifest TEMPLATE: the template's package.json with the version, and in the main package the
# platform packages as optional dependencies at that very version.
manifest() {
  VERSION=$version node -e '
    const manifest = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const version = process.env.VERSION;
    const result = {name: manifest.name, version, ...manifest};
    if (manifest.name === "kestrin") {
      result.optionalDependencies = {"kestrin-linux-x64": version, "kestrin-linux-arm64": version};
    }
    process.stdout.write(JSON.stringify(result, null, 2) + "\n");' "$1"
}

# pack DIR: npm pack of the staged DIR into $out, quiet unless it fails.
pack() {
  local log
  if ! log=$(cd "$1" && npm pack --pack-destination "$out" --cache "$stage/cache" --ignore-scripts 2>&1); then
    printf '%s\n' "$log" >&2
    echo "npm-pack: npm pack failed in $1" >&2
    exit 1
  fi
}

main=$stage/kestrin
mkdir -p "$main/bin"
manifest "$root/npm/kestrin/package.json" >"$main/package.json"
install -m 755 "$root/npm/kestrin/bin/kestrin" "$main/bin/kestrin"
install -m 755 "$root/contrib/post-checkout" "$main/post-checkout"
install -m 644 "$root/README.md" "$root/LICENSE" "$main/"
pack "$main"

for cpu in x64 arm64; do
  name=kestrin-linux-$cpu
  binary=${binaries[$cpu]}
  [[ $binary != - ]] || continue
  machine=$(readelf --file-header "$binary" 2>/dev/null | sed -n 's/^ *Machine: *//p') || true
  if [[ $machine != *"${machines[$cpu]}"* ]]; then
    echo "npm-pack: $name needs an ${machines[$cpu]} program; $binary is for ${machine:-no known machine}" >&2
    exit 1
  fi
  mkdir -p "$stage/$name/bin"
  manifest "$root/npm/$name/package.json" >"$stage/$name/package.json"
  "${strip_tools[$cpu]}" -o "$stage/$name/bin/kestrin" "$binary"
  chmod 755 "$stage/$name/bin/kestrin"
  install -m 644 "$root/LICENSE" "$stage/$name/"
  pack "$stage/$name"
done
