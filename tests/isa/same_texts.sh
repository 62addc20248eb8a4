#!/bin/sh
# same_texts.sh PROGRAM IMAGE...: runs PROGRAM on the images once at oneDNN's default level and once at the level
# in ONEDNN_MAX_CPU_ISA, and fails unless both recognise the same texts in the same order. Confidences and boxes
# may differ in the last digits between kernels; the texts may not.
set -eu
program=$1
shift
: "${ONEDNN_MAX_CPU_ISA:?same_texts.sh runs under under_isa.sh}"
texts() { grep -oE '"text":"([^"\\]|\\.)*"' || true; }
want=$(env -u ONEDNN_MAX_CPU_ISA "$program" "$@" | texts)
got=$("$program" "$@" | texts)
if [ -z "$want" ]; then
  echo "the default run recognised no text in $*"
  exit 1
fi
if [ "$want" != "$got" ]; then
  echo "texts at $ONEDNN_MAX_CPU_ISA differ from the default level's:"
  printf '%s\n' "$want" >/tmp/same_texts.want.$$
  printf '%s\n' "$got" >/tmp/same_texts.got.$$
  diff /tmp/same_texts.want.$$ /tmp/same_texts.got.$$ || true
  rm -f /tmp/same_texts.want.$$ /tmp/same_texts.got.$$
  exit 1
fi
echo "$(printf '%s\n' "$want" | wc -l) texts, the same at $ONEDNN_MAX_CPU_ISA as at the default level"
