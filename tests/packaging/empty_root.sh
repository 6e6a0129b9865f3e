#!/usr/bin/env bash
# Every install way, exactly as the README writes it, in an empty Debian 12 root (minbase, plus the
# shells, man-db, bash-completion, sudo and what the builds need): the Debian package, the static
# tarball to /usr/local, `cmake --install` to /usr/local, and `cmake --install --prefix ~/.local` by
# a user who is not root.
# Before the install, after it and after the README's uninstall, a user logged in checks where
# `kestrin` is and its version, `man kestrin`, and what Tab offers after "kestrin --fo" in bash (with
# bash-completion; in a login shell and in one that is not), zsh (compinit, as zsh's recommended first
# start-up sets it, or for root, which never gets that start-up, as the README has root set it) and
# fish (with XDG_DATA_DIRS unset, as at a console or ssh login). After the uninstall nothing may be
# left.
# Then the README's Install section in order, build lines included, as a user who runs the ways for
# root with sudo and then the way into the home directory as itself: that way's build stops with one
# line saying how to give back the build directory root made, and once it is given back as the
# README says, the install works and the user's kestrin is the one found. (The release's files are
# left out: scripts/release.sh builds in a temporary directory of its own and writes only dist/.)
#
# The root is made once with mmdebstrap (debootstrap's minbase, in one apt run: several times faster)
# and kept in BUILD_DIR/empty-root, reused while the recipe it was made by is the same; `--prepare`
# only makes it, so that scripts/test.sh can have it made while it builds. Each way runs in an overlay
# of it, inside a private mount namespace, so the kept root never changes and nothing stays mounted;
# the four ways run at once. Skips where that cannot be done: not root, no mount namespace, no Debian
# mirror.
# Usage: empty_root.sh PACKAGE_BUILD_DIR SOURCE_DIR STATIC_BUILD_DIR
#        empty_root.sh --prepare PACKAGE_BUILD_DIR
source "$(dirname "$0")/lib.sh"
prepare_only=0
if [[ $1 == --prepare ]]; then
    prepare_only=1
    shift
fi
build=$1
source_dir=${2:-}
static=${3:-}
[[ $(id -u) -eq 0 ]] || skip "needs root: it makes an empty Debian root and enters it with chroot"
require_tools mmdebstrap unshare chroot cpack tar
unshare --mount --pid --fork true 2>/dev/null || skip "no private mount namespace can be made here (unshare --mount --pid)"

# --- The empty root, made once. The machine's own apt sources name the mirror. A lock beside it
# makes a run wait for one that is making it.
cache=$build/empty-root
packages=zsh,fish,man-db,bash-completion,cmake,sudo,g++,ninja-build,libfmt-dev,git,dpkg-dev,file
mirrors=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -s $f ]] && mirrors+=("$f")
done
recipe=$(
    echo "mmdebstrap $(mmdebstrap --version) --variant=minbase --include=$packages bookworm"
    cat "${mirrors[@]}" /dev/null
)
mkdir -p "$build"
exec 9>"$cache.lock"
flock 9
if [[ ! -d $cache/root || $(cat "$cache/recipe" 2>/dev/null) != "$recipe" ]]; then
    rm -rf "$cache"
    mkdir -p "$cache"
    echo "making the empty root in $cache/root (once; later runs reuse it)"
    if ! mmdebstrap --variant=minbase --include="$packages" --dpkgopt=force-unsafe-io \
        bookworm "$cache/root.new" "${mirrors[@]}" </dev/null >"$cache/mmdebstrap.log" 2>&1; then
        tail -n 20 "$cache/mmdebstrap.log"
        rm -rf "$cache/root.new"
        grep -qE 'Failed to fetch|Could not resolve|Temporary failure|Unable to connect|Network is unreachable' \
            "$cache/mmdebstrap.log" && skip "no Debian mirror can be reached to make the empty root"
        fail "mmdebstrap failed (log above)"
        finish
    fi
    mv "$cache/root.new" "$cache/root"
    printf '%s\n' "$recipe" >"$cache/recipe"
