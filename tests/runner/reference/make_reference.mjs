// Writes the runner's whole-model reference outputs, computed by ONNX Runtime (onnxruntime-node, CPU provider),
// into tests/fixtures/runner/. A development tool: the fixtures are committed, the tests never run Node.
//
//   cd tests/runner/reference && ONNXRUNTIME_NODE_INSTALL=skip npm ci --ignore-scripts
//   node make_reference.mjs [MODEL_DIR] [OUT_DIR]
//     MODEL_DIR defaults to /tmp/models/package/assets, OUT_DIR to ../../fixtures/runner (beside this script).
//
// Inputs are synthetic text images, made by synthetic_text.mjs from a formula (written out there) that the C++
// test repeats bit for bit in synthetic_text.cpp; the fixture header carries the input's FNV-1a hash to prove it.
//
// Fixture file: one ASCII header line, then little-endian raw data.
//   ostrel-runner-ref 1 name=NAME type=f32|i32 shape=AxBx.. input=NxCxHxW input_fnv1a=XXXXXXXX [steps=i,j,..]\n
// input_fnv1a is the 32-bit FNV-1a hash of the input tensor's float32 bytes (little-endian).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';
import { fnv1a, make_input as make_data } from './synthetic_text.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const model_dir = process.argv[2] ?? '/tmp/models/package/assets';
const out_dir = process.argv[3] ?? path.join(here, '..', '..', 'fixtures', 'runner');

function make_input(scenes, norm) {
  const { data, dims } = make_data(scenes, norm);
  return new ort.Tensor('float32', data, dims);
}

let total_bytes = 0;
function write_fixture(name, type, shape, data, input, extra = '') {
  const header = `ostrel-runner-ref 1 name=${name} type=${type} shape=${shape.join('x')} ` +
    `input=${input.dims.join('x')} input_fnv1a=${fnv1a(input.data)}${extra}\n`;
  const body = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  const file = path.join(out_dir, `${name}.bin`);
  fs.writeFileSync(file, Buffer.concat([Buffer.from(header, 'ascii'), body]));
  total_bytes += header.length + body.length;
  console.log(`wrote ${path.relative(process.cwd(), file)} (${header.length + body.length} bytes)`);
}

// The scenes; reference_test.cpp holds the same table.
const det_scenes = {
  det_96x160: { width: 160, height: 96, lines: [
    { text: 'HELLO 2026', x0: 8, y0: 10, scale: 2 },
    { text: 'OCR TEST', x0: 8, y0: 40, scale: 3 },
    { text: 'XYZ 789', x0: 90, y0: 78, scale: 1 },
    { text: 'FAINT', x0: 100, y0: 8, scale: 2, ink: 196 }] },
  det_64x320: { width: 320, height: 64, lines: [
    { text: 'QUICK BROWN FOX 31', x0: 6, y0: 6, scale: 2 },
    { text: 'JUMPS 456', x0: 120, y0: 30, scale: 4 },
    { text: 'PALE 9', x0: 10, y0: 40, scale: 2, ink: 204 }] },
};
const rec_line = (text, width, scale = 4) => ({ width, height: 48, lines: [{ text, x0: 4, y0: 10, scale }] });
const rec_cases = {
  rec_48x160: [rec_line('OCR 42', 160)],
  rec_48x320: [rec_line('HELLO 2026 AB', 320)],
  rec_2x48x320: [rec_line('QUICK FOX 31', 320), rec_line('WORD 5678', 320, 3)],
};
const cls_scene = (turned) => ({ width: 192, height: 48, turned, lines: [{ text: 'TEXT 1234', x0: 6, y0: 12, scale: 3 }] });
const cls_cases = { cls_2x48x192: [cls_scene(false), cls_scene(true)] };

async function session(file) {
  const options = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential' };
  return ort.InferenceSession.create(path.join(model_dir, file), options);
}
async function run(sess, input) {
  const out = await sess.run({ [sess.inputNames[0]]: input });
  return out[sess.outputNames[0]];
}

