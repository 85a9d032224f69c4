#!/usr/bin/env bash
# Builds Q9 in release mode and measures its methods against the archivers and compressors people
# would otherwise pick: packed size, ratio, bits per byte, packing and unpacking speed and peak
# memory, as medians of several runs. Every archive is unpacked and compared with its input; a
# mismatch or a failing tool stops the run with a non-zero status.
#
#   bench/run.sh            full run: every corpus file alone, the whole corpus as one archive and
#                           a copy of /usr/include as one archive; 3 runs each (one run for a
#                           command that takes longer than SLOW seconds)
#   bench/run.sh --quick    corpus only, one run each, results in a scratch folder
#
# The small-files section (full run only) packs folders of 10,000 and 70,000 tiny files (a
# few bytes each) with `q9 a` (method 1), store and `zip -9 -r`: the per-file cost of adding,
# which must stay linear in the number of files.
#
# Besides the corpus and the tree, the fixture rows time testing the shrunk and imploded ZIP
# fixtures (q9 t against unzip -t), the -lh1- LZH fixtures (q9 t against lhasa t) and the RAR 1.5
# fixture (q9 t against lsar -t, and against q9 t of the same files packed with -lh5-), each
# repeated for timing, after checking that both tools extract the same bytes.
#
# Options: --runs N, --no-tree, --no-small, --no-build, --only LIST (comma-separated method names, e.g.
# q9-m1,gzip-9), --out DIR (default bench/; scratch folder with --quick), --keep (keep the
# working folder).
# Environment: Q9_BENCH_CORPUS (folder of files; default shared/corpus beside the work tree),
# Q9_BENCH_TREE (default /usr/include), Q9_BENCH_FIXTURES (default shared/fixtures beside the
# work tree), TMPDIR (where inputs, archives and outputs go).
#
# Needs cmake, ninja (or make), a C++20 compiler, zlib (zlib1g-dev), GNU time (package time) and
# gnuplot (gnuplot-nox). Peers are measured when installed and listed as skipped otherwise:
# gzip, zip/unzip, bzip2, xz-utils, zstd, 7zip (7zz), jlha-utils (writer) and lhasa (reader),
# arj, tar, arc and nomarch (ARC, unpacked by q9, nomarch and arc x), unar (lsar and unar).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0 runs="" want_tree=1 want_small=1 build=1 only="" out="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --runs) runs=$2; shift ;;
    --no-tree) want_tree=0 ;;
    --no-small) want_small=0 ;;
    --no-build) build=0 ;;
    --only) only=$2; shift ;;
    --out) out=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$quick" = 1 ]; then
  runs=${runs:-1}; want_tree=0; want_small=0; target_ms=0; slow_ms=0; slow_goal_ms=0
  out=${out:-${TMPDIR:-/tmp}/q9-bench-quick}
else
  runs=${runs:-3}; target_ms=50; slow_ms=1500; slow_goal_ms=30000
  out=${out:-$here}
fi
# A timed run of a small input repeats the command until it takes about $target_ms ms of CPU
# time, at most $max_reps times. A command whose first run takes $slow_ms ms of CPU or more is
# timed only once ($slow_goal_ms for Q9 and the peers its goals name: gzip -9, zip -9, tar), which
# keeps the slowest peers on the large tree affordable; --quick times everything once.
max_reps=60

corpus=${Q9_BENCH_CORPUS:-}
if [ -z "$corpus" ]; then
  for c in "$root/../shared/corpus" /work/shared/corpus; do
    if [ -d "$c" ]; then corpus=$c; break; fi
  done
fi
tree_src=${Q9_BENCH_TREE:-/usr/include}
fixtures=${Q9_BENCH_FIXTURES:-}
if [ -z "$fixtures" ]; then
  for c in "$root/../shared/fixtures" /work/shared/fixtures; do
    if [ -d "$c" ]; then fixtures=$c; break; fi
  done
fi
[ -d "$corpus" ] || { echo "run.sh: no corpus folder (set Q9_BENCH_CORPUS)" >&2; exit 2; }
corpus=$(cd "$corpus" && pwd -P)
[ -x /usr/bin/time ] || { echo "run.sh: GNU time is missing (package time)" >&2; exit 2; }

have() { command -v "$1" >/dev/null 2>&1; }
started=$(date +%s)

# ---------------------------------------------------------------------------------------------
# Build
bdir=$root/build-bench
if [ "$build" = 1 ]; then
  gen=()
  have ninja && gen=(-G Ninja)
  echo "== building Q9 (Release) in $bdir"
  cmake -S "$root" -B "$bdir" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$bdir" -j2 --target q9 >/dev/null
