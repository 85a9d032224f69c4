#!/usr/bin/env bash
# Speed of the error-correction commands on one large file kept in the page cache: P, R on an
# intact file, R repairing one damaged group, and U, beside cksum and cp of the same file.
# Prints a Markdown table (MB/s of the file's size per second of wall time, best of RUNS).
#   bench/ecc.sh Q9_BINARY [MIB] [RUNS]     (default 1024 MiB, 3 runs; files go to TMPDIR)
set -euo pipefail
q9=$(realpath "$1")
mib=${2:-1024}
runs=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/q9-ecc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((mib * 1048576)) /dev/urandom >orig
bytes=$(stat -c %s orig)

# Best wall time in milliseconds of running "$@" $runs times, with `prepare` before each run.
best_ms() {
  local best=0 t0 t1 ms
  for _ in $(seq "$runs"); do
    prepare
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    if [ "$best" = 0 ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
row() { printf '| %s | %s | %d | %d |\n' "$1" "$2" "$3" $((bytes * 1000 / ($3 > 0 ? $3 : 1) / 1000000)); }

echo "| Operation | Command | Best ms | MB/s |"
echo "|---|---|--:|--:|"
prepare() { :; }
cat orig >/dev/null
row "checksum" "cksum" "$(best_ms cksum orig)"
prepare() { rm -f copy; }
row "copy" "cp" "$(best_ms cp orig copy)"
prepare() { cp orig f; cat f >/dev/null; }
row "protect" "q9 P" "$(best_ms "$q9" P f)"
"$q9" P f >/dev/null && cp f protected
prepare() { cp protected f; cat f >/dev/null; }
row "check, intact" "q9 R" "$(best_ms "$q9" R f)"
prepare() { cp protected f; printf 'damage' | dd of=f bs=1 seek=$((bytes / 2)) conv=notrunc status=none; }
row "check and repair" "q9 R" "$(best_ms "$q9" R f)"
cmp f protected
prepare() { cp protected f; cat f >/dev/null; }
row "unprotect" "q9 U" "$(best_ms "$q9" U f)"
cmp f orig
