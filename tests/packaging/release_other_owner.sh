#!/usr/bin/env bash
# scripts/release.sh run by root in a clone that belongs to another user (through su or sudo) gets
# past git, which refuses a repository of another owner to root: it reads the commit as the clone's
# owner, finds the work tree clean and takes the commit's time for every time stamp. Nothing is
# built: the clone holds release.sh with stand-ins for the install and build scripts, and the
# stand-in build prints the time stamp it was given and stops the release there.
# Usage: release_other_owner.sh SOURCE_DIR
source "$(dirname "$0")/lib.sh"
source_dir=$1
require_tools git setpriv
[[ $(id -u) -eq 0 ]] || skip "needs root: root runs the release in another user's clone"
make_workspace
owner=65534
clone=$workspace/clone
mkdir -p "$clone/scripts"
chmod 755 "$workspace"
setpriv --reuid=$owner --regid=$owner --clear-groups test -x "$workspace" ||
    skip "uid $owner cannot enter $workspace (a private directory on the way to TMPDIR)"

cp "$source_dir/scripts/release.sh" "$source_dir/scripts/progress.sh" "$clone/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$clone/scripts/install-deps.sh"
printf '#!/bin/sh\necho "build $1 with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"\nexit 1\n' >"$clone/scripts/build.sh"
chmod 755 "$clone/scripts/"*.sh
printf 'dist/\n' >"$clone/.gitignore"
# No configuration of this machine's (a safe.directory there would hide the refusal).
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git -C "$clone" init -q
git -C "$clone" add -A
GIT_COMMITTER_DATE=@1700000000 git -C "$clone" -c user.name=t -c user.email=t@t commit -q -m release
chown -R $owner:$owner "$clone"

status=0
(cd "$clone" && bash scripts/release.sh) >"$workspace/out" 2>&1 || status=$?
expect_eq "what release.sh said, as root in uid $owner's clone" "release: static → TGZ (N s so far)
build static with SOURCE_DATE_EPOCH=1700000000" "$(sed -E 's/\([0-9]+ s so far\)/(N s so far)/' "$workspace/out")"
expect_eq "release.sh's status once the stand-in build stopped it" 1 "$status"
finish
