# Helpers sourced by the packaging test scripts. A script ends with status 0 (passed), 77 (skipped:
# ctest reports it as such) or 1 (failed, with what was expected next to what was found).

set -euo pipefail

failures=0

# skip MESSAGE: ends the test as skipped, saying why.
skip() {
    echo "SKIPPED: $1"
    exit 77
}

# require_tools TOOL...: skips the test unless every TOOL is on PATH.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh --test installs it)"
    done
}

# make_workspace: a fresh directory in $workspace, removed when the script exits. The tools the test
# runs keep their own temporary files in it too (lintian, for one, leaves some behind).
make_workspace() {
    workspace=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-packaging.XXXXXX")
    trap 'rm -rf "$workspace"' EXIT
    mkdir "$workspace/tmp"
    export TMPDIR=$workspace/tmp
}

fail() {
    echo "FAILED: $1"
    failures=$((failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL: compares two whole texts and shows a diff when they differ.
expect_eq() {
    if [[ "$2" != "$3" ]]; then
        fail "$1"
        diff -u --label expected --label actual <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
    fi
}

# finish: the script's last line; its status tells ctest the outcome.
finish() {
    if ((failures > 0)); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}

# help_long_options BINARY: the long options the binary's help lists, one per line, in its order.
help_long_options() {
    "$1" --help | grep -oE '^ +(-[a-zA-Z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+'
}

# installed_sources PREFIX ZSH_DIR FISH_DIR: each installed file, relative to the root of the install
# (DESTDIR, or the tarball's top directory), and the source file it must equal, as "installed:source".
# PREFIX and the completion directories are relative to that root too; PREFIX is empty for the
# tarball.
installed_sources() {
    local p=${1:+$1/}
    printf '%s\n' "${p}share/man/man1/kestrin.1:doc/kestrin.1" \
        "${p}share/bash-completion/completions/kestrin:completions/kestrin.bash" \
        "$2/_kestrin:completions/_kestrin" "$3/kestrin.fish:completions/kestrin.fish" \
        "${p}share/doc/kestrin/README.md:README.md" "${p}share/doc/kestrin/LICENSE:LICENSE" \
        "${p}share/doc/kestrin/examples/post-checkout:contrib/post-checkout"
}

# debian_architecture BINARY: the Debian architecture of the machine the ELF file BINARY is for.
debian_architecture() {
    case $(file -b "$1") in
        *", x86-64,"*) echo amd64 ;;
        *", ARM aarch64,"*) echo arm64 ;;
        *) echo "unknown: $(file -b "$1")" ;;
    esac
}
