#!/usr/bin/env bash
# Writes the Markdown report of a benchmark run to standard output.
#   bench/report.sh results.csv machine.txt
# machine.txt holds key=value lines (date, uname, nproc, cpu, ...) written by run.sh.
set -euo pipefail
csv=$1 meta=$2
get() { sed -n "s/^$1=//p" "$meta" | head -n 1; }

cat <<EOF
# Q9 benchmark results

Made by \`bench/run.sh\` ($(get mode) run) on $(get date), in $(get elapsed) s.

- Machine: \`$(get uname)\`
- Processors: $(get nproc) ($(get cpu)), memory $(get memory)
- Load average (1, 5, 15 min): $(get load). The machine is shared; CPU times are steadier
  than wall-clock times when others are busy.
- Q9: $(get q9)
- Inputs: the files of \`$(get corpus)\` one by one and all together$(
  [ -n "$(get tree)" ] && echo ", and a copy of \`$(get tree)\` (regular files only) as one archive")
EOF
sed -n 's/^tool=/- Peer: /p' "$meta"
[ -z "$(get skipped)" ] || echo "- Not installed, not measured: $(get skipped)"
sed -n 's/^note=/- Note: /p' "$meta"
cat <<EOF

How to read the tables: sizes are whole archive (or compressed file) sizes in bytes; ratio is
original size / packed size; bpb is bits of packed data per byte of input. Speeds are MB/s
(10^6 bytes) of original data, from the median of $(get runs) timed run(s); a peer whose first
run takes $(get slow) CPU seconds or more is timed once (Q9, gzip, zip and tar: $(get slow_goal) s),
and a timed run of a small input repeats the command until it takes about $(get target) s of CPU
time. CPU time is user + system time of all processes of the command; wall
is elapsed time. Peak memory is the largest resident set of any process of the command
(\`/usr/bin/time -v\`). Single-stream compressors pack one file directly and several files as a
\`tar cf -\` stream, so their times include tar. Every archive was unpacked and compared with its
input (\`cmp\`, \`diff -r\`).
EOF

lha_writer=$(sed -n 's/^tool=\(jlha\|lha\):.*/\1/p' "$meta" | head -n 1)
lha_reader=$(sed -n 's/^tool=\(lhasa\):.*/\1/p' "$meta" | head -n 1)
awk -F, -v tree="$(get tree)" -v order="$(get methods)" -v lha_writer="${lha_writer:-jlha}" \
  -v lha_reader="${lha_reader:-lhasa}" '
function label(d) { return d == "tree" ? "tree " tree : d }
function f(x, d) { return x == "" ? "-" : sprintf("%." d "f", x) }
function mib(k) { return sprintf("%.1f", k / 1024) }
NR == 1 {
  for (i = 1; i <= NF; i++) col[$i] = i
  # Methods in the order run.sh measured them; any others after them.
  nm = split(order, morder, " ")
  for (i = 1; i <= nm; i++) seen_m[morder[i]] = 1
  next
}
{
  d = $col["dataset"]; m = $col["method"]
  if (!(d in seen_d)) { seen_d[d] = 1; dorder[++nd] = d; kind[d] = $col["kind"]; text[d] = $col["text"]
                        files[d] = $col["files"]; orig[d] = $col["original_bytes"] }
  if (!(m in seen_m)) { seen_m[m] = 1; morder[++nm] = m }
  for (c in col) v[d, m, c] = $col[c]
  have[d, m] = 1
}
function summary(d, title,   i, m, cmd) {
  printf "\n## %s\n\n%d files, %d bytes.\n\n", title, files[d], orig[d]
  print "| Method | Command | Packed bytes | Ratio | bpb | Pack MB/s CPU | Pack MB/s wall | Unpack MB/s CPU | Unpack MB/s wall | Peak MiB pack | Peak MiB unpack |"
  print "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
  for (i = 1; i <= nm; i++) {
    m = morder[i]
    if (!have[d, m]) continue
    cmd = v[d, m, "command"]
    gsub(/\|/, "\\|", cmd)
    printf "| %s | `%s` | %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", m, cmd,
      v[d, m, "packed_bytes"], f(v[d, m, "ratio"], 2), f(v[d, m, "bits_per_byte"], 3),
      f(v[d, m, "pack_mbps_cpu"], 1), f(v[d, m, "pack_mbps_wall"], 1),
      f(v[d, m, "unpack_mbps_cpu"], 1), f(v[d, m, "unpack_mbps_wall"], 1),
      mib(v[d, m, "pack_peak_kib"]), mib(v[d, m, "unpack_peak_kib"])
  }
}
# Files in rows, the methods that were run on single files in columns.
function matrix(field, digits, title, note,   i, j, d, m, nc, cols) {
  nc = 0
  for (j = 1; j <= nm; j++)
    for (i = 1; i <= nd; i++)
      if (kind[dorder[i]] == "file" && have[dorder[i], morder[j]]) { cols[++nc] = morder[j]; break }
  printf "\n### %s\n\n%s\n\n| File |", title, note
  for (j = 1; j <= nc; j++) printf " %s |", cols[j]
  printf "\n|---|"
  for (j = 1; j <= nc; j++) printf "--:|"
  printf "\n"
  for (i = 1; i <= nd; i++) {
    d = dorder[i]
    if (kind[d] != "file") continue
    printf "| %s%s |", d, text[d] == 1 ? " (text)" : ""
    for (j = 1; j <= nc; j++) {
      m = cols[j]
      printf " %s |", have[d, m] ? f(v[d, m, field], digits) : "-"
    }
    printf "\n"
  }
}
# One row of the goal table: q9 time (or size) against the peer, limit on the quotient.
# For sizes a limit of 1 means strictly smaller, unless `no_larger` is set.
function goal(name, d, a, b, field, limit, no_larger,   qc, qw, ok, strict) {
  if (!have[d, a] || !have[d, b]) return
  if (field == "packed_bytes") {
    qc = v[d, a, field] / v[d, b, field]
    strict = limit == 1 && !no_larger
    ok = strict ? qc < 1 : qc <= limit
    printf "| %s | %s | %d B | %d B | %.4f | - | %s%s | %s | - |\n", name, label(d), v[d, a, field],
      v[d, b, field], qc, strict ? "< " : "", limit, ok ? "yes" : "**no**"
    return
  }
  if (v[d, b, field "_cpu_s"] <= 0 || v[d, b, field "_wall_s"] <= 0) return
  qc = v[d, a, field "_cpu_s"] / v[d, b, field "_cpu_s"]
  qw = v[d, a, field "_wall_s"] / v[d, b, field "_wall_s"]
  printf "| %s | %s | %.4f s | %.4f s | %.2f | %.2f | %s | %s | %s |\n", name, label(d),
    v[d, a, field "_cpu_s"], v[d, b, field "_cpu_s"], qc, qw, limit,
    qc <= limit ? "yes" : "**no**", qw <= limit ? "yes" : "**no**"
}
# The same goal over every single file: how many meet it, and the worst quotient.
function goal_files(name, a, b, field, limit,   i, d, n, ok, q, worst, wd) {
  n = ok = 0; worst = -1
  for (i = 1; i <= nd; i++) {
    d = dorder[i]
    if (kind[d] != "file" || !have[d, a] || !have[d, b]) continue
    if (v[d, b, field "_cpu_s"] <= 0) continue
    q = v[d, a, field "_cpu_s"] / v[d, b, field "_cpu_s"]
    n++; if (q <= limit) ok++
    if (q > worst) { worst = q; wd = d }
  }
  if (n) printf "| %s | each file | %d of %d files meet it | | worst %.2f (%s) | | %s | %s | |\n",
    name, ok, n, worst, wd, limit, ok == n ? "yes" : "**no**"
}
END {
  for (i = 1; i <= nd; i++) {
    d = dorder[i]
    if (kind[d] == "set") summary(d, "All corpus files in one archive")
    if (kind[d] == "tree" && d == "tree") summary(d, "A large tree in one archive")
    if (kind[d] == "tree" && d ~ /^small-/) summary(d, "Many tiny files in one archive (" substr(d, 7) ")")
  }
  printf "\n## Corpus files one by one\n"
  matrix("bits_per_byte", 3, "Bits per byte (lower is better)", "Packed size in bits per input byte, headers included.")
  matrix("packed_bytes", 0, "Packed bytes", "Whole archive or compressed file, headers included.")
  matrix("pack_mbps_cpu", 1, "Packing speed, MB/s of CPU time", "Small inputs: process start-up is part of each command.")
  matrix("unpack_mbps_cpu", 1, "Unpacking speed, MB/s of CPU time", "Small inputs: process start-up is part of each command.")

  print "\n## Goals\n"
  print "Q9 against the peer it replaces. Times are per operation; the quotient is Q9 / peer and"
  print "must not exceed the limit.\n"
  print "| Goal | Data | Q9 | Peer | Quotient (CPU) | Quotient (wall) | Limit | Met (CPU) | Met (wall) |"
  print "|---|---|--:|--:|--:|--:|--:|:-:|:-:|"
  for (i = 1; i <= nd; i++) {
    d = dorder[i]
    if (kind[d] == "file" && text[d] == 1)
      goal("method 1 smaller than gzip -9 (text)", d, "q9-m1", "gzip-9", "packed_bytes", 1)
  }
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("method 1 packs as fast as gzip -9", d, "q9-m1", "gzip-9", "pack", 1)
  goal_files("method 1 packs as fast as gzip -9", "q9-m1", "gzip-9", "pack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("method 1 unpacks at least half as fast as gunzip", d, "q9-m1", "gzip-9", "unpack", 2)
  goal_files("method 1 unpacks at least half as fast as gunzip", "q9-m1", "gzip-9", "unpack", 2)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.zip` size within 0.5% of `zip -9`", d, "q9-zip", "zip-9", "packed_bytes", 1.005)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.zip` time within 1.1x `zip -9`", d, "q9-zip", "zip-9", "pack", 1.1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x x.zip` time within 1.1x `unzip`", d, "q9-zip", "zip-9", "unpack", 1.1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 aM1 x.zip` (shrink) packs as fast as `zip -9`", d, "q9-zip-shrink", "zip-9", "pack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of a shrunk ZIP as fast as `unzip` of a deflated one", d, "q9-zip-shrink", "zip-9", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("store adds as fast as `tar cf`", d, "q9-store", "tar", "pack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("store extracts as fast as `tar xf`", d, "q9-store", "tar", "unpack", 1)
  for (i = 1; i <= nd; i++) if ((d = dorder[i]) ~ /^small-/) goal("`q9 a` of tiny files within 2x `zip -9 -r`", d, "q9-m1", "zip-9", "pack", 2)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of a shrunk ZIP as fast as `unzip` of the same archive", d, "q9-zip-shrink", "unzip-shrink", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.tgz` size within 0.5% of `tar cf - \\| gzip -9`", d, "q9-tgz", "gzip-9", "packed_bytes", 1.005)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.tgz` time within 1.1x `tar cf - \\| gzip -9`", d, "q9-tgz", "gzip-9", "pack", 1.1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of a tarball as fast as `gzip -dc \\| tar xf -`", d, "q9-tgz", "gzip-9", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of a tar file as fast as `tar xf`", d, "q9-tar", "tar", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.lzh` no larger than -lh5- of " lha_writer, d, "q9-lzh", "lha-lh5", "packed_bytes", 1, 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] == "file") goal("`q9 a x.lzh` no larger than -lh5- of " lha_writer, d, "q9-lzh", "lha-lh5", "packed_bytes", 1, 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.lzh` packs as fast as `arj a -m1`", d, "q9-lzh", "arj-m1", "pack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of an LZH archive as fast as `" lha_reader " x`", d, "q9-lzh", "lha-lh5", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.arj` no larger than `arj a -m1`", d, "q9-arj", "arj-m1", "packed_bytes", 1, 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 a x.arj` packs as fast as `arj a -m1`", d, "q9-arj", "arj-m1", "pack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of an ARJ archive as fast as `arj x`", d, "q9-arj", "arj-m1", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] != "file") goal("`q9 x` of ARJ method 4 as fast as `arj x`", d, "q9-x-arj-m4", "arj-m4", "unpack", 1)
  for (i = 1; i <= nd; i++) if (kind[d = dorder[i]] == "fixture") {
    goal("`q9 t` of a shrunk or imploded fixture as fast as `unzip -t`", d, "fix-zip-q9", "fix-zip-peer", "unpack", 1)
    goal("`q9 t` of a -lh1- fixture as fast as `lhasa t`", d, "fix-lh1-q9", "fix-lh1-peer", "unpack", 1)
    goal("`q9 t` of a RAR 1.5 fixture as fast as `lsar -t`", d, "fix-rar-q9", "fix-rar-peer", "unpack", 1)
  }
  fixtures()
}
# Archives other programs wrote, tested by Q9 and by the peer (the "unpack" figures are
# testing times); a RAR fixture also against its files in an -lh5- archive, tested by Q9.
function fixtures(   i, j, d, n, q, p, pairs) {
  for (i = 1; i <= nd; i++) if (kind[dorder[i]] == "fixture") n++
  if (!n) return
  printf "\n## Fixtures tested\n\n%s\n%s\n%s\n\n%s\n%s\n",
    "Archives that other programs wrote (shrunk and imploded ZIP members; -lh1- LZH members; RAR 1.5",
    "members), tested repeatedly by `q9 t` and by the peer, after both extracted the same bytes; the",
    "files of the RAR fixture also packed by Q9 with -lh5- and tested by `q9 t`. Small archives:\nprocess start-up is most of each command.",
    "| Fixture | Packed bytes | Unpacked bytes | Peer | Q9 CPU s | Peer CPU s | Quotient (CPU) | Q9 wall s | Peer wall s |",
    "|---|--:|--:|---|--:|--:|--:|--:|--:|"
  for (i = 1; i <= nd; i++) {
    d = dorder[i]
    if (kind[d] != "fixture") continue
    split("fix-zip-q9 fix-zip-peer fix-lh1-q9 fix-lh1-peer fix-rar-q9 fix-rar-peer fix-rar-q9 fix-rar-lh5", pairs, " ")
    for (j = 1; j in pairs; j += 2) {
      q = pairs[j]; p = pairs[j + 1]
      if (!have[d, q] || !have[d, p]) continue
      printf "| %s | %d | %d | `%s` | %.5f | %.5f | %s | %.5f | %.5f |\n", d, v[d, q, "packed_bytes"],
        orig[d], v[d, p, "command"], v[d, q, "unpack_cpu_s"], v[d, p, "unpack_cpu_s"],
        (v[d, p, "unpack_cpu_s"] > 0 ? sprintf("%.2f", v[d, q, "unpack_cpu_s"] / v[d, p, "unpack_cpu_s"]) : "-"),
        v[d, q, "unpack_wall_s"], v[d, p, "unpack_wall_s"]
    }
  }
}' "$csv"

cat <<EOF

## Plot

![Ratio against packing speed](ratio_vs_speed.png)

Raw numbers: [results.csv](results.csv).
EOF
