#!/bin/bash
# Runs COPIES copies of orientation_votes (ROUNDS rounds each, over the two long-line fixtures) at once on CPUS,
# beside one busy loop per CPU, and counts each different line of votes: more lines than images means that the
# votes depend on timing. A fault of this kind was seen once in about 440 copies (24 copies of 5 rounds at once,
# 4 CPUs): every round of that copy voted otherwise.
# Usage: bench/orientation_votes.sh BUILD_DIR [COPIES] [ROUNDS] [CPUS]
set -eu
build=$1 copies=${2:-24} rounds=${3:-5} cpus=${4:-0-3}
fixtures=$(dirname "$0")/../tests/fixtures/text
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
busy=()
for _ in $(seq "$(taskset -c "$cpus" nproc)"); do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  busy+=($!)
done
for k in $(seq "$copies"); do
  taskset -c "$cpus" "$build/bench/orientation_votes" "$rounds" "$fixtures/long_lines_0.png" \
    "$fixtures/long_lines_180.png" > "$out/$k" &
done
wait $(jobs -p | grep -vxF -f <(printf '%s\n' "${busy[@]}"))
kill "${busy[@]}"
sort "$out"/* | uniq -c
