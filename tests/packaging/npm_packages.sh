#!/usr/bin/env bash
# The npm packages, packed from this build's static binary by scripts/npm-pack.sh and installed from
# the tarballs (none is published) into fresh projects: the `kestrin` command they give behaves as
# the binary does.
# Part x86_64: the packages' files and their reproducibility; installed with npm and with pnpm,
# `npx kestrin --version`, a copy between two worktrees of a real repository, a rejected command line
# (status 2, "Usage: kestrin ..."), a run ended by SIGTERM sent to the launcher alone, by SIGTERM
# that kestrin itself receives mid-copy, and by Ctrl-C's SIGINT to the whole process group, all as
# the binary gives them; installed without optional dependencies, or on a platform without a
# binary: one line saying what to do, status 1. Then the README's hook setups in that npm project,
# simple-git-hooks and committed hooks with core.hooksPath: `git worktree add` copies the dotenv
# files into a worktree outside the repository, one deep inside it (.claude/worktrees/NAME), one
# added from another working directory, a detached one and one on a new branch.
# Part aarch64: the arm64 package's binary, run under qemu-user through the launcher (as on an arm64
# machine), gives its version, copies and rejects a bad command line as it does when run itself.
# npm's and pnpm's caches are kept in the build directory, so that only the first run downloads the
# hook manager from the registry.
# Usage: npm_packages.sh SOURCE_DIR BUILD_DIR PROCESSOR (as uname -m names it)
source "$(dirname "$0")/lib.sh"
source_dir=$1
build=$2
processor=$3
binary=$build/kestrin
require_tools node npm git python3 pgrep
make_workspace
# report.py PID_FIFO STATUS_FILE COMMAND...: runs COMMAND, writes its process id into PID_FIFO (unless
# "-") and then how it ended into STATUS_FILE: "exit N", or "ended by SIGNAL", which a shell's status
# (128 + N for both) cannot tell apart. It outlives Ctrl-C itself; COMMAND starts with SIGINT at its
# default action, as from a terminal (a background job of a script has it ignored).
cat >"$workspace/report.py" <<'EOF'
import signal, subprocess, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
child = subprocess.Popen(sys.argv[3:], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
if sys.argv[1] != "-":
    with open(sys.argv[1], "w") as fifo:
        fifo.write(f"{child.pid}\n")
child.wait()
with open(sys.argv[2], "w") as status:
    code = child.returncode
    status.write(f"ended by {signal.Signals(-code).name}" if code < 0 else f"exit {code}")
EOF
pnpm=/usr/local/lib/kestrin-test-tools/bin/pnpm
[[ -x $pnpm ]] || pnpm=$(command -v pnpm || true)

export npm_config_cache=$build/npm-cache npm_config_update_notifier=false npm_config_fund=false \
    npm_config_audit=false npm_config_loglevel=error
: >"$workspace/gitconfig"
export GIT_CONFIG_GLOBAL=$workspace/gitconfig GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
version=$("$binary" --version 2>/dev/null) || true
count=0

# installing WHAT COMMAND...: runs an install; a registry that cannot be reached skips the test.
installing() {
    local what=$1
    shift
    if ! "$@" >"$workspace/install.log" 2>&1; then
        cat "$workspace/install.log"
        if grep -qE 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ENETUNREACH|ECONNRESET' "$workspace/install.log"; then
            ((failures > 0)) || skip "the npm registry cannot be reached, so $what could not be installed"
        fi
        fail "$what: $* failed"
        finish
    fi
}

# outcome COMMAND...: runs COMMAND and gives its status, standard output and standard error as one text.
outcome() {
    local status=0
    "$@" >"$workspace/o.out" 2>"$workspace/o.err" || status=$?
    printf 'status %s\n--- stdout\n%s\n--- stderr\n%s\n' "$status" "$(cat "$workspace/o.out")" "$(cat "$workspace/o.err")"
}

# tree DIR: each file below DIR (but .git) with its mode and contents.
tree() {
    (cd "$1" && find . -path ./.git -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
        while IFS= read -r f; do printf '%s %s %s\n' "$(stat -c %a "$f")" "$f" "$(sha256sum <"$f" | cut -c1-16)"; done)
}

# dotenv_files DIR: the dotenv files below DIR, but in node_modules and .claude, with mode and contents.
dotenv_files() {
    (cd "$1" && find . \( -name node_modules -o -name .claude \) -prune -o -type f \( -name .env -o -name '.env.*' \) -printf '%m %P\n' |
        LC_ALL=C sort | while read -r mode f; do printf '%s %s %s\n' "$mode" "$f" "$(cat "$f")"; done)
}

# repository DIR: a git repository with a package.json and dotenv files that git ignores.
repository() {
    git init -q -b main "$1"
    printf 'node_modules/\n.env*\n' >"$1/.gitignore"
    mkdir -p "$1/apps/web/src"
    printf 'export {}\n' >"$1/apps/web/src/index.js"
    printf 'PORT=3000\n' >"$1/.env"
    printf 'API_KEY=web\n' >"$1/apps/web/.env.local"
    chmod 600 "$1/apps/web/.env.local"
}

# launcher_checks PROJECT SIGNAL RUNNER...: the kestrin command that RUNNER gives in PROJECT (npx
# kestrin, node_modules/.bin/kestrin, ...) behaves as the binary; with SIGNAL "signal", also when
# SIGTERM is sent to RUNNER's process alone (npm and pnpm end at once on it, without passing it on).
launcher_checks() {
    local project=$1 signal=$2 how
    shift 2
    how="$* in ${project##*/}"
    cd "$project"
    expect_eq "--version, $how" "$(outcome "$binary" --version)" "$(outcome "$@" --version)"
    expect_eq "-V, $how" "status 0
--- stdout
$version
--- stderr" "$(outcome "$@" -V)"

    # A copy between two worktrees, made without hooks.
    local n=$((++count))
    git -c core.hooksPath=/dev/null worktree add -q "$workspace/by-binary-$n" -b "by-binary-$n"
    git -c core.hooksPath=/dev/null worktree add -q "$workspace/by-launcher-$n" -b "by-launcher-$n"
    expect_eq "a copy, $how" "$(outcome "$binary" --source . --target "$workspace/by-binary-$n" --repo . --format json)" \
        "$(outcome "$@" --source . --target "$workspace/by-launcher-$n" --repo . --format json)"
    expect_eq "files copied, $how" "$(tree "$workspace/by-binary-$n")" "$(tree "$workspace/by-launcher-$n")"
    [[ $(dotenv_files "$workspace/by-launcher-$n") == *"apps/web/.env.local API_KEY=web"* ]] ||
        fail "the copy made with $how lacks apps/web/.env.local"

    # A rejected command line: the same error, naming kestrin, status 2.
    local rejected
    rejected=$(outcome "$@" --source . --bogus)
    expect_eq "a rejected command line, $how" "$(outcome "$binary" --source . --bogus)" "$rejected"
    [[ $rejected == "status 2"*"Usage: kestrin "* ]] || fail "status 2 and a usage line naming kestrin expected, $how"
    expect_eq "no arguments, $how" "$(outcome "$binary")" "$(outcome "$@")"

    # SIGTERM to the launcher alone, while kestrin writes into a FIFO that the test holds open and
    # does not drain: the first byte read says kestrin is mid-copy.
    if [[ $signal == signal ]]; then
        interrupted "$how" binary "$binary"
        interrupted "$how" launcher "$@"
        expect_eq "SIGTERM to the launcher alone, $how" "$(cat "$workspace/interrupted.binary")" \
            "$(cat "$workspace/interrupted.launcher")"
    fi
    cd "$workspace"
}

# interrupted HOW LABEL COMMAND...: runs COMMAND into a target whose .env is a FIFO, sends SIGTERM
# to its process once the copy has begun, and records the outcome in $workspace/interrupted.LABEL.
interrupted() {
    local how=$1 label=$2 reporter pid
    shift 2
    rm -rf "$workspace/fifo-target" "$workspace/pid"
    mkdir -p "$workspace/fifo-source" "$workspace/fifo-target"
    yes KEY=value | head -c 1000000 >"$workspace/fifo-source/.env" || true
    mkfifo "$workspace/fifo-target/.env" "$workspace/pid"
    exec 3<>"$workspace/fifo-target/.env"
    python3 "$workspace/report.py" "$workspace/pid" "$workspace/status" "$@" --source "$workspace/fifo-source" \
        --target "$workspace/fifo-target" >"$workspace/o.out" 2>"$workspace/o.err" &
    reporter=$!
    read -r pid <"$workspace/pid"
    read -r -t 120 -N 1 -u 3 || fail "no byte from kestrin, $how"
    kill -TERM "$pid"
    wait "$reporter" || fail "report.py failed, $how"
    exec 3<&-
    printf '%s\n%s\n%s\n%s\n' "$(cat "$workspace/status")" "$(cat "$workspace/o.out")" "$(cat "$workspace/o.err")" \
        "$(ls -A "$workspace/fifo-target")" >"$workspace/interrupted.$label"
    [[ $(cat "$workspace/status") == "ended by SIGTERM" ]] ||
        fail "SIGTERM: $(cat "$workspace/status"), not ended by SIGTERM, $* $how"
}

# pack BINARY_X64 BINARY_ARM64: the packages, into $workspace/out.
pack() {
    "$source_dir/scripts/npm-pack.sh" "$workspace/out" "$@" >"$workspace/pack.log" 2>&1 ||
        { cat "$workspace/pack.log"; fail "npm-pack.sh failed"; finish; }
}

# fake_platform PLATFORM ARCH: NODE_OPTIONS that make Node.js report another platform and processor.
fake_platform() {
    printf 'Object.defineProperty(process, "platform", {value: "%s"});\nObject.defineProperty(process, "arch", {value: "%s"});\n' \
        "$1" "$2" >"$workspace/fake-$1-$2.js"
    echo "--require $workspace/fake-$1-$2.js"
}

x86_64() {
    local out=$workspace/out pkg n=0
    pack "$binary" -
    expect_eq "packed files" "kestrin-0.1.0.tgz
kestrin-linux-x64-0.1.0.tgz" "$(ls "$out")"
    # The same inputs pack to the same bytes.
    mv "$out" "$workspace/first"
    pack "$binary" -
    for pkg in kestrin-0.1.0.tgz kestrin-linux-x64-0.1.0.tgz; do
        cmp -s "$workspace/first/$pkg" "$out/$pkg" || fail "$pkg differs when packed again"
    done
    expect_eq "files of the main package" "-rw-r--r-- package/LICENSE
-rw-r--r-- package/README.md
-rwxr-xr-x package/bin/kestrin
-rw-r--r-- package/package.json
-rwxr-xr-x package/post-checkout" "$(tar -tvzf "$out/kestrin-0.1.0.tgz" | awk '{print $1, $6}' | LC_ALL=C sort -k2)"
    expect_eq "files of the platform package" "-rw-r--r-- package/LICENSE
-rwxr-xr-x package/bin/kestrin
-rw-r--r-- package/package.json" "$(tar -tvzf "$out/kestrin-linux-x64-0.1.0.tgz" | awk '{print $1, $6}' | LC_ALL=C sort -k2)"
    tar -xzf "$out/kestrin-0.1.0.tgz" -C "$workspace" && mv "$workspace/package" "$workspace/main-package"
    tar -xzf "$out/kestrin-linux-x64-0.1.0.tgz" -C "$workspace" && mv "$workspace/package" "$workspace/x64-package"
    cmp -s "$workspace/main-package/post-checkout" "$source_dir/contrib/post-checkout" || fail "post-checkout differs from contrib/"
    cmp -s "$workspace/main-package/README.md" "$source_dir/README.md" || fail "README.md differs"
    expect_eq "the main package's manifest" '0.1.0 {"kestrin":"bin/kestrin"} {"kestrin-linux-x64":"0.1.0","kestrin-linux-arm64":"0.1.0"}' \
        "$(node -p 'const m = require(process.argv[1]); [m.version, JSON.stringify(m.bin), JSON.stringify(m.optionalDependencies)].join(" ")' \
            "$workspace/main-package/package.json")"
    expect_eq "the platform package's manifest" 'kestrin-linux-x64 0.1.0 ["linux"] ["x64"]' \
        "$(node -p 'const m = require(process.argv[1]); [m.name, m.version, JSON.stringify(m.os), JSON.stringify(m.cpu)].join(" ")' \
            "$workspace/x64-package/package.json")"
    [[ $(file -b "$workspace/x64-package/bin/kestrin") == *"x86-64"*", stripped"* ]] ||
        fail "the platform package's binary is not a stripped x86-64 program: $(file -b "$workspace/x64-package/bin/kestrin")"
    expect_eq "the version of the packed binary" "$version" "$("$workspace/x64-package/bin/kestrin" --version)"
    expect_eq "the version is the project's" "kestrin 0.1.0" "$version"

    # --- npm, with the README's simple-git-hooks setup in the same project.
    local app=$workspace/app hook_line
    repository "$app"
    hook_line=$(grep -m1 -E '^ +"post-checkout": ' "$source_dir/README.md") ||
        { fail "the README gives no simple-git-hooks post-checkout line"; finish; }
    cat >"$app/package.json" <<EOF
{
  "name": "app",
  "private": true,
  "scripts": {
    "postinstall": "simple-git-hooks"
  },
  "devDependencies": {
    "kestrin": "file:$out/kestrin-0.1.0.tgz",
    "kestrin-linux-x64": "file:$out/kestrin-linux-x64-0.1.0.tgz",
    "simple-git-hooks": "2.14.0"
  },
  "simple-git-hooks": {
$hook_line
  }
}
EOF
    git -C "$app" add -A
    git -C "$app" commit -q -m app
    cd "$app"
    installing "the tarballs and simple-git-hooks with npm" npm install --prefer-offline
    [[ -x $app/.git/hooks/post-checkout ]] || fail "npm install did not install the post-checkout hook"
    launcher_checks "$app" no-signal npx kestrin
    launcher_checks "$app" signal node_modules/.bin/kestrin

    # On a terminal: kestrin sees the terminal the launcher was given, and styles its help for it.
    local on_terminal
    cd "$app"
    if command -v script >/dev/null && script -qec true /dev/null >/dev/null 2>&1; then
        on_terminal=$(env -u CI -u NO_COLOR -u CLICOLOR -u CLICOLOR_FORCE TERM=xterm \
            script -qec "node_modules/.bin/kestrin --help" /dev/null </dev/null)
        expect_eq "--help on a terminal, through the launcher" \
            "$(env -u CI -u NO_COLOR -u CLICOLOR -u CLICOLOR_FORCE TERM=xterm script -qec "$binary --help" /dev/null </dev/null)" \
            "$on_terminal"
        [[ $on_terminal == *$'\e['* ]] || fail "--help on a terminal through the launcher is not styled"
    else
        echo "note: no pseudo-terminal here; the run on a terminal was not tried"
    fi

    # SIGTERM that kestrin itself receives in the middle of a copy (strace delivers it as kestrin
    # enters the copy call): kestrin ends by it, the launcher too, and the destination keeps its old
    # contents with no other name beside it.
    if command -v strace >/dev/null && strace -f -qq -o /dev/null true 2>/dev/null; then
        local which
        mkdir -p "$workspace/big"
        yes KEY=value | head -c 1000000 >"$workspace/big/.env" || true
        for which in "$binary" "$app/node_modules/.bin/kestrin"; do
            rm -rf "$workspace/old"
            mkdir "$workspace/old"
            printf 'OLD=1\n' >"$workspace/old/.env"
            # strace ends as the program it started ended, by the same signal.
            outcome python3 "$workspace/report.py" - "$workspace/status" strace -f -qq -o /dev/null \
                -e trace=copy_file_range -e inject=copy_file_range:signal=TERM \
                "$which" --source "$workspace/big" --target "$workspace/old" >"$workspace/killed.$((++n))"
            echo "$(cat "$workspace/status"); files: $(ls -A "$workspace/old") $(cat "$workspace/old/.env")" \
                >>"$workspace/killed.$n"
        done
        expect_eq "SIGTERM to kestrin mid-copy, through the launcher" "$(cat "$workspace/killed.1")" "$(cat "$workspace/killed.2")"
        [[ $(tail -n 1 "$workspace/killed.2") == "ended by SIGTERM; files: .env OLD=1" ]] ||
            fail "SIGTERM mid-copy: $(tail -n 1 "$workspace/killed.2")"
        # The program name kestrin is given: "kestrin", whatever the binary's path.
        strace -f -qq -o "$workspace/exec.trace" -e trace=execve -s 200 node_modules/.bin/kestrin --version >/dev/null
        grep -qF '/kestrin-linux-x64/bin/kestrin", ["kestrin", "--version"]' "$workspace/exec.trace" ||
            fail "the launcher does not start kestrin as \"kestrin\": $(grep kestrin-linux "$workspace/exec.trace")"
    else
        echo "note: strace cannot trace here; the SIGTERM that kestrin itself receives mid-copy was not tried"
    fi

    # Ctrl-C: SIGINT to the whole process group (report.py's own session), launcher and kestrin
    # alike. kestrin ends by it, and the launcher after it by the same signal.
    local label
    cd "$app"
    for label in binary launcher npx; do
        case $label in
            binary) set -- "$binary" ;;
            launcher) set -- "$app/node_modules/.bin/kestrin" ;;
            npx) set -- npx kestrin ;;
        esac
        rm -rf "$workspace/fifo-target"
        mkdir -p "$workspace/fifo-target"
        mkfifo "$workspace/fifo-target/.env"
        exec 3<>"$workspace/fifo-target/.env"
        setsid python3 "$workspace/report.py" - "$workspace/status" "$@" --source "$workspace/fifo-source" \
            --target "$workspace/fifo-target" >"$workspace/o.out" 2>&1 &
        pid=$!
        read -r -t 120 -N 1 -u 3 || fail "no byte from kestrin for Ctrl-C, $label"
        kill -INT -- "-$pid"
        wait "$pid" || fail "report.py failed for Ctrl-C, $label"
        # Nothing of the run outlives it: the launcher ended after kestrin, not before.
        expect_eq "processes left after Ctrl-C, $label" "" "$(pgrep -a -s "$pid" || true)"
        exec 3<&-
        printf '%s\n%s\n%s\n' "$(cat "$workspace/status")" "$(cat "$workspace/o.out")" "$(ls -A "$workspace/fifo-target")" \
            >"$workspace/ctrl-c.$label"
    done
    expect_eq "Ctrl-C, binary" "ended by SIGINT
