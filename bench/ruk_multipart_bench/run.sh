#!/bin/sh
# Runs each mode in its own process, so each line's peak memory is that mode's alone.
# Usage: bench/ruk_multipart_bench/run.sh build/bench/ruk_multipart_bench/ruk_multipart_bench [MiB] [parts]
set -e
bin=${1:?path to ruk_multipart_bench}
size=${2:-1024}
parts=${3:-8}
"$bin" single "$size" "$parts"
"$bin" multipart "$size" "$parts"
