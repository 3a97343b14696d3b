#!/usr/bin/env bash
# Builds the Windows executable and proves it under Wine:
#   1. installs what is missing (mingw-w64, Wine, Xvfb, unicode-data, ...);
#   2. cross-builds the .exe and its unit tests (scripts/build-windows.sh);
#   3. makes a fresh Wine prefix in the build directory and registers a
#      simulated tag's pseudo-terminal as COM7;
#   4. runs the unit tests built for Windows under Wine;
#   5. runs the end-to-end tests of the .exe and of pv-tag.exe under Wine
#      (tests/windows, one file at a time: they share COM7), with the check
#      of their import tables and of DLLs planted beside the .exe.
# Ends with one pass/fail line; exits non-zero when anything failed.
#
#   scripts/test-windows.sh             build and test in build/windows
#   PV_WINDOWS_BUILD_DIR=DIR scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${PV_WINDOWS_BUILD_DIR:-build/windows}")
export PV_WINDOWS_BUILD_DIR=$build
started=$(date +%s)

say() { echo "test-windows: $*"; }
fail_now() {
  echo "test-windows: FAIL: $*" >&2
  exit 1
}
since() { echo "$(($(date +%s) - $1))s"; }

# 1. Packages, only when something is missing (a second or two when not).
packages=(
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth unicode-data dpkg-dev googletest
  cmake ninja-build g++ perl python3 libboost1.81-dev libre2-dev
  librsvg2-bin icoutils # the application icon
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
scripts/install-packages.sh "${packages[@]}" | sed "s/^/test-windows: /"

# 2. The Windows build, and the simulated tag for this machine.
t=$(date +%s)
scripts/build-windows.sh
project=$build/project
exe=$project/pv-tag-configurator.exe
mkdir -p "$build"
cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPV_TESTS=OFF -DPV_BENCHMARKS=OFF >"$build/native-configure.log" 2>&1 ||
  { tail -n 30 "$build/native-configure.log"; fail_now "configuring the simulated tag"; }
cmake --build "$build/native" --target tagsim >"$build/native-build.log" 2>&1 ||
  { tail -n 30 "$build/native-build.log"; fail_now "building the simulated tag"; }
tagsim=$build/native/tools/tagsim/tagsim
build_time=$(since "$t")

# 3. A fresh prefix every run, so nothing from an earlier run is relied on.
# No Mono or Gecko download prompts, no desktop menu entries.
t=$(date +%s)
export WINEPREFIX=$build/wine
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
wineserver -k >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
rm -rf "$WINEPREFIX"
xvfb-run -a wineboot -i >"$build/wineboot.log" 2>&1 ||
  { tail -n 30 "$build/wineboot.log"; fail_now "wineboot -i"; }
wineserver -w

# The tag's link lives at a fixed path: tagsim points it at a new
# pseudo-terminal whenever it (re)starts, and Wine's dosdevices/com7 leads to
# it. Wine reads its Ports key when its services start, hence the restart.
comdir=$build/wine-com
rm -rf "$comdir"
mkdir -p "$comdir"
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$comdir/COM7" /f \
  >>"$build/wineboot.log" 2>&1 || fail_now "registering COM7 with Wine"
wineserver -k
wineserver -w
# One server for all the runs below, with its output kept out of theirs.
wineserver -p >"$build/wineserver.log" 2>&1
wine reg query 'HKLM\Software\Wine\Ports' >>"$build/wineboot.log" 2>&1 ||
  fail_now "starting Wine's services"
[ "$(readlink "$WINEPREFIX/dosdevices/com7" || true)" = "$comdir/COM7" ] ||
  fail_now "Wine did not take COM7 ($WINEPREFIX/dosdevices/com7)"
prefix_time=$(since "$t")

passed=0
failed=0
failures=()

# 4. Unit tests. Each program prints its failures and a summary line.
# Wine's heap checks fill freed memory, so a use after free crashes at
# once instead of now and then (a thread_local destroyed after mingw-w64
# had freed its storage was found so); they add a few seconds.
t=$(date +%s)
# (tests/windows/helpers holds programs that the end-to-end test runs.)
mapfile -t unit_tests < <(find "$project/tests" -path '*/helpers' -prune -o -name '*.exe' -print | sort)
((${#unit_tests[@]})) || fail_now "no unit test programs in $project/tests"
for prog in "${unit_tests[@]}"; do
  name=$(basename "$prog" .exe)
  log=$build/unit-$name.log
  if WINEDEBUG=warn+heap timeout 600 wine "$prog" --gtest_brief=1 >"$log" 2>&1; then rc=0; else rc=$?; fi
  ! grep -q ':heap:' "$log" || rc=99 # a heap check failed
  n_pass=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
  n_fail=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${n_pass:-0}))
  failed=$((failed + ${n_fail:-0}))
  if ((rc != 0)) || [ -z "$n_pass" ]; then
    cat "$log"
    failures+=("unit test $name (exit $rc)")
    ((${n_fail:-0})) || failed=$((failed + 1))
  else
    say "unit $name: ${n_pass} passed"
  fi
done
unit_time=$(since "$t")

# 5. End to end: the .exe under Wine against the simulated tag on COM7.
# On one X display (Xvfb) from the first program on, as on a desktop: Wine
# makes its desktop for the first window any program asks for, and one made
# without a display takes no window at all from then on (the windowless
# program's hidden session window, a message box).
t=$(date +%s)
e2e_log=$build/e2e.log
if PV_WINDOWS_EXE=$exe PV_WINE_COM_DIR=$comdir PV_TAGSIM=$tagsim \
  PV_WINDOWS_PLANTED_DIR=$project/tests/windows/planted \
  PV_WINDOWS_HELPERS_DIR=$project/tests/windows/helpers \
  timeout 900 xvfb-run -a node --test --test-concurrency=1 --test-reporter=spec tests/windows/*.test.mjs 2>&1 | tee "$e2e_log"; then
  rc=0
else
  rc=$?
fi
# The summary node:test prints at the end: "ℹ pass N", "ℹ fail N".
e_pass=$(sed -nE 's/^[^ ]+ pass ([0-9]+)$/\1/p' "$e2e_log" | tail -n 1)
e_fail=$(sed -nE 's/^[^ ]+ fail ([0-9]+)$/\1/p' "$e2e_log" | tail -n 1)
passed=$((passed + ${e_pass:-0}))
failed=$((failed + ${e_fail:-0}))
if ((rc != 0)) || [ -z "$e_pass" ] || ((e_pass == 0)); then
  failures+=("end-to-end under Wine (exit $rc)")
  ((${e_fail:-0})) || failed=$((failed + 1))
fi
e2e_time=$(since "$t")

say "times: build $build_time, Wine prefix $prefix_time, unit $unit_time, end-to-end $e2e_time, total $(since "$started")"
say "$exe: $(stat -c %s "$exe") bytes"
if ((${#failures[@]})); then
  say "FAIL: ${failures[*]}"
  echo "windows: $passed passed, $failed failed"
  exit 1
fi
say "PASS"
echo "windows: $passed passed, $failed failed"
