#!/usr/bin/env bash
# The runner against ONNX Runtime (onnxruntime-node, CPU provider) on the OCR models, measured in the same run:
# detector forward on 1x3x544x960 and recogniser forward on 1x3x48x320 (median of RUNS runs after 3 warm-up runs),
# model load (median of 5) and the first forward pass after it, at 1 thread (pinned to one CPU with taskset) and 2 threads (pinned to two CPUs), and
# the start-up of the program with no arguments beside the peer's start-up with model load (--load-only).
# Each forward pass is also given as a multiple of this CPU's fp32 compute bound: the model's multiply-adds at
# that input (counted from the ONNX graph: output elements x input channels per group x kernel area, summed over
# its convolutions and matrix products) over the SGEMM rate sgemm_probe measures on the same CPUs just before.
# The detector is also run as the fast level runs it, in bf16 but for its first FLOAT_LEADING convolutions, against
# its bf16 bound: the multiply-adds of those leading convolutions at the SGEMM rate plus the rest at the rate of a
# oneDNN bf16 matmul (sgemm_probe --bf16), when the CPU runs bf16 natively (the probe reports avx512_core_bf16 or
# avx512_core_amx); elsewhere those rows are left out. The recogniser is run in bf16 too, as both levels run it (all of
# it), against its bf16 bound: the multiply-adds of its attention products (two computed values, which stay f32) at
# the SGEMM rate and the rest (convolutions and products by constant matrices) at the bf16 matmul's.
#
#   bench/runner_bench.sh [BUILD_DIR]        # BUILD_DIR defaults to build; needs its runner_bench and ostrel-ocr
#   cmake --build build --target runner_bench sgemm_probe ostrel-ocr && bench/runner_bench.sh build
#
# Env: RUNS (default 20), CPUS (two CPU numbers to pin to, default "0 1"), MODELS (default BUILD_DIR/models),
# FLOAT_LEADING (default 11, the fast level's; only counts whose multiply-adds are listed below).
# Installs onnxruntime-node into tests/runner/reference/node_modules and the peer into BUILD_DIR/peer-ppocr when
# missing (npm registry). Writes the Markdown table to stdout and to bench/results/runner.md.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-20}
float_leading=${FLOAT_LEADING:-11}
# Multiply-adds of the detector's first K convolutions at 1x3x544x960 (Conv and ConvTranspose of the folded graph in
# graph order, as set_float_leading_convolutions counts them; output elements x input channels per group x kernel
# area): the stem and the first five depthwise-pointwise pairs.
declare -A leading_multiply_adds=([0]=0 [11]=414.3e6)
read -r cpu_a cpu_b <<< "${CPUS:-0 1}"
models=${MODELS:-$build/models}
bench="$build/bench/runner_bench"
probe="$build/bench/sgemm_probe"
program="$build/ostrel-ocr"
reference="$root/tests/runner/reference"
peer="$build/peer-ppocr"
[ -n "${leading_multiply_adds[$float_leading]:-}" ] || {
  echo "runner_bench.sh: FLOAT_LEADING=$float_leading has no multiply-add count here" >&2; exit 1; }
for f in "$bench" "$probe" "$program" "$models/ch_PP-OCRv4_det_infer.onnx" "$models/ch_PP-OCRv4_rec_infer.onnx"; do
  [ -e "$f" ] || { echo "runner_bench.sh: $f is missing; build runner_bench, sgemm_probe and ostrel-ocr first" >&2; exit 1; }
done

if [ ! -d "$reference/node_modules/onnxruntime-node" ]; then
  (cd "$reference" && ONNXRUNTIME_NODE_INSTALL=skip npm ci --ignore-scripts --no-audit --no-fund >&2)
fi
if [ ! -d "$peer/node_modules/onnxruntime-node" ]; then
  rm -rf "$peer" && cp -r "$root/../shared/peers/ppocr" "$peer" && chmod -R u+w "$peer"
  "$peer/run_peer.sh" install >&2
fi

