#!/usr/bin/env bash
# The example post-checkout hook, installed with the README's command, copies dotenv files into a
# worktree that `git worktree add` creates, after a line naming the worktree they come from; a new
# worktree that gets nothing gets one line saying why, and branch switches and file checkouts pass
# in silence.
# Part "layouts": a normal repository (the files, their modes, .velmora/options.json applied), the
# hook installed from a linked worktree, a repository with a relative core.hooksPath (the hook
# installed in the main worktree and in a linked one), the hook chained from an existing one; branch switches (an orphan branch's included), file checkouts, a clone and a missing
# kestrin copy nothing.
# Part "nested-worktrees": worktrees that sit inside the directory kestrin walks as the repository
# root: the bare layout (proj/.bare, proj/.git naming it, proj/main, proj/feat), and ten worktrees
# under the main worktree's .worktrees/ made one after another. Each new worktree must receive
# exactly the source worktree's files, none of another worktree's; in the bare layout the source is
# the worktree of the default branch (origin/HEAD's, init.defaultBranch, main), though another sorts
# first, and the options file that applies is the one committed and checked out there, also when it
# names a location behind a symbolic link.
# Usage: git_hook.sh KESTRIN_BINARY HOOK README PART
source "$(dirname "$0")/lib.sh"
kestrin=$1
hook=$2
readme=$3
part=$4
require_tools git
make_workspace

# A git that ignores the machine's configuration (a global core.hooksPath would bypass the hook)
# and needs no identity.
: >"$workspace/gitconfig"
export GIT_CONFIG_GLOBAL=$workspace/gitconfig GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t

# kestrin on PATH is the binary under test; a space in every path checks the hook's quoting.
mkdir "$workspace/bin"
ln -s "$kestrin" "$workspace/bin/kestrin"
with_kestrin=$workspace/bin:$PATH

# The README's commands, with the installed example's path, run here with the hook under test.
example=/usr/share/doc/kestrin/examples/post-checkout
install_command='hooks=$(git rev-parse --path-format=absolute --git-path hooks) && mkdir -p "$hooks"
cp -i '$example' "$hooks/post-checkout"'
chain_command=$example' "$@"'
while IFS= read -r line; do
    grep -qxF -- "$line" "$readme" || fail "the README does not give this line of the install command: $line"
done <<<"$install_command"
grep -qF -- "$chain_command" "$readme" || fail "the README does not give the chaining line: $chain_command"
# install_hook DIR: the README's install command, run in DIR with no terminal to answer cp -i; what
# cp says is in $workspace/install.err.
install_hook() {
    (cd "$1" && eval "${install_command/"$example"/\"\$hook\"}") </dev/null 2>"$workspace/install.err" ||
        { cat "$workspace/install.err"; fail "the install command failed in $1"; }
}