const keys = fs.readFileSync(path.join(model_dir, 'ppocr_keys_v1.txt'), 'utf8').split('\n').filter((k) => k !== '');
keys.push(' ');  // the recogniser's last class is a space

fs.mkdirSync(out_dir, { recursive: true });

const det = await session('ch_PP-OCRv4_det_infer.onnx');
for (const [name, scene] of Object.entries(det_scenes)) {
  const input = make_input([scene], 'det');
  const out = await run(det, input);
  const bins = new Array(10).fill(0);
  for (const v of out.data) bins[Math.min(9, Math.floor(v * 10))]++;
  console.log(`${name}: output ${out.dims.join('x')}, histogram by tenths ${bins.join(' ')}`);
  write_fixture(name, 'f32', out.dims, out.data, input);
}

const rec = await session('ch_PP-OCRv4_rec_infer.onnx');
for (const [name, scenes] of Object.entries(rec_cases)) {
  const input = make_input(scenes, 'rec');
  const out = await run(rec, input);
  const [batch, steps, classes] = out.dims;
  const best = new Int32Array(batch * steps);
  const best_prob = new Float32Array(batch * steps);
  let min_margin = Infinity;
  const kept = [];
  for (let r = 0; r < batch * steps; ++r) {
    const row = out.data.subarray(r * classes, (r + 1) * classes);
    let first = 0, second = -1;
    for (let i = 1; i < classes; ++i) {
      if (row[i] > row[first]) { second = first; first = i; }
      else if (second < 0 || row[i] > row[second]) second = i;
    }
    best[r] = first;
    best_prob[r] = row[first];
    min_margin = Math.min(min_margin, row[first] - row[second]);
  }
  // Kept in full: each batch item's first step, its first non-blank step, its least confident step, its last step.
  for (let n = 0; n < batch; ++n) {
    const base = n * steps;
    let nonblank = base, weakest = base;
    for (let t = base; t < base + steps; ++t) if (best[t] !== 0) { nonblank = t; break; }
    for (let t = base; t < base + steps; ++t) if (best_prob[t] < best_prob[weakest]) weakest = t;
    for (const t of [base, nonblank, weakest, base + steps - 1]) if (!kept.includes(t)) kept.push(t);
  }
  const rows = new Float32Array(kept.length * classes);
  kept.forEach((r, i) => rows.set(out.data.subarray(r * classes, (r + 1) * classes), i * classes));
  for (let n = 0; n < batch; ++n) {
    let text = '', last = 0;
    for (let t = n * steps; t < (n + 1) * steps; ++t) {
      if (best[t] !== 0 && best[t] !== last) text += keys[best[t] - 1];
      last = best[t];
    }
    console.log(`${name}[${n}]: '${scenes[n].lines[0].text}' read as '${text}'`);
  }
  console.log(`${name}: output ${out.dims.join('x')}, smallest top-1 minus top-2 margin ${min_margin.toExponential(3)}`);
  write_fixture(`${name}.best`, 'i32', [batch, steps], best, input);
  write_fixture(`${name}.best_prob`, 'f32', [batch, steps], best_prob, input);
  write_fixture(`${name}.rows`, 'f32', [kept.length, classes], rows, input, ` steps=${kept.join(',')}`);
}

const cls = await session('ch_ppocr_mobile_v2.0_cls_infer.onnx');
for (const [name, scenes] of Object.entries(cls_cases)) {
  const input = make_input(scenes, 'rec');
  const out = await run(cls, input);
  console.log(`${name}: output ${out.dims.join('x')} = ${Array.from(out.data).map((v) => v.toFixed(5)).join(' ')}`);
  write_fixture(name, 'f32', out.dims, out.data, input);
}
console.log(`total ${total_bytes} bytes, onnxruntime-node ${JSON.parse(fs.readFileSync(
  path.join(here, 'node_modules', 'onnxruntime-node', 'package.json'), 'utf8')).version}`);
