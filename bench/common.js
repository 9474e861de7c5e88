'use strict';
// What every case of the benchmark shares: the contenders' libraries, the
// floor, the test images, the timing loop, the output checks and the tables.
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ensureFloor } = require('./floor/build');

const png = require('..');
const floor = require(ensureFloor());

const argv = process.argv.slice(2);
const option = (name) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : undefined);
const settings = {
  // Rounds per case: at most this many, fewer when a case would pass its
  // time budget (the pure JavaScript codecs on 12 megapixels), never fewer
  // than minRounds (a 90th percentile needs a few).
  rounds: Number(option('--rounds') || 21),
  minRounds: Number(option('--min-rounds') || 7),
  budgetMs: Number(option('--budget') || 8000),
  only: option('--only'),
  chart: argv.includes('--chart'),
  // Another checkout of pngmill (built), timed beside this one where a case
  // offers it: before and after a change in one run.
  base: option('--base'),
};

// Which of pngmill's entries this build has: the public decode and encode
// need the native keys behind them; until those are merged the benchmark
// times the keys that are there.
const has = {
  decode: typeof png.__native_decode === 'function',
  decodeAsync: typeof png.__native_decode_async === 'function',
  encode: typeof png.__native_encode_image === 'function',
  encodeAsync: typeof png.__native_encode_image_async === 'function',
};

// Engines beyond libpng's, each one more contender line where the build has
// the option: a build that knows `engine` refuses a name it does not know,
// and one that ignores unknown options accepts anything, so a candidate
// counts only when a bogus name throws and the candidate does not.
function engines(kind) {
  const probe = { width: 2, height: 2, colorType: 'rgba', bitDepth: 8, data: Buffer.alloc(16) };
  const file = png.__native_encode(probe.data, 2, 2, true, 6, 0);
  const attempt = (engine) => {
    try {
      if (kind === 'encode' && has.encode) png.encode(probe, { engine });
      else if (kind === 'decode' && has.decode) png.decode(file, { engine });
      else return false;
      return true;
    } catch (_) {
      return false;
    }
  };
  if (attempt('no-such-engine')) return [];
  return ['fast', 'own'].filter(attempt);
}

// --- Test images ---------------------------------------------------------

// A small deterministic generator, the same images every run.
function random(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 16) / 65536;
}

// Photo-like samples: smooth gradients and waves with texture and noise, so
// that filters and deflate have a photo's work to do. Rows are laid out as
// PNG stores them: 16-bit samples big-endian.
function photoLike(width, height, channels, bitDepth = 8, seed = 1) {
  const next = random(seed);
  const bytes = bitDepth / 8;
  const data = Buffer.alloc(width * height * channels * bytes);
  const max = bitDepth === 16 ? 65535 : 255;
  let i = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const wave = Math.sin(x / 37 + Math.cos(y / 53) * 2) * 0.25;
      for (let c = 0; c < channels; c++) {
        let v;
        if (c === 3) v = 0.75 + 0.25 * Math.sin((x + 2 * y) / 90);
        else v = 0.5 + wave + ((c === 0 ? x / width : c === 1 ? y / height : (x + y) / (width + height)) - 0.5) * 0.4;
        v += (next() - 0.5) * 0.06;
        v = Math.round(Math.min(1, Math.max(0, v)) * max);
        if (bytes === 2) data.writeUInt16BE(v, i);
        else data[i] = v;
        i += bytes;
      }
    }
  }
  return data;
}

// A 256-colour image: the photo-like RGB picture mapped to a 6x7x6 colour
// cube plus 4 greys, as a quantizer would leave it.
function paletteImage(width, height) {
  const rgb = photoLike(width, height, 3, 8, 7);
  const palette = Buffer.alloc(256 * 3);
  for (let i = 0; i < 252; i++) {
    palette[i * 3] = Math.round(((i % 6) * 255) / 5);
    palette[i * 3 + 1] = Math.round(((Math.floor(i / 6) % 7) * 255) / 6);
    palette[i * 3 + 2] = Math.round((Math.floor(i / 42) * 255) / 5);
  }
  for (let i = 252; i < 256; i++) palette.fill(((i - 251) * 255) / 5, i * 3, i * 3 + 3);
  const indices = Buffer.alloc(width * height);
  for (let p = 0; p < indices.length; p++) {
    const r = Math.round((rgb[p * 3] * 5) / 255);
    const g = Math.round((rgb[p * 3 + 1] * 6) / 255);
    const b = Math.round((rgb[p * 3 + 2] * 5) / 255);
    indices[p] = r + g * 6 + b * 42;
  }
  return { indices, palette };
}