fi
flock -u 9
if ((prepare_only == 1)); then
    finish
    exit 0
fi

[[ -x $static/kestrin ]] || { fail "no static build in $static (scripts/build.sh static)"; finish; }
make_workspace
readme=$source_dir/README.md
version=$("$build/kestrin" --version | cut -d' ' -f2)
deb=kestrin_${version}_$(dpkg --print-architecture).deb
tarball=kestrin-$version-linux-$(uname -m).tar.gz

# --- What the root gets: the source tree, at the same path as here, holding what the README's build
# commands leave in it (the install scripts name that path).
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$workspace/out" >"$workspace/cpack.log" 2>&1 &&
    cpack --config "$static/CPackConfig.cmake" -G TGZ -B "$workspace/out" >>"$workspace/cpack.log" 2>&1 ||
    { cat "$workspace/cpack.log"; fail "cpack failed"; finish; }
tree=$workspace/tree$source_dir
mkdir -p "$tree/build/package" "$tree/build/static"
(cd "$source_dir" && cp --parents -t "$tree" README.md LICENSE doc/kestrin.1 completions/* contrib/post-checkout)
(cd "$build" && find . -name cmake_install.cmake -exec cp --parents -t "$tree/build/package" {} + &&
    cp -t "$tree/build/package" kestrin CMakeCache.txt)
cp "$workspace/out/$deb" "$tree/build/package/"
cp "$workspace/out/$tarball" "$tree/build/static/"

# The checks, run by the user through a login shell. Tab in bash: the default completion
# (bash-completion's loader) loads kestrin's, then kestrin's answers.
mkdir -p "$workspace/tree/kestrin-test"
cat >"$workspace/tree/kestrin-test/bash-tab.sh" <<'EOF'
loader=$(complete -p -D 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[[ -z $loader ]] || "$loader" kestrin --fo kestrin >/dev/null 2>&1
function=$(complete -p kestrin 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
if [[ -n $function ]]; then
    COMP_WORDS=(kestrin --fo) COMP_CWORD=1 COMP_LINE="kestrin --fo" COMP_POINT=12
    "$function" kestrin --fo kestrin
    echo "$function: ${COMPREPLY[*]}"
else
    echo "no completion"
fi
EOF
cat >"$workspace/tree/kestrin-test/checks.sh" <<'EOF'
if where=$(command -v kestrin); then echo "kestrin: $where: $(kestrin --version 2>&1)"; else echo "kestrin: not found"; fi
if page=$(man -w kestrin 2>/dev/null); then
    echo "man: $page: $(man kestrin 2>&1 | sed -n '/^NAME/{n;s/^ *//;p;q}')"
else
    echo "man: none"
fi
echo "bash: $(bash -lic 'source /kestrin-test/bash-tab.sh' 2>/dev/null </dev/null)"
echo "bash, no login shell: $(bash -ic 'source /kestrin-test/bash-tab.sh' 2>/dev/null </dev/null)"
echo "zsh: $(zsh -ic 'print -r -- ${_comps[kestrin]:-none} ${^fpath}/_kestrin(N)' 2>/dev/null </dev/null)"
echo "fish: $(fish -c 'complete -C"kestrin --fo"' 2>/dev/null </dev/null | tr '\t' ' ')"
EOF
# The root's files and directories, less what the system and the shells keep changing, and the
# source tree.
cat >"$workspace/tree/kestrin-test/listing.sh" <<EOF
find / -xdev \\( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/log \\
    -o -path /var/cache -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /kestrin-test \\
    -o -path $source_dir \\) -prune -o -printf '%y %p\\n' | sort
EOF

# What the README has root add to its shells' start-up files for completion.
root_bashrc='[ -f /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion'
root_zshrc='autoload -Uz compinit
compinit'
while IFS= read -r line; do
    grep -qxF -- "$line" "$readme" || fail "the README does not give this line for root's completion: $line"
done <<<"$root_bashrc"$'\n'"$root_zshrc"

