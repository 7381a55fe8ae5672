#!/bin/sh
# Each run in its own process (each line's peak memory is that run's alone), then the reference:
# rclone's multi-threaded copy of a file of the same size between two local directories, its
# peak memory from /usr/bin/time.
# Usage: bench/ruk_parallel_bench/run.sh build/bench/ruk_parallel_bench/ruk_parallel_bench [MiB]
set -e
bin=${1:?path to ruk_parallel_bench}
size=${2:-1024}
for mode in upload download; do
  for n in 1 4 8; do
    "$bin" "$mode" "$size" "$n"
  done
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/rclone_ref_XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/a" "$dir/b"
head -c "$((size * 1048576))" /dev/urandom > "$dir/a/source.bin"
# Default (the copy read back and compared by MD5, as rclone does between local directories),
# then without that check (the bare copy).
for check in "" --ignore-checksum; do
  for n in 1 4 8; do
    rm -f "$dir/b/source.bin"
    /usr/bin/time -f "rclone   $n streams %e s peak RSS %M KiB" \
      rclone copy --config /dev/null --multi-thread-streams "$n" --multi-thread-cutoff 1M \
      --ignore-times $check "$dir/a" "$dir/b" 2>&1 | grep -v '^$' |
      awk -v size="$size" -v check="$check" '/^rclone/ { printf "%s %s %s %.2f s %.1f MiB/s peak RSS %.1f MiB %s\n", $1, $2, $3, $4, size / $4, $8 / 1024, check; next } { print }'
  done
done
