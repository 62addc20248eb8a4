#!/usr/bin/env bash
# The manual page: rendered by the build with the project's version, readable with man(1), and its example lines
# are lines of the tool's form. Those that the program prints exactly (a missing file, a blank image, the
# recogniser failure) must match its output byte for byte; the success example must match in path, size and text.
#   man_page_test.sh PAGE VERSION PROGRAM PROGRAM_WITHOUT_MODELS
source "$(dirname "$0")/lib.sh"
page=$1 version=$2 program=$(realpath "$3") program_without_models=$(realpath "$4")

command -v man > /dev/null || skip "man(1) is not installed (scripts/install-deps.sh installs man-db)"
[ -f "$page" ] || fail "$page was not built (is scdoc installed? scripts/install-deps.sh installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LC_ALL=C.UTF-8 MANWIDTH=120 man -l "$page" > "$work/page.txt" 2> "$work/man.stderr" || fail "man -l $page failed"
[ ! -s "$work/man.stderr" ] || fail "man -l $page warned: $(cat "$work/man.stderr")"

grep -qE "^ostrel-ocr\(1\) .*User Commands" "$work/page.txt" || fail "no ostrel-ocr(1) title"
grep -qE "^ostrel-ocr ${version//./\\.} " "$work/page.txt" || fail "the footer lacks version $version"
grep -qE '^ +ostrel-ocr \[--fast\] PATH\.\.\.$' "$work/page.txt" || fail "no synopsis"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT ERRORS FORMATS LIMITS "EXIT STATUS" FILES EXAMPLES; do
  grep -qx "$section" "$work/page.txt" || fail "no section $section"
done
if grep -qE '@[A-Z_]+@' "$work/page.txt"; then fail "an unsubstituted variable: $(grep -E '@[A-Z_]+@' "$work/page.txt")"; fi

# The example lines as a reader sees them, one per line, and each a valid line.
sed -n 's/^ *\({"path":.*\)$/\1/p' "$work/page.txt" > "$work/examples.jsonl"
[ "$(wc -l < "$work/examples.jsonl")" -ge 5 ] || fail "fewer than 5 example lines: $(cat "$work/examples.jsonl")"
check_lines < "$work/examples.jsonl" > "$work/examples.tsv" || fail "an example line is not of the tool's form"

# example PATH CODE: the example line for PATH whose errorCode is CODE ("" for a success).
example() {
  EXAMPLE_PATH=$1 EXAMPLE_CODE=$2 perl -MJSON::PP -ne 'my $l = JSON::PP->new->decode($_);
    print if $l->{path} eq $ENV{EXAMPLE_PATH} && ($l->{errorCode} // "") eq $ENV{EXAMPLE_CODE}' \
    < "$work/examples.jsonl"
}

mkdir "$work/run"
cp "$install_tests_dir/fixtures/blank.png" "$work/run/blank.png"
cp "$install_tests_dir/fixtures/hello.png" "$work/run/a.png"
cd "$work/run"

# expect_same NAME PROGRAM PATH CODE: the program's line for PATH is the example byte for byte.
expect_same() {
  local name=$1 program=$2 path=$3 code=$4 expected
  expected=$(example "$path" "$code")
  [ -n "$expected" ] || fail "no example line for $path with errorCode \"$code\""
  run_program "$work/$name.jsonl" "$program" "$path"
  [ "$(cat "$work/$name.jsonl")" = "$expected" ] ||
    fail "the $name example differs from the program's line:
  example: $expected
  program: $(cat "$work/$name.jsonl")"
}
expect_same missing "$program" missing.png OCR_IMAGE_FAILED
expect_same recogniser-failure "$program_without_models" a.png OCR_FAILED
expect_same blank "$program" blank.png ""

# The success example: a 640 x 480 image reading "Hello world" gives that size and that one line of text.
expected=$(example a.png "" | check_lines) || fail "no success example for a.png"
run_program "$work/hello.jsonl" "$program" a.png
actual=$(check_lines < "$work/hello.jsonl") || fail "the program's line is not of the tool's form"
[ "$actual" = "$expected" ] || fail "the success example differs from the program's line in path, size or text:
  example: $expected
  program: $actual"
echo "the manual page of ostrel-ocr $version renders, and its $(wc -l < "$work/examples.jsonl") example lines hold"