const COLOR_TYPE = { gray: 0, rgb: 2, palette: 3, 'gray-alpha': 4, rgba: 6 };
const CHANNELS = { gray: 1, rgb: 3, palette: 1, 'gray-alpha': 2, rgba: 4 };

// An image with its PNG file, written by the floor (libpng at level 6, as
// pngmill's default).
function makeImage(name, { width, height, colorType, bitDepth = 8, interlace = false, data, palette }) {
  const file = floor.encode(data, width, height, COLOR_TYPE[colorType], bitDepth, 6, interlace, palette);
  return { name, width, height, colorType, bitDepth, interlace, data, palette, file, channels: CHANNELS[colorType] };
}

// --- Reference pixels in the layouts the contenders return ---------------

// The image's pixels as `layout` asks: 'raw' (PNG's own row bytes), 'rgb'
// (palette expanded), 'rgba8' (everything to 8-bit RGBA; 8-bit images only),
// 'le16' (16-bit samples in little-endian order), 'rgba16' (RGBA 16-bit
// samples as numbers, what pngjs gives with skipRescale).
function expected(image, layout) {
  const { data, palette, colorType, channels } = image;
  if (layout === 'raw') return data;
  if (layout === 'rgb' && colorType !== 'palette') return data;
  if (layout === 'le16') {
    const out = Buffer.from(data);
    out.swap16();
    return out;
  }
  const pixels = image.width * image.height;
  if (layout === 'rgb') {
    const out = Buffer.alloc(pixels * 3);
    for (let p = 0; p < pixels; p++) palette.copy(out, p * 3, data[p] * 3, data[p] * 3 + 3);
    return out;
  }
  const wide = layout === 'rgba16';
  const out = wide ? new Uint16Array(pixels * 4) : Buffer.alloc(pixels * 4);
  const bytes = image.bitDepth / 8;
  const sample = (i) => (bytes === 2 ? data.readUInt16BE(i * 2) : data[i]);
  const opaque = wide ? (image.bitDepth === 16 ? 65535 : 255) : 255;
  for (let p = 0; p < pixels; p++) {
    let rgba;
    if (colorType === 'palette') rgba = [...palette.subarray(data[p] * 3, data[p] * 3 + 3), 255];
    else if (channels === 3) rgba = [sample(p * 3), sample(p * 3 + 1), sample(p * 3 + 2), opaque];
    else if (channels === 4) rgba = [sample(p * 4), sample(p * 4 + 1), sample(p * 4 + 2), sample(p * 4 + 3)];
    else throw new Error(`no ${layout} reference for ${colorType}`);
    out.set(rgba, p * 4);
  }
  return out;
}

// The first `want.byteLength` bytes of `got` must equal `want` (upng-js hands
// out a longer block), and `got` must not be shorter.
function sameBytes(got, want, what) {
  const a = Buffer.from(got.buffer, got.byteOffset, got.byteLength);
  const b = Buffer.from(want.buffer, want.byteOffset, want.byteLength);
  assert.ok(a.length >= b.length && a.subarray(0, b.length).equals(b), `${what}: pixels differ from the reference`);
}

// An encoder's output must be a PNG whose pixels, read back by libpng (the
// floor), are its input.
function checkEncoded(file, image, what) {
  assert.ok(file instanceof Uint8Array && file.length > 8, `${what}: no PNG file`);
  sameBytes(floor.decode(Buffer.from(file.buffer, file.byteOffset, file.byteLength), true), image.data, what);
}

// --- Timing --------------------------------------------------------------

const now = () => Number(process.hrtime.bigint()) / 1e6;

