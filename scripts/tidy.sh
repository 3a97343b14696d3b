#!/usr/bin/env bash
# Checks the tree's names against .clang-tidy (the naming rule of
# CONTRIBUTING.md) with clang-tidy 16, on the default build's compile
# commands. Prints each name against the rule once, with where it is
# declared; exits 1 when there is one.
#
#   scripts/tidy.sh              every C++ source of src, tests, tools and bench
#   scripts/tidy.sh FILE...      only these sources (and the headers they include)
#   PV_TIDY_JOBS=N               run N at once (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh clang-tidy-16 >/dev/null
# The compile commands, and the page source that the build generates.
scripts/build.sh default -j "${PV_TIDY_JOBS:-$(nproc)}" >/dev/null

files=("$@")
if ((${#files[@]} == 0)); then
  # The sources this platform builds (the Windows files need the Windows
  # build's commands).
  built=$(sed -n 's|^ *"file": "\(.*\)",\?$|\1|p' build/default/compile_commands.json | sed "s|^$PWD/||")
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'tools/*.cpp' 'bench/*.cpp' | grep -xFf <(echo "$built"))
fi

# clang 16 spells C++23 c++2b, and has what libstdc++ 12's std::expected
# needs without announcing it (see fuzz/CMakeLists.txt); the g++-only
# warning options are not its. A source it cannot compile is a failure, not
# a pass.
out=$(printf '%s\n' "${files[@]}" | xargs -P "${PV_TIDY_JOBS:-$(nproc)}" -n 4 \
  clang-tidy-16 -p build/default --quiet --extra-arg=-std=c++2b \
  --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-macro-redefined \
  --extra-arg=-Wno-unknown-warning-option 2>/dev/null || true)
if grep -E '^[^ ]+:[0-9]+:[0-9]+: error: |^error: ' <<<"$out" | head -20 | grep .; then
  echo "tidy: clang-tidy could not compile every source (above)"
  exit 2
fi
found=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: warning: .*\[readability-identifier-naming\]' <<<"$out" |
  sed "s|^$PWD/||" | sort -u || true)
if [ -n "$found" ]; then
  echo "$found"
  echo "tidy: $(wc -l <<<"$found") names against the rule"
  exit 1
fi
echo "tidy: every name keeps to the rule (${#files[@]} sources)"
