#!/usr/bin/env bash
# Peak resident memory of agent_main (agent and worker in one process) over one migration of many
# small objects in one object-list slice, for two builds in pairs: each run of BASE_BUILD followed
# at once by the same run of THIS_BUILD, so both meet the same load. The peak is the process's
# VmHWM, which the demo reads from /proc at the reported end (what /usr/bin/time -v calls the
# maximum resident set size, less the sign-off). Prints two tables and writes them to OUT: per
# pair the two peaks, their difference and that difference per object, then the medians; and per
# build the peak by the time MEMORY_MARKS objects were done (sampled every second; default a
# quarter, half, three quarters and all of them) with its growth per object since the first
# mark, which also compares runs stopped at the time-out.
#
# Usage: bench/e2e_bench/memory.sh OUT [RUNS_JSONL]. BASE_BUILD: a build directory (only its
# agent_main is needed: the emulator is THIS_BUILD's, so an old commit needs no more than
# `cmake --build DIR --target agent_main`); THIS_BUILD (default ${BUILD_DIR:-build}); without
# BASE_BUILD only THIS_BUILD runs. MEMORY_PAIRS (2), MEMORY_OBJECTS ("200000 4096": count and
# size), MEMORY_TIMEOUT (180 s per run: a run not done by then is stopped and marked so; its peak
# is what it reached), MEMORY_SET (DEMO_SET words; default none: the demo's values, which let the
# pool hold 20,000 tasks). RUNS_JSONL gets the demo's summary of every run, one JSON line each;
# MEMORY_FROM=runs.jsonl runs nothing and prints the tables of that file.
# The work directory goes under TMPDIR (default /tmp; about twice count x size of free space; a
# tmpfs such as /dev/shm spares the minutes a disk mounted with discard spends removing the
# store's files). The task service's port is the first free one from DEMO_RPC_PORT (28090).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 OUT [RUNS_JSONL]" >&2; exit 2; }
out=$1
runs_file=${2:-}
this_build=${THIS_BUILD:-${BUILD_DIR:-build}}
base_build=${BASE_BUILD:-}
pairs=${MEMORY_PAIRS:-2}
read -r COUNT SIZE <<<"${MEMORY_OBJECTS:-200000 4096}"
timeout=${MEMORY_TIMEOUT:-180}
marks_list=${MEMORY_MARKS:-$((COUNT / 4)) $((COUNT / 2)) $((COUNT * 3 / 4)) $COUNT}
builds="this=$this_build"
[ -z "$base_build" ] || builds="base=$base_build this=$this_build"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/memory.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
: >"$scratch/runs.jsonl"

if [ -n "${MEMORY_FROM:-}" ]; then
  # Only the tables, from the RUNS_JSONL of an earlier series.
  cp "$MEMORY_FROM" "$scratch/runs.jsonl"
  pairs=0
