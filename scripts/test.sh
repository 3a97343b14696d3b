#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then
#   1. the Windows executable, cross-built and run under Wine
#      (scripts/test-windows.sh; PV_SKIP_WINDOWS=1 skips it), then the
#      release built twice and compared (scripts/release-check.sh;
#      PV_SKIP_RELEASE=1 skips it),
#   2. unit and end-to-end tests built with AddressSanitizer and UBSan,
#   3. the concurrency tests under ThreadSanitizer,
#   4. the libFuzzer targets, each for PV_FUZZ_SECONDS (default 25),
#   5. the whole suite (unit, end to end, browser, slow) on the normal build,
# and ends with CTest's summary of the last run. Exits non-zero when any
# step fails.
#
#   scripts/test.sh          everything, as above (CI runs this)
#   scripts/test.sh quick    the unit and end-to-end tests on the normal
#                            build only: no Wine, release check, sanitizers,
#                            fuzzing, browser or slow tests (about a minute)
#   PV_TEST_JOBS=N           build and run tests with N jobs (default: every
#                            core); the release check's builds too, unless
#                            PV_RELEASE_JOBS says otherwise
#   PV_RUN_JOBS=N            run the ASan tests and the whole suite with N
#                            jobs (default: two more than PV_TEST_JOBS)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case $mode in
  all | quick) ;;
  *)
    echo "usage: scripts/test.sh [quick]" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh

jobs=${PV_TEST_JOBS:-$(nproc)}
# Most end-to-end and browser tests wait on the tag's timing (a set command
# waits out its time) rather than compute, so the ASan run and the whole
# suite run two tests more than there are cores: on two cores that is about
# a quarter less time, with the longest started first (their COST).
run_jobs=${PV_RUN_JOBS:-$((jobs + 2))}
ci=${CI:+ci}
main_preset=${ci:-default}
status=0

if [ "$mode" = quick ]; then
  started=$(date +%s)
  scripts/build.sh "$main_preset" -j "$jobs"
  ctest --preset "$main_preset" -j "$jobs" -LE 'slow|browser' || status=1
  echo "== quick tests: $(($(date +%s) - started)) s"
  exit $status
fi

# Each step's output goes to the terminal and to build/test-logs/<step>.log;
# a failed step is named again at the very end with its failure lines, so
# the last screen of a long run says what failed.
logs=build/test-logs
mkdir -p "$logs"
failed_steps=()
times=()
step() {
  local name=$1 started
  shift
  echo "== $name"
  started=$(date +%s)
  if "$@" 2>&1 | tee "$logs/$name.log"; then
    times+=("$name $(($(date +%s) - started)) s")
    return 0
  fi
  times+=("$name $(($(date +%s) - started)) s (failed)")
  failed_steps+=("$name")
  status=1
}

windows() { scripts/test-windows.sh; }
release() { PV_RELEASE_JOBS=${PV_RELEASE_JOBS:-$jobs} scripts/release-check.sh; }
asan() {
  scripts/build.sh asan &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --preset asan -j "$run_jobs" -LE 'slow|browser'
}
tsan() { scripts/build.sh tsan && TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs"; }
fuzz() { scripts/fuzz.sh "${PV_FUZZ_SECONDS:-25}"; }
suite() { scripts/build.sh "$main_preset" && ctest --preset "$main_preset" -j "$run_jobs"; }

# The Windows executable under Wine; the release built twice from fresh
# clones and compared, the .deb installed and run; AddressSanitizer and
# UBSan; ThreadSanitizer (concurrency tests); fuzzing; the whole suite.
[ "${PV_SKIP_WINDOWS:-0}" = 1 ] || step windows windows
[ "${PV_SKIP_RELEASE:-0}" = 1 ] || step release release
step asan asan
step tsan tsan
step fuzz fuzz
step suite suite

echo "== times: $(printf '%s, ' "${times[@]}" | sed 's/, $//')"
if ((${#failed_steps[@]})); then
  echo "== FAILED: ${failed_steps[*]}"
  for name in "${failed_steps[@]}"; do
    echo "-- $name ($logs/$name.log):"
    grep -aE 'FAIL|Failure|Failed|failed|rror|\(Timeout\)|not ok|round [0-9]|^E: |^broken rule|^bytes \(base64\)' "$logs/$name.log" |
      grep -avE ' Passed |^ +Start |  # GetParam\(\)| 0 failed|tests? failed out of|^ *[0-9]+% tests passed' |
      tail -n 25
  done
else
  echo "== every step passed"
fi
exit $status