# run_in DIR COMMAND...: runs COMMAND in DIR with kestrin on PATH; its output (git passes the hook's on
# through its standard error) is in $workspace/out.
run_in() {
    local dir=$1
    shift
    (cd "$dir" && PATH=$with_kestrin "$@") >"$workspace/out" 2>&1 || { cat "$workspace/out"; fail "$* failed in $dir"; }
}
# output: the last command's output. The walk's order is the file system's, so the lines between
# kestrin's banner and its summary are sorted.
output() {
    local out=$workspace/out banner
    if banner=$(grep -nxF "Copying .env files..." "$out" | cut -d: -f1 | head -n 1) && [[ -n $banner ]]; then
        sed -n "1,${banner}p" "$out"
        sed "1,${banner}d;\$d" "$out" | sort
        sed -n '$p' "$out"
    else
        cat "$out"
    fi
}
# dotenv_files DIR: each dotenv file below DIR with its mode and contents, sorted.
dotenv_files() {
    (cd "$1" && find . -name '.env*' -type f -printf '%m %P ' -exec cat {} \; | sort)
}
# project DIR: a repository with an options file naming config as a location beside the whole root,
# so config/.env is copied twice: proof that --repo pointed kestrin at this options file.
project() {
    git init -q -b main "$1"
    mkdir -p "$1/config" "$1/.velmora"
    printf '.env\n.env.*\n.worktrees/\n' >"$1/.gitignore"
    printf 'app\n' >"$1/config/app.txt"
    printf '{"copy_locations": ["config"]}\n' >"$1/.velmora/options.json"
    git -C "$1" add -A
    git -C "$1" commit -q -m initial
}
# dotenv DIR: the source worktree's two dotenv files.
dotenv() {
    printf 'PORT=1\n' >"$1/.env"
    printf 'SECRET=2\n' >"$1/config/.env"
    chmod 600 "$1/config/.env"
}
# copied_output SOURCE: the hook's line naming SOURCE, then kestrin's output for those two files.
copied_output() {
    printf '%s\n' "post-checkout: copying dotenv files from $1" "Copying .env files..." "Copied .env" \
        "Copied config/.env" "Copied config/.env" "Environment files copied (3)."
}
copied_files="600 config/.env SECRET=2
644 .env PORT=1"
new_worktree_line() { echo "post-checkout: $1; no dotenv files copied"; }

