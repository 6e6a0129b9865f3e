#!/usr/bin/env bash
# `cpack -G DEB` makes a kestrin package with the right control fields, computed dependencies (none
# for the static binary) and every file in its place, and lintian finds neither errors nor warnings in
# it. The package is for the machine the binary is for, which need not be this one (a cross build).
# Usage: debian_package.sh BUILD_DIR SOURCE_DIR VERSION SANITIZED(ON/OFF) STATIC(ON/OFF)
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
version=$3
sanitized=$4
static=$5
case $sanitized in
    1 | ON | TRUE | YES) skip "packages are made from builds without sanitizers (this binary links their runtimes)" ;;
esac
case $static in
    1 | ON | TRUE | YES) static=true ;;
    *) static=false ;;
esac
require_tools cpack dpkg-deb gzip file
$static || require_tools dpkg-shlibdeps
make_workspace

# A restrictive umask on the packager's side must not leak into the package's directory modes.
(umask 077 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$workspace/out" >"$workspace/cpack.log" 2>&1) ||
    { cat "$workspace/cpack.log"; fail "cpack -G DEB failed"; finish; }
arch=$(debian_architecture "$build/kestrin")
deb=$workspace/out/kestrin_${version}_${arch}.deb
[[ -f $deb ]] || { ls "$workspace/out"; fail "no $deb"; finish; }

field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" kestrin "$(field Package)"
expect_eq "Version" "$version" "$(field Version)"
expect_eq "Architecture" "$arch" "$(field Architecture)"
expect_eq "Section" utils "$(field Section)"
expect_eq "Priority" optional "$(field Priority)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'name <address>': $(field Maintainer)"
# The bash completion needs the bash-completion package, which a minimal system lacks.
expect_eq "Recommends" bash-completion "$(field Recommends)"
expect_eq "Description synopsis" "copy .env files between git worktrees" "$(field Description | head -n 1)"
(($(field Description | wc -l) > 2)) || fail "Description has no extended description"

# Depends comes from dpkg-shlibdeps: versioned, and only the C and C++ runtimes (fmt and the JSON
# library are compiled in). The static binary needs nothing.
depends=$(field Depends)
if $static; then
    expect_eq "Depends of the static binary's package" "" "$depends"
else
    expect_eq "Depends names only the C and C++ runtimes" "$(printf '%s\n' libc6 libgcc-s1 libstdc++6)" \
        "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort)"
    [[ $depends =~ libc6\ \(\>=\ [0-9.]+\) && $depends =~ libstdc\+\+6\ \(\>=\ [0-9.]+\) ]] ||
        fail "Depends lacks computed versions: $depends"
fi

# The static binary's package adds lintian's overrides (see the note on it in cmake/Package.cmake).
overrides=""
$static && overrides="drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/kestrin"
expect_eq "files in the package" "$(sed "/^$/d" <<EOF_LIST | sort
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kestrin
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/kestrin
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kestrin/
-rw-r--r-- root/root ./usr/share/doc/kestrin/README.md
-rw-r--r-- root/root ./usr/share/doc/kestrin/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestrin/copyright
drwxr-xr-x root/root ./usr/share/doc/kestrin/examples/
-rwxr-xr-x root/root ./usr/share/doc/kestrin/examples/post-checkout
drwxr-xr-x root/root ./usr/share/fish/
drwxr-xr-x root/root ./usr/share/fish/vendor_completions.d/
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/kestrin.fish
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/kestrin.1.gz
drwxr-xr-x root/root ./usr/share/zsh/
drwxr-xr-x root/root ./usr/share/zsh/vendor-completions/
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_kestrin
${overrides}
EOF_LIST
)" "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort)"

# The unpacked files: the sources' contents, a stripped binary that runs, Debian's doc files.
unpacked=$workspace/root
dpkg-deb -x "$deb" "$unpacked"
for pair in usr/share/bash-completion/completions/kestrin:completions/kestrin.bash \
    usr/share/zsh/vendor-completions/_kestrin:completions/_kestrin \
    usr/share/fish/vendor_completions.d/kestrin.fish:completions/kestrin.fish \
    usr/share/doc/kestrin/README.md:README.md \
    usr/share/doc/kestrin/examples/post-checkout:contrib/post-checkout; do
    cmp -s "$unpacked/${pair%%:*}" "$source_dir/${pair#*:}" || fail "${pair%%:*} differs from ${pair#*:}"
done
gzip -dc "$unpacked/usr/share/man/man1/kestrin.1.gz" | cmp -s - "$source_dir/doc/kestrin.1" ||
    fail "kestrin.1.gz does not hold doc/kestrin.1"
# The binary for another machine runs only where an emulator is registered for it.
not_run=""
if [[ $arch == "$(dpkg --print-architecture)" ]] || "$build/kestrin" --version >/dev/null 2>&1; then
    expect_eq "packaged binary runs" "kestrin $version" "$("$unpacked/usr/bin/kestrin" --version)"
else
    not_run="this machine cannot run $arch binaries, so the packaged one was not run"
fi
[[ $(file -b "$unpacked/usr/bin/kestrin") == *", stripped"* ]] || fail "usr/bin/kestrin is not stripped"
expect_eq "architecture of usr/bin/kestrin" "$arch" "$(debian_architecture "$unpacked/usr/bin/kestrin")"
expect_eq "changelog.gz first line" "kestrin ($(field Version)) unstable; urgency=medium" \
    "$(gzip -dc "$unpacked/usr/share/doc/kestrin/changelog.gz" | head -n 1)"
copyright=$(cat "$unpacked/usr/share/doc/kestrin/copyright")
expect_eq "copyright header" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kestrin

Files: *
Copyright: $(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
License: Expat" "$(head -n 6 <<<"$copyright")"
# The licence paragraph is LICENSE from its first clause on, indented, with " ." for blank lines.
expect_eq "copyright licence text" "$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE")" \
    "$(tail -n +7 <<<"$copyright" | sed 's/^ //; s/^\.$//')"

# lintian runs once, last, since it is the slow part.
command -v lintian >/dev/null 2>&1 || {
    ((failures > 0)) || skip "package checks passed; lintian is not installed, so it was not run${not_run:+; $not_run}"
    finish
}
# Informational tags are accepted: hardening-no-bindnow and hardening-no-fortify-functions follow
# from the compiler flags, binary-has-unneeded-section from how CPack strips.
lintian_report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian reports errors or warnings"
grep -v 'running with root privileges' <<<"$lintian_report" | grep -E '^[EW]: ' || true

[[ -z $not_run ]] || ((failures > 0)) || skip "package checks and lintian passed; $not_run"
finish
