#!/usr/bin/env bash
# What the settings a user gets cap: the demo's road (scripts/demo: the emulator, agent_main with
# its worker in one process, a generated data set) with the throughput settings of
# conf/agent.conf, read from that file itself, against the demo's own values, on a few data sets:
# one slice of 20,000 x 4 KiB, 50,000 x 4 KiB in one slice and in 10,000-line slices, a few large
# objects. For the chosen settings it also runs the shipped values with that one setting raised
# to the demo's ("raise") and the demo's values with that one setting at the shipped value
# ("lower"), so the table says which setting caps what. Every run is bounded by SHIPPED_TIMEOUT:
# a run that is not done by then is stopped and its rate is what it finished in that time.
# Prints one table and writes it to OUT: time, objects/s or MiB/s, agent_main's processor time
# per object or per GiB, its peak RSS, the load average at the end of the run.
#
# Usage: bench/e2e_bench/shipped.sh OUT [BUILD_DIR]. BUILD_DIR (or THIS_BUILD; default build) is
# the build measured; with BASE_BUILD set as well every run is made on BASE_BUILD and then at once
# on THIS_BUILD, so both meet the same load, and the table gives both (the emulator is each
# build's own).
# SHIPPED_CASES ("one20k one50k many50k large"; the names stay when the counts change),
# SHIPPED_SMALL_COUNT (20000 objects of 4 KiB for one20k), SHIPPED_SLICES ("50000 10000": objects
# of 4 KiB for one50k and many50k, lines per slice of many50k), SHIPPED_LARGE ("4 268435456":
# count and size of the large case), SHIPPED_TIMEOUT (90 s per run), SHIPPED_RUNS (1), SHIPPED_CONF
# (conf/agent.conf), SHIPPED_KEYS (the settings taken from it, below), SHIPPED_VARY_SMALL,
# SHIPPED_VARY_SLICES and SHIPPED_VARY_LARGE (the settings varied one at a time for one20k, for
# one50k/many50k and for large; a setting of several keys joins them with commas; "" varies
# none; "raise:K" or "lower:K" runs only that direction), SHIPPED_DIRECTIONS ("raise lower"),
# SHIPPED_BASES ("shipped demo": the whole configurations run before the varied ones), SHIPPED_RESULT (a file that gets one JSON line per
# run); TMPDIR as for run.sh (large needs twice count x size free; a tmpfs such as /dev/shm spares
# the minutes a disk mounted with discard spends removing the store's files); DEMO_RPC_PORT
# (38090), where the demo starts looking for a free port for the task service.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 OUT [BUILD_DIR]" >&2; exit 2; }
out=$1
this_build=${2:-${THIS_BUILD:-${BUILD_DIR:-build}}}
base_build=${BASE_BUILD:-}
builds="this=$this_build"
[ -z "$base_build" ] || builds="base=$base_build this=$this_build"
cases=${SHIPPED_CASES:-one20k one50k many50k large}
read -r LARGE_COUNT LARGE_SIZE <<<"${SHIPPED_LARGE:-4 268435456}"
SMALL_COUNT=${SHIPPED_SMALL_COUNT:-20000}
read -r SLICES_COUNT SLICES_LINES <<<"${SHIPPED_SLICES:-50000 10000}"
timeout=${SHIPPED_TIMEOUT:-90}
runs=${SHIPPED_RUNS:-1}
conf=${SHIPPED_CONF:-conf/agent.conf}
keys=${SHIPPED_KEYS:-RequestTaskInterval UpdateTaskInterval DispatchConcurrency LocalBufferTaskSize OnlineTaskMaxNum RPCRequestInterval RPCFreeRequestInterval MaxConcurrency RPCRequestMaxTasks MultiMaxConcurrency MultipartUploadThreshold BlockSize MaxIdleConns MaxIdleConnsPerHost QPS BandWidth FlowControlInterval}
vary_small=${SHIPPED_VARY_SMALL-RequestTaskInterval,UpdateTaskInterval LocalBufferTaskSize OnlineTaskMaxNum RPCRequestInterval RPCFreeRequestInterval RPCRequestMaxTasks MaxConcurrency QPS}
vary_slices=${SHIPPED_VARY_SLICES-OnlineTaskMaxNum}
vary_large=${SHIPPED_VARY_LARGE-BandWidth MultipartUploadThreshold,BlockSize}
directions=${SHIPPED_DIRECTIONS:-raise lower}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/shipped.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
: >"$scratch/runs.jsonl"

