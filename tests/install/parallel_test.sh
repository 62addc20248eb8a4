#!/usr/bin/env bash
# The scale-out recipes of the README's scale-out section and ostrel-ocr(1) with GNU parallel, on a folder of sample images
# whose names hold spaces and quotes: every path gets exactly one whole, valid line, in any order, sortable by
# path; and a batch interrupted by a signal is finished by the same command with --resume, each path once.
#   parallel_test.sh PROGRAM SOURCE_DIR
source "$(dirname "$0")/lib.sh"
program=$(realpath "$1") source_dir=$(realpath "$2")

command -v parallel > /dev/null || skip "GNU parallel is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for folder in "set 1" "set'2" set3; do
  mkdir -p "scans/$folder"
  cp "$source_dir"/examples/*.{jpg,png,webp} "scans/$folder/"
done
printf 'not an image\n' > scans/notes.txt
find scans -type f > all.paths
count=$(wc -l < all.paths)

# A folder over 3 job slots, the paths given as arguments.
mapfile -t paths < all.paths
run_program x.jsonl parallel -X --group --will-cite -j 3 --joblog x.joblog "$program" ::: "${paths[@]}"
check_lines --paths all.paths < x.jsonl > x.summary || fail "-X: not one valid line per path"
[ "$(tail -n +2 x.joblog | wc -l)" -ge 2 ] || fail "-X -j 3 ran the folder as one job: $(cat x.joblog)"
[ "$(grep -c $'\tOCR_IMAGE_FAILED\t' x.summary)" -eq 1 ] || fail "-X: expected one OCR_IMAGE_FAILED line"
for folder in "set 1" "set'2" set3; do
  for name in "${!sample_words[@]}"; do expect_text x.summary "scans/$folder/$name" "${sample_words[$name]}"; done
done

# The same from find -print0, and sorted by path afterwards.
find scans -type f -print0 > all.paths0
find scans -type f -print0 | run_program find.jsonl parallel -0 -X --group --will-cite -j 3 "$program"
check_lines --paths0 all.paths0 < find.jsonl > /dev/null || fail "find -print0: not one valid line per path"
perl -MJSON::PP -e 'print map { $_->[1] } sort { $a->[0] cmp $b->[0] } map { [decode_json($_)->{path}, $_] } <>' \
  find.jsonl > sorted.jsonl
check_lines < sorted.jsonl | cut -f1 > sorted.paths
LC_ALL=C sort all.paths | cmp -s - sorted.paths || fail "the sort by path did not give the lines in path order"
LC_ALL=C sort find.jsonl | cmp -s - <(LC_ALL=C sort sorted.jsonl) || fail "the sort by path changed the lines"

# An interrupted batch: jobs of 3 paths one after another, the run stopped by SIGTERM while its second job runs.
# The unfinished job printed nothing and was not logged, so --resume runs it again with the rest.
find scans -type f -print0 | sort -z > batch.list
batch=(parallel -0 -a batch.list -n 3 -j 1 --group --will-cite --joblog batch.joblog)
"${batch[@]}" "$program" > batch.jsonl 2> first.stderr &
runner=$!
for _ in $(seq 1 600); do
  [ "$(wc -l < batch.joblog 2> /dev/null || echo 0)" -ge 2 ] && break
  sleep 0.05
done
kill -TERM "$runner"
wait "$runner" || true
first=$(wc -l < batch.jsonl)
[ "$first" -ge 3 ] && [ "$first" -lt "$count" ] || fail "the interrupted run printed $first of $count lines"
run_program resumed.jsonl "${batch[@]}" --resume "$program"
cat resumed.jsonl >> batch.jsonl
check_lines --paths0 batch.list < batch.jsonl > /dev/null || fail "interrupted and resumed: not one valid line per path"
[ "$(tail -n +2 batch.joblog | wc -l)" -eq $(( (count + 2) / 3 )) ] || fail "the joblog lacks jobs: $(cat batch.joblog)"
echo "$count paths: one line each with -X, with find -print0, and across an interruption ($first lines before it)"
