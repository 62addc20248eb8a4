#!/usr/bin/env bash
# Not a test: measures the throughput (images per second) of the local recipe of the README's scale-out section, one process
# beside GNU parallel at 1, 2 and all cores, and prints the rows of that document's table.
#   scale_out_throughput.sh PROGRAM IMAGE_DIR [COUNT] [REPEATS]
# Reads the first COUNT (40) image files of IMAGE_DIR in name order; each setting runs REPEATS (3) times and the
# median is shown. Each process reads an image on the cores it may use (at most 8); the rows marked "pinned" run
# each job on one core of its own with taskset, core {%} - 1 for job slot {%}, as the README's recipe does.
source "$(dirname "$0")/lib.sh"
program=$(realpath "$1") image_dir=$2 count=${3:-40} repeats=${4:-3}
cores=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$image_dir" -maxdepth 1 -type f \( -name '*.png' -o -name '*.jpg' -o -name '*.webp' -o -name '*.tif*' -o -name '*.gif' \) |
  LC_ALL=C sort | head -n "$count" > "$work/paths"
mapfile -t paths < "$work/paths"
[ "${#paths[@]}" -eq "$count" ] || fail "only ${#paths[@]} images in $image_dir"

# measure LABEL COMMAND...: median images/s over the repeats; each run must give one valid line per image.
measure() {
  local label=$1 rates=() start end
  shift
  for _ in $(seq 1 "$repeats"); do
    start=$(date +%s.%N)
    "$@" > "$work/out.jsonl" 2> /dev/null
    end=$(date +%s.%N)
    check_lines --paths "$work/paths" < "$work/out.jsonl" > /dev/null || fail "$label: not one valid line per image"
    rates+=("$(awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { print n / (b - a) }')")
  done
  printf '| %s | %.2f |\n' "$label" "$(printf '%s\n' "${rates[@]}" | sort -g | sed -n "$(( (repeats + 1) / 2 ))p")"
}

echo "| $count images, $cores cores | images/s |"
echo "|---|---|"
measure "one process" "$program" "${paths[@]}"
for jobs in 1 2 "$cores"; do
  measure "parallel -j $jobs -X" parallel -X --group --will-cite -j "$jobs" "$program" ::: "${paths[@]}"
done
for jobs in 2 "$cores"; do
  measure "parallel -j $jobs -X, pinned" \
    parallel -X --group --will-cite -j "$jobs" taskset -c '$(( {%} - 1 ))' "$program" {} ::: "${paths[@]}"
done