# "Section.Key value" of every key of a conf file (the first word of its value; an empty value
# is left out), the way the agent reads it: sections in brackets, ";" or "#" starts a comment.
conf_values() {
  awk '
    /^[ \t]*[;#]/ || /^[ \t]*$/ { next }
    /^[ \t]*\[/ { s = $0; gsub(/[][ \t]/, "", s); next }
    { line = $0; i = index(line, "="); if (!i) next
      k = substr(line, 1, i - 1); v = substr(line, i + 1)
      gsub(/[ \t]/, "", k); sub(/^[ \t]+/, "", v); split(v, w, /[ \t;#]/)
      if (w[1] != "") print s "." k, w[1] }' "$1"
}
# The value of one key (any section) in a "Section.Key value" list.
value_of() { awk -v k="$2" '{ split($1, a, "."); if (tolower(a[2]) == tolower(k)) { print $2; exit } }' "$1"; }
full_name() { awk -v k="$2" '{ split($1, a, "."); if (tolower(a[2]) == tolower(k)) { print $1; exit } }' "$1"; }

conf_values "$conf" >"$scratch/shipped.values"
shipped_set=""
for k in $keys; do
  name=$(full_name "$scratch/shipped.values" "$k")
  [ -n "$name" ] || { echo "shipped: $conf sets no $k" >&2; exit 2; }
  shipped_set+=" $name=$(value_of "$scratch/shipped.values" "$k")"
done

# DEMO_SET words for a configuration: "shipped", "demo", "raise:K1,K2" (shipped but those keys,
# which keep the demo's values), "lower:K1,K2" (the demo's but those keys at the shipped values).
set_for() {
  local config=$1 group word k skip
  case $config in
    shipped) echo "$shipped_set" ;;
    demo) echo "" ;;
    raise:*)
      group=,${config#raise:},
      for word in $shipped_set; do
        k=${word#*.} k=${k%%=*}
        case $group in *,"$k",*) skip=1 ;; *) skip=0 ;; esac
        [ "$skip" = 1 ] || printf ' %s' "$word"
      done ;;
    lower:*)
      group=,${config#lower:},
      for word in $shipped_set; do
        k=${word#*.} k=${k%%=*}
        case $group in *,"$k",*) printf ' %s' "$word" ;; esac
      done ;;
  esac
}

one_run() {
  local build=$1 dir=$2 case_name=$3 config=$4 run=$5
  local count=0 size=0 lcount=0 lsize=0 lines=1000000
  case $case_name in
    one20k) count=$SMALL_COUNT size=4096 ;;
    one50k) count=$SLICES_COUNT size=4096 ;;
    many50k) count=$SLICES_COUNT size=4096 lines=$SLICES_LINES ;;
    large) lcount=$LARGE_COUNT lsize=$LARGE_SIZE ;;
    *) echo "shipped: no case $case_name" >&2; exit 2 ;;
  esac
  local rd=$scratch/run
  rm -rf "$rd" "$rd.summary.json"
  echo "-- run $run of $runs: $case_name, $config, build $build ($dir)"
  local status=0 try
  for try in 1 2; do
  status=0
  BUILD_DIR=$dir DEMO_RPC_PORT=${DEMO_RPC_PORT:-38090} DEMO_DIR=$rd DEMO_SUMMARY=$rd.summary.json DEMO_TIMEOUT=$timeout \
    DEMO_SMALL_COUNT=$count DEMO_SMALL_SIZE=$size DEMO_LARGE_COUNT=$lcount DEMO_LARGE_SIZE=$lsize \
    DEMO_EXTRAS=0 DEMO_SLICE_LINES=$lines DEMO_SET="$(set_for "$config")" \
    scripts/demo >"$rd.log" 2>&1 || status=$?
  # The demo takes the first port nothing listens on; another demo starting at that moment can
  # take it first, and the agent then fails to bind: once more.
  grep -q "bind: Address already in use" "$rd.log" || break
  echo "   the task service's port was taken meanwhile; once more"
  rm -rf "$rd" "$rd".*
  done
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  if [ ! -s "$rd.summary.json" ]; then
    echo "shipped: the demo gave no summary (status $status):" >&2
    tail -20 "$rd.log" >&2
    exit 1
  fi
  # The values the run had, from the conf the demo generated.
  conf_values "$rd/conf/agent.conf" >"$rd.values"
  local values="{}" k
  for k in $keys; do
    values=$(jq -c --arg k "$k" --arg v "$(value_of "$rd.values" "$k")" '. + {($k): ($v | tonumber? // $v)}' <<<"$values")
  done
  jq -c --arg build "$build" --arg dir "$dir" --arg case "$case_name" --arg config "$config" \
    --argjson run "$run" --arg load "$load" --argjson values "$values" \
    --argjson objects "$(jq '[.objects[] | select(.present)] | length' "$rd/emulator/dataset.json")" \
    --argjson datasetBytes "$(jq .presentBytes "$rd/emulator/dataset.json")" \
    --arg source "$(git -C "$dir/.." rev-parse --short HEAD 2>/dev/null || echo '?')" \
    --argjson timeout "$timeout" --argjson sliceLines "$lines" \
    '{build: $build, buildDir: $dir, source: $source, case: $case, config: $config, run: $run,
      objects: $objects, datasetBytes: $datasetBytes, sliceLines: $sliceLines, timeout: $timeout,
      values: $values, loadAverage: ($load | split(" ") | map(tonumber))} + .' \
    "$rd.summary.json" | tee -a "$scratch/runs.jsonl" >>"${SHIPPED_RESULT:-/dev/null}"
  tail -1 "$scratch/runs.jsonl" | jq -r '"   \(.finished) of \(.total) in \(.seconds) s\(if .dispatchDone then "" else " (stopped at the time-out)" end), CPU \(.cpuUserSeconds + .cpuSysSeconds) s, peak RSS \(.peakRssKiB / 1024 | floor) MiB, load \(.loadAverage[0])"'
  rm -rf "$rd" "$rd".*
}

