#!/usr/bin/env bash
# The manual page is clean roff, renders with man, and lists exactly the binary's options, version
# and exit statuses.
# Usage: man_page.sh KESTRIN_BINARY MAN_PAGE EXIT_STATUS_HEADER
source "$(dirname "$0")/lib.sh"
kestrin=$1
page=$2
exit_status_header=$3
require_tools mandoc man

expect_eq "mandoc -T lint reports nothing" "" "$(mandoc -T lint "$page" 2>&1)"
if command -v groff >/dev/null 2>&1; then
    expect_eq "groff -ww reports nothing" "" "$(groff -man -ww -z "$page" 2>&1)"
fi

rendered=$(MANWIDTH=100 man -l "$page" 2>&1)

expect_eq "sections, in order" "NAME
SYNOPSIS
DESCRIPTION
OPTIONS
OUTPUT
EXIT STATUS
ENVIRONMENT
FILES
EXAMPLES
NOTES
SEE ALSO" "$(grep -E '^[A-Z][A-Z ]+$' <<<"$rendered")"

# section NAME: the rendered lines of one section, without its heading.
section() {
    awk -v name="$1" '/^[A-Z][A-Z ]+$/ { inside = ($0 == name); next } inside' <<<"$rendered"
}

expect_eq "NAME" "       kestrin - copy .env files between worktrees" "$(section NAME)"
expect_eq "version in the page footer" "$("$kestrin" --version)" \
    "$(tail -n 1 <<<"$rendered" | grep -oE '^kestrin [0-9.]+')"

# Option items sit at the first indentation level of OPTIONS: "--source source", "-h, --help".
documented_options=$(section OPTIONS | grep -oE '^       (-[a-zA-Z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+')
expect_eq "options documented, in --help order" "$(help_long_options "$kestrin")" "$documented_options"

documented_statuses=$(section "EXIT STATUS" | grep -oE '^       [0-9]+' | tr -d ' ')
defined_statuses=$(grep -oE 'kExit[A-Za-z]+ = [0-9]+' "$exit_status_header" | grep -oE '[0-9]+$' | sort -n)
expect_eq "exit statuses documented" "$defined_statuses" "$documented_statuses"

documented_variables=$(section ENVIRONMENT | grep -oE '^       [A-Z_]{2,}( |$)' | tr -d ' ' | sort)
expect_eq "colour variables documented" "CI
CLICOLOR
CLICOLOR_FORCE
NO_COLOR
TERM" "$documented_variables"

finish
