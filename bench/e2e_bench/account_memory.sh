#!/usr/bin/env bash
# What an account's migration tasks cost the agent's memory: agent_main in the agent role signs in
# to the standalone emulator's control server for an account of ACCOUNT_TASKS paused migration
# tasks (named in every sign-in and task list, never dispatched), runs ACCOUNT_SECONDS (default
# 10) of task-list passes, and is stopped; the same once more with a single task. Printed: both
# peaks (the maximum resident set size of /usr/bin/time -v), their difference and that difference
# per task.
#
# Usage: bench/e2e_bench/account_memory.sh [small|full]. "small" (default): each task as the
# emulator writes it by default, paused; ACCOUNT_TASKS defaults to 33000, about as many as a
# 16 MiB reply holds. "full": every key the agent reads, with the four keys of a 1024-bit
# deployment key (172 Base64 characters); ACCOUNT_TASKS defaults to 8900. Neither has a slice.
# BUILD_DIR (default build) holds agent_main and the emulator. The work directory goes under
# TMPDIR (default /tmp) and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=${1:-small}
case $kind in
  small) count=${ACCOUNT_TASKS:-33000} ;;
  full) count=${ACCOUNT_TASKS:-8900} ;;
  *) echo "usage: $0 [small|full]" >&2; exit 2 ;;
esac
seconds=${ACCOUNT_SECONDS:-10}
build=${BUILD_DIR:-build}
agent_main=$build/src/agent_main/agent_main
emulator=$build/tests/emulators/standalone/emulator
[ -x "$agent_main" ] && [ -x "$emulator" ] || { echo "build agent_main and emulator first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/account_memory.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One run: the scenario of n tasks, the emulator, the agent under /usr/bin/time; prints
# the peak in kB. A sign-in over the 16 MiB a reply may hold fails the start, and the script.
run() {
  local n=$1 d=$scratch/run$1 emu_pid="" pid="" agent=""
  # Runs in a subshell of its own: what it started ends with it, however it ends.
  trap '[ -z "$agent" ] || kill -TERM "$agent" 2>/dev/null; [ -z "$emu_pid" ] || kill -TERM "$emu_pid" 2>/dev/null; true' EXIT
  mkdir -p "$d/conf" "$d/emulator"
  python3 - "$n" "$kind" >"$d/emulator/scenario.json" <<'EOF'
import json, sys
n, kind = int(sys.argv[1]), sys.argv[2]
key = "A" * 172
tasks = []
for i in range(n):
    tid = "t%07d" % i
    item = {"runningStatus": 3}
    if kind == "full":
        item.update({"name": "photos-archive-to-ruk", "strategy": 0,
                     "SrcAkEncrypt": key, "SrcSkEncrypt": key, "DstAkEncrypt": key,
                     "DstSkEncrypt": key, "srcProvider": "S3", "srcBucket": "photos-archive-2026",
                     "srcPrefix": "camera/2026/", "srcEndpoint": "https://s3.eu-west-1.example.com",
                     "srcRegion": "eu-west-1", "urlList": "", "dstSessionToken": "",
                     "dstBucket": "photos-archive", "dstPrefix": "migrated/",
                     "dstEndpoint": "https://ruk.region-1.example.com", "dstDataProvider": "RUK",
                     "dstRegion": "region-1", "dstAcl": "private", "dstStorageClass": "STANDARD",
                     "dstBucketStorageClass": "STANDARD", "totalBytes": 52428800000,
                     "totalFinishedBytes": 0, "realFinishedBytes": 0,
                     "totalValidationFinishedCount": 0, "totalValidationFinishedBytes": 0,
                     "totalValidationFailedCount": 0, "keepPath": 1, "srcObjectStartTime": 0,
                     "srcObjectEndTime": 0, "notIncludeConfig": "",
                     "enableCRC64ECMAValidation": True, "enableMD5Validation": False})
    tasks.append({"taskId": tid, "item": item})
print(json.dumps({"control": {"accounts": [{"accessKey": "AK", "secretKey": "SK"}],
                              "tasks": tasks}}))
EOF
  "$emulator" --data-dir="$d/emulator" --scenario="$d/emulator/scenario.json" \
    >"$d/emulator/addresses" 2>"$d/emulator/stderr" &
  emu_pid=$!
  for _ in $(seq 1 1200); do
    grep -qx ready "$d/emulator/addresses" 2>/dev/null && break
    sleep 0.1
  done
  local control
  control=$(awk '$1 == "control" { print $2 }' "$d/emulator/addresses")
  [ -n "$control" ] || { echo "the emulator did not start: $(cat "$d/emulator/stderr")" >&2; exit 1; }
  cat >"$d/conf/agent.conf" <<EOF
[Account]
AccessKeyID = AK
SecretAccessKey = SK
[Log]
LogPath = $d/log
LogLevel = INFO
[Server]
Host = http://$control
[Agent]
Type = agent
RPCServerListenPort = 0
DataPath = $d/data
RequestTaskInterval = 1
UpdateTaskInterval = 1
DispatchConcurrency = 1
TaskUpdateMaxFailedNum = 1000
StopGenWhenMaxRetry = 20
[FlowControl]
QPS = 1000
BandWidth = 1000
FlowControlInterval = 1
EOF
  chmod 600 "$d/conf/agent.conf"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$d/conf/rsa_private_key.pem" \
    2>/dev/null
  /usr/bin/time -v -o "$d/time" "$agent_main" -c "$d/conf" >"$d/stdout" 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do
    grep -q "agent start success" "$d/log/agent.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "agent start success" "$d/log/agent.log" 2>/dev/null ||
    { echo "the agent did not start: $(cat "$d/stdout")" >&2; exit 1; }
  sleep "$seconds"
  # The program is the child of /usr/bin/time, which reports once it has ended.
  agent=$(pgrep -P "$pid" | head -1)
  kill -TERM "$agent"
  wait "$pid" || true
  agent=""
  kill -TERM "$emu_pid"
  wait "$emu_pid" 2>/dev/null || true
  emu_pid=""
  awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$d/time"
}

one_kb=$(run 1)
all_kb=$(run "$count")
python3 - "$kind" "$count" "$one_kb" "$all_kb" <<'EOF'
import sys
kind, n, one, all_ = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"peak with 1 task {one / 1024:.1f} MiB, with {n} {all_ / 1024:.1f} MiB: "
      f"+{(all_ - one) / 1024:.1f} MiB, {(all_ - one) * 1024 / n:,.0f} bytes per task")
EOF