fi
q9=$bdir/q9
[ -x "$q9" ] || { echo "run.sh: $q9 not built" >&2; exit 2; }

# ---------------------------------------------------------------------------------------------
# Methods. Each one has an archive suffix, a packing command run inside the data folder and an
# unpacking command run inside an empty output folder.
all_methods=(q9-store q9-m1 q9-m1-solid q9-m2 q9-m3 q9-m4 q9-m4-l3 q9-m5 q9-m6 q9-m7 q9-m7-solid q9-m10 q9-zip q9-zip-shrink unzip-shrink
             q9-lzh q9-tgz q9-tar q9-zoo q9-hap q9-ha-m1 q9-ha-m2 q9-ha-m3 q9-ha-m6 q9-ha-m7 unar-zoo tar gzip-9 zip-9 bzip2-9 xz-6 xz-9 zstd-19 7z-ppmd 7z-lzma2-9
             lha-lh5 arj-m1 q9-arj arj-m4 q9-x-arj-m4 arc-q9 arc-nomarch arc-x fix-zip fix-lh1 fix-rar)
# The fixture methods: not packers, but pairs of testers run over fixture archives.
fixture_methods=" fix-zip fix-lh1 fix-rar "

lha_writer=""
if have jlha; then lha_writer=jlha
elif have lha && lha --help 2>&1 | grep -q 'a  *Add'; then lha_writer=lha
fi
lha_reader=""
if have lhasa; then lha_reader=lhasa; elif [ -n "$lha_writer" ]; then lha_reader=$lha_writer; fi

available() {
  case $1 in
    q9-*) return 0 ;;
    unar-zoo) have unar ;;
    tar|q9-tar) have tar ;;
    unzip-shrink) have unzip ;;
    fix-zip) have unzip && [ -d "$fixtures/zip" ] ;;
    fix-lh1) have lhasa && [ -d "$fixtures/lzh" ] ;;
    fix-rar) have lsar && have unar && [ -d "$fixtures/rar" ] ;;
    gzip-9) have gzip && have tar ;;
    zip-9) have zip && have unzip ;;
    bzip2-9) have bzip2 && have tar ;;
    xz-*) have xz && have tar ;;
    zstd-19) have zstd && have tar ;;
    7z-*) have 7zz ;;
    lha-lh5) [ -n "$lha_writer" ] && [ -n "$lha_reader" ] ;;
    arj-m1|arj-m4|q9-x-arj-m4) have arj ;;
    arc-q9) have arc ;;
    arc-nomarch) have arc && have nomarch ;;
    arc-x) have arc ;;
    *) return 1 ;;
  esac
}

suffix() {
  case $1 in
    q9-store|q9-m1|q9-m1-solid|q9-m2|q9-m3|q9-m4|q9-m4-l3|q9-m5|q9-m6|q9-m7|q9-m7-solid|q9-m10) echo q ;; q9-zip|q9-zip-shrink|unzip-shrink|zip-9) echo zip ;; q9-zoo|unar-zoo) echo zoo ;; q9-hap) echo hap ;; q9-ha-*) echo ha ;; q9-tgz) echo tgz ;; q9-lzh) echo lzh ;; tar|q9-tar) echo tar ;; gzip-9) echo gz ;;
    bzip2-9) echo bz2 ;; xz-*) echo xz ;; zstd-19) echo zst ;; 7z-*) echo 7z ;;
    lha-lh5) echo lzh ;; arj-m1|arj-m4|q9-x-arj-m4|q9-arj) echo arj ;; arc-*) echo arc ;;
  esac
}

