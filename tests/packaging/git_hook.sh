#!/usr/bin/env bash
# The example post-checkout hook copies the main worktree's dotenv files, with their modes, into a
# worktree that `git worktree add` creates, honouring .velmora/options.json; a branch switch copies
# nothing; without kestrin on PATH the hook only says so.
# Usage: git_hook.sh KESTRIN_BINARY HOOK
source "$(dirname "$0")/lib.sh"
kestrin=$1
hook=$2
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
main="$workspace/main repo"

git init -q -b main "$main"
cd "$main"
mkdir -p config .velmora
printf '.env\n.env.*\n' >.gitignore
printf 'app\n' >config/app.txt
# A second location beside the whole root, so config/.env is copied twice: proof that --repo
# pointed kestrin at this options file.
printf '{"copy_locations": ["config"]}\n' >.velmora/options.json
git add -A
git commit -q -m initial
git branch other-branch
git branch another-branch
install -m 755 "$hook" .git/hooks/post-checkout

printf 'PORT=1\n' >.env
printf 'SECRET=2\n' >config/.env
chmod 600 config/.env

PATH=$with_kestrin git worktree add -q "$workspace/new tree" -b feature >"$workspace/out" 2>&1 ||
    { cat "$workspace/out"; fail "git worktree add failed"; }
# git hands the hook's output on through its standard error. The walk's order is the file
# system's, so the lines between the banner and the summary are compared sorted.
expect_eq "kestrin's output during git worktree add" "Copying .env files...
Copied .env
Copied config/.env
Copied config/.env
Environment files copied (3)." "$(sed -n 1p "$workspace/out"; sed '1d;$d' "$workspace/out" | sort; sed -n '$p' "$workspace/out")"
expect_eq "dotenv files in the new worktree, with their modes" "600 config/.env SECRET=2
644 .env PORT=1" "$(cd "$workspace/new tree" && find . -name '.env*' -type f -printf '%m %P ' -exec cat {} \; | sort)"

# A branch switch in the new worktree: its removed .env stays removed, and kestrin prints nothing.
rm "$workspace/new tree/.env"
(cd "$workspace/new tree" && PATH=$with_kestrin git checkout -q other-branch) >"$workspace/out" 2>&1 ||
    { cat "$workspace/out"; fail "git checkout other-branch failed"; }
expect_eq "output of git checkout other-branch" "" "$(cat "$workspace/out")"
[[ ! -e "$workspace/new tree/.env" ]] || fail "the branch switch copied .env again"

# A branch switch in the main worktree.
PATH=$with_kestrin git checkout -q another-branch >"$workspace/out" 2>&1 ||
    { cat "$workspace/out"; fail "git checkout another-branch in the main worktree failed"; }
expect_eq "output of git checkout another-branch in the main worktree" "" "$(cat "$workspace/out")"

# A clone also checks out from the null commit, but into a main worktree: nothing to copy from.
mkdir -p "$workspace/template/hooks"
install -m 755 "$hook" "$workspace/template/hooks/post-checkout"
PATH=$with_kestrin git clone -q --template "$workspace/template" "$main" "$workspace/clone" >"$workspace/out" 2>&1 ||
    { cat "$workspace/out"; fail "git clone failed"; }
expect_eq "output of git clone with the hook" "" "$(cat "$workspace/out")"

# Without kestrin on PATH the worktree is still made, and the hook says why nothing was copied.
git worktree add -q "$workspace/bare tree" -b plain >"$workspace/out" 2>&1 || fail "git worktree add without kestrin failed"
expect_eq "hook output without kestrin" \
    "post-checkout: kestrin is not on PATH; no dotenv files copied into $workspace/bare tree" "$(cat "$workspace/out")"
expect_eq "worktree made without kestrin holds no dotenv file" "" \
    "$(cd "$workspace/bare tree" && find . -name '.env*' -type f)"

finish
