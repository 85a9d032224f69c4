#!/usr/bin/env bash
# Speed of the error-correction commands on one large file kept in the page cache: P, R on an
# intact file, R repairing one damaged group, and U, beside cksum and cp of the same file.
# Prints a Markdown table for the best of RUNS runs (by wall time): wall time and MB/s of the
# file's size, user and system CPU, and the time spent flushing the new file to disk (fsync
# before the rename, timed with strace when it is installed). Wall less flush is the compute
# and copy part that the program itself controls.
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
tracer=()
if command -v strace >/dev/null 2>&1; then tracer=(strace -f -qq -e trace=fsync,fdatasync -T -o "$work/trace"); fi

# One run of "$@": "wall_ms user_ms sys_ms flush_ms".
one_run() {
  local t0 t1 cpu flush=-
  : >"$work/trace"
  TIMEFORMAT='%3U %3S'
  t0=$(date +%s%N)
  cpu=$({ time "${tracer[@]}" "$@" >/dev/null 2>&1; } 2>&1)
  t1=$(date +%s%N)
  if [ ${#tracer[@]} -gt 0 ]; then
    flush=$(awk -F'<' '/fsync|fdatasync/ { sub(/>.*/, "", $NF); s += $NF } END { printf "%d", s * 1000 }' "$work/trace")
  fi
  read -r user sys <<<"$cpu"
  echo "$(((t1 - t0) / 1000000)) $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d %d", u * 1000, s * 1000 }') $flush"
}
# The best run of "$@" out of $runs, with `prepare` before each.
best() {
  local best="" line
  for _ in $(seq "$runs"); do
    prepare
    line=$(one_run "$@")
    if [ -z "$best" ] || [ "${line%% *}" -lt "${best%% *}" ]; then best=$line; fi
  done
  echo "$best"
}
row() {
  local wall user sys flush
  read -r wall user sys flush <<<"$3"
  printf '| %s | %s | %d | %d | %d | %d | %s |\n' "$1" "$2" "$wall" \
    $((bytes * 1000 / (wall > 0 ? wall : 1) / 1000000)) "$user" "$sys" "$flush"
}

echo "| Operation | Command | Wall ms | MB/s | User ms | Sys ms | Flush ms |"
echo "|---|---|--:|--:|--:|--:|--:|"
prepare() { :; }
cat orig >/dev/null
row "checksum" "cksum" "$(best cksum orig)"
prepare() { rm -f copy; }
row "copy" "cp" "$(best cp orig copy)"
rm -f copy
prepare() { cp orig f; cat f >/dev/null; }
row "protect" "q9 P" "$(best "$q9" P f)"
"$q9" P f >/dev/null && cp f protected
prepare() { cp protected f; cat f >/dev/null; }
row "check, intact" "q9 R" "$(best "$q9" R f)"
cmp f protected
prepare() { cp protected f; printf 'damage' | dd of=f bs=1 seek=$((bytes / 2)) conv=notrunc status=none; }
row "check and repair" "q9 R" "$(best "$q9" R f)"
cmp f protected
prepare() { cp protected f; cat f >/dev/null; }
row "unprotect" "q9 U" "$(best "$q9" U f)"
cmp f orig