load_before=$(cut -d' ' -f1 /proc/loadavg)
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
for threads in 1 2; do
  cpus=$cpu_a
  [ "$threads" = 2 ] && cpus="$cpu_a,$cpu_b"
  taskset -c "$cpus" "$probe" --threads "$threads" > "$raw/sgemm_$threads"
  taskset -c "$cpus" "$bench" --threads "$threads" --runs "$runs" --models "$models" > "$raw/ours_$threads"
  taskset -c "$cpus" "$probe" --threads "$threads" --bf16 > "$raw/bf16_$threads"
  if grep -qE '^isa avx512_core_(bf16|amx)$' "$raw/bf16_$threads"; then
    taskset -c "$cpus" "$bench" --threads "$threads" --runs "$runs" --models "$models" --precision bf16 \
      --float-leading "$float_leading" > "$raw/ours_bf16_$threads"
  fi
  taskset -c "$cpus" node "$root/bench/runner_bench_ort.mjs" --threads "$threads" --runs "$runs" --models "$models" \
    > "$raw/ort_$threads"
  if [ "$(grep input_fnv1a "$raw/ours_$threads")" != "$(grep input_fnv1a "$raw/ort_$threads")" ]; then
    echo "runner_bench.sh: the two sides were given different inputs" >&2
    exit 1
  fi
done
value() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
# Multiply-adds of one forward pass of each model at the benchmark's input (PP-OCRv4 mobile detector and recogniser).
declare -A multiply_adds=([detector_1x3x544x960]=2935e6 [recogniser_1x3x48x320]=702e6)
# Of the recogniser's, those of its attention products at 1x3x48x320 (two blocks of 8 heads, 40 x 15 by 15 x 40 and
# 40 x 40 by 40 x 15 each), which bf16 leaves in f32.
recogniser_float_multiply_adds=0.768e6
# The bound in ms of a forward pass at a thread count: 2 x multiply-adds at the fastest SGEMM rate of the probe.
bound_ms() { awk -v m="${multiply_adds[$1]}" -v g="$(value "$raw/sgemm_$2" sgemm_best_gflops)" 'BEGIN { print 2 * m / g / 1e6 }'; }

# Start-up: the median wall time of a command line (a shell string), from hyperfine when present, else a timed loop.
startup_ms() {
  if command -v hyperfine > /dev/null; then
    hyperfine -N -i -w 3 -r "$runs" --export-json "$raw/hf.json" "$1" > /dev/null 2>&1
    node -e 'console.log((JSON.parse(require("fs").readFileSync(process.argv[1])).results[0].median*1000).toFixed(3))' \
      "$raw/hf.json"
  else
    local times=() start end
    for _ in $(seq "$runs"); do
      start=$(date +%s%N); eval "$1" > /dev/null 2>&1 || true; end=$(date +%s%N)
      times+=("$(( (end - start) / 1000 ))")
    done
    printf '%s\n' "${times[@]}" | sort -n |
      awk '{ t[NR] = $1 } END { printf "%.3f\n", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) / 1000 }'
  fi
}
start_ours=$(startup_ms "taskset -c $cpu_a $(printf %q "$program")")
start_node=$(startup_ms "taskset -c $cpu_a node -e ''")
start_peer=$(startup_ms "taskset -c $cpu_a node $(printf %q "$peer/ppocr_peer.mjs") --threads 1 --load-only")

