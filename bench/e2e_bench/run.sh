#!/usr/bin/env bash
# The demo's road (scripts/demo: the emulators, agent_main with its worker, a generated data set)
# with many small objects and with a few large ones, then, against the same emulator process and
# the same objects, the references: curl fetching every object one by one and uploading them one
# by one (one curl process, one connection, so the figure is the per-request floor without
# process starts), curl uploading them all with as many at once as the worker runs (the
# emulator's own bound), and rclone copying the fetched files between two local directories (the
# ceiling without HTTP).
#
# Usage: bench/e2e_bench/run.sh [small|large|all] (default all). BUILD_DIR, DEMO_CONCURRENCY,
# DEMO_MAX_CPUS and DEMO_VALIDATION (off, md5, crc64) as for the demo; E2E_SMALL="count size" and
# E2E_LARGE="count size" change the data sets (default "10000 4096" and "8 268435456");
# E2E_SLICE_LINES: lines per object-list slice (default 1000000: one slice); DEMO_REQUEST_INTERVAL
# and DEMO_UPDATE_INTERVAL: the conf's two intervals (default 1 s each, the demo's);
# E2E_REFERENCES=0 measures agent_main alone (no curl or rclone references); E2E_RESULT names a
# file that gets one JSON line of agent_main's figures per case. The work directory goes under
# TMPDIR (default /tmp); large needs about 6 times count x size of free space there (2 times
# without the references).
set -euo pipefail
cd "$(dirname "$0")/../.."
which=${1:-all}
read -r SMALL_COUNT SMALL_SIZE <<<"${E2E_SMALL:-10000 4096}"
read -r LARGE_COUNT LARGE_SIZE <<<"${E2E_LARGE:-8 268435456}"
work=$(mktemp -d "${TMPDIR:-/tmp}/e2e_bench.XXXXXX")
emu_pid=""
# The demo started the emulator, so it is not this shell's child to wait for: its end (and the
# removal of its store's files) is watched for, up to 30 s.
stop_emulator() {
  [ -n "$emu_pid" ] || return 0
  kill -TERM "$emu_pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.1
  done
  emu_pid=""
}
cleanup() {
  stop_emulator
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Seconds between the first task a worker took and the last one it completed, from the worker's
# own log (its times carry milliseconds, printed without leading zeros).
worker_span() {
  awk '
    function t(s,   a, b) { sub(/\]$/, "", s); split(s, a, ":"); split(a[3], b, ".");
                            return a[1] * 3600 + a[2] * 60 + b[1] + b[2] / 1000 }
    /get a new transfer task/ { v = t($2); if (first == "" || v < first) first = v }
    /complete, response code is/ { v = t($2); if (v > last) last = v }
    END { printf "%.3f", last - first }' "$1"
}

# Mean seconds per object from the worker's own start and end lines of each task (logid).
worker_mean_object_seconds() {
  awk '
    function t(s,   a, b) { sub(/\]$/, "", s); split(s, a, ":"); split(a[3], b, ".");
                            return a[1] * 3600 + a[2] * 60 + b[1] + b[2] / 1000 }
    /get a new transfer task/ { match($0, /\[logid:[0-9]+\]/); id = substr($0, RSTART, RLENGTH); s[id] = t($2) }
    /complete, response code is/ { match($0, /\[logid:[0-9]+\]/); id = substr($0, RSTART, RLENGTH);
                                   if (id in s) { sum += t($2) - s[id]; n++ } }
    END { printf "%.3f", n ? sum / n : 0 }' "$1"
}

