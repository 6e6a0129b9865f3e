# bash completion for kestrin                              -*- shell-script -*-
# Installed as share/bash-completion/completions/kestrin; bash-completion loads it on first use.

_kestrin() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prefix=

    # "--format=js": with "=" in COMP_WORDBREAKS (the default) bash splits it into "--format", "="
    # and "js"; without it the option and the value arrive as one word, which the reply must repeat.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
        [[ $COMP_WORDBREAKS == *=* ]] || prefix="$prev="
    fi

    # One candidate per line, so that directory names with spaces or glob characters stay whole.
    case $prev in
        --source | --target | --repo | --location)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -P "$prefix" -- "$cur")
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'text json boolean' -P "$prefix" -- "$cur")
            ;;
        --locations-json)
            COMPREPLY=()
            ;;
        *)
            # kestrin takes no positional arguments, so every other word is an option.
            mapfile -t COMPREPLY < <(compgen -W '--source --target --repo --location --locations-json
                --format --quiet --help --version -h -V' -- "$cur")
            ;;
    esac
} &&
    complete -F _kestrin kestrin
