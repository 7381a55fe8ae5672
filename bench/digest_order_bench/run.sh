#!/usr/bin/env bash
# The digest-order benchmark of this tree, and with BEFORE=<commit> of that commit's tree too (its
# sources from git archive into a temporary directory, this benchmark copied in and built there),
# run one after the other twice, so that both meet the same load.
# Usage: [BEFORE=<commit>] bench/digest_order_bench/run.sh [path/to/digest_order_bench] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/bench/digest_order_bench/digest_order_bench}
runs=${2:-3}
[[ -x $bin ]] || { echo "no benchmark binary at $bin (build the digest_order_bench target)" >&2; exit 1; }
old=
if [[ -n ${BEFORE:-} ]]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  git archive "$BEFORE" | tar -x -C "$tree"
  cp -r bench/digest_order_bench "$tree/bench/"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$tree/build" -j "${JOBS:-3}" --target digest_order_bench >/dev/null
  old=$tree/build/bench/digest_order_bench/digest_order_bench
fi
for round in 1 2; do
  if [[ -n $old ]]; then
    echo "== before ($BEFORE), round $round"
    "$old" "$runs"
  fi
  echo "== this tree, round $round"
  "$bin" "$runs"
done
