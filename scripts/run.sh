#!/usr/bin/env bash
# Installs what is missing, builds the kestrin binary alone (the `package` preset: no test suites, no
# GoogleTest) and runs it. With arguments, they are passed to kestrin; without, a demo copies dotenv
# files between two worktrees of a small generated repository in build/demo, which stays for a look.
# Installing and building say how far they have got at least every 10 s, and nothing when there is
# nothing to do. A build directory that root made (sudo in one's own clone) stops it with one line
# saying how to give it back.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/progress.sh"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" package
kestrin="$root/build/package/kestrin"
if [[ $# -gt 0 ]]; then
  exec "$kestrin" "$@"
fi

demo=$root/build/demo
writable_or_stop run "$root/build" "$demo"
rm -rf "$demo"
mkdir -p "$demo"
git() { command git -c user.name=demo -c user.email=demo@example.invalid -c init.defaultBranch=main "$@"; }
cd "$demo"
git init -q repo
cd repo
mkdir -p apps/web packages/api .velmora
echo "console.log('web')" > apps/web/index.js
echo "console.log('api')" > packages/api/index.js
printf '.env\n.env.*\n/secrets\n' > .gitignore
# The walk of the whole worktree does not follow a symbolic link to a directory: naming the link as
# a location is what brings the files behind it along.
printf '{"copy_locations": ["secrets"]}\n' > .velmora/options.json
git add -A && git commit -qm "demo project"
git worktree add -q ../feature-a -b feature-a
git worktree add -q ../feature-b -b feature-b
mkdir ../shared-secrets
printf 'STRIPE_KEY=sk_test_demo\n' > ../shared-secrets/.env.production
chmod 600 ../shared-secrets/.env.production
cd ../feature-a
printf 'DATABASE_URL=postgres://localhost/demo\n' > .env
printf 'API_KEY=local-secret\n' > apps/web/.env.local
printf 'PORT=4000\n' > packages/api/.env.development
chmod 600 apps/web/.env.local
ln -s ../shared-secrets secrets

echo "Demo in $demo (kept for a look; rm -rf it when done):"
echo "  repo/        the main worktree; .velmora/options.json names the location \"secrets\""
echo "  feature-a/   a worktree with three dotenv files, and secrets/, a symbolic link to ../shared-secrets"
echo "  feature-b/   a new worktree with none"
echo
echo "\$ kestrin --source feature-a --target feature-b --repo repo"
cd "$demo"
"$kestrin" --source feature-a --target feature-b --repo repo
echo
echo "The walk of the whole worktree found the first three; secrets/.env.production, behind a symbolic"
echo "link that the walk does not follow, came through the location. A location only adds what the walk"
echo "does not reach: a path found both ways is copied and listed twice."
echo
echo "\$ kestrin --source feature-a --target feature-b --repo repo --quiet --format json   # again: nothing changes"
"$kestrin" --source feature-a --target feature-b --repo repo --quiet --format json
echo
echo "Dotenv files now in feature-b:"
(cd feature-b && find . -name '.env*' -type f -printf '  %m %P\n' | sort)