run_case() {
  local name=$1 small_count=$2 small_size=$3 large_count=$4 large_size=$5
  local dir=$work/$name
  echo "== $name: $small_count x $small_size B + $large_count x $large_size B," \
    "validation ${DEMO_VALIDATION:-off}, MaxConcurrency ${DEMO_CONCURRENCY:-32}," \
    "slices of ${E2E_SLICE_LINES:-1000000} lines, intervals ${DEMO_REQUEST_INTERVAL:-1} s / ${DEMO_UPDATE_INTERVAL:-1} s"
  DEMO_DIR=$dir DEMO_SMALL_COUNT=$small_count DEMO_SMALL_SIZE=$small_size \
    DEMO_LARGE_COUNT=$large_count DEMO_LARGE_SIZE=$large_size DEMO_EXTRAS=0 \
    DEMO_SLICE_LINES=${E2E_SLICE_LINES:-1000000} DEMO_OPEN_STORE=1 DEMO_KEEP_EMULATOR=1 \
    DEMO_SUMMARY=$dir.summary.json scripts/demo >"$dir.demo.log" 2>&1 || {
    cat "$dir.demo.log"
    exit 1
  }
  emu_pid=$(cat "$dir/emulator/pid")
  local ruk objects bytes
  ruk=$(awk '$1 == "ruk" { print $2 }' "$dir/emulator/addresses")
  objects=$(jq '[.objects[] | select(.present)] | length' "$dir/emulator/dataset.json")
  bytes=$(jq .presentBytes "$dir/emulator/dataset.json")
  local secs peak span mean cu cs
  secs=$(jq .seconds "$dir.summary.json")
  cu=$(jq .cpuUserSeconds "$dir.summary.json")
  cs=$(jq .cpuSysSeconds "$dir.summary.json")
  peak=$(jq .peakRssKiB "$dir.summary.json")
  local ec
  ec=$(jq .emulatorCpuSeconds "$dir.summary.json")
  span=$(worker_span "$dir/log/worker.log.wf")
  mean=$(worker_mean_object_seconds "$dir/log/worker.log.wf")
  jq -r '"agent_main: \(.finished) of \(.total) objects, \(.failed) failed, \(.bytes) bytes"' "$dir.summary.json"
  # A copy that fails its check is counted as moved, reported failed and made again.
  jq -r '"  validation \(.validation): \(.failedObjects) objects reported failed" +
    (.failedCodes | to_entries | map(" (\(.value) with code \(.key))") | join("")) +
    ", \(.copies) copies made, \(.copiedBytes) bytes"' "$dir.summary.json"
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "  load average at the end: $load"
  awk -v n="$objects" -v b="$bytes" -v u="$cu" -v y="$cs" 'BEGIN {
    printf "  agent_main CPU: %.2f s user + %.2f s sys; %.3f ms per object, %.2f s per GiB\n", u, y, (u + y) * 1000 / n, (u + y) / (b / 1073741824) }'
  awk -v n="$objects" -v b="$bytes" -v e="$ec" 'BEGIN {
    printf "  the emulator serving it meanwhile: %.2f s CPU; %.3f ms per object, %.2f s per GiB\n", e, e * 1000 / n, e / (b / 1073741824) }'
  awk -v n="$objects" -v b="$bytes" -v w="$secs" -v s="$span" -v m="$mean" -v p="$peak" 'BEGIN {
    printf "  start to reported done: %.2f s, %.0f objects/s, %.1f MiB/s\n", w, n / w, b / w / 1048576
    printf "  worker span (first lease to last completion): %.2f s, %.0f objects/s, %.1f MiB/s\n", s, n / s, b / s / 1048576
    printf "  mean time per object: %.3f s, %.1f MiB/s per object stream\n", m, (m > 0 ? b / n / m / 1048576 : 0)
    printf "  peak RSS of agent_main (agent and worker): %.1f MiB, MaxMemUsed 1024 MiB\n", p / 1024 }'
  if [ -n "${E2E_RESULT:-}" ]; then
    jq -c --arg case "$name" --argjson objects "$objects" --argjson bytes "$bytes" \
      --argjson span "$span" --argjson mean "$mean" --arg load "$load" \
      --argjson concurrency "${DEMO_CONCURRENCY:-32}" --argjson slice "${E2E_SLICE_LINES:-1000000}" \
      --argjson ri "${DEMO_REQUEST_INTERVAL:-1}" --argjson ui "${DEMO_UPDATE_INTERVAL:-1}" \
      '{case: $case, concurrency: $concurrency, sliceLines: $slice, requestTaskInterval: $ri,
      updateTaskInterval: $ui,
      objects: $objects, datasetBytes: $bytes, workerSpanSeconds: $span,
      meanObjectSeconds: $mean, loadAverage: ($load | split(" ") | map(tonumber))} + .' \
      "$dir.summary.json" >>"$E2E_RESULT"
  fi
  if [ "${E2E_REFERENCES:-1}" = 0 ]; then
    stop_emulator
    rm -rf "$dir" "$dir".*
    return
  fi

  # The references, against the same emulator, each under /usr/bin/time: its rate and its own
  # processor time per object and per GiB, the figures agent_main's are read against.
  reference() {
    local label=$1
    shift
    /usr/bin/time -f "%e %U %S" -o "$dir/reference.time" "$@"
    local rsecs ruser rsys
    read -r rsecs ruser rsys <"$dir/reference.time"
    awk -v l="$label" -v n="$objects" -v b="$bytes" -v s="$rsecs" -v u="$ruser" -v y="$rsys" 'BEGIN {
      printf "%s: %.2f s, %.0f objects/s, %.1f MiB/s; CPU %.3f ms per object, %.2f s per GiB\n", l, s, n / s, b / s / 1048576, (u + y) * 1000 / n, (u + y) / (b / 1073741824) }'
    echo "$ruser $rsys" >"$dir/reference.cpu"
  }
  local get_cfg=$dir/curl.get put_cfg=$dir/curl.put four_cfg=$dir/curl.four
  local files=$dir/files four=$dir/four copy=$dir/copy
  mkdir -p "$files" "$four" "$copy"
  jq -r --arg ruk "$ruk" --arg files "$files" '.objects[] | select(.present) |
    "url = \"http://\($ruk)/demo-src/\(.listName | gsub("%2F"; "/"))\"\noutput = \"\($files)/\(.key)\""' \
    "$dir/emulator/dataset.json" >"$get_cfg"
  jq -r --arg ruk "$ruk" --arg files "$files" '.objects[] | select(.present) |
    "upload-file = \"\($files)/\(.key)\"\nurl = \"http://\($ruk)/curl-dst/\(.listName | gsub("%2F"; "/"))\"\noutput = \"/dev/null\""' \
    "$dir/emulator/dataset.json" >"$put_cfg"
  # What the worker asks of the store for each object, one request after the other on one
  # connection: the source's metadata, its bytes, the upload, the uploaded object's metadata.
  jq -r --arg ruk "$ruk" --arg four "$four" '.objects[] | select(.present) |
    (.listName | gsub("%2F"; "/")) as $n | ($four + "/" + .key) as $f |
    ["url = \"http://\($ruk)/demo-src/\($n)\"\nhead\noutput = \"/dev/null\"",
     "url = \"http://\($ruk)/demo-src/\($n)\"\noutput = \"\($f)\"",
     "upload-file = \"\($f)\"\nurl = \"http://\($ruk)/curl-four/\($n)\"\noutput = \"/dev/null\"\nheader = \"Expect:\"\nheader = \"Content-Type: application/octet-stream\"",
     "url = \"http://\($ruk)/curl-four/\($n)\"\nhead\noutput = \"/dev/null\""] | .[] | . + "\nsilent\nshow-error\nfail\ncreate-dirs"' \
    "$dir/emulator/dataset.json" | awk 'NR > 1 && /^url = |^upload-file = / && !inset { print "next" } { inset = /^upload-file = / } { print }' >"$four_cfg"
  reference "curl GET one by one" curl -sS --fail --create-dirs -K "$get_cfg"
  reference "curl PUT one by one (per object stream)" \
    curl -sS --fail -K "$put_cfg" -H "Expect:" -H "Content-Type: application/octet-stream"
  reference "curl, the worker's four requests per object, one by one" curl -K "$four_cfg"
  local fu fs
  read -r fu fs <"$dir/reference.cpu"
  awk -v u="$cu" -v y="$cs" -v fu="$fu" -v fs="$fs" 'BEGIN {
    printf "  agent_main CPU per object against those four requests of curl: %.2fx\n", (u + y) / (fu + fs) }'
  # The emulator's own bound: the same uploads, as many at once as the worker runs transfers.
  local par=$((small_count > 0 ? 32 : large_count))
  sed 's#/curl-dst/#/curl-par/#' "$put_cfg" >"$put_cfg.par"
  reference "curl PUT $par at once" curl -sS --no-progress-meter --fail --retry 3 --retry-all-errors \
    --retry-delay 0 -Z --parallel-max "$par" -K "$put_cfg.par" -H "Expect:" \
    -H "Content-Type: application/octet-stream" 2>"$dir/curl.par.err"
  local resets
  resets=$(grep -c "reset by peer" "$dir/curl.par.err" || true)
  [ "$resets" -gt 0 ] && echo "  ($resets uploads reset by the emulator and sent again)"
  stop_emulator
  /usr/bin/time -f "%e %M" -o "$dir/rclone.time" \
    rclone copy --config /dev/null "$files" "$copy"
  read -r rsecs rpeak <"$dir/rclone.time"
  awk -v n="$objects" -v b="$bytes" -v s="$rsecs" -v p="$rpeak" 'BEGIN {
    printf "rclone copy between local directories: %.2f s, %.0f objects/s, %.1f MiB/s, peak RSS %.1f MiB\n", s, n / s, b / s / 1048576, p / 1024 }'
  rm -rf "$dir"
}

case $which in
  small | all) run_case small "$SMALL_COUNT" "$SMALL_SIZE" 0 0 ;;
esac
case $which in
  large | all) run_case large 0 0 "$LARGE_COUNT" "$LARGE_SIZE" ;;
esac
