#!/usr/bin/env bash
# The bash and fish completions offer the binary's options, the --format values and directories
# for the path options; the zsh completion parses and names the same options.
# Usage: completions.sh KESTRIN_BINARY COMPLETIONS_DIR
source "$(dirname "$0")/lib.sh"
kestrin=$1
completions=$2
make_workspace

# A directory to complete in: two directories (one with a space) and a file, which is never offered.
mkdir -p "$workspace/tree/apps dir" "$workspace/tree/config"
touch "$workspace/tree/.env"
cd "$workspace/tree"

options=$(help_long_options "$kestrin")
all_options=$(printf '%s\n' $options -h -V | sort)

# --- bash, non-interactive: call the registered function the way readline would.
bash_complete() {
    bash --norc --noprofile -c '
        source "$1"
        shift
        function=$(complete -p kestrin | grep -oE -- "-F [^ ]+" | cut -c4-)
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        "$function"
        [[ ${#COMPREPLY[@]} -eq 0 ]] || printf "%s\n" "${COMPREPLY[@]}"
    ' bash "$completions/kestrin.bash" "$@" | sort
}
expect_eq "bash: kestrin --fo" "--format" "$(bash_complete kestrin --fo)"
expect_eq "bash: kestrin --format " "$(printf '%s\n' boolean json text)" "$(bash_complete kestrin --format '')"
expect_eq "bash: kestrin --format j" "json" "$(bash_complete kestrin --format j)"
expect_eq "bash: kestrin --format=b (split at =)" "boolean" "$(bash_complete kestrin --format = b)"
expect_eq "bash: kestrin --loc" "$(printf '%s\n' --location --locations-json)" "$(bash_complete kestrin --loc)"
expect_eq "bash: kestrin -" "$all_options" "$(bash_complete kestrin -)"
expect_eq "bash: kestrin --quiet then a word" "$all_options" "$(bash_complete kestrin --quiet '')"
expect_eq "bash: kestrin --locations-json " "" "$(bash_complete kestrin --locations-json '')"
for option in --source --target --repo --location; do
    expect_eq "bash: kestrin $option " "$(printf '%s\n' 'apps dir' config)" "$(bash_complete kestrin $option '')"
done
expect_eq "bash: kestrin --repo=a (split at =)" "apps dir" "$(bash_complete kestrin --repo = a)"

# --- fish: `complete -C` lists candidates, a tab and a description.
if command -v fish >/dev/null 2>&1; then
    fish -n "$completions/kestrin.fish" || fail "fish -n rejects kestrin.fish"
    fish_complete() {
        fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completions/kestrin.fish" "$1" |
            cut -f1 | sed 's:/$::' | sort
    }
    expect_eq "fish: kestrin --fo" "--format" "$(fish_complete 'kestrin --fo')"
    expect_eq "fish: kestrin --format " "$(printf '%s\n' boolean json text)" "$(fish_complete 'kestrin --format ')"
    expect_eq "fish: kestrin -" "$all_options" "$(fish_complete 'kestrin -')"
    for option in --source --target --repo --location; do
        expect_eq "fish: kestrin $option " "$(printf '%s\n' 'apps dir' config)" "$(fish_complete "kestrin $option ")"
    done
else
    echo "fish is not installed: fish completion not checked"
    fish_missing=1
fi

# --- zsh: the file parses, and its _arguments specs (the quoted lines) name exactly the binary's options.
if command -v zsh >/dev/null 2>&1; then
    zsh -n "$completions/_kestrin" || fail "zsh -n rejects _kestrin"
    expect_eq "zsh: first line registers the command" "#compdef kestrin" "$(head -n 1 "$completions/_kestrin")"
    zsh_options=$(grep "^ *'" "$completions/_kestrin" | grep -oE -- '(^|[^a-z-])-(-[a-z-]+|[a-zA-Z])' |
        grep -oE -- '-.*' | sort -u)
    expect_eq "zsh: options named" "$all_options" "$zsh_options"
else
    echo "zsh is not installed: zsh completion not checked"
    zsh_missing=1
fi

((failures > 0)) || [[ -z ${fish_missing:-}${zsh_missing:-} ]] || skip "bash checks passed; fish or zsh missing"
finish
