#!/usr/bin/env bash
# Checks the house style and the short lint list, failing on any finding:
#   clang-format-16 over every C++ file (the style in .clang-format);
#   clang-tidy-16 over the library's sources (the checks in .clang-tidy), from the release build's
#   compile_commands.json, which it configures when missing.
# clang 16 takes C++23 as c++2b, and libstdc++ 12 offers std::expected only when __cpp_concepts says
# C++20 concepts are complete, which clang 16 does not say although it handles all that <expected> uses.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
echo "lint: clang-format over ${#sources[@]} files" >&2
clang-format-16 --dry-run --Werror "${sources[@]}"

[[ -f build/release/compile_commands.json ]] || cmake --preset release >/dev/null
mkdir -p build/lint
sed -e 's/-std=c++23/-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L/g' -e 's/ -Wno-restrict//g' \
  build/release/compile_commands.json >build/lint/compile_commands.json
mapfile -t library < <(git ls-files 'src/*.cpp' | grep -v '_test\.cpp$')
echo "lint: clang-tidy over ${#library[@]} files" >&2
# clang-tidy counts the warnings it suppressed ("12345 warnings generated."), from the system headers
# and checks not on the list; those counts are not findings, and only findings are shown.
printf '%s\n' "${library[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-16 -p build/lint --quiet 2>&1 |
  { grep -vE '^[0-9]+ warnings? generated\.$' || true; } >&2
echo "lint: clean" >&2