describe() {
  local s=""
  [ "$kind" = file ] || s="tar cf - | "
  case $1 in
    q9-store) echo "q9 a${q9r}M0" ;; q9-m1) echo "q9 a${q9r}M1" ;; q9-m1-solid) echo "q9 a${q9r}UM1" ;;
    q9-m2) echo "q9 a${q9r}M2" ;; q9-m3) echo "q9 a${q9r}M3" ;; q9-m4) echo "q9 a${q9r}M4" ;; q9-m4-l3) echo "q9 a${q9r}M4L3" ;;
    q9-m5) echo "q9 a${q9r}M5 (ranked-context LZ)" ;; q9-m6) echo "q9 a${q9r}M6" ;;
    q9-m7) echo "q9 a${q9r}M7" ;; q9-m7-solid) echo "q9 a${q9r}UM7" ;;
    q9-m10) echo "q9 a${q9r}M10 (sorted-context copy)" ;;
    q9-zip) echo "q9 a${q9r} x.zip" ;; q9-zip-shrink) echo "q9 a${q9r}M1 x.zip" ;;
    unzip-shrink) echo "q9 a${q9r}M1 x.zip / unzip" ;; q9-tar) echo "tar cf / q9 x" ;;
    fix-zip-q9|fix-lh1-q9|fix-rar-q9) echo "q9 t" ;; fix-zip-peer) echo "unzip -t" ;; fix-lh1-peer) echo "lhasa t" ;;
    fix-rar-peer) echo "lsar -t" ;; fix-rar-lh5) echo "q9 t x.lzh (-lh5- of the same files)" ;;
    q9-zoo) echo "q9 a${q9r} x.zoo" ;; q9-hap) echo "q9 a x.hap (HAP method)" ;;
    q9-ha-m*) echo "q9 a${q9r}M${1#q9-ha-m} x.ha" ;; unar-zoo) echo "q9 a${q9r} x.zoo / unar" ;;
    q9-tgz) echo "q9 a${q9r} x.tgz" ;;
    q9-lzh) echo "q9 a${q9r} x.lzh (-lh5-)" ;;
    tar) echo "tar cf / tar xf" ;; gzip-9) echo "${s}gzip -9" ;; zip-9) echo "zip -9 -r / unzip" ;;
    bzip2-9) echo "${s}bzip2 -9" ;; xz-6) echo "${s}xz -6" ;; xz-9) echo "${s}xz -9" ;;
    zstd-19) echo "${s}zstd -19" ;; 7z-ppmd) echo "7zz a -m0=PPMd" ;;
    7z-lzma2-9) echo "7zz a -mx9 -m0=LZMA2" ;; lha-lh5) echo "$lha_writer a (-lh5-) / $lha_reader x" ;;
    arj-m1) echo "arj a -m1" ;;
    arc-q9) echo "arc a / q9 x" ;; arc-nomarch) echo "arc a / nomarch" ;; arc-x) echo "arc a / arc x" ;;
    q9-arj) echo "q9 a${q9r} x.arj (ARJ method 1)" ;;
    arj-m4) echo "arj a -m4 / arj x" ;;
    q9-x-arj-m4) echo "arj a -m4 / q9 x" ;;
  esac
}

# A single-stream compressor takes the one file as it is, or a tar stream of several.
stream_pack() { # compressor-command archive
  if [ "$kind" = file ]; then echo "$1 -c $items > $2"; else echo "tar cf - $items | $1 -c > $2"; fi
}
stream_unpack() {
  if [ "$kind" = file ]; then echo "$1 -dc $2 > $items"; else echo "$1 -dc $2 | tar xf -"; fi
}

pack_cmd() { # method archive -> command run in the data folder
  local a
  a=$(printf %q "$2")
  case $1 in
    q9-store) echo "$q9 a${q9r}M0 $a $q9items </dev/null" ;;
    q9-m1) echo "$q9 a${q9r}M1 $a $q9items </dev/null" ;;
    q9-m1-solid) echo "$q9 a${q9r}UM1 $a $q9items </dev/null" ;;
    q9-m2|q9-m3|q9-m4|q9-m5|q9-m6|q9-m10) echo "$q9 a${q9r}M${1#q9-m} $a $q9items </dev/null" ;;
    q9-m4-l3) echo "$q9 a${q9r}M4L3 $a $q9items </dev/null" ;;
    q9-ha-m*) echo "$q9 a${q9r}M${1#q9-ha-m} $a $q9items </dev/null" ;;
    q9-m7) echo "$q9 a${q9r}M7 $a $q9items </dev/null" ;;
    q9-m7-solid) echo "$q9 a${q9r}UM7 $a $q9items </dev/null" ;;
    q9-zip|q9-lzh|q9-tgz|q9-zoo|q9-hap|unar-zoo) echo "$q9 a${q9r} $a $q9items </dev/null" ;;
    q9-zip-shrink|unzip-shrink) echo "$q9 a${q9r}M1 $a $q9items </dev/null" ;;
    # Q9 writes no plain tar files: the tar file comes from tar, q9 x unpacks it.
    tar|q9-tar) echo "tar cf $a $items" ;;
    gzip-9) stream_pack "gzip -9" "$a" ;;
    bzip2-9) stream_pack "bzip2 -9" "$a" ;;
    xz-6) stream_pack "xz -6" "$a" ;;
    xz-9) stream_pack "xz -9" "$a" ;;
    zstd-19) stream_pack "zstd -q -19" "$a" ;;
    zip-9) echo "zip -9 -q -r $a $items" ;;
    7z-ppmd) echo "7zz a -bd -bso0 -bsp0 -m0=PPMd $a $items" ;;
    7z-lzma2-9) echo "7zz a -bd -bso0 -bsp0 -mx9 -m0=LZMA2 $a $items" ;;
    lha-lh5) echo "$lha_writer aq $a $items" ;;
    arj-m1) echo "arj a -m1 -y -r $a $items" ;;
    # arc asks before it cuts a member name to DOS length (the answers are given ahead),
    # and cuts a new archive's own name to eight characters: it writes a short name first.
    arc-*) echo "printf yyyyyyyyyyyy | arc a $work/new.arc $items >/dev/null && mv $work/new.arc $a" ;;
    q9-arj) echo "$q9 a${q9r} $a $q9items </dev/null" ;;
    arj-m4|q9-x-arj-m4) echo "arj a -m4 -y -r $a $items" ;;
  esac
}