// Each contender's time at the 10th, 50th and 90th percentile, as rows
// { name, p10, ms (the median), p90, ratio, ratio10, ratio90 }: each ratio is
// that percentile divided by the same percentile of the floor (the contender
// named 'floor'; the first when there is none), both from the same rounds.
// The order rotates from round to round (round r starts with contender r), so
// that no contender always follows the same one, and the collector runs,
// untimed, before every timed call, so that none pays for the garbage of the
// one before it.
async function measure(contenders, { collect = true } = {}) {
  const times = contenders.map(() => []);
  const gc = collect && global.gc ? global.gc : () => {};
  let roundMs = 0;
  for (const c of contenders) {
    gc();
    const start = now();
    await c.run(); // warm-up
    roundMs += now() - start;
  }
  const rounds = Math.max(settings.minRounds, Math.min(settings.rounds, Math.floor(settings.budgetMs / Math.max(roundMs, 1e-3))));
  for (let r = 0; r < rounds; r++) {
    for (let k = 0; k < contenders.length; k++) {
      const i = (r + k) % contenders.length;
      gc();
      const start = now();
      await contenders[i].run();
      times[i].push(now() - start);
    }
  }
  const rows = contenders.map((c, i) => ({ name: c.name, note: c.note, ...spread(times[i]) }));
  return { rounds, rows: withRatios(rows) };
}

// The 10th, 50th and 90th percentiles of a list of times (nearest rank).
function spread(list) {
  const sorted = [...list].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
  return { p10: at(0.1), ms: at(0.5), p90: at(0.9) };
}

// Ratios to the base row (the floor, or the first), percentile by percentile.
function withRatios(rows) {
  const base = rows.find((row) => row.name === 'floor') || rows[0];
  return rows.map((row) => ({
    ...row,
    ratio: row.ms / base.ms,
    ratio10: (row.p10 ?? row.ms) / (base.p10 ?? base.ms),
    ratio90: (row.p90 ?? row.ms) / (base.p90 ?? base.ms),
  }));
}

// Scales every time of a row (per-call times of a repeated run).
function scaleRow(row, factor) {
  for (const key of ['ms', 'p10', 'p90']) if (row[key] !== undefined) row[key] *= factor;
}

// Every table printed, kept for the summary, the JSON file and the chart.
const results = [];

function report(group, title, { rounds, rows }, extra = {}) {
  results.push({ group, title, rounds, rows, ...extra });
  console.log(`\n### ${title}${rounds ? ` (${rounds} rounds)` : ''}\n`);
  const columns = extra.columns || timeColumns();
  console.log(`| contender | ${columns.map(([name]) => name).join(' | ')} |`);
  console.log(`|---|${columns.map(() => '---:').join('|')}|`);
  for (const row of rows) {
    console.log(`| ${row.name}${row.note ? ` (${row.note})` : ''} | ${columns.map(([, cell]) => cell(row)).join(' | ')} |`);
  }
}

// p10 / median / p90 in ms (or µs) and the ratios at the median and the
// 90th percentile, then any `more` columns.
function timeColumns({ unit = 'ms', base = 'floor', more = [] } = {}) {
  const scale = unit === 'µs' ? 1000 : 1;
  const digits = unit === 'µs' ? 1 : 2;
  const t = (v) => (v * scale).toFixed(digits);
  return [
    [`${unit} p10 / median / p90`, (r) => `${t(r.p10 ?? r.ms)} / ${t(r.ms)} / ${t(r.p90 ?? r.ms)}`],
    [`× ${base} (median)`, (r) => r.ratio.toFixed(2)],
    [`× ${base} (p90)`, (r) => (r.ratio90 ?? r.ratio).toFixed(2)],
    ...more,
  ];
}

// A file name in a folder of its own, made by mkdtemp (no one can have made
// it first); `remove` takes the folder away again.
function tempFile(name) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-bench-'));
  return { file: path.join(folder, name), remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}

const runs = (group) => settings.only === undefined || settings.only.split(',').includes(group);
const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;
const mib = (n) => (n / 2 ** 20).toFixed(1);

module.exports = {
  png,
  floor,
  has,
  engines,
  settings,
  photoLike,
  paletteImage,
  makeImage,
  expected,
  sameBytes,
  checkEncoded,
  measure,
  spread,
  withRatios,
  scaleRow,
  timeColumns,
  report,
  results,
  runs,
  now,
  kib,
  tempFile,
  mib,
  root: path.join(__dirname, '..'),
};
