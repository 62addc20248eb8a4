#!/usr/bin/env bash
# An installed tree reads the models installed with it, wherever it was installed or moved to.
#
# This test configures a tree of its own for one prefix (reusing the models already fetched by the build that
# runs it) and builds only what is installed. It installs it twice, never under the configured prefix: with
# `cmake --install --prefix` into another prefix, and with DESTDIR into a stage that is then moved elsewhere. The
# tree is then moved away so that nothing of it can be read, and the configured prefix does not exist. Each
# installed program must read the sample images through the models installed beside it, and fail to recognise
# (OCR_FAILED, with the image's size) once those models are moved away in turn.
#   install_prefix_test.sh SOURCE_DIR MODEL_DIR GENERATOR C_COMPILER CXX_COMPILER
source "$(dirname "$0")/lib.sh"
source_dir=$1 model_dir=$2 generator=$3 c_compiler=$4 cxx_compiler=$5

command -v scdoc > /dev/null || skip "scdoc is not installed (scripts/install-deps.sh installs it)"
[ -f "$model_dir/SHA256SUMS" ] || fail "no models in $model_dir: build the models target first"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
configured="$work/configured prefix"
prefix="$work/prefix with space"
stage="$work/stage"
moved="$work/moved/elsewhere"
tree="$work/tree"

cmake -S "$source_dir" -B "$tree" -G "$generator" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_INSTALL_PREFIX=$configured" \
      -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_FUZZ=OFF -DOSTREL_SANITIZE=OFF \
      "-DOSTREL_MODEL_DIR=$model_dir" "-DCMAKE_C_COMPILER=$c_compiler" "-DCMAKE_CXX_COMPILER=$cxx_compiler" \
      > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring the tree failed"; }
cmake --build "$tree" -j "$(nproc)" --target ostrel-ocr-installed models man-page > "$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log"; fail "building the installed targets failed"; }
cmake --install "$tree" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install --prefix failed"; }
DESTDIR="$stage" cmake --install "$tree" > "$work/stage.log" 2>&1 ||
  { cat "$work/stage.log"; fail "cmake --install with DESTDIR failed"; }
[ -x "$stage$configured/bin/ostrel-ocr" ] ||
  fail "DESTDIR did not stage the configured prefix: no $stage$configured/bin/ostrel-ocr"
mkdir -p "$(dirname "$moved")"
mv "$stage$configured" "$moved"
rm -rf "$stage"
mv "$tree" "$work/tree-moved-away"
[ ! -e "$configured" ] || fail "something was installed under the configured prefix $configured"

# What was installed, and where.
[ -x "$prefix/bin/ostrel-ocr" ] || fail "no $prefix/bin/ostrel-ocr"
(cd "$prefix/share/ostrel-ocr" && sha256sum --quiet --strict -c "$source_dir/models/SHA256SUMS") ||
  fail "the models under $prefix/share/ostrel-ocr do not match models/SHA256SUMS"
[ -f "$prefix/share/man/man1/ostrel-ocr.1" ] || fail "no manual page in $prefix/share/man/man1"
LC_ALL=C.UTF-8 MANWIDTH=300 man -l "$prefix/share/man/man1/ostrel-ocr.1" > "$work/page.txt" 2> /dev/null
grep -qF "$configured/share/ostrel-ocr/" "$work/page.txt" ||
  fail "the installed manual page does not name the configured model directory"
grep -qF "../share/ostrel-ocr" "$work/page.txt" ||
  fail "the installed manual page does not say that the models are found beside the program"
grep -q 'License: Apache-2.0' "$prefix/share/doc/ostrel-ocr/copyright" || fail "no copyright file naming the models' licence"
unexpected=$(cd "$prefix" && find . -type f | grep -vE '^\./(bin/ostrel-ocr|share/ostrel-ocr/[^/]+|share/man/man1/ostrel-ocr\.1|share/doc/ostrel-ocr/copyright)$' || true)
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"

# The samples, read from another directory with relative paths, through the models installed beside each program.
mkdir -p "$work/run/samples"
cp "$source_dir"/examples/*.{jpg,png,webp} "$work/run/samples/"
cd "$work/run"
paths=()
for name in "${!sample_words[@]}"; do paths+=("samples/$name"); done
printf '%s\n' "${paths[@]}" > "$work/paths"
for root in "$prefix" "$moved"; do
  run_program "$work/lines.jsonl" "$root/bin/ostrel-ocr" "${paths[@]}"
  check_lines --paths "$work/paths" < "$work/lines.jsonl" > "$work/summary" ||
    fail "$root/bin/ostrel-ocr: not one valid line per path"
  grep -qF '"path":"samples\/two-column.jpg"' "$work/lines.jsonl" || fail "the path is not written as given"
  for name in "${!sample_words[@]}"; do expect_text "$work/summary" "samples/$name" "${sample_words[$name]}"; done

  # Without the models beside it the same program cannot recognise: it read them from there.
  mv "$root/share/ostrel-ocr" "$root/share/ostrel-ocr.moved"
  run_program "$work/without.jsonl" "$root/bin/ostrel-ocr" samples/operations.png
  check_lines < "$work/without.jsonl" > "$work/without.tsv" || fail "the line without models is not valid"
  [ "$(cut -f2-4 "$work/without.tsv")" = $'OCR_FAILED\t327\t242' ] ||
    fail "without its models $root/bin/ostrel-ocr gave: $(cat "$work/without.jsonl")"
  mv "$root/share/ostrel-ocr.moved" "$root/share/ostrel-ocr"
done
echo "installed into $prefix and staged, then moved, to $moved; each read ${#paths[@]} samples through its own models"