unpack_cmd() { # method archive -> command run in an empty output folder
  local a
  a=$(printf %q "$2")
  case $1 in
    q9-*|arc-q9) echo "$q9 xY $a </dev/null" ;;
    unar-zoo) echo "unar -q -D $a" ;;
    unzip-shrink) echo "unzip -q $a" ;;
    arj-m4) echo "arj x -y $a" ;;
    tar) echo "tar xf $a" ;;
    gzip-9) stream_unpack gzip "$a" ;;
    bzip2-9) stream_unpack bzip2 "$a" ;;
    xz-*) stream_unpack xz "$a" ;;
    zstd-19) stream_unpack "zstd -q" "$a" ;;
    zip-9) echo "unzip -q $a" ;;
    7z-*) echo "7zz x -y -bd -bso0 -bsp0 $a" ;;
    lha-lh5) echo "$lha_reader xq $a" ;;
    arj-m1) echo "arj x -y $a" ;;
    arc-nomarch) echo "nomarch $a >/dev/null" ;;
    arc-x) echo "arc xw $a >/dev/null" ;;
  esac
}

# ---------------------------------------------------------------------------------------------
# Working folder and inputs
work=$(mktemp -d "${TMPDIR:-/tmp}/q9-bench.XXXXXX")
cleanup() { if [ "$keep" = 1 ]; then echo "working folder kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT
log=$work/tools.log
: >"$log"
mkdir -p "$work/data" "$out"

datasets=()
for f in "$corpus"/*; do
  [ -f "$f" ] || continue
  n=$(basename "$f")
  mkdir -p "$work/data/$n"
  cp "$f" "$work/data/$n/"
  datasets+=("$n")
done
mkdir -p "$work/data/corpus"
cp "$corpus"/* "$work/data/corpus/"
datasets+=(corpus)
chmod -R u+w "$work/data"
if [ "$want_tree" = 1 ]; then
  # Regular files and folders only: links are handled differently by every archiver, and a
  # folder left empty is not kept by all of them either.
  tname=$(basename "$tree_src")
  mkdir -p "$work/data/tree"
  cp -a "$tree_src" "$work/data/tree/$tname"
  find "$work/data/tree" \( -type l -o -type p -o -type s -o -type b -o -type c \) -delete
  find "$work/data/tree" -depth -type d -empty -delete
  chmod -R u+rwX "$work/data/tree"
  datasets+=(tree)
fi

# Many tiny files, each "N\n", in one folder per dataset.
small_sets=" "
if [ "$want_small" = 1 ]; then
  for n in 10000 70000; do
    mkdir -p "$work/data/small-$n/files"
    (cd "$work/data/small-$n/files" && seq 1 "$n" | awk '{ print $0 > ("f" $0 ".txt"); close("f" $0 ".txt") }')
    datasets+=("small-$n")
    small_sets+="small-$n "
  done
fi
# The methods measured on them: the per-file cost against the peer of the goal.
small_methods=" q9-m1 q9-store zip-9 "

methods=()
skipped=()
for m in "${all_methods[@]}"; do
  if [ -n "$only" ] && [[ ",$only," != *",$m,"* ]]; then continue; fi
  if available "$m"; then methods+=("$m"); else skipped+=("$m"); fi
done

# ---------------------------------------------------------------------------------------------
# Timing helpers

# One measurement of a script; sets t_wall and t_cpu (milliseconds; CPU is user + system time
# of all processes) and t_peak (KiB). Peak memory comes from /usr/bin/time -v; the times come
# from bash's own timer, which counts milliseconds where /usr/bin/time rounds to 10 ms. The
# harness itself starts as few processes as it can: starting one is slow on small machines.
timed() { # script-file
  local tf=$work/time.txt TIMEFORMAT='%3R %3U %3S' w u s line
  if ! { time /usr/bin/time -v -o "$tf" bash "$1" >"$log" 2>&1; } 2>"$work/clock.txt"; then
    echo "FAILED: $(sed -n 2p "$1")" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
  read -r w u s <"$work/clock.txt"
  w=${w/./} u=${u/./} s=${s/./}
  t_wall=$((10#$w)) t_cpu=$((10#$u + 10#$s)) t_peak=0
  while IFS= read -r line; do
    case $line in *"Maximum resident set size"*) t_peak=${line##*: } ;; esac
  done <"$tf"
}

# Median of integers (few of them).
median_of() {
  local a=("$@") i j t n=$#
  for ((i = 1; i < n; i++)); do
    for ((j = i; j > 0 && a[j - 1] > a[j]; j--)); do t=${a[j]}; a[j]=${a[j - 1]}; a[j - 1]=$t; done
  done
  if ((n % 2)); then echo "${a[n / 2]}"; else echo $(((a[n / 2 - 1] + a[n / 2]) / 2)); fi
}

# Testing a fixture archive (one of the fixture methods' two testers).
fixture_cmd() { # tester fixture
  local a
  a=$(printf %q "$2")
  case $1 in
    fix-*-q9) echo "$q9 t $a </dev/null" ;;
    fix-zip-peer) echo "unzip -tqq $a" ;;
    fix-lh1-peer) echo "lhasa t $a" ;;
    fix-rar-peer) echo "lsar -t $a" ;;
    fix-rar-lh5) echo "$q9 t $(printf %q "$work/fx-lh5.lzh") </dev/null" ;;
  esac
}

# Writes a script that runs the packing (or unpacking, or fixture testing) command $2 times,
# each into its own archive (or output folder), and stops at the first failure.
make_script() { # pack|unpack|fixture reps method script-file
  local what=$1 reps=$2 m=$3 sf=$4 i cmd dir
  if [ "$what" = pack ]; then cmd=$(pack_cmd "$m" "$work/archive-@N@.$sfx"); printf -v dir %q "$datadir"
  elif [ "$what" = fixture ]; then cmd=$(fixture_cmd "$m" "$fixture"); printf -v dir %q "$work"
  else cmd=$(unpack_cmd "$m" "$work/archive-1.$sfx"); printf -v dir %q "$outdir.@N@"; fi
  {
    echo "set -o pipefail"
    for ((i = 1; i <= reps; i++)); do echo "cd ${dir//@N@/$i} && ${cmd//@N@/$i} || exit 1"; done
  } >"$sf"
}

# Archive number $1 of the current method; the suffix tells Q9 which type to write.
archive() { echo "$work/archive-$1.$sfx"; }

prepare() { # pack|unpack|fixture reps
  local i dirs=()
  if [ "$1" = fixture ]; then
    return 0
  elif [ "$1" = pack ]; then
    rm -f "$work"/archive-*
  else
    rm -rf "$outdir".*
    for ((i = 1; i <= $2; i++)); do dirs+=("$outdir.$i"); done
    mkdir -p "${dirs[@]}"
  fi
}

# Measures packing or unpacking: one calibration run, then $runs timed runs of enough
# repetitions; sets med_wall, med_cpu (milliseconds per operation, three decimals) and med_peak
# (KiB).
measure() { # pack|unpack method
  local what=$1 m=$2 sf=$work/cmd.sh r reps=1 ws=() cs=() ps=() limit=$slow_ms
  prepare "$what" 1
  make_script "$what" 1 "$m" "$sf"
  timed "$sf" || return 1
  if [ "$what" = unpack ]; then verify "$m" || return 1; fi
  case $m in q9-*|gzip-9|zip-9|tar|arc-*|fix-*) limit=$slow_goal_ms ;; esac
  if ((t_cpu >= limit)); then
    ws=("$t_wall") cs=("$t_cpu") ps=("$t_peak") used_runs=1
  else
    reps=$(( (target_ms + (t_cpu > 5 ? t_cpu : 5) - 1) / (t_cpu > 5 ? t_cpu : 5) ))
    ((reps < 1)) && reps=1
    ((reps > max_reps)) && reps=$max_reps
    make_script "$what" "$reps" "$m" "$sf"
    for ((r = 0; r < runs; r++)); do
      prepare "$what" "$reps"
      timed "$sf" || return 1
      ws+=("$t_wall") cs+=("$t_cpu") ps+=("$t_peak")
    done
    if [ "$what" = unpack ]; then verify "$m" || return 1; fi
    used_runs=$runs
  fi
  used_reps=$reps
  med_wall=$(per_op "$(median_of "${ws[@]}")" "$reps")
  med_cpu=$(per_op "$(median_of "${cs[@]}")" "$reps")
  med_peak=$(median_of "${ps[@]}")
}

# Milliseconds for $2 repetitions -> seconds for one, six decimals.
per_op() { local us=$(( $1 * 1000 / $2 )); printf '%d.%06d' $((us / 1000000)) $((us % 1000000)); }

# Checksums of the files in a folder, sorted: ARC keeps DOS names (8.3, upper case), so its
# output is compared by content.
sums_of() { (cd "$1" && find . -type f -exec cksum {} + | cut -d' ' -f1-2 | sort); }
# ZOO stores directory names in lower case (file names keep theirs), so its output is compared
# by content and path with the directory part folded to lower case.
zoo_sums_of() {
  (cd "$1" && find . -type f -exec cksum {} + |
     awk '{ p = $3; for (i = 4; i <= NF; i++) p = p " " $i
            n = split(p, part, "/"); d = ""
            for (i = 1; i < n; i++) d = d tolower(part[i]) "/"
            print $1, $2, d part[n] }' | sort)
}

# The first output folder must hold exactly the input.
verify() { # method
  if [[ $1 == arc-* ]]; then
    if [ "$(sums_of "$datadir")" != "$(sums_of "$outdir.1")" ]; then
      echo "MISMATCH: $1 on $dataset" >&2; return 1
    fi
  elif [[ $1 == *-zoo ]]; then
    if [ "$(zoo_sums_of "$datadir")" != "$(zoo_sums_of "$outdir.1")" ]; then
      echo "MISMATCH: $1 on $dataset" >&2; return 1
    fi
  elif [ "$kind" = file ]; then
    if ! cmp -s "$datadir/$items" "$outdir.1/$items"; then
      echo "MISMATCH: $1 on $dataset" >&2; return 1
    fi
  elif ! diff -r -q "$datadir" "$outdir.1" >"$work/diff.txt" 2>&1; then
    echo "MISMATCH: $1 on $dataset" >&2; head -n 20 "$work/diff.txt" >&2; return 1
  fi
}

# ---------------------------------------------------------------------------------------------
csv=$work/results.csv
echo "dataset,kind,method,command,files,original_bytes,packed_bytes,ratio,bits_per_byte,runs,reps,pack_wall_s,pack_cpu_s,unpack_wall_s,unpack_cpu_s,pack_mbps_wall,pack_mbps_cpu,unpack_mbps_wall,unpack_mbps_cpu,pack_peak_kib,unpack_peak_kib,text" >"$csv"

# One line of results.csv; empty packing figures stay empty (fixture rows only test).
csv_row() { # dataset kind method files original packed runs reps pack_wall pack_cpu unpack_wall unpack_cpu pack_peak unpack_peak text
  awk -v OFS=, -v d="$1" -v k="$2" -v m="$3" -v cmd="$(describe "$3")" -v f="$4" -v o="$5" -v s="$6" \
    -v r="$7" -v n="$8" -v pw="$9" -v pc="${10}" -v uw="${11}" -v uc="${12}" -v pp="${13}" -v up="${14}" -v t="${15}" '
    function rate(sec) { return sec > 0 ? sprintf("%.2f", o / 1e6 / sec) : "" }
    BEGIN {
      print d, k, m, cmd, f, o, s, sprintf("%.3f", o / s), sprintf("%.3f", 8 * s / o), r, n,
            pw, pc, uw, uc, rate(pw), rate(pc), rate(uw), rate(uc), pp, up, t
    }' >>"$csv"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== methods: ${methods[*]}"
[ ${#skipped[@]} -eq 0 ] || echo "== not installed, skipped: ${skipped[*]}"
failed=0
notes=()
for dataset in "${datasets[@]}"; do
  datadir=$work/data/$dataset
  items=$(cd "$datadir" && ls -A | tr '\n' ' ')
  items=${items% }
  nitems=$(cd "$datadir" && ls -A | wc -l)
  if [ "$dataset" = tree ] || [[ $small_sets == *" $dataset "* ]]; then kind=tree
  elif [ "$nitems" -eq 1 ]; then kind=file
  else kind=set; fi
  q9r="" q9items=$items
  if [ "$kind" = tree ]; then q9r=r; q9items="$items/"; fi
  files=$(find "$datadir" -type f | wc -l)
  orig=$(find "$datadir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  text=0
  if [ "$kind" = file ] && LC_ALL=C grep -Iq . "$datadir/$items"; then text=1; fi
  label=$dataset
  [ "$dataset" = tree ] && label=$tree_src
  echo "== $label: $files files, $orig bytes"
  for m in "${methods[@]}"; do
    [[ $fixture_methods == *" $m "* ]] && continue
    [[ $m == *-solid ]] && [ "$kind" = file ] && continue
    [[ $small_sets == *" $dataset "* ]] && [[ $small_methods != *" $m "* ]] && continue
    # ARC keeps no folders.
    [[ $m == arc-* ]] && [ "$kind" = tree ] && continue
    # HAP keeps 8.3 file names only: measured on single files whose names fit.
    [ "$m" = q9-hap ] && { [ "$kind" != file ] || [ ${#items} -gt 12 ]; } && continue
    sfx=$(suffix "$m")
    outdir=$work/out
    if ! measure pack "$m"; then
      # Solid packing is an extra; a limit of Q9 that refuses it is reported, not a failure.
      if [[ $m == q9-*-solid ]]; then
        msg=$(grep -v -e '^Program unable' -e '^Creating' -e '^Q9 Archiver' -e 'OS/2' "$log" | tail -n 2 |
              tr -s '\r\n' '  ' || true)
        notes+=("\`$(describe "$m")\` on $label refused: $msg")
        echo "   $m: refused, noted" >&2
        continue
      fi
      failed=1; echo "   $m: packing failed" >&2; continue
    fi
    pw=$med_wall pc=$med_cpu pp=$med_peak pr=$used_runs preps=$used_reps
    size=$(stat -c %s "$(archive 1)")
    if ! measure unpack "$m"; then failed=1; echo "   $m: unpacking failed or differs" >&2; continue; fi
    uw=$med_wall uc=$med_cpu up=$med_peak
    [ "$used_runs" -lt "$pr" ] && pr=$used_runs
    rm -rf "$work"/archive-* "$outdir".*
    csv_row "$dataset" "$kind" "$m" "$files" "$orig" "$size" "$pr" "$preps" "$pw" "$pc" "$uw" "$uc" "$pp" "$up" "$text"
    tail -n 1 "$csv" | awk -F, '{ printf "   %-11s %11d bytes  ratio %6s  pack %7s MB/s  unpack %7s MB/s (CPU)\n", $3, $7, $8, $17, $19 }'
  done
done
# Fixture rows: archives other programs wrote, tested by Q9 and by the peer. Both extract
# them first, and their files must agree byte for byte (compared by content: the peers
# spell some names differently).
fixture_list() { # method
  case $1 in
    fix-zip) for f in commons-compress_SHRUNK.ZIP commons-compress_imploding-4Kdict-2trees.zip \
                      commons-compress_imploding-8Kdict-3trees.zip sharpcompress_Zip.shrink.zip \
                      sharpcompress_Zip.implode.zip; do echo "$fixtures/zip/$f"; done ;;
    fix-lh1) for f in lhasa_lharc113_lh1.lzh lhasa_lengths_lh1-64k.lzh lhasa_lhmelt_16536_h0_lh1.lzh \
                      lhasa_lhmelt_16536_h1_lh1.lzh lhasa_lhmelt_16536_h2_lh1.lzh; do echo "$fixtures/lzh/$f"; done ;;
    # The non-solid version-15 archive with packed members of some size. The two comment
    # fixtures hold 7 packed bytes each, and unar fails on their packed member.
    fix-rar) echo "$fixtures/rar/sharpcompress_Rar15.rar" ;;
  esac
}
for m in "${methods[@]}"; do
  [[ $fixture_methods == *" $m "* ]] || continue
  echo "== fixtures of $m"
  while IFS= read -r fixture; do
    [ -f "$fixture" ] || continue
    dataset=$(basename "$fixture")
    rm -rf "$work/fx-q9" "$work/fx-peer"
    mkdir -p "$work/fx-q9" "$work/fx-peer"
    (cd "$work/fx-q9" && "$q9" xY "$fixture" </dev/null >>"$log" 2>&1) || { echo "   q9 x $dataset failed" >&2; failed=1; continue; }
    case $m in
      fix-zip) (cd "$work/fx-peer" && unzip -qq "$fixture" >>"$log" 2>&1) ;;
      fix-lh1) (cd "$work/fx-peer" && lhasa xq "$fixture" >>"$log" 2>&1) ;;
      fix-rar) (cd "$work/fx-peer" && unar -q -D "$fixture" >>"$log" 2>&1) ;;
    esac || { echo "   peer extraction of $dataset failed" >&2; failed=1; continue; }
    if [ "$(sums_of "$work/fx-q9")" != "$(sums_of "$work/fx-peer")" ]; then
      echo "MISMATCH: $m on $dataset" >&2; failed=1; continue
    fi
    files=$(find "$work/fx-q9" -type f | wc -l)
    orig=$(find "$work/fx-q9" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    size=$(stat -c %s "$fixture")
    testers=("$m-q9" "$m-peer")
    # RAR 1.5 decoding against Q9's own -lh5- decoder: the files Q9 extracted, packed by Q9
    # into an LZH archive and tested the same way.
    if [ "$m" = fix-rar ]; then
      rm -f "$work/fx-lh5.lzh"
      if (cd "$work/fx-q9" && "$q9" ar "$work/fx-lh5.lzh" ./ </dev/null >>"$log" 2>&1); then
        testers+=("$m-lh5")
      else
        echo "   q9 a x.lzh of $dataset's files failed" >&2; failed=1
      fi
    fi
    for tester in "${testers[@]}"; do
      if ! measure fixture "$tester"; then failed=1; echo "   $tester: testing $dataset failed" >&2; continue; fi
      tsize=$size
      [ "$tester" = fix-rar-lh5 ] && tsize=$(stat -c %s "$work/fx-lh5.lzh")
      csv_row "$dataset" fixture "$tester" "$files" "$orig" "$tsize" "$used_runs" "$used_reps" "" "" \
        "$med_wall" "$med_cpu" "" "$med_peak" 0
      tail -n 1 "$csv" | awk -F, '{ printf "   %-13s %-45s %8d bytes  test %7s MB/s (CPU)\n", $3, $1, $6, $19 }'
    done
  done < <(fixture_list "$m")
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
elapsed=$(( $(date +%s) - started ))

# ---------------------------------------------------------------------------------------------
# Machine description, tables and plot
meta=$work/meta.txt
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "uname=$(uname -a)"
  echo "nproc=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "memory=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "load=$load_start (start), $load_end (end)"
  echo "elapsed=$elapsed"
  echo "runs=$runs"
  echo "methods=${methods[*]}"
  echo "target=$(awk -v x="$target_ms" 'BEGIN { print x / 1000 }')"
  echo "slow=$(awk -v x="$slow_ms" 'BEGIN { print x / 1000 }')"
  echo "slow_goal=$(awk -v x="$slow_goal_ms" 'BEGIN { print x / 1000 }')"
  for n in "${notes[@]}"; do echo "note=$n"; done
  echo "mode=$([ "$quick" = 1 ] && echo quick || echo full)"
  echo "corpus=$corpus"
  echo "tree=$([ "$want_tree" = 1 ] && echo "$tree_src" || echo "")"
  echo "skipped=${skipped[*]}"
  echo "q9=$("$q9" 2>/dev/null | head -n 1 || true)"
  for t in gzip zip unzip bzip2 xz zstd 7zz "$lha_writer" "$lha_reader" arj arc nomarch tar; do
    [ -n "$t" ] && have "$t" || continue
    case $t in
      gzip|xz|zstd|tar) v=$($t --version 2>&1 | head -n 1 || true) ;;
      zip) v=$(zip -v 2>&1 | sed -n 2p || true) ;;
      unzip) v=$(unzip -v 2>&1 | head -n 1 || true) ;;
      lhasa) v="lhasa $(dpkg-query -W -f '${Version}' lhasa 2>/dev/null || true)" ;;
      bzip2) v=$(bzip2 --help 2>&1 | head -n 1 || true) ;;
      7zz) v=$(7zz 2>&1 | grep -m1 -i '7-zip' || true) ;;
      arj) v=$(arj 2>&1 | grep -m1 -i 'arj' || true) ;;
      arc) v=$(arc 2>&1 | grep -m1 -i 'version' || true) ;;
      nomarch) v=$(nomarch -h 2>&1 | head -n 1 || true) ;;
      *) v=$($t 2>&1 | head -n 1 || true) ;;
    esac
    echo "tool=$t: $(echo "$v" | sed 's/^ *//' | cut -c1-90)"
  done
} >"$meta"

cp "$csv" "$out/results.csv"
"$here/report.sh" "$out/results.csv" "$meta" >"$out/results.md"
if have gnuplot; then
  "$here/plot.sh" "$out/results.csv" "$out/ratio_vs_speed.png"
else
  echo "gnuplot is missing (package gnuplot-nox): no plot" >&2
fi
if [ "$quick" = 0 ]; then
  echo "== error-correction commands on 1 GiB"
  { printf '\n## Error-correction commands (bench/ecc.sh, 1 GiB in the page cache)\n\n'
    "$here/ecc.sh" "$q9" 1024 3; } >>"$out/results.md"
fi
echo "== done in ${elapsed}s: $out/results.md, $out/results.csv$(have gnuplot && echo ", $out/ratio_vs_speed.png")"
if [ "$failed" != 0 ]; then
  echo "== a tool failed or an unpacked copy differs from its input" >&2
  exit 1
fi
