#!/usr/bin/env bash
# The Performance table of the core client: throughput of 256 MiB PUTs and its ratio to curl -T,
# taken from one run of every case (so machine drift hits all alike), and peak memory, taken from
# one process per case under /usr/bin/time -v (curl's own from wait4, as the benchmark reports).
# Usage: bench/core_bench/run.sh [path/to/core_bench]
set -euo pipefail
bin=${1:-build/bench/core_bench/core_bench}
[[ -x $bin ]] || { echo "no benchmark binary at $bin (build the core_bench target)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cases=(BM_CurlUpload BM_SendRequestFile BM_SendRequestStreamCopy BM_SendRequestV2File)
declare -A label=(
  [BM_CurlUpload]="curl -T (reference)"
  [BM_SendRequestFile]="SendRequest, file body (replay from the file)"
  [BM_SendRequestStreamCopy]="SendRequest, unseekable stream (replay copy in memory)"
  [BM_SendRequestV2File]="SendRequestV2, file body (rewind)"
)

# Throughput: all cases in one process. CSV: name,iterations,real,cpu,unit,bytes_per_second,...
"$bin" --benchmark_format=csv >"$out/all.csv" 2>/dev/null
declare -A mibps
curl_rss_kib=0
while IFS=, read -r name _ _ _ _ bps _ _ _ _ curl_rss; do
  name=${name//\"/}
  name=${name%%/*}
  [[ -n ${label[$name]:-} ]] || continue
  mibps[$name]=$(awk -v b="$bps" 'BEGIN { printf "%.1f", b / 1048576 }')
  [[ $name == BM_CurlUpload ]] && curl_rss_kib=$(awk -v m="$curl_rss" 'BEGIN { print m * 1024 }')
done <"$out/all.csv"

# Peak memory: one process per case.
declare -A rss_mib
for name in "${cases[@]}"; do
  /usr/bin/time -v -o "$out/$name.time" "$bin" --benchmark_filter="^$name/" >/dev/null 2>&1
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/$name.time")
  rss_mib[$name]=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
done
rss_mib[BM_CurlUpload]="$(awk -v k="$curl_rss_kib" 'BEGIN { printf "%.1f", k / 1024 }') (curl)"

echo "| case | throughput (MiB/s) | vs curl -T | peak RSS (MiB) |"
echo "|---|---|---|---|"
for name in "${cases[@]}"; do
  ratio=$(awk -v a="${mibps[$name]}" -v b="${mibps[BM_CurlUpload]}" 'BEGIN { printf "%.2f", a / b }')
  echo "| ${label[$name]} | ${mibps[$name]} | $ratio | ${rss_mib[$name]} |"
done