ort_version=$(node -p "require('$reference/node_modules/onnxruntime-node/package.json').version")
label() {
  case $1 in
    first_*) local k=${1#first_}; echo "first ${k%%_*} run after load, ${k#*_}" ;;
    load_*) echo "model load, ${1#load_}" ;;
    *) echo "${1%%_*} forward, ${1#*_}" ;;
  esac
}
row() { # label threads ours ort
  awk -v l="$1" -v t="$2" -v a="$3" -v b="$4" 'BEGIN { printf "| %s | %s | %.2f | %.2f | %.2f |\n", l, t, a, b, a / b }'
}
{
  echo "# Runner vs ONNX Runtime"
  echo
  echo "$(date -u +%Y-%m-%dT%H:%MZ), $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs;" \
       "onnxruntime-node $ort_version, node $(node --version); median of $runs runs after 3 warm-up runs" \
       "(loads: median of 5); 1 thread pinned to CPU $cpu_a, 2 threads to CPUs $cpu_a,$cpu_b;" \
       "load average $load_before before the run (the machine's other work makes the figures noisier)."
  echo
  echo "| measure | threads | runner ms | ONNX Runtime ms | ratio runner/ORT |"
  echo "| --- | --- | --- | --- | --- |"
  for threads in 1 2; do
    for key in detector_1x3x544x960 recogniser_1x3x48x320 load_detector load_recogniser first_detector_1x3x544x960 \
               first_recogniser_1x3x48x320; do
      row "$(label "$key")" "$threads" "$(value "$raw/ours_$threads" "${key}_ms")" "$(value "$raw/ort_$threads" "${key}_ms")"
    done
  done
  echo
  echo "| forward pass ÷ fp32 compute bound | threads | SGEMM GFLOP/s | bound ms | runner | ONNX Runtime |"
  echo "| --- | --- | --- | --- | --- | --- |"
  for threads in 1 2; do
    for key in detector_1x3x544x960 recogniser_1x3x48x320; do
      awk -v l="$(label "$key")" -v t="$threads" -v g="$(value "$raw/sgemm_$threads" sgemm_best_gflops)" \
          -v b="$(bound_ms "$key" "$threads")" -v a="$(value "$raw/ours_$threads" "${key}_ms")" \
          -v o="$(value "$raw/ort_$threads" "${key}_ms")" \
          'BEGIN { printf "| %s | %s | %.1f | %.2f | %.2f | %.2f |\n", l, t, g, b, a / b, o / b }'
    done
  done
  if [ -e "$raw/ours_bf16_1" ]; then
    echo
    echo "| bf16 forward pass ÷ bf16 compute bound | threads | SGEMM GFLOP/s | bf16 matmul GFLOP/s | bound ms |" \
         "runner ms | runner ÷ bound |"
    echo "| --- | --- | --- | --- | --- | --- | --- |"
    for threads in 1 2; do
      awk -v l="detector forward, 1x3x544x960, first $float_leading convolutions f32" -v t="$threads" \
          -v g="$(value "$raw/sgemm_$threads" sgemm_best_gflops)" \
          -v h="$(value "$raw/bf16_$threads" bf16_matmul_best_gflops)" -v m="${multiply_adds[detector_1x3x544x960]}" \
          -v k="${leading_multiply_adds[$float_leading]}" \
          -v a="$(value "$raw/ours_bf16_$threads" detector_1x3x544x960_ms)" \
          'BEGIN { b = (2 * k / g + 2 * (m - k) / h) / 1e6
                   printf "| %s | %s | %.1f | %.1f | %.2f | %.2f | %.2f |\n", l, t, g, h, b, a, a / b }'
    done
    for threads in 1 2; do
      awk -v l="recogniser forward, 1x3x48x320" -v t="$threads" \
          -v g="$(value "$raw/sgemm_$threads" sgemm_best_gflops)" \
          -v h="$(value "$raw/bf16_$threads" bf16_matmul_best_gflops)" -v m="${multiply_adds[recogniser_1x3x48x320]}" \
          -v k="$recogniser_float_multiply_adds" -v a="$(value "$raw/ours_bf16_$threads" recogniser_1x3x48x320_ms)" \
          'BEGIN { b = (2 * k / g + 2 * (m - k) / h) / 1e6
                   printf "| %s | %s | %.1f | %.1f | %.2f | %.2f | %.2f |\n", l, t, g, h, b, a, a / b }'
    done
    echo
    echo "The bf16 bound counts the $(awk -v k="${leading_multiply_adds[$float_leading]}" 'BEGIN { printf "%.0f", k / 1e6 }') M" \
         "multiply-adds of the first $float_leading convolutions (which stay f32) at the SGEMM rate and the other" \
         "$(awk -v m="${multiply_adds[detector_1x3x544x960]}" -v k="${leading_multiply_adds[$float_leading]}" \
              'BEGIN { printf "%.0f", (m - k) / 1e6 }') M at the bf16 matmul rate (both the fastest call of the probe);" \
         "the recogniser's counts its attention products' $(awk -v k="$recogniser_float_multiply_adds" \
              'BEGIN { printf "%.1f", k / 1e6 }') M at the SGEMM rate and the other" \
         "$(awk -v m="${multiply_adds[recogniser_1x3x48x320]}" -v k="$recogniser_float_multiply_adds" \
              'BEGIN { printf "%.0f", (m - k) / 1e6 }') M at the bf16 rate."
  fi
  echo
  echo "| start-up | ms | ratio to ostrel-ocr |"
  echo "| --- | --- | --- |"
  awk -v a="$start_ours" -v b="$start_node" -v c="$start_peer" 'BEGIN {
    printf "| ostrel-ocr, no arguments (loads nothing) | %.2f | 1.00 |\n", a
    printf "| node -e \"\" | %.2f | %.2f |\n", b, b / a
    printf "| peer --load-only (node + ONNX Runtime + both models) | %.2f | %.2f |\n", c, c / a }'
} > "$raw/table.md"
mkdir -p "$root/bench/results"
cp "$raw/table.md" "$root/bench/results/runner.md"
cat "$raw/table.md"
