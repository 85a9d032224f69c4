#!/usr/bin/env bash
# Draws compression ratio against packing speed for every method of a benchmark run.
#   bench/plot.sh results.csv out.png
# One panel for the whole corpus in one archive and, when measured, one for the large tree; each
# method keeps its symbol in both, Q9's own methods in red.
set -euo pipefail
csv=$1 png=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

panels=0
for kind in set tree; do
  awk -F, -v k="$kind" 'NR > 1 && $2 == k && $17 != "" { print $3, $17, $8 }' "$csv" >"$tmp/$kind.dat"
  [ -s "$tmp/$kind.dat" ] && panels=$((panels + 1))
done
[ "$panels" -gt 0 ] || { echo "plot.sh: nothing to plot" >&2; exit 1; }
awk -F, 'NR > 1 && ($2 == "set" || $2 == "tree") && !seen[$3]++ { print $3 }' "$csv" >"$tmp/methods"

peer_colours=('#1f77b4' '#2ca02c' '#9467bd' '#8c564b' '#e377c2' '#7f7f7f' '#bcbd22' '#17becf' '#ff7f0e' '#000000' '#0000ff' '#008080')
peer_points=(5 9 13 4 8 12 6 10 14 11 3 2)
q9_colours=('#ff0000' '#800000' '#ff9090' '#c05000')
{
  echo "set terminal pngcairo size $((780 * panels)),560 font 'sans,10'"
  echo "set output '$png'"
  echo "set multiplot layout 1,$panels"
  echo "set logscale x"
  echo "set grid"
  echo "set xlabel 'packing speed, MB/s of CPU time (log scale)'"
  echo "set ylabel 'ratio (original / packed)'"
  echo "set key outside right top"
  echo "set offsets graph 0.05, graph 0.05, graph 0.05, graph 0.05"
  for kind in set tree; do
    [ -s "$tmp/$kind.dat" ] || continue
    title="all corpus files in one archive"
    [ "$kind" = tree ] && title="large tree in one archive"
    echo "set title '$title'"
    sep="plot"
    n=0 q=0 p=0
    while read -r m; do
      n=$((n + 1))
      if [[ $m == q9-* ]]; then c=${q9_colours[q % 4]}; q=$((q + 1)); pt=7
      else c=${peer_colours[p % 12]}; pt=${peer_points[p % 12]}; p=$((p + 1)); fi
      echo "$sep '$tmp/$kind.dat' using (strcol(1) eq '$m' ? \$2 : 1/0):3 with points pt $pt ps 1.6 lc rgb '$c' title '$m' \\"
      sep=","
    done <"$tmp/methods"
    echo ""
  done
  echo "unset multiplot"
} >"$tmp/plot.gp"
gnuplot "$tmp/plot.gp"
