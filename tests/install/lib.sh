# Helpers of the shell tests in this folder; sourced, never run. Each test exits 0 when it passes, 77 when it
# cannot run here (CTest's SKIP_RETURN_CODE, with the reason on stdout) and 1 with a message when it fails.
set -euo pipefail
install_tests_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# check_lines [--paths FILE | --paths0 FILE] < LINES: see check_lines.pl.
check_lines() { perl "$install_tests_dir/check_lines.pl" "$@"; }

# run_program OUT PROGRAM ARGS...: runs PROGRAM, stdout into OUT; fails unless it exits 0 with stderr empty.
run_program() {
  local out=$1 status=0
  shift
  "$@" > "$out" 2> "$out.stderr" || status=$?
  [ "$status" -eq 0 ] || fail "$* exited with $status"
  [ ! -s "$out.stderr" ] || fail "$* wrote to stderr: $(head -c 500 "$out.stderr")"
}

# expect_text SUMMARY PATH WORD: the summary line of PATH (from check_lines) is a success whose texts hold WORD.
expect_text() {
  local summary=$1 path=$2 word=$3 row
  row=$(awk -F '\t' -v p="$path" '$1 == p' "$summary")
  [ -n "$row" ] || fail "no line for $path"
  [ "$(cut -f2 <<< "$row")" = "" ] || fail "$path failed: $row"
  [ "$(cut -f5 <<< "$row")" -gt 0 ] || fail "no text recognised in $path: $row"
  grep -qF -- "$word" <<< "$(cut -f6 <<< "$row")" || fail "\"$word\" not recognised in $path: $row"
}

# The bundled sample images with a word that each must yield.
declare -A sample_words=(
  [security-notes.jpg]=Debian
  [two-column.jpg]=Debian
  [poem-table.webp]=Disconnection
  [operations.png]=Truancy
)
