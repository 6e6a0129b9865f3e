#!/usr/bin/env bash
# The static build stands alone: the binary is for the expected machine, has no program interpreter
# and needs no shared library, `cpack -G TGZ` packs exactly the installed files under one top-level
# directory, and the packed binary copies a tree correctly inside a chroot that holds nothing but
# itself and that tree (no libc, no /proc, no /dev). A binary for another machine (a cross build) runs
# only where an emulator is registered for it with binfmt_misc (scripts/aarch64-emulation.sh).
# Usage: static_binary.sh BUILD_DIR SOURCE_DIR VERSION PROCESSOR (as uname -m names it)
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
version=$3
processor=$4
require_tools readelf file cpack tar gzip chroot
make_workspace
case $processor in
    x86_64) machine="x86-64" ;;
    aarch64) machine="ARM aarch64" ;;
    *) machine="$processor" ;;
esac

# check_standalone BINARY: an ELF executable with neither PT_INTERP nor DT_NEEDED.
check_standalone() {
    local headers dynamic
    headers=$(readelf --program-headers --wide "$1") || { fail "readelf cannot read $1"; return; }
    # Guards the two absence checks below against output that holds nothing at all.
    [[ $headers == *" LOAD "* ]] || fail "$1 has no loadable segment: not the executable expected"
    [[ $headers != *" INTERP "* ]] || fail "$1 names a program interpreter: $(grep -A1 ' INTERP ' <<<"$headers")"
    dynamic=$(readelf --dynamic --wide "$1")
    expect_eq "shared libraries $1 needs" "" "$(grep NEEDED <<<"$dynamic" || true)"
    [[ $(file -b "$1") =~ (static-pie|statically)\ linked ]] || fail "file does not call $1 static: $(file -b "$1")"
    [[ $(file -b "$1") == *", $machine,"* ]] || fail "$1 is not for $machine: $(file -b "$1")"
}

check_standalone "$build/kestrin"
name=kestrin-$version-linux-$processor
# Whether the binary can run here: always on its own machine, elsewhere only under emulation.
not_run=""
if [[ $processor == "$(uname -m)" ]] || "$build/kestrin" --version >/dev/null 2>&1; then
    expect_eq "version" "kestrin $version" "$("$build/kestrin" --version)"
else
    not_run="this machine cannot run $processor binaries (no emulator registered with binfmt_misc)"
fi

# A restrictive umask on the packager's side must not leak into the archive's directory modes.
(umask 077 && cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$workspace/out" >"$workspace/cpack.log" 2>&1) ||
    { cat "$workspace/cpack.log"; fail "cpack -G TGZ failed"; finish; }
tarball=$workspace/out/$name.tar.gz
[[ -f $tarball ]] || { ls "$workspace/out"; fail "no $name.tar.gz"; finish; }

expect_eq "members of $name.tar.gz" "$(sed "s|@|$name|" <<'EOF_LIST' | sort
drwxr-xr-x @/bin/
-rwxr-xr-x @/bin/kestrin
drwxr-xr-x @/share/
drwxr-xr-x @/share/bash-completion/
drwxr-xr-x @/share/bash-completion/completions/
-rw-r--r-- @/share/bash-completion/completions/kestrin
drwxr-xr-x @/share/doc/
drwxr-xr-x @/share/doc/kestrin/
-rw-r--r-- @/share/doc/kestrin/LICENSE
-rw-r--r-- @/share/doc/kestrin/README.md
drwxr-xr-x @/share/doc/kestrin/examples/
-rwxr-xr-x @/share/doc/kestrin/examples/post-checkout
drwxr-xr-x @/share/fish/
drwxr-xr-x @/share/fish/vendor_completions.d/
-rw-r--r-- @/share/fish/vendor_completions.d/kestrin.fish
drwxr-xr-x @/share/man/
drwxr-xr-x @/share/man/man1/
-rw-r--r-- @/share/man/man1/kestrin.1
drwxr-xr-x @/share/zsh/
drwxr-xr-x @/share/zsh/site-functions/
-rw-r--r-- @/share/zsh/site-functions/_kestrin
EOF_LIST
)" "$(tar -tvzf "$tarball" | awk '{print $1, $6}' | sort)"

