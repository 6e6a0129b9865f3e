#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs it. With arguments, they are passed to
# kestrin; without, a demo copies dotenv files between two worktrees of a small generated repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
kestrin="$root/build/release/kestrin"
if [[ $# -gt 0 ]]; then
  exec "$kestrin" "$@"
fi

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
git() { command git -c user.name=demo -c user.email=demo@example.invalid -c init.defaultBranch=main "$@"; }
cd "$demo"
git init -q repo
cd repo
mkdir -p apps/web packages/api .velmora
echo "console.log('web')" > apps/web/index.js
echo "console.log('api')" > packages/api/index.js
printf '.env\n.env.*\n' > .gitignore
printf '{"copy_locations": ["apps/web"]}\n' > .velmora/options.json
git add -A && git commit -qm "demo project"
git worktree add -q ../feature-a -b feature-a
git worktree add -q ../feature-b -b feature-b
cd ../feature-a
printf 'DATABASE_URL=postgres://localhost/demo\n' > .env
printf 'API_KEY=local-secret\n' > apps/web/.env.local
printf 'PORT=4000\n' > packages/api/.env.development
chmod 600 apps/web/.env.local

echo "Demo in $demo: repo/ with the worktrees feature-a/ (has dotenv files) and feature-b/ (has none)."
echo
echo "\$ kestrin --source feature-a --target feature-b --repo repo"
cd "$demo"
"$kestrin" --source feature-a --target feature-b --repo repo
echo
echo "\$ kestrin --source feature-a --target feature-b --repo repo --quiet --format json"
"$kestrin" --source feature-a --target feature-b --repo repo --quiet --format json
echo
echo "Dotenv files now in feature-b:"
(cd feature-b && find . -name '.env*' -type f -printf '  %m %p\n' | sort)