layouts() {
    local main="$workspace/main repo"
    project "$main"
    git -C "$main" branch other-branch
    git -C "$main" branch another-branch
    install_hook "$main"
    [[ -x $main/.git/hooks/post-checkout ]] || fail "the hook is not installed as .git/hooks/post-checkout"
    dotenv "$main"

    # --- A normal repository.
    run_in "$main" git worktree add -q "$workspace/new tree" -b feature
    expect_eq "the hook's output during git worktree add" "$(copied_output "$main")" "$(output)"
    expect_eq "dotenv files in the new worktree, with their modes" "$copied_files" "$(dotenv_files "$workspace/new tree")"

    # A branch switch in the new worktree: its removed .env stays removed.
    rm "$workspace/new tree/.env"
    run_in "$workspace/new tree" git checkout -q other-branch
    expect_eq "output of git checkout other-branch" "" "$(output)"
    [[ ! -e "$workspace/new tree/.env" ]] || fail "the branch switch copied .env again"

    # A switch away from an unborn branch also starts from the null commit; the edited .env stays.
    printf 'PORT=edited\n' >"$workspace/new tree/.env"
    run_in "$workspace/new tree" git checkout -q --orphan unborn
    expect_eq "output of git checkout --orphan" "" "$(output)"
    run_in "$workspace/new tree" git checkout -q -f other-branch
    expect_eq "output of the switch from the unborn branch" \
        "$(new_worktree_line "a switch from an unborn branch, not a new worktree")" "$(output)"
    expect_eq "the edited .env after the switch from the unborn branch" "PORT=edited" "$(cat "$workspace/new tree/.env")"

    # A file checkout.
    printf 'changed\n' >"$workspace/new tree/config/app.txt"
    run_in "$workspace/new tree" git checkout -q -- config/app.txt
    expect_eq "output of git checkout -- FILE" "" "$(output)"

    # A branch switch in the main worktree.
    run_in "$main" git checkout -q another-branch
    expect_eq "output of git checkout another-branch in the main worktree" "" "$(output)"
    # A file checkout in the main worktree.
    printf 'changed\n' >"$main/config/app.txt"
    run_in "$main" git checkout -q -- config/app.txt
    expect_eq "output of git checkout -- FILE in the main worktree" "" "$(output)"

    # A clone also checks out from the null commit, but into a main worktree: nothing to copy from.
    mkdir -p "$workspace/template/hooks"
    install -m 755 "$hook" "$workspace/template/hooks/post-checkout"
    run_in "$workspace" git clone -q --template "$workspace/template" "$main" "$workspace/clone"
    expect_eq "output of git clone with the hook" \
        "$(new_worktree_line "a checkout into the main worktree (git clone), not a new linked worktree")" "$(output)"

    # Without kestrin on PATH the worktree is still made, and the hook says why nothing was copied.
    (cd "$main" && git worktree add -q "$workspace/plain tree" -b plain) >"$workspace/out" 2>&1 ||
        fail "git worktree add without kestrin failed"
    expect_eq "hook output without kestrin" \
        "post-checkout: kestrin is not on PATH; no dotenv files copied into $workspace/plain tree" "$(output)"
    expect_eq "worktree made without kestrin holds no dotenv file" "" "$(dotenv_files "$workspace/plain tree")"

    # --- The hook installed from a linked worktree, where .git is a file, goes to the common hooks
    # directory; a worktree added from there copies from the main worktree.
    local linked="$workspace/linked repo"
    project "$linked"
    dotenv "$linked"
    git -C "$linked" worktree add -q "$workspace/linked one" -b one
    mkdir "$workspace/linked one/sub dir"
    install_hook "$workspace/linked one/sub dir"
    [[ -x $linked/.git/hooks/post-checkout ]] || fail "installed from a linked worktree, the hook is not in the common hooks directory"
    run_in "$workspace/linked one" git worktree add -q "$workspace/linked two" -b two
    expect_eq "output of git worktree add from a linked worktree" "$(copied_output "$linked")" "$(output)"
    expect_eq "dotenv files in a worktree added from a linked worktree" "$copied_files" "$(dotenv_files "$workspace/linked two")"

    # --- core.hooksPath, relative as hook managers set it: git ignores .git/hooks, and runs the hook
    # in the hooks directory of the worktree that `git worktree add` runs in.
    local hooks_path="$workspace/hooks path repo"
    project "$hooks_path"
    dotenv "$hooks_path"
    git -C "$hooks_path" config core.hooksPath .githooks
    install_hook "$hooks_path"
    [[ -x $hooks_path/.githooks/post-checkout ]] || fail "with core.hooksPath, the hook is not in .githooks"
    run_in "$hooks_path" git worktree add -q "$workspace/hooks path tree" -b feature
    expect_eq "output of git worktree add with core.hooksPath" "$(copied_output "$hooks_path")" "$(output)"
    expect_eq "dotenv files in a worktree added with core.hooksPath" "$copied_files" "$(dotenv_files "$workspace/hooks path tree")"
    # Installed from a subdirectory of a linked worktree, which has no .githooks of its own: the hook
    # goes to that worktree's .githooks, and a worktree added from there copies from the main one.
    mkdir "$workspace/hooks path tree/sub dir"
    install_hook "$workspace/hooks path tree/sub dir"
    [[ -x "$workspace/hooks path tree/.githooks/post-checkout" ]] ||
        fail "with core.hooksPath, installed from a linked worktree, the hook is not in its .githooks"
    run_in "$workspace/hooks path tree" git worktree add -q "$workspace/hooks path third" -b third
    expect_eq "output of git worktree add from a linked worktree with core.hooksPath" "$(copied_output "$hooks_path")" "$(output)"
    expect_eq "dotenv files in a worktree added from a linked worktree with core.hooksPath" "$copied_files" \
        "$(dotenv_files "$workspace/hooks path third")"

    # --- An existing post-checkout hook, with the README's line appended: both run.
    local chained="$workspace/chained repo"
    project "$chained"
    dotenv "$chained"
    printf '#!/bin/sh\necho "existing hook: $3" >&2\n' >"$chained/.git/hooks/post-checkout"
    chmod 755 "$chained/.git/hooks/post-checkout"
    install_hook "$chained"
    expect_eq "cp -i asks before replacing the existing hook" "cp: overwrite '$chained/.git/hooks/post-checkout'? " \
        "$(cat "$workspace/install.err")"
    expect_eq "cp -i leaves an existing hook alone" "#!/bin/sh
echo \"existing hook: \$3\" >&2" "$(cat "$chained/.git/hooks/post-checkout")"
    printf '%s\n' "${chain_command/"$example"/\"$hook\"}" >>"$chained/.git/hooks/post-checkout"
    run_in "$chained" git worktree add -q "$workspace/chained tree" -b feature
    expect_eq "the existing hook ran first" "existing hook: 1" "$(head -n 1 "$workspace/out")"
    sed -i 1d "$workspace/out"
    expect_eq "then the chained one" "$(copied_output "$chained")" "$(output)"
    expect_eq "dotenv files in a worktree added with the hook chained" "$copied_files" "$(dotenv_files "$workspace/chained tree")"
}