Copying .env files...
.env" "$(cat "$workspace/ctrl-c.binary")"
    expect_eq "Ctrl-C, through the launcher" "$(cat "$workspace/ctrl-c.binary")" "$(cat "$workspace/ctrl-c.launcher")"
    # npm itself ends by the signal, or (older npm) with status 130: either way kestrin's is the same.
    expect_eq "Ctrl-C, through npx" "$(cat "$workspace/ctrl-c.binary")" \
        "$(sed '1s/^exit 130$/ended by SIGINT/' "$workspace/ctrl-c.npx")"

    # The platform package left out: npm install without optional dependencies.
    local bare=$workspace/bare-app
    mkdir "$bare"
    printf '{"name": "bare-app", "private": true, "devDependencies": {"kestrin": "file:%s"}}\n' "$out/kestrin-0.1.0.tgz" \
        >"$bare/package.json"
    cd "$bare"
    installing "the main package without optional dependencies" npm install --prefer-offline --omit=optional
    [[ ! -e node_modules/kestrin-linux-x64 ]] || fail "--omit=optional installed kestrin-linux-x64"
    expect_eq "without the platform package" "status 1
--- stdout

--- stderr
kestrin: the package kestrin-linux-x64, which holds the kestrin binary for this machine, is not installed (were optional dependencies left out?); install again with them, e.g. \`npm install --include=optional\`" \
        "$(outcome npx kestrin --version)"
    # A platform without a binary.
    local platform
    for platform in "darwin arm64" "win32 x64" "linux ia32"; do
        expect_eq "on ${platform/ / }" "status 1
--- stdout

--- stderr
kestrin: no prebuilt binary for ${platform% *} on ${platform#* }: the npm package runs on Linux x64 and arm64 only; elsewhere, build kestrin from source (see its README)" \
            "$(NODE_OPTIONS=$(fake_platform $platform) outcome "$app/node_modules/.bin/kestrin" --version)"
    done

    hook_checks "$app" "simple-git-hooks"
    # The committed hooks of the README: .githooks/post-checkout, and core.hooksPath pointed at it
    # by the postinstall script (run here without reinstalling).
    mkdir "$app/.githooks"
    awk '/^```/ { if (inside) exit; inside = 0 } inside { print } /^```sh$/ { getline first; if (first == "#!/bin/sh") { inside = 1; print first } }' \
        "$source_dir/README.md" | awk 'NR == 2 && !/^# \.githooks\/post-checkout/ { exit 1 } { print }' >"$app/.githooks/post-checkout" ||
        fail "the README's .githooks/post-checkout does not start as expected"
    chmod 755 "$app/.githooks/post-checkout"
    local postinstall
    postinstall=$(grep -m1 -oE '"postinstall": "git config [^"]*"' "$source_dir/README.md") ||
        fail "the README gives no postinstall that sets core.hooksPath"
    node -e 'const fs = require("fs"); const m = JSON.parse(fs.readFileSync("package.json")); m.scripts.postinstall = JSON.parse("{" + process.argv[1] + "}").postinstall; fs.writeFileSync("package.json", JSON.stringify(m, null, 2));' "$postinstall"
    rm "$app/.git/hooks/post-checkout"
    git -C "$app" add .githooks package.json
    git -C "$app" commit -q -m "committed hooks"
    (cd "$app" && npm run -s postinstall) || fail "the postinstall script failed"
    expect_eq "core.hooksPath after the postinstall script" ".githooks" "$(git -C "$app" config core.hooksPath)"
    hook_checks "$app" "committed hooks"

    # --- pnpm, isolated layout: the platform package is found beside the main one in .pnpm.
    [[ -n $pnpm ]] || { ((failures > 0)) || skip "npm checks passed; pnpm is not installed (scripts/install-deps.sh --test installs it)"; finish; }
    local papp=$workspace/pnpm-app
    repository "$papp"
    cat >"$papp/package.json" <<EOF
{
  "name": "pnpm-app",
  "private": true,
  "devDependencies": {"kestrin": "file:$out/kestrin-0.1.0.tgz"},
  "pnpm": {"overrides": {"kestrin-linux-x64": "file:$out/kestrin-linux-x64-0.1.0.tgz"}}
}
EOF
    git -C "$papp" add -A
    git -C "$papp" commit -q -m app
    cd "$papp"
    installing "the tarballs with pnpm" "$pnpm" install --no-frozen-lockfile --prefer-offline --store-dir "$build/pnpm-store" \
        --cache-dir "$build/pnpm-cache" --config.update-notifier=false
    [[ -L node_modules/kestrin && ! -e node_modules/kestrin-linux-x64 ]] ||
        fail "pnpm did not lay out node_modules in isolation: $(ls -A node_modules)"
    launcher_checks "$papp" no-signal "$pnpm" exec kestrin
    launcher_checks "$papp" signal node_modules/.bin/kestrin
}

# hook_checks APP HOW: `git worktree add`, in each way other tools make worktrees, copies the
# dotenv files into the new worktree, from the main one.
hook_checks() {
    local app=$1 how=$2 expected wt
    expected=$(dotenv_files "$app")
    cd "$app"
    # add CWD DIR WORKTREE ARGS...: `git -C DIR worktree add ARGS WORKTREE`, run in CWD.
    add() {
        local cwd=$1 dir=$2 worktree=$3 made
        shift 3
        (cd "$cwd" && git -C "$dir" worktree add -q "$@" "$worktree") >"$workspace/hook.out" 2>&1 ||
            { cat "$workspace/hook.out"; fail "git worktree add $* $worktree failed ($how)"; }
        made=$(cd "$cwd" && cd "$dir" && cd "$worktree" && pwd)
        expect_eq "hook output, git worktree add $* $worktree in $cwd ($how)" "Copied .env
Copied apps/web/.env.local
Copying .env files...
Environment files copied (2).
post-checkout: copying dotenv files from $app" "$(LC_ALL=C sort "$workspace/hook.out")"
        expect_eq "dotenv files, git worktree add $* $worktree ($how)" "$expected" "$(dotenv_files "$made")"
    }
    local n=${how// /-}
    mkdir -p "$workspace/agent home"
    add "$app" . "$workspace/agent home/$n-outside" -b "$n-outside"
    add "$app" . ".claude/worktrees/$n-deep" -b "$n-deep"
    add "$app/apps/web/src" . "../../../../$n-from-subdir" -b "$n-from-subdir"
    add "$workspace" "$app" "$workspace/$n-with-C" -b "$n-with-C"
    add "$app" . "$workspace/$n-detached" --detach
    add "$app/.claude/worktrees/$n-deep" . "$workspace/$n-from-worktree" -b "$n-from-worktree"
    # A branch switch in the main worktree copies nothing and says nothing.
    git switch -q -c "$n-switch" >"$workspace/hook.out" 2>&1
    expect_eq "a branch switch ($how)" "" "$(cat "$workspace/hook.out")"
    git switch -q main
}

aarch64() {
    local why
    why=$("$source_dir/scripts/aarch64-emulation.sh" "$binary") || skip "$why"
    version=$("$binary" --version)
    pack - "$binary"
    local app=$workspace/arm-app
    repository "$app"
    cat >"$app/package.json" <<EOF
{
  "name": "arm-app",
  "private": true,
  "devDependencies": {
    "kestrin": "file:$workspace/out/kestrin-0.1.0.tgz",
    "kestrin-linux-arm64": "file:$workspace/out/kestrin-linux-arm64-0.1.0.tgz"
  }
}
EOF
    git -C "$app" add -A
    git -C "$app" commit -q -m app
    cd "$app"
    # --force: npm refuses a direct dependency for another processor otherwise.
    installing "the arm64 tarballs with npm" npm install --prefer-offline --force
    [[ -x node_modules/kestrin-linux-arm64/bin/kestrin ]] || fail "the arm64 package's binary is not installed"
    [[ $(file -b node_modules/kestrin-linux-arm64/bin/kestrin) == *"ARM aarch64"* ]] || fail "not an aarch64 binary"
    # The launcher as on an arm64 machine: it picks the arm64 package, whose binary qemu-user runs.
    NODE_OPTIONS=$(fake_platform linux arm64) launcher_checks "$app" signal node_modules/.bin/kestrin
}

case $processor in
    x86_64) x86_64 ;;
    aarch64) aarch64 ;;
    *) skip "no npm package for $processor" ;;
esac
finish
