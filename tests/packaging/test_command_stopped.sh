#!/usr/bin/env bash
# scripts/test.sh stopped from outside during a build, by SIGTERM (`timeout`, a CI time limit),
# SIGINT (Ctrl-C) or SIGHUP (a closed terminal), never says the suites passed: its last line names
# the signal and the stage, it exits with 128 + the signal's number, and the build it was running is
# stopped too. No suite runs: test.sh runs in a copy of the scripts it calls, with stand-ins for the
# install script and the empty root's preparation, and a `cmake` on PATH that says it has started
# through one FIFO, holds it open, and blocks on another, which nothing ever writes, until it is
# killed; the first FIFO's end of file tells that it is gone. Should test.sh end before its build
# starts, not act on the signal or leave the build running, the test runs into its time limit.
# Usage: test_command_stopped.sh SOURCE_DIR
source "$(dirname "$0")/lib.sh"
source_dir=$1
require_tools mkfifo
make_workspace

# stopped_by SIGNAL: runs test.sh until its build has started, sends it SIGNAL, and checks how it ends.
stopped_by() {
    local signal=$1 tree=$workspace/$1 status=0 last pid before=$failures
    mkdir -p "$tree/scripts" "$tree/tests/packaging" "$tree/bin"
    cp "$source_dir/scripts/test.sh" "$tree/scripts/"
    printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
    printf 'exit 0\n' >"$tree/tests/packaging/empty_root.sh"
    mkfifo "$tree/started" "$tree/never"
    cat >"$tree/bin/cmake" <<EOF
#!/usr/bin/env bash
echo "cmake \$*"
exec 7>"$tree/started"
echo started >&7
read -r _ <"$tree/never"
EOF
    chmod 755 "$tree/scripts/install-deps.sh" "$tree/bin/cmake"

    # A program started in the background by a script ignores SIGINT unless told otherwise, and then
    # cannot trap it: test.sh is started with the three signals' default actions, as from a terminal.
    PATH=$tree/bin:$PATH env --default-signal=INT,TERM,HUP bash "$tree/scripts/test.sh" >"$tree/out" 2>&1 &
    pid=$!
    exec 8<"$tree/started"
    read -r _ <&8
    kill -s "$signal" "$pid"
    wait "$pid" || status=$?

    expect_eq "SIG$signal: test.sh's exit status" "$((128 + $(kill -l "$signal")))" "$status"
    last=$(tail -n 1 "$tree/out")
    [[ $last =~ ^==\ \[[0-9]+m[0-9]{2}s\]\ stopped\ by\ SIG$signal\ in\ the\ stage:\ release:\ build\ \(exit\ status\ $status\)$ ]] ||
        fail "SIG$signal: test.sh's last line: $last"
    ! grep -q 'passed' "$tree/out" || fail "SIG$signal: test.sh says something passed"
    # The build it ran is stopped with it: the stand-in's end of the FIFO closes.
    cat <&8 >/dev/null
    exec 8<&-
    ((failures == before)) || sed "s/^/  test.sh: /" "$tree/out"
}

for signal in TERM INT HUP; do
    stopped_by "$signal"
done
finish
