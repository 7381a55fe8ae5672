#!/usr/bin/env bash
# What cutting a migration into many object-list slices costs: run.sh's small case (agent_main
# alone, no references) with the whole data set in one slice and in slices of SLICES_LINES lines,
# the two runs of a pair back to back so that both meet the same load, for each pair of the
# conf's intervals (RequestTaskInterval / UpdateTaskInterval). Prints one table per build and
# writes it to OUT: start to reported done for one slice and for many, their ratio, the rate and
# agent_main's processor time per object.
#
# Usage: bench/e2e_bench/slices.sh OUT [RUNS_JSONL]. SLICES_OBJECTS ("50000 4096": count and
# size), SLICES_LINES (10000), SLICES_INTERVALS ("1/1 5/10": seconds, the demo's and
# conf/agent.conf's), SLICES_RUNS (1), SLICES_BUILDS ("name=dir name2=dir2": builds set against
# each other run by run; default this=${BUILD_DIR:-build}); TMPDIR as for run.sh. RUNS_JSONL gets
# run.sh's figures of every run (a file per build, with .name appended).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 OUT [RUNS_JSONL]" >&2; exit 2; }
out=$1
runs_file=${2:-}
objects=${SLICES_OBJECTS:-50000 4096}
lines=${SLICES_LINES:-10000}
intervals=${SLICES_INTERVALS:-1/1 5/10}
runs=${SLICES_RUNS:-1}
builds=${SLICES_BUILDS:-this=${BUILD_DIR:-build}}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/slices.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for run in $(seq 1 "$runs"); do
  for pair in $intervals; do
    for build in $builds; do
      name=${build%%=*} dir=${build#*=}
      for slice in 1000000 "$lines"; do
        echo "-- run $run of $runs: intervals $pair s, slices of $slice lines, build $name ($dir)"
        BUILD_DIR=$dir DEMO_REQUEST_INTERVAL=${pair%/*} DEMO_UPDATE_INTERVAL=${pair#*/} \
          E2E_SLICE_LINES=$slice E2E_SMALL=$objects E2E_REFERENCES=0 \
          E2E_RESULT=$scratch/$name.jsonl bench/e2e_bench/run.sh small
      done
    done
  done
done

: >"$out"
for build in $builds; do
  name=${build%%=*} dir=${build#*=}
  results=$scratch/$name.jsonl
  [ -z "$runs_file" ] || cp "$results" "$runs_file.$name"
  # Per pair of intervals, run by run: one slice against many (the same run's pair).
  table=$(jq -rs --arg intervals "$intervals" --argjson lines "$lines" '
    def r($d): (. * pow(10; $d) | round) / pow(10; $d);
    def cpu: (.cpuUserSeconds + .cpuSysSeconds) * 1000 / .objects;
    ($intervals | split(" ") | map(select(. != ""))) as $pairs |
    . as $all |
    (["| RequestTaskInterval / UpdateTaskInterval | one slice (s) | \(.[0].objects / $lines | ceil) slices of \($lines) lines (s) | ratio | objects/s (one / many) | agent_main CPU ms per object (one / many) | load average, 1 min |",
      "|---|---|---|---|---|---|---|"] +
     [$pairs[] as $p | ($p | split("/") | map(tonumber)) as $iv |
      [$all[] | select(.requestTaskInterval == $iv[0] and .updateTaskInterval == $iv[1])] as $rs |
      [$rs[] | select(.sliceLines != $lines)] as $one | [$rs[] | select(.sliceLines == $lines)] as $many |
      range(0; [$one, $many] | map(length) | min) as $i |
      $one[$i] as $a | $many[$i] as $b |
      "| \($iv[0]) s / \($iv[1]) s | \($a.seconds | r(1)) | \($b.seconds | r(1)) | \($b.seconds / $a.seconds | r(2))x | " +
      "\($a.objects / $a.seconds | round) / \($b.objects / $b.seconds | round) | " +
      "\($a | cpu | r(3)) / \($b | cpu | r(3)) | \($a.loadAverage[0] | r(1)), \($b.loadAverage[0] | r(1)) |"]) | .[]' "$results")
  {
    echo "Objects: $(jq -rs '.[0] | "\(.objects) x \(.datasetBytes / .objects) B"' "$results")," \
      "the demo's conf but for the intervals; $(nproc) processors$(taskset -pc $$ 2>/dev/null | sed -n 's/.*: / (this shell on /p' | sed 's/$/)/');" \
      "build $name ($dir), source $(git -C "$dir/.." rev-parse --short HEAD 2>/dev/null || echo '?')"
    echo
    echo "$table"
    echo
  } | tee -a "$out"
done