nested_worktrees() {
    # --- The bare layout: the main worktree is bare. The files come from the worktree of the default
    # branch, though `git worktree list` gives feat first: feat's edited .env is that branch's own.
    # The options file is the one committed, as checked out in that worktree (config/.env copied twice
    # shows it was read); one beside .bare, in no worktree, is not read, and a dotenv file there is
    # not copied.
    local proj="$workspace/bare project"
    project "$workspace/origin"
    git -C "$workspace/origin" branch trunk
    git clone -q --bare "$workspace/origin" "$proj/.bare"
    printf 'gitdir: ./.bare\n' >"$proj/.git"
    git -C "$proj" worktree add -q main main
    mkdir "$proj/.velmora"
    printf '{"copy_locations": ["nowhere"]}\n' >"$proj/.velmora/options.json"
    printf 'BESIDE=1\n' >"$proj/.env.beside"
    dotenv "$proj/main"
    install_hook "$proj/main"
    [[ -x $proj/.bare/hooks/post-checkout ]] || fail "in the bare layout, the hook is not in .bare/hooks"
    run_in "$proj" git worktree add -q feat -b feat
    expect_eq "output of git worktree add in the bare layout" "$(copied_output "$proj/main")" "$(output)"
    expect_eq "dotenv files in a worktree of the bare layout" "$copied_files" "$(dotenv_files "$proj/feat")"
    printf 'PORT=edited-in-feat\n' >"$proj/feat/.env"
    expect_eq "git worktree list gives feat before main" "$proj/.bare
$proj/feat
$proj/main" "$(git -C "$proj" worktree list --porcelain | sed -n 's/^worktree //p')"

    # A bare clone has no origin/HEAD, and this git no init.defaultBranch: main is the default branch.
    run_in "$proj" git worktree add -q hotfix -b hotfix
    expect_eq "output of git worktree add without origin/HEAD" "$(copied_output "$proj/main")" "$(output)"
    expect_eq "dotenv files from main without origin/HEAD" "$copied_files" "$(dotenv_files "$proj/hotfix")"

    # origin/HEAD as a fetch into remote-tracking branches and `git remote set-head` leave it, naming
    # trunk. While trunk's worktree is being made, it is not there to copy from: main serves.
    git -C "$proj" config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'
    git -C "$proj" fetch -q origin
    git -C "$proj" remote set-head origin trunk >/dev/null
    run_in "$proj" git worktree add -q trunk trunk
    expect_eq "output of git worktree add of the default branch itself" "$(copied_output "$proj/main")" "$(output)"
    printf 'PORT=trunk\n' >"$proj/trunk/.env"
    printf 'SECRET=trunk\n' >"$proj/trunk/config/.env"
    local trunk_files="600 config/.env SECRET=trunk
644 .env PORT=trunk"
    run_in "$proj" git worktree add -q hotfix-2 -b hotfix-2
    expect_eq "output of git worktree add with origin/HEAD" "$(copied_output "$proj/trunk")" "$(output)"
    expect_eq "dotenv files from origin/HEAD's branch" "$trunk_files" "$(dotenv_files "$proj/hotfix-2")"

    # init.defaultBranch, when there is no origin/HEAD.
    git -C "$proj" remote set-head origin -d
    git -C "$proj" config init.defaultBranch trunk
    run_in "$proj" git worktree add -q hotfix-3 -b hotfix-3
    expect_eq "output of git worktree add with init.defaultBranch" "$(copied_output "$proj/trunk")" "$(output)"
    expect_eq "dotenv files from init.defaultBranch's branch" "$trunk_files" "$(dotenv_files "$proj/hotfix-3")"

    # origin/HEAD comes before init.defaultBranch.
    git -C "$proj" remote set-head origin main >/dev/null
    run_in "$proj" git worktree add -q hotfix-4 -b hotfix-4
    expect_eq "output of git worktree add with both" "$(copied_output "$proj/main")" "$(output)"
    expect_eq "dotenv files from origin/HEAD's branch over init.defaultBranch's" "$copied_files" \
        "$(dotenv_files "$proj/hotfix-4")"

    # No worktree has any of these branches: the first that `git worktree list` gives serves.
    git -C "$proj" worktree remove --force main
    git -C "$proj" worktree remove --force trunk
    run_in "$proj" git worktree add -q next -b next
    expect_eq "output of git worktree add with no default branch checked out" "$(copied_output "$proj/feat")" "$(output)"
    expect_eq "dotenv files from the first worktree listed" "600 config/.env SECRET=2
644 .env PORT=edited-in-feat" "$(dotenv_files "$proj/next")"

    # --- A committed options file naming a location behind a symbolic link, in the bare layout: the
    # default branch's worktree links secrets to a directory outside it, which the walk does not
    # follow; the location named in the committed file brings its file along.
    local linked="$workspace/linked bare"
    git init -q -b main "$workspace/linked origin"
    mkdir "$workspace/linked origin/.velmora" "$workspace/shared secrets"
    printf '.env\n.env.*\n/secrets\n' >"$workspace/linked origin/.gitignore"
    printf '{"copy_locations": ["secrets"]}\n' >"$workspace/linked origin/.velmora/options.json"
    git -C "$workspace/linked origin" add -A
    git -C "$workspace/linked origin" commit -q -m initial
    git clone -q --bare "$workspace/linked origin" "$linked/.bare"
    printf 'gitdir: ./.bare\n' >"$linked/.git"
    git -C "$linked" worktree add -q main main
    printf 'PORT=1\n' >"$linked/main/.env"
    printf 'KEY=behind the link\n' >"$workspace/shared secrets/.env.production"
    chmod 600 "$workspace/shared secrets/.env.production"
    ln -s "../../shared secrets" "$linked/main/secrets"
    install_hook "$linked/main"
    run_in "$linked" git worktree add -q feat -b feat
    expect_eq "output of git worktree add with a location behind a link in the committed options file" \
        "post-checkout: copying dotenv files from $linked/main
Copying .env files...
Copied .env
Copied secrets/.env.production
Environment files copied (2)." "$(output)"
    expect_eq "dotenv files in the new worktree, the one behind the link included" "600 secrets/.env.production KEY=behind the link
644 .env PORT=1" "$(dotenv_files "$linked/feat")"

    # --- Ten worktrees under .worktrees/ in the main worktree, made one after another: each receives
    # exactly the main worktree's files, none of the worktrees made before it.
    local main="$workspace/inside repo" n
    project "$main"
    dotenv "$main"
    install_hook "$main"
    for n in 1 2 3 4 5 6 7 8 9 10; do
        run_in "$main" git worktree add -q ".worktrees/wt $n" -b "wt-$n"
        expect_eq "output of git worktree add .worktrees/wt $n" "$(copied_output "$main")" "$(output)"
        expect_eq "dotenv files in .worktrees/wt $n" "$copied_files" "$(dotenv_files "$main/.worktrees/wt $n")"
    done
}

case $part in
    layouts) layouts ;;
    nested-worktrees) nested_worktrees ;;
    *) fail "unknown part $part" ;;
esac
finish
