#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given number
# of seconds (default 60), starting from its seed corpus. New inputs go to a work corpus
# (fuzz/corpus-work/, not kept); a crash input is written to fuzz/crashes/ and fails the run.
#   fuzz/run-fuzzers.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQ_BUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)"
mkdir -p fuzz/crashes
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
status=0
for t in "${targets[@]}"; do
  name=${t%_fuzzer}
  work=fuzz/corpus-work/$name
  mkdir -p "$work" "fuzz/corpus/$name"
  echo "== $t for ${seconds}s"
  log=fuzz/corpus-work/$name.log
  set +e
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=20 -artifact_prefix="fuzz/crashes/${name}-" -print_final_stats=1 \
    "$work" "fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  set -e
  grep -aE '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+ +DONE)|cov:' "$log" | tail -n 3
  if [ $rc != 0 ]; then
    echo "!! $t failed (status $rc)"; tail -n 40 "$log"; status=1
  fi
done
exit $status
