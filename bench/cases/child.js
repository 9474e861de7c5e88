'use strict';
// The cases that need a fresh process: run as
//   node cases/child.js MODE PIXELS WIDTH HEIGHT [CONTENDER]
// with the RGBA pixels (or, for memory, a PNG file) in the file PIXELS.
// Prints one JSON line. UV_THREADPOOL_SIZE is set by the parent.
const fs = require('fs');
const c = require('../common');

const { png, floor, has } = c;
const [mode, file, w, h, contender] = process.argv.slice(2);
const width = Number(w);
const height = Number(h);
const data = fs.readFileSync(file);
const image = { width, height, colorType: 'rgba', bitDepth: 8, data };

// The thread-pool encoder, through the public API once it is there.
function encodeAsync(options = {}) {
  if (has.encodeAsync) return png.encodeAsync(image, { level: 6, ...options });
  return new Promise((resolve, reject) => png.__native_encode_async(data, width, height, true, 6, 0,
    (out) => (out instanceof Error ? reject(out) : resolve(out))));
}
const encodeSync = () => (has.encode ? png.encode(image, { level: 6 }) : png.__native_encode(data, width, height, true, 6, 0));

// VmHWM: the peak resident set of this process, from the kernel.
function peak() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function threads() {
  c.checkEncoded(await encodeAsync(), image, 'encodeAsync');
  const contenders = [
    { name: 'floor', note: 'sync', run: () => floor.encode(data, width, height, 6, 8, 6, false) },
    { name: 'pngmill', note: has.encodeAsync ? 'encodeAsync' : '__native_encode_async', run: () => encodeAsync() },
  ];
  for (const engine of c.engines('encode')) {
    contenders.push({ name: `pngmill engine '${engine}'`, note: 'encodeAsync', run: () => encodeAsync({ engine }) });
  }
  const { rows } = await c.measure(contenders);
  return rows.map(({ name, note, ms, p10, p90 }) => ({ name, note, ms, p10, p90 }));
}

async function pool() {
  const sharp = require('sharp');
  const { Transformer, CompressionType, FilterType } = require('@napi-rs/image');
  sharp.concurrency(1);
  sharp.cache(false);
  const jobs = 8;
  const all = (make) => () => Promise.all(Array.from({ length: jobs }, make));
  const inRow = (run) => () => { for (let i = 0; i < jobs; i++) run(); };
  const contenders = [
    { name: 'floor', note: '8 in a row', run: inRow(() => floor.encode(data, width, height, 6, 8, 6, false)) },
    { name: 'pngmill', note: `${has.encodeAsync ? 'encodeAsync' : '__native_encode_async'}, 8 at once`, run: all(() => encodeAsync()) },
    { name: 'pngmill sync', note: '8 in a row', run: inRow(encodeSync) },
  ];
  for (const engine of c.engines('encode')) {
    contenders.push({ name: `pngmill engine '${engine}'`, note: '8 at once', run: all(() => encodeAsync({ engine })) });
  }
  contenders.push(
    { name: 'sharp', note: 'level 6, adaptiveFiltering, 8 at once', run: all(() => sharp(data, { raw: { width, height, channels: 4 } }).png({ compressionLevel: 6, adaptiveFiltering: true }).toBuffer()) },
    { name: '@napi-rs/image', note: 'png(), 8 at once', run: all(() => Transformer.fromRgbaPixels(data, width, height).png({ compressionType: CompressionType.Default, filterType: FilterType.Adaptive })) },
  );
  for (const out of await contenders[1].run()) c.checkEncoded(out, image, 'pool encode');
  const { rows } = await c.measure(contenders);
  return rows.map(({ name, note, ms, p10, p90 }) => ({ name, note, ms, p10, p90 }));
}

// Memory of one contender: `data` is a PNG file here, decoded and kept
// (KEEP times) or decoded LOOP times with nothing kept.
async function memory() {
  const { PNG } = require('pngjs');
  const fastPng = require('fast-png');
  const UPNG = require('upng-js');
  const sharp = require('sharp');
  const { Transformer } = require('@napi-rs/image');
  const decode = {
    // Kept: a Buffer that owns the pixels; in the loop: freed at once.
    floor: process.env.KEEP === '1' ? () => floor.decode(data, true) : () => floor.decode(data),
    pngmill: has.decode ? () => png.decode(data).data : () => new png.__native_PngImage(data),
    pngjs: () => PNG.sync.read(data),
    'fast-png': () => fastPng.decode(data),
    'upng-js': () => UPNG.decode(data),
    sharp: () => sharp(data).raw().toBuffer(),
    '@napi-rs/image': () => new Transformer(data).rawPixelsSync(),
  }[contender];
  const count = Number(process.env.COUNT);
  global.gc();
  const before = process.memoryUsage().rss;
  const start = peak();
  const keep = [];
  for (let i = 0; i < count; i++) {
    const out = await decode();
    if (process.env.KEEP === '1') keep.push(out);
  }
  const top = peak();
  global.gc();
  return { start, peak: top, growth: process.memoryUsage().rss - before, kept: keep.length };
}

({ threads, pool, memory })[mode]().then((out) => {
  process.stdout.write(`${JSON.stringify(out)}\n`);
}, (err) => {
  console.error(err);
  process.exit(1);
});