# One row per case, configuration and build (medians over the runs): the time (a run stopped at
# the time-out shows how far it got), the rate of what finished, processor time per object (small)
# or per GiB (large) finished, peak RSS, load average. Written after every run, so a series cut
# short still leaves the table of what it ran.
write_table() {
table=$(jq -rs --arg cases "$cases" '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def r($d): (. * pow(10; $d) | round) / pow(10; $d);
  def fixed($d): r($d) | tostring | (split(".") + [""]) as $p |
    if $d == 0 then $p[0] else $p[0] + "." + ($p[1] + "000000")[:$d] end;
  def group_label: split(":")[1] | split(",") | join(" + ");
  def change($from; $to): (.config | split(":")[1] | split(",")) as $ks |
    [$ks[] as $k | "\($k) \($from[$k]) → \($to[$k])"] | join(", ");
  def gib: 1073741824;
  ($cases | split(" ") | map(select(. != ""))) as $order |
  . as $all |
  (["| case | configuration | build | time (s) | rate | agent_main CPU | peak RSS (MiB) | load average, 1 min |",
    "|---|---|---|---|---|---|---|---|"] +
   ([group_by([.case, .config, .build])[] |
    (.[0]) as $f |
    ([$all[] | select(.case == $f.case and .config == "shipped")][0].values // {}) as $sv |
    ([$all[] | select(.case == $f.case and .config == "demo")][0].values // {}) as $dv |
    {order: ([$order | index($f.case)] + [if $f.config == "shipped" then 0 elif $f.config == "demo" then 1
             elif ($f.config | startswith("raise:")) then 2 else 3 end] + [$f.config, $f.build]),
     row: (
      (if $f.case == "one20k" then "one slice, \($f.objects) x 4 KiB"
       elif $f.case == "one50k" then "one slice, \($f.objects) x 4 KiB"
       elif $f.case == "many50k" then "\($f.objects / $f.sliceLines | ceil) slices of \($f.sliceLines), \($f.objects) x 4 KiB"
       else "\($f.objects) x \($f.datasetBytes / $f.objects / 1048576 | round) MiB" end) as $casel |
      (if $f.config == "shipped" then "shipped (conf/agent.conf)"
       elif $f.config == "demo" then "demo"
       elif ($f.config | startswith("raise:")) then "shipped, " + ($f | change($sv; $f.values))
       else "demo, " + ($f | change($dv; $f.values)) end) as $confl |
      (map(select(.dispatchDone)) | length) as $done |
      (if $done == length then (map(.seconds) | median | fixed(1))
       else "> \(.[0].timeout) (\(map(.finished) | median | round) of \($f.objects) done)" end) as $time |
      (if $f.case == "large" then (map(.bytes / 1048576 / .seconds) | median | fixed(0)) + " MiB/s"
       else (map(.finished / .seconds) | median | round | tostring) + " objects/s" end) as $rate |
      (if $f.case == "large" then (map(if .bytes > 0 then (.cpuUserSeconds + .cpuSysSeconds) / (.bytes / gib) else 0 end) | median | fixed(2)) + " s per GiB"
       else (map(if .finished > 0 then (.cpuUserSeconds + .cpuSysSeconds) * 1000 / .finished else 0 end) | median | fixed(3)) + " ms per object" end) as $cpu |
      "| \($casel) | \($confl) | \($f.build) (\($f.source)) | \($time) | \($rate) | \($cpu) | " +
      "\(map(.peakRssKiB / 1024) | max | fixed(1)) | \(map(.loadAverage[0]) | map(fixed(1)) | join(", ")) |")}] |
   sort_by(.order) | map(.row))) | .[]' "$scratch/runs.jsonl")
{
  echo "Shipped values ($conf):$(for w in $shipped_set; do printf ' %s' "${w#*.}"; done)"
  echo "$(nproc) processors$(taskset -pc $$ 2>/dev/null | sed -n 's/.*: / (this shell on /p' | sed 's/$/)/'); time-out $timeout s per run; $runs run(s) each; builds: $builds"
  echo
  echo "$table"
  echo
} >"$out"
}

for run in $(seq 1 "$runs"); do
  for case_name in $cases; do
    case $case_name in
      one20k) vary=$vary_small ;;
      large) vary=$vary_large ;;
      *) vary=$vary_slices ;;
    esac
    configs=${SHIPPED_BASES:-shipped demo}
    for group in $vary; do
      case $group in
        raise:* | lower:*) configs+=" $group" ;;
        *) for d in $directions; do configs+=" $d:$group"; done ;;
      esac
    done
    for config in $configs; do
      for build in $builds; do
        one_run "${build%%=*}" "${build#*=}" "$case_name" "$config" "$run"
        write_table
      done
    done
  done
done

cat "$out"
