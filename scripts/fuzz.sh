#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz, apart from the g++
# builds) and runs each for a chosen time, as many side by side as there are
# cores. Fails on any crash, leak, time-out, memory blow-up or broken rule,
# printing the log and the reproducer.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default 10 s, every target
#
# Targets: parsers json url procedures. New inputs go to build/fuzz/corpus;
# the seeds in fuzz/corpus are read only. Reproduce a failure with
#   build/fuzz/<target>_fuzz <reproducer>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(parsers json url procedures)

scripts/install-packages.sh clang-16 libclang-rt-16-dev llvm-16 cmake ninja-build pkg-config \
  libboost1.81-dev libre2-dev

cores=$(nproc)
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build/fuzz -j "${PV_FUZZ_BUILD_JOBS:-$cores}" \
  --target "${targets[@]/%/_fuzz}"

out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer

run() {
  local t=$1
  mkdir -p "build/fuzz/corpus/$t" "$out/$t"
  "build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/dict/$t.dict" -artifact_prefix="$out/$t/" -print_final_stats=1 \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t" >"$out/$t.log" 2>&1
}

# Side by side, never more at once than there are cores.
declare -A pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= cores)); do wait -n || true; done
  run "$t" &
  pids[$t]=$!
done

status=0
for t in "${targets[@]}"; do
  rc=0
  wait "${pids[$t]}" || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
  if ((rc == 0)); then
    echo "fuzz $t: ok, ${runs:-?} runs in ${seconds} s (${rate:-?} runs/s)"
    continue
  fi
  status=1
  echo "fuzz $t: FAILED (exit $rc)"
  tail -n 60 "$out/$t.log"
  for f in "$out/$t"/*; do
    [ -f "$f" ] || continue
    echo "reproducer: $f  (build/fuzz/${t}_fuzz $f)"
    echo "bytes (base64): $(base64 -w0 "$f" | head -c 4000)"
  done
done
exit $status
