#!/usr/bin/env bash
# What the digest check of a migration task costs on large objects: run.sh's large case
# (agent_main alone, no references) with validation off, MD5 and CRC-64, each with one object at
# a time and with 8 at once, several runs each, taken in turn so that a change in the machine's
# load falls on every setting alike. Prints one table and writes it to OUT.
#
# Usage: bench/e2e_bench/validation.sh OUT [RUNS_JSONL]. RUNS_JSONL gets run.sh's figures of
# every run, one JSON line each. VALIDATION_RUNS (3), VALIDATION_SETTINGS ("off md5 crc64"),
# VALIDATION_CONCURRENCY ("1 8"), VALIDATION_CASE (large; small runs the small objects, with
# VALIDATION_CONCURRENCY 32 for the demo's own); BUILD_DIR, E2E_SMALL, E2E_LARGE and TMPDIR as
# for run.sh.
# VALIDATION_BUILDS ("name=dir name2=dir2"): builds to set against each other in one series, each
# run of one build followed by the same run of the next, so that both meet the same load; OUT
# gets a table per build (RUNS_JSONL a file per build, with .name appended).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 OUT [RUNS_JSONL]" >&2; exit 2; }
out=$1
runs_file=${2:-}
runs=${VALIDATION_RUNS:-3}
settings=${VALIDATION_SETTINGS:-off md5 crc64}
concurrencies=${VALIDATION_CONCURRENCY:-1 8}
case_name=${VALIDATION_CASE:-large}
builds=${VALIDATION_BUILDS:-this=${BUILD_DIR:-build}}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/validation.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for run in $(seq 1 "$runs"); do
  for setting in $settings; do
    for c in $concurrencies; do
      for build in $builds; do
        name=${build%%=*} dir=${build#*=}
        echo "-- run $run of $runs: validation $setting, $c at once, build $name ($dir)"
        BUILD_DIR=$dir DEMO_VALIDATION=$setting DEMO_CONCURRENCY=$c E2E_REFERENCES=0 \
          E2E_RESULT=$scratch/$name.jsonl bench/e2e_bench/run.sh "$case_name"
      done
    done
  done
done

: >"$out"
for build in $builds; do
name=${build%%=*} dir=${build#*=}
results=$scratch/$name.jsonl
if [ -n "$runs_file" ]; then
  if [ "$builds" = "this=${BUILD_DIR:-build}" ]; then cp "$results" "$runs_file"; else cp "$results" "$runs_file.$name"; fi
fi

# Per setting and concurrency: min / median / max over the runs. The rate is the data set over
# the worker's span (first lease to last completion); processor time is agent_main's (agent and
# worker), per GiB of the data set and per GiB actually copied (a failed check copies again).
table=$(jq -rs --arg settings "$settings" --arg concurrencies "$concurrencies" '
  def gib: 1073741824;
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def r($d): (. * pow(10; $d) | round) / pow(10; $d);
  def fixed($d): r($d) | tostring | (split(".") + [""]) as $p |
    if $d == 0 then $p[0] else $p[0] + "." + ($p[1] + "000000")[:$d] end;
  def mmm($d): "\(min | fixed($d)) / \(median | fixed($d)) / \(max | fixed($d))";
  ($settings | split(" ") | map(select(. != ""))) as $s |
  ($concurrencies | split(" ") | map(select(. != "") | tonumber)) as $c |
  . as $all |
  (["| validation | at once | runs | agent_main CPU s per GiB (min / median / max) | CPU ms per object (min / median / max) | MiB/s (min / median / max) | CPU s per GiB copied (median) | copies per run | objects failed per run (codes) | load average, 1 min (min / median / max) |",
    "|---|---|---|---|---|---|---|---|---|---|"] +
   [$s[] as $v | $c[] as $n |
    [$all[] | select(.validation == $v and .concurrency == $n)] | select(length > 0) |
    map(. + {cpu: (.cpuUserSeconds + .cpuSysSeconds)}) |
    "| \($v) | \($n) | \(length) | " +
    (map(.cpu / (.datasetBytes / gib)) | mmm(2)) + " | " +
    (map(.cpu * 1000 / .objects) | mmm(3)) + " | " +
    (map(.datasetBytes / 1048576 / .workerSpanSeconds) | mmm(0)) + " | " +
    (map(if .copiedBytes > 0 then .cpu / (.copiedBytes / gib) else 0 end) | median | fixed(2)) + " | " +
    (map(.copies) | unique | map(tostring) | join(", ")) + " of \(.[0].objects) objects | " +
    (map(.failedObjects) | unique | map(tostring) | join(", ")) +
    (map(.failedCodes | to_entries[] | "code \(.key)") | unique |
     if length > 0 then " (" + join(", ") + ")" else "" end) + " | " +
    (map(.loadAverage[0]) | mmm(1)) + " |"]) | .[]' "$results")
{
  echo "Objects ($case_name): $(jq -rs '.[0] | "\(.objects) x \(.datasetBytes / .objects) B"' "$results")," \
    "the demo's worker (4 MiB parts, 4 part threads per object, MigrateMaxRetryTimes 2);" \
    "$(nproc) processors; build $name ($dir), source $(git -C "$dir/.." rev-parse --abbrev-ref HEAD 2>/dev/null || echo '?') at $(git -C "$dir/.." rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo
  echo "$table"
  echo
} | tee -a "$out"
done