# keep_root_modes UPPER: the directories on the way to the source tree that the overlay's upper layer
# UPPER holds (made here with this test's umask) given the modes they have in the root, so that the
# overlay shows them as the root has them: a checkout below /tmp must leave /tmp writable by all.
keep_root_modes() {
    local path=$source_dir
    while path=$(dirname "$path") && [[ $path != / ]]; do
        if [[ -d $cache/root$path && -d $1$path ]]; then
            chmod --reference="$cache/root$path" "$1$path"
        fi
    done
}
# enter DIR: runs DIR/upper/kestrin-test/way.sh in the background, in the empty root seen through an
# overlay whose changes go to DIR/upper, in a private mount and process namespace; its output goes to
# DIR/entered.log.
enter() {
    local dir=$1
    unshare --mount --pid --fork --kill-child --propagation private bash -euc '
        mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4"
        mount -t proc proc "$4/proc"
        exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$4" /bin/bash /kestrin-test/way.sh
    ' bash "$cache/root" "$dir/upper" "$dir/work" "$dir/root" >"$dir/entered.log" 2>&1 &
}
# way NAME USER INSTALL UNINSTALL EXPECTED [ZSHRC]: in a fresh overlay of the root, USER (root, or a
# user made for it) logs in for the checks, runs INSTALL in the source tree, checks (EXPECTED is what
# they must show), runs UNINSTALL, checks again. ZSHRC is a line the README has the user put first in
# ~/.zshrc. Each line of INSTALL, UNINSTALL and ZSHRC must stand in the README as it is. The way runs
# in the background, its results in $workspace/NAME/upper/kestrin-test; judge compares them.
declare -A expected
way() {
    local name=$1 user=$2 install=$3 uninstall=$4 zshrc=${6:-} line
    while IFS= read -r line; do
        [[ -z $line ]] || grep -qxF -- "$line" "$readme" || fail "$name: the README does not give this line: $line"
    done <<<"$install"$'\n'"$uninstall"$'\n'"$zshrc"
    local dir=$workspace/$name
    mkdir -p "$dir/upper" "$dir/work" "$dir/root"
    cp -a "$workspace/tree/." "$dir/upper/"
    keep_root_modes "$dir/upper"
    cat >"$dir/upper/kestrin-test/way.sh" <<EOF
set -u
as_user() { runuser -l $user -c "set -e; cd $source_dir; \$1"; }
if [[ $user != root ]]; then
    useradd -m -s /bin/bash $user
    chown -R $user: $source_dir
fi
# A zsh user's ~/.zshrc as zsh's first start-up writes it when the recommended setup is chosen; root
# never gets that start-up and has the README's lines instead, and the README's line that loads
# bash-completion in its ~/.bashrc.
home=\$(getent passwd $user | cut -d: -f6)
if [[ $user == root ]]; then
    printf '%s\\n' $(printf %q "$root_zshrc") >/root/.zshrc
    printf '%s\\n' $(printf %q "$root_bashrc") >>/root/.bashrc
else
    { printf '%s\\n' $(printf %q "$zshrc"); cat /etc/zsh/newuser.zshrc.recommended; } >"\$home/.zshrc"
    chown $user: "\$home/.zshrc"
fi
# apt asks before removing; the user answers yes.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90yes
checks() { runuser -l $user -c 'bash /kestrin-test/checks.sh' >/kestrin-test/\$1 2>>/kestrin-test/stderr; }
checks before
bash /kestrin-test/listing.sh >/kestrin-test/listing-before
as_user $(printf %q "$install") >/kestrin-test/install.log 2>&1 || echo "install failed: \$?" >>/kestrin-test/install.log
checks installed
as_user $(printf %q "$uninstall") >/kestrin-test/uninstall.log 2>&1 || echo "uninstall failed: \$?" >>/kestrin-test/uninstall.log
checks removed
bash /kestrin-test/listing.sh >/kestrin-test/listing-after
EOF
    expected[$name]=$5
    enter "$dir"
}
# judge NAME: the way's results against what they must be.
judge() {
    local name=$1 results=$workspace/$1/upper/kestrin-test
    [[ -f $results/listing-after ]] || { cat "$workspace/$name/entered.log"; fail "$name: the way did not run to its end"; return; }
    grep -q 'failed' "$results/install.log" "$results/uninstall.log" 2>/dev/null &&
        { cat "$results/install.log" "$results/uninstall.log"; fail "$name: a README command failed"; }
    expect_eq "$name: before the install" "$nothing_yet" "$(cat "$results/before")"
    expect_eq "$name: after the install" "${expected[$name]}" "$(cat "$results/installed")"
    expect_eq "$name: after the uninstall" "$nothing_yet" "$(cat "$results/removed")"
    # Files and links only: like `make uninstall`, the manual ways leave the directories they made, empty.
    expect_eq "$name: what the uninstall left" "" \
        "$(diff "$results/listing-before" "$results/listing-after" | grep '^[<>] [^d]' || true)"
}
# bash-completion's loader, finding no completion for kestrin, leaves its fallback, which offers file
# names: there are none to offer here.
nothing_yet="kestrin: not found
man: none
bash: _minimal: 
bash, no login shell: _minimal: 
zsh: none
fish: "
# installed PREFIX MAN_PAGE ZSH_DIR: what the checks show once kestrin is installed under PREFIX. man
# names a page under /usr/local/share/man by Debian's /usr/local/man link to it.
installed() {
    printf '%s\n' "kestrin: $1/bin/kestrin: kestrin $version" \
        "man: $2: kestrin - copy .env files between worktrees" "bash: _kestrin: --format" \
        "bash, no login shell: _kestrin: --format" "zsh: _kestrin $3/_kestrin" \
        "fish: --format Form of the summary"
}

