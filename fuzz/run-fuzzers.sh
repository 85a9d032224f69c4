#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given number
# of seconds (default 60), starting from its seed corpus and the seed directories and
# dictionaries that fuzz/targets.txt names for it. The whole pass is held to
# Q9_FUZZ_BUDGET seconds (default 400): with more targets each gets less time. New inputs go
# to a work corpus (fuzz/corpus-work/, not kept); a crash input is written to fuzz/crashes/
# and fails the run.
#   fuzz/run-fuzzers.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
budget=${Q9_FUZZ_BUDGET:-400}
. ./ccache.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQ_BUILD_FUZZERS=ON "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)"
mkdir -p fuzz/crashes
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
share=$((budget / ${#targets[@]}))
if [ "$share" -lt "$seconds" ]; then seconds=$share; fi
[ "$seconds" -ge 1 ] || seconds=1

# The dictionaries and seed directories of a target, from fuzz/targets.txt.
target_line() { awk -v t="$1" '$1 == t { print; exit }' fuzz/targets.txt; }

status=0
for t in "${targets[@]}"; do
  name=${t%_fuzzer}
  work=fuzz/corpus-work/$name
  mkdir -p "$work"
  read -r _ dicts seeds <<<"$(target_line "$name")" || true
  inputs=("$work")
  [ -d "fuzz/corpus/$name" ] && inputs+=("fuzz/corpus/$name")
  for s in ${seeds:-}; do
    if [ -d "$s" ]; then inputs+=("$s"); else echo "!! $t: seed directory $s is missing"; status=1; fi
  done
  extra=()
  if [ -n "${dicts:-}" ] && [ "$dicts" != - ]; then
    dict=fuzz/corpus-work/$name.dict
    : >"$dict"
    for d in ${dicts//,/ }; do cat "fuzz/dict/$d.dict" >>"$dict"; done
    extra+=(-dict="$dict")
  fi
  echo "== $t for ${seconds}s"
  log=fuzz/corpus-work/$name.log
  set +e
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=20 -artifact_prefix="fuzz/crashes/${name}-" -print_final_stats=1 "${extra[@]}" \
    "${inputs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  grep -aE '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+ +DONE)|cov:' "$log" | tail -n 3
  if [ $rc != 0 ]; then
    echo "!! $t failed (status $rc)"; tail -n 40 "$log"; status=1
  fi
done
exit $status