# The unpacked files hold the sources' contents; the binary is stripped and stands alone too.
tar -xzf "$tarball" -C "$workspace"
unpacked=$workspace/$name
for pair in $(installed_sources "" share/zsh/site-functions share/fish/vendor_completions.d); do
    cmp -s "$unpacked/${pair%%:*}" "$source_dir/${pair#*:}" || fail "${pair%%:*} differs from ${pair#*:}"
done
check_standalone "$unpacked/bin/kestrin"
[[ $(file -b "$unpacked/bin/kestrin") == *", stripped"* ]] || fail "bin/kestrin is not stripped"

# The packed binary in a chroot holding only it and a small tree. chroot needs root; the checks above
# stand on their own.
if [[ -n $not_run ]]; then
    ((failures > 0)) || skip "binary and archive checks passed; $not_run, so the chroot run was not made"
    finish
fi
if [[ $(id -u) -ne 0 ]]; then
    ((failures > 0)) || skip "binary and archive checks passed; the chroot run needs root"
    finish
fi
jail=$workspace/jail
mkdir -p "$jail"
cp "$unpacked/bin/kestrin" "$jail/kestrin"
# put PATH MODE CONTENTS: a file of the tree, below $jail/src.
put() {
    mkdir -p "$(dirname "$jail/src/$1")"
    printf '%s' "$3" >"$jail/src/$1"
    chmod "$2" "$jail/src/$1"
}
put .env 600 $'ROOT=1\n'
put apps/web/.env.local 640 $'API_KEY=local\n'
put apps/web/.env.production.local 444 ''
put packages/api/deep/er/.env.development 604 $'PORT=4000\n'
put packages/api/.env.big 644 "$(seq 1 50000)"  # larger than one read buffer
# Not dotenv files, or inside .git: never copied.
put .envrc 644 $'use nix\n'
put apps/web/.env-local 644 $'X=1\n'
put .git/.env 600 $'GIT=1\n'
copied=(.env apps/web/.env.local apps/web/.env.production.local packages/api/.env.big
    packages/api/deep/er/.env.development)

expect_eq "files in the chroot before the run" "$(printf '%s\n' kestrin src | sort)" \
    "$(find "$jail" -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)"
status=0
out=$(chroot "$jail" /kestrin --source /src --target /dst --format json 2>"$workspace/err") || status=$?
expect_eq "exit status in the chroot" 0 "$status"
expect_eq "standard error in the chroot" "" "$(cat "$workspace/err")"
# Files come out in the order the walk meets them, which the file system decides: compare as sets.
expect_eq "first line" "Copying .env files..." "$(head -n 1 <<<"$out")"
expect_eq "progress lines" "$(printf 'Copied %s\n' "${copied[@]}" | sort)" "$(sed '1d;$d' <<<"$out" | sort)"
summary=$(tail -n 1 <<<"$out")
[[ $summary =~ ^\{\"copied\":${#copied[@]},\"failed\":0,\"files\":\[(.*)\]\}$ ]] ||
    fail "summary is not the JSON expected: $summary"
expect_eq "files in the summary" "$(printf '"%s"\n' "${copied[@]}" | sort)" \
    "$(tr ',' '\n' <<<"${BASH_REMATCH[1]:-}" | sort)"
expect_eq "copied files and their modes" \
    "$(cd "$jail/src" && for f in "${copied[@]}"; do stat -c '%a %n' "$f"; done | sort)" \
    "$(cd "$jail/dst" && find . -type f -printf '%m %P\n' | sort)"
for f in "${copied[@]}"; do
    cmp -s "$jail/src/$f" "$jail/dst/$f" || fail "dst/$f differs from src/$f"
done

finish
