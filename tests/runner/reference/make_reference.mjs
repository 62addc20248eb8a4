// Writes the runner's whole-model reference outputs, computed by ONNX Runtime (onnxruntime-node, CPU provider),
// into tests/fixtures/runner/. A development tool: the fixtures are committed, the tests never run Node.
//
//   cd tests/runner/reference && ONNXRUNTIME_NODE_INSTALL=skip npm ci --ignore-scripts
//   node make_reference.mjs [MODEL_DIR] [OUT_DIR]
//     MODEL_DIR defaults to /tmp/models/package/assets, OUT_DIR to ../../fixtures/runner (beside this script).
//
// Inputs are synthetic text images made from a formula, so the C++ test rebuilds them bit for bit without a file
// (synthetic_text.cpp is the same formula; the fixture header carries the input's FNV-1a hash to prove it):
//   - an 8-bit RGB image of size H x W; each text line is drawn with the 5x7 glyphs below, scaled by an integer
//     factor k (nearest neighbour), a glyph cell being 6k wide (one blank column) and 7k high, from its top-left
//     (x0, y0);
//   - pixel value = ink or paper plus noise: paper 224 + n, ink 24 + 8c + n, with n = mix(x, y, c) & 15 for
//     channel c (mix: the 32-bit integer hash below);
//   - a scene may be turned 180 degrees: pixel(x, y) = upright(W-1-x, H-1-y), noise included;
//   - tensor value at (c, y, x), computed in double and rounded once to float32:
//       detector:            (p/255 - mean[c]) / std[c], mean = 0.485 0.456 0.406, std = 0.229 0.224 0.225
//       recogniser/classifier: (p/255 - 0.5) / 0.5
//     a batch stacks scenes of the same size in order.
//
// Fixture file: one ASCII header line, then little-endian raw data.
//   ostrel-runner-ref 1 name=NAME type=f32|i32 shape=AxBx.. input=NxCxHxW input_fnv1a=XXXXXXXX [steps=i,j,..]\n
// input_fnv1a is the 32-bit FNV-1a hash of the input tensor's float32 bytes (little-endian).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ort from 'onnxruntime-node';

const here = path.dirname(fileURLToPath(import.meta.url));
const model_dir = process.argv[2] ?? '/tmp/models/package/assets';
const out_dir = process.argv[3] ?? path.join(here, '..', '..', 'fixtures', 'runner');

// Glyph rows, top to bottom; bit 4 is the leftmost column.
const font = {
  ' ': [0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00],
  '0': [0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E], '1': [0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E],
  '2': [0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F], '3': [0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E],
  '4': [0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02], '5': [0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E],
  '6': [0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E], '7': [0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08],
  '8': [0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E], '9': [0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C],
  'A': [0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11], 'B': [0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E],
  'C': [0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E], 'D': [0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C],
  'E': [0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F], 'F': [0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10],
  'G': [0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F], 'H': [0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11],
  'I': [0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E], 'J': [0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C],
  'K': [0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11], 'L': [0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F],
  'M': [0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11], 'N': [0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11],
  'O': [0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E], 'P': [0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10],
  'Q': [0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D], 'R': [0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11],
  'S': [0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E], 'T': [0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04],
  'U': [0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E], 'V': [0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04],
  'W': [0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A], 'X': [0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11],
  'Y': [0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04], 'Z': [0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F],
};

// 32-bit integer mix of (x, y, c), as uint32 arithmetic.
function mix(x, y, c) {
  let h = (Math.imul(x, 0x9E3779B1) ^ Math.imul(y, 0x85EBCA77) ^ Math.imul(c, 0xC2B2AE3D)) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 0x2C1B3C6D) >>> 0;
  h = (h ^ (h >>> 12)) >>> 0;
  return h;
}

// The line whose glyph covers (x, y), or null for paper.
function ink_line(scene, x, y) {
  for (const line of scene.lines) {
    const k = line.scale;
    const dx = x - line.x0;
    const dy = y - line.y0;
    if (dx < 0 || dy < 0 || dy >= 7 * k) continue;
    const index = Math.floor(dx / (6 * k));
    if (index >= line.text.length) continue;
    const gx = Math.floor((dx - index * 6 * k) / k);
    const gy = Math.floor(dy / k);
    if (gx >= 5) continue;
    const glyph = font[line.text[index]];
    if (glyph === undefined) throw new Error(`no glyph for '${line.text[index]}'`);
    if ((glyph[gy] >> (4 - gx)) & 1) return line;
  }
  return null;
}

function pixel(scene, x, y, c) {
  const ux = scene.turned ? scene.width - 1 - x : x;
  const uy = scene.turned ? scene.height - 1 - y : y;
  const n = mix(ux, uy, c) & 15;
  const line = ink_line(scene, ux, uy);
  return line !== null ? (line.ink ?? 24) + 8 * c + n : 224 + n;
}

const det_mean = [0.485, 0.456, 0.406];
const det_std = [0.229, 0.224, 0.225];
const normalize = {
  det: (p, c) => (p / 255 - det_mean[c]) / det_std[c],
  rec: (p) => (p / 255 - 0.5) / 0.5,
};

function make_input(scenes, norm) {
  const { width, height } = scenes[0];
  const plane = width * height;
  const data = new Float32Array(scenes.length * 3 * plane);
  scenes.forEach((scene, n) => {
    if (scene.width !== width || scene.height !== height) throw new Error('a batch needs one size');
    for (let c = 0; c < 3; ++c)
      for (let y = 0; y < height; ++y)
        for (let x = 0; x < width; ++x)
          data[(n * 3 + c) * plane + y * width + x] = normalize[norm](pixel(scene, x, y, c), c);
  });
  return new ort.Tensor('float32', data, [scenes.length, 3, height, width]);
}

function fnv1a(typed) {
  const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
  let h = 0x811C9DC5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16).padStart(8, '0');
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

// The scenes; synthetic_text.cpp holds the same table.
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
