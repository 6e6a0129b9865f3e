#!/usr/bin/env bash
# `cmake --install` puts every file in its place under the prefix, inside DESTDIR, with the right
# modes and the sources' exact contents, and the installed binary runs.
# Usage: install.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
make_workspace
# The modes checked below are those an install gets under the usual umask.
umask 022

# completion_dirs PREFIX: where the zsh and the fish completion go for PREFIX, relative to DESTDIR.
# Each shell must find its file there with no configuration: Debian's zsh reads vendor-completions
# under /usr and site-functions under /usr/local; fish reads /usr/local/share only when
# XDG_DATA_DIRS names it, so under /usr/local its file goes to /etc/fish/completions.
completion_dirs() {
    local p=${1#/}
    case $1 in
        /usr) echo "$p/share/zsh/vendor-completions $p/share/fish/vendor_completions.d" ;;
        /usr/local) echo "$p/share/zsh/site-functions etc/fish/completions" ;;
        *) echo "$p/share/zsh/site-functions $p/share/fish/vendor_completions.d" ;;
    esac
}

# expected_tree PREFIX: what the install must create below DESTDIR, as "mode path" lines.
expected_tree() {
    local p=${1#/} zsh fish
    read -r zsh fish < <(completion_dirs "$1")
    sort <<EOF_TREE
755 $p/bin/kestrin
644 $p/share/man/man1/kestrin.1
644 $p/share/bash-completion/completions/kestrin
644 $zsh/_kestrin
644 $fish/kestrin.fish
644 $p/share/doc/kestrin/README.md
644 $p/share/doc/kestrin/LICENSE
755 $p/share/doc/kestrin/examples/post-checkout
EOF_TREE
}

# check_install DESTDIR PREFIX: the files, their modes and contents, and the binary.
check_install() {
    local dest=$1 prefix=$2 zsh fish
    read -r zsh fish < <(completion_dirs "$prefix")
    expect_eq "files installed for prefix $prefix" "$(expected_tree "$prefix")" \
        "$(cd "$dest" && find . -type f -printf '%m %P\n' | sort)"
    expect_eq "directories made for prefix $prefix are 0755" "" \
        "$(cd "$dest" && find . -mindepth 1 -type d ! -perm 755 -printf '%m %P\n')"
    local pair installed original
    for pair in $(installed_sources "${prefix#/}" "$zsh" "$fish"); do
        installed=$dest/${pair%%:*}
        original=$source_dir/${pair#*:}
        [[ ! -f $installed ]] || cmp -s "$installed" "$original" || fail "$installed differs from $original"
    done
    expect_eq "installed binary runs" "$("$build/kestrin" --version)" "$("$dest$prefix/bin/kestrin" --version 2>&1)"
}

# Explicit prefixes, staged under DESTDIR as a package build does: one of the shells' own, and any
# other.
for prefix in /usr /usr/local /opt/kestrin; do
    DESTDIR=$workspace/explicit$prefix cmake --install "$build" --prefix "$prefix" >/dev/null
    check_install "$workspace/explicit$prefix" "$prefix"
done
# A trailing slash names the same prefix.
DESTDIR=$workspace/slash cmake --install "$build" --prefix /usr/local/ >/dev/null
check_install "$workspace/slash" /usr/local

# The configured CMAKE_INSTALL_PREFIX (/usr/local unless the build set another).
prefix=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p')
DESTDIR=$workspace/default cmake --install "$build" >/dev/null
check_install "$workspace/default" "$prefix"

finish
