#!/bin/sh
# under_isa.sh LEVEL COMMAND...: runs COMMAND with oneDNN capped at instruction-set LEVEL (a value of
# ONEDNN_MAX_CPU_ISA). Exits 77, which CTest counts as skipped, when this CPU lacks the level: oneDNN would
# silently run at a lower one, and the run would test nothing new.
set -eu
level=$1
shift
case $level in
  SSE41) need="sse4_1" ;;
  AVX2) need="avx2" ;;
  AVX512_CORE) need="avx512f avx512bw avx512vl avx512dq" ;;
  AVX512_CORE_VNNI) need="avx512f avx512bw avx512vl avx512dq avx512_vnni" ;;
  AVX512_CORE_BF16) need="avx512f avx512bw avx512vl avx512dq avx512_vnni avx512_bf16" ;;
  AVX512_CORE_AMX) need="avx512f avx512bw avx512vl avx512dq avx512_vnni avx512_bf16 amx_tile amx_int8 amx_bf16" ;;
  *)
    echo "under_isa.sh: unknown level $level" >&2
    exit 2
    ;;
esac
flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
for flag in $need; do
  case $flags in
    *" $flag "*) ;;
    *)
      echo "skipped: this CPU has no $flag, so it cannot run at $level"
      exit 77
      ;;
  esac
done
ONEDNN_MAX_CPU_ISA=$level
export ONEDNN_MAX_CPU_ISA
exec "$@"