way deb root "apt install ./build/package/$deb" "apt remove kestrin" \
    "$(installed /usr /usr/share/man/man1/kestrin.1.gz /usr/share/zsh/vendor-completions)"
way tarball root "tar -xzf build/static/$tarball -C /usr/local --strip-components=1
ln -s /usr/local/share/fish/vendor_completions.d/kestrin.fish /etc/fish/completions/" \
    "rm -f /usr/local/bin/kestrin /usr/local/share/man/man1/kestrin.1
rm -f /usr/local/share/bash-completion/completions/kestrin /usr/local/share/zsh/site-functions/_kestrin
rm -f /usr/local/share/fish/vendor_completions.d/kestrin.fish /etc/fish/completions/kestrin.fish
rm -rf /usr/local/share/doc/kestrin" \
    "$(installed /usr/local /usr/local/man/man1/kestrin.1 /usr/local/share/zsh/site-functions)"
way cmake-install root "cmake --install build/package --strip" \
    "xargs -d '\n' rm -f -- < build/package/install_manifest.txt
rm -rf /usr/local/share/doc/kestrin" \
    "$(installed /usr/local /usr/local/man/man1/kestrin.1 /usr/local/share/zsh/site-functions)"
# in_order: the README's Install section in order, in a fresh overlay of the root, by the user kim
# with sudo. The checkout is kim's, the source tree without build/, into which the package and the
# static build of this test run are put as root's, as the ways' builds with sudo leave them: at the
# same path, with the same compiler, they have nothing left to do (with another compiler they build
# afresh, only slower). Each line's status and output are in $workspace/in-order/upper/kestrin-test.
in_order() {
    local dir=$workspace/in-order line
    local sudo_lines="scripts/install-deps.sh --package
scripts/build.sh package
(cd build/package && cpack -G DEB)
apt install ./build/package/$deb
scripts/install-deps.sh
scripts/build.sh static && (cd build/static && cpack -G TGZ)
tar -xzf build/static/$tarball -C /usr/local --strip-components=1
ln -s /usr/local/share/fish/vendor_completions.d/kestrin.fish /etc/fish/completions/
scripts/install-deps.sh
scripts/build.sh package
cmake --install build/package --strip"
    local home_lines='scripts/build.sh package
sudo chown -R "$USER": build
scripts/build.sh package
cmake --install build/package --strip --prefix ~/.local'
    while IFS= read -r line; do
        grep -qxF -- "$line" "$readme" || fail "in order: the README does not give this line: $line"
    done <<<"$sudo_lines"$'\n'"$home_lines"
    mkdir -p "$dir/upper$source_dir/build" "$dir/work" "$dir/root"
    cp -a "$workspace/tree/kestrin-test" "$dir/upper/"
    tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=./dist --exclude=./bench/work -cf - . |
        tar -C "$dir/upper$source_dir" -xf -
    if [[ $build -ef $source_dir/build/package ]]; then
        mkdir "$dir/upper$source_dir/build/package"
        tar -C "$build" --exclude=./empty-root --exclude=./empty-root.lock --exclude=./Testing -cf - . |
            tar -C "$dir/upper$source_dir/build/package" -xf -
    fi
    if [[ $static -ef $source_dir/build/static ]]; then
        mkdir "$dir/upper$source_dir/build/static"
        tar -C "$static" --exclude=./Testing -cf - . | tar -C "$dir/upper$source_dir/build/static" -xf -
    fi
    keep_root_modes "$dir/upper"
    {
        echo 'set -u'
        echo "useradd -m -s /bin/bash kim"
        echo "echo 'kim ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/kim"
        echo "echo 'APT::Get::Assume-Yes \"true\";' >/etc/apt/apt.conf.d/90yes"
        echo "chown -R kim: $source_dir"
        echo "chown -R root: $source_dir/build"
        echo "n=0"
        echo 'run() { n=$((n + 1)); runuser -l kim -c "cd '"$source_dir"'; $1" >/kestrin-test/line-$n.log 2>&1; echo "$? $1" >>/kestrin-test/statuses; }'
        while IFS= read -r line; do
            echo "run $(printf %q "sudo bash -c $(printf %q "$line")")"
        done <<<"$sudo_lines"
        while IFS= read -r line; do
            echo "run $(printf %q "$line")"
        done <<<"$home_lines"
        echo "runuser -l kim -c 'bash /kestrin-test/checks.sh' >/kestrin-test/installed 2>>/kestrin-test/stderr"
    } >"$dir/upper/kestrin-test/way.sh"
    enter "$dir"
}
# judge_in_order: every line passed but the home way's first build, which stopped with the line that
# says how to give the build directory back; then the user's own kestrin is the one found.
judge_in_order() {
    local results=$workspace/in-order/upper/kestrin-test expected=() n=0 line status
    [[ -f $results/installed ]] || { cat "$workspace/in-order/entered.log"; fail "in order: the way did not run to its end"; return; }
    while read -r status line; do
        n=$((n + 1))
        if [[ $n == 12 ]]; then
            expect_eq "in order: the home way's build after the ways run with sudo" "1
build: build is not writable by kim (made by root, perhaps with sudo?): run 'sudo chown -R kim: build' or 'sudo rm -rf build', then this again" \
                "$status
$(cat "$results/line-$n.log")"
        elif [[ $status != 0 ]]; then
            cat "$results/line-$n.log"
            fail "in order: line $n failed with status $status: $line"
        fi
    done <"$results/statuses"
    expect_eq "in order: lines run" 15 "$n"
    expect_eq "in order: the kestrin found at the end" "kestrin: /home/kim/.local/bin/kestrin: kestrin $version" \
        "$(head -n 1 "$results/installed")"
}

in_order
way home-local kim "cmake --install build/package --strip --prefix ~/.local" \
    "xargs -d '\n' rm -f -- < build/package/install_manifest.txt
rm -rf ~/.local/share/doc/kestrin" \
    "$(installed /home/kim/.local /home/kim/.local/share/man/man1/kestrin.1 /home/kim/.local/share/zsh/site-functions)" \
    'fpath=(~/.local/share/zsh/site-functions $fpath)'
wait
for name in deb tarball cmake-install home-local; do
    judge "$name"
done
judge_in_order
finish