fi
for pair in $(seq 1 "$pairs"); do
  for build in $builds; do
    name=${build%%=*} dir=${build#*=}
    case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
    rd=$scratch/run
    rm -rf "$rd" "$rd".*
    echo "-- pair $pair of $pairs: build $name ($dir), $COUNT x $SIZE B in one slice"
    status=0
    try=1
    while :; do
    BUILD_DIR=$this_build DEMO_RPC_PORT=${DEMO_RPC_PORT:-28090} DEMO_AGENT_MAIN=$dir/src/agent_main/agent_main DEMO_DIR=$rd \
      DEMO_SUMMARY=$rd.summary.json DEMO_TIMEOUT=$timeout DEMO_SMALL_COUNT=$COUNT \
      DEMO_SMALL_SIZE=$SIZE DEMO_LARGE_COUNT=0 DEMO_EXTRAS=0 DEMO_SLICE_LINES=1000000 \
      DEMO_SET="${MEMORY_SET:-}" scripts/demo >"$rd.log" 2>&1 &
    demo_pid=$!
    # Every second: the objects done so far (the demo's last progress line) and agent_main's
    # VmHWM, so that builds can be compared at the same count even when a run is stopped early.
    : >"$rd.samples"
    agent=""
    while kill -0 "$demo_pid" 2>/dev/null; do
      [ -n "$agent" ] && kill -0 "$agent" 2>/dev/null || agent=$(pgrep -f -- "-c $rd/conf\$" | head -1 || true)
      if [ -n "$agent" ]; then
        hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent/status" 2>/dev/null || true)
        done_n=$(sed -n 's/^demo: objects done: \([0-9]*\) of .*/\1/p' "$rd.log" | tail -1)
        [ -z "$hwm" ] || echo "${done_n:-0} $hwm" >>"$rd.samples"
      fi
      sleep 1
    done
    wait "$demo_pid" || status=$?
    # The demo takes the first port nothing listens on; another demo starting at that moment can
    # take it first, and the agent then fails to bind: once more.
    grep -q "bind: Address already in use" "$rd.log" && [ "$try" = 1 ] || break
    echo "   the task service's port was taken meanwhile; once more"
    try=2 status=0
    rm -rf "$rd" "$rd".*
    done
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    # The peak reached by the time each mark was passed (the first sample at or past it).
    marks=$(awk -v m="$marks_list" 'BEGIN { n = split(m, a, " ") }
      { for (i = 1; i <= n; i++) if (!(i in at) && $1 >= a[i]) at[i] = $2 }
      END { printf "{"; s = ""; for (i = 1; i <= n; i++) if (i in at) { printf "%s\"%s\": %s", s, a[i], at[i]; s = ", " } printf "}" }' "$rd.samples")
    if [ ! -s "$rd.summary.json" ]; then
      echo "memory: the demo gave no summary (status $status):" >&2
      tail -20 "$rd.log" >&2
      exit 1
    fi
    jq -c --arg build "$name" --arg dir "$dir" --argjson pair "$pair" --arg load "$load" \
      --arg source "$(git -C "$dir/.." rev-parse --short HEAD 2>/dev/null || echo '?')" \
      --argjson marks "$marks" \
      '{build: $build, buildDir: $dir, source: $source, pair: $pair, hwmAtKiB: $marks,
        loadAverage: ($load | split(" ") | map(tonumber))} + .' \
      "$rd.summary.json" >>"$scratch/runs.jsonl"
    tail -1 "$scratch/runs.jsonl" | jq -r '"   \(.finished) of \(.total) in \(.seconds) s\(if .dispatchDone then "" else " (stopped at the time-out)" end), peak RSS \(.peakRssKiB / 1024 * 10 | round / 10) MiB, CPU \((.cpuUserSeconds + .cpuSysSeconds) * 100 | round / 100) s, load \(.loadAverage[0])"'
    rm -rf "$rd" "$rd".*
  done
done
[ -z "$runs_file" ] || [ -n "${MEMORY_FROM:-}" ] || cp "$scratch/runs.jsonl" "$runs_file"

table=$(jq -rs --argjson n "$COUNT" '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def r($d): (. * pow(10; $d) | round) / pow(10; $d);
  def mib: . / 1024 | r(1);
  def run: "\(.peakRssKiB | mib) MiB (\(.seconds | r(1)) s\(if .dispatchDone then "" else ", stopped at the time-out with \(.finished) done" end), load \(.loadAverage[0] | r(1)))";
  . as $all | ($all | map(.build) | unique) as $b |
  if ($b | index("base")) then
    ["| pair | base (\(map(select(.build == "base"))[0].source)) | this (\(map(select(.build == "this"))[0].source)) | this - base | per object of the data set |",
     "|---|---|---|---|---|"] +
    [group_by(.pair)[] | (map(select(.build == "base"))[0]) as $x | (map(select(.build == "this"))[0]) as $y |
     select($x != null and $y != null) |
     "| \($x.pair) | \($x | run) | \($y | run) | \(($y.peakRssKiB - $x.peakRssKiB) | mib) MiB | \(($y.peakRssKiB - $x.peakRssKiB) * 1024 / $n | round) bytes |"] +
    ([group_by(.pair)[] | (map(select(.build == "base"))[0]) as $x | (map(select(.build == "this"))[0]) as $y |
      select($x != null and $y != null) | {x: $x.peakRssKiB, y: $y.peakRssKiB}] as $p |
     ["| median | \($p | map(.x) | median | mib) MiB | \($p | map(.y) | median | mib) MiB | \($p | map(.y - .x) | median | mib) MiB | \($p | map(.y - .x) | median * 1024 / $n | round) bytes |"])
  else
    ["| run | this (\(.[0].source)) |", "|---|---|"] + [.[] | "| \(.pair) | \(run) |"]
  end | .[]' "$scratch/runs.jsonl")
# The peak by the time a count of objects was done, per build (median over the runs that got
# there), and its growth per object between the first mark and each later one.
marks_table=$(jq -rs --arg marks "$marks_list" '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def r($d): (. * pow(10; $d) | round) / pow(10; $d);
  ($marks | split(" ") | map(select(. != ""))) as $m |
  . as $all | ($all | map(.build) | unique | sort) as $builds |
  (["| objects done | " + ($builds | map("\(.) (\(. as $b | $all | map(select(.build == $b))[0].source)): peak MiB (runs), bytes per object since \($m[0])") | join(" | ")) + " |",
    "|---" + ($builds | map("|---") | join("")) + "|"] +
   [$m[] as $k | "| \($k) | " +
    ([$builds[] as $b | [$all[] | select(.build == $b)] |
      [.[] | select(.hwmAtKiB[$k] != null) | .hwmAtKiB[$k]] as $h |
      [.[] | select($k != $m[0] and .hwmAtKiB[$k] != null and .hwmAtKiB[$m[0]] != null) |
        (.hwmAtKiB[$k] - .hwmAtKiB[$m[0]]) * 1024 / (($k | tonumber) - ($m[0] | tonumber))] as $g |
      if ($h | length) == 0 then "not reached" else
        "\($h | median / 1024 | r(1)) (\($h | length))" +
        (if $k == $m[0] or ($g | length) == 0 then "" else ", \($g | median | round)" end) end] | join(" | ")) + " |"]) | .[]' \
  "$scratch/runs.jsonl")
{
  echo "Peak RSS of agent_main (agent and worker in one process), $COUNT x $SIZE B in one slice," \
    "the demo's conf${MEMORY_SET:+ with $MEMORY_SET}; $(nproc) processors; time-out $timeout s; builds: $builds"
  echo
  echo "$table"
  echo
  echo "$marks_table"
  echo
} | tee "$out"
