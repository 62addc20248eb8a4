// ONNX Runtime's side of bench/runner_bench.sh: the figures of runner_bench.cpp for the same models and inputs,
// with onnxruntime-node's CPU provider (intraOpNumThreads N, interOpNumThreads 1, sequential execution).
// onnxruntime-node comes from tests/runner/reference/node_modules (runner_bench.sh installs it).
//
//   node bench/runner_bench_ort.mjs [--threads N] [--runs R] [--warmup W] --models DIR
//
// Prints one `key value` line per figure, in milliseconds, with runner_bench's keys.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const reference = path.join(here, '..', 'tests', 'runner', 'reference');
const ort = createRequire(path.join(reference, 'package.json'))('onnxruntime-node');
const { fnv1a, make_input } = await import(path.join(reference, 'synthetic_text.mjs'));

const o = { threads: 1, runs: 20, warmup: 3, models: '' };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in o)) throw new Error(`unknown option ${process.argv[i]}`);
  o[key] = key === 'models' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!o.models) throw new Error('--models DIR is required');

const median = (times) => {
  const t = [...times].sort((a, b) => a - b);
  const h = t.length >> 1;
  return t.length % 2 ? t[h] : (t[h - 1] + t[h]) / 2;
};
// { first, median } in ms: the first call (warm-up included), the median of the calls after the warm-up.
async function time_calls(warmup, runs, step) {
  const times = [];
  let first = 0;
  for (let i = 0; i < warmup + runs; ++i) {
    const start = performance.now();
    await step();
    const ms = performance.now() - start;
    if (i === 0) first = ms;
    if (i >= warmup) times.push(ms);
  }
  return { first, median: median(times) };
}

const session_options = {
  intraOpNumThreads: o.threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
};
const load = async (file) => (await time_calls(0, 5, async () => {
  // Read inside the timed step, as the runner's load_file does.
  const bytes = fs.readFileSync(path.join(o.models, file));
  return ort.InferenceSession.create(bytes, session_options);
})).median;
const load_detector = await load('ch_PP-OCRv4_det_infer.onnx');
const load_recogniser = await load('ch_PP-OCRv4_rec_infer.onnx');
const detector = await ort.InferenceSession.create(path.join(o.models, 'ch_PP-OCRv4_det_infer.onnx'), session_options);
const recogniser = await ort.InferenceSession.create(path.join(o.models, 'ch_PP-OCRv4_rec_infer.onnx'), session_options);

// runner_bench.cpp's page_960x544 and line.
const texts = ['QUARTERLY REPORT 2026', 'REVENUE GREW 12 PERCENT', 'ORDER 48213 SHIPPED', 'BATTERY LIFE 18 HOURS',
  'PHASE ONE ENDS MARCH 15', 'ROOM 404 LEVEL 3'];
const page = { width: 960, height: 544, lines: [] };
for (let i = 0, y = 24; i < 12; ++i) {
  const scale = 2 + (i % 3);
  page.lines.push({ text: texts[i % 6], x0: 20 + (i % 4) * 40, y0: y, scale });
  y += 7 * scale + 14;
}
const line = { width: 320, height: 48, lines: [{ text: 'HELLO 2026 AB', x0: 4, y0: 10, scale: 4 }] };
const tensor = ({ data, dims }) => new ort.Tensor('float32', data, dims);
const det_input = tensor(make_input([page], 'det'));
const rec_input = tensor(make_input([line], 'rec'));

const det = await time_calls(o.warmup, o.runs, () => detector.run({ [detector.inputNames[0]]: det_input }));
const rec = await time_calls(o.warmup, o.runs, () => recogniser.run({ [recogniser.inputNames[0]]: rec_input }));
console.log(`load_detector_ms ${load_detector.toFixed(3)}\nload_recogniser_ms ${load_recogniser.toFixed(3)}`);
console.log(`detector_1x3x544x960_ms ${det.median.toFixed(3)}\nrecogniser_1x3x48x320_ms ${rec.median.toFixed(3)}`);
console.log(`first_detector_1x3x544x960_ms ${det.first.toFixed(3)}`);
console.log(`first_recogniser_1x3x48x320_ms ${rec.first.toFixed(3)}`);
console.log(`input_fnv1a ${fnv1a(det_input.data)} ${fnv1a(rec_input.data)}`);
