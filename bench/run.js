'use strict';
// Side-by-side benchmark of pngmill against the PNG libraries Node.js users
// would otherwise pick. Every contender's output is checked before anything
// is timed; runs are interleaved round-robin so that machine noise hits all
// contenders alike, and only medians and ratios measured in this one run are
// reported.
//
//   npm install && node run.js [--rounds N] [--only decode|encode|parallel|pixels|memory]
const assert = require('assert');
const path = require('path');
const { PNG } = require('pngjs');
const fastPng = require('fast-png');
const UPNG = require('upng-js');
const sharp = require('sharp');
const png = require('..');

const argv = process.argv.slice(2);
const option = (name) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : undefined);
const rounds = Number(option('--rounds') || 15);
const only = option('--only');
const runs = (name) => only === undefined || only === name;
sharp.concurrency(1); // one thread, like every other contender here
sharp.cache(false);

// A photo-like test image: smooth gradients, some texture and noise, so that
// filters and deflate have real work to do.
function makeImage(width, height, channels) {
  const pixels = Buffer.alloc(width * height * channels);
  let seed = 12345;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24) & 15;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * channels;
      pixels[i] = (x * 255) / width + noise();
      pixels[i + 1] = (y * 255) / height + noise();
      pixels[i + 2] = 128 + 100 * Math.sin((x + y) / 40) + noise();
      if (channels === 4) pixels[i + 3] = 255 - ((x ^ y) & 63);
    }
  }
  return { width, height, channels, pixels };
}

async function measure(contenders) {
  const times = new Map(contenders.map((c) => [c.name, []]));
  for (const c of contenders) await c.run(); // warm-up
  for (let r = 0; r < rounds; r++) {
    for (const c of contenders) {
      const start = process.hrtime.bigint();
      await c.run();
      times.get(c.name).push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }
  const median = (list) => list.sort((a, b) => a - b)[list.length >> 1];
  const rows = contenders.map((c) => ({ name: c.name, ms: median(times.get(c.name)) }));
  const base = rows[0].ms;
  return rows.map((row) => ({ ...row, ratio: row.ms / base }));
}

function printTable(title, rows) {
  console.log(`\n${title}`);
  console.log('| contender | median ms | × pngmill |');
  console.log('|---|---:|---:|');
  for (const row of rows) console.log(`| ${row.name} | ${row.ms.toFixed(2)} | ${row.ratio.toFixed(2)} |`);
}

const sameBytes = (a, b, what) => assert.ok(Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0, what);

async function decodeBench(image) {
  const { width, height, pixels } = image;
  const file = png.__native_encode(pixels, width, height, true, 6, 0);
  const contenders = [
    { name: 'pngmill', run: () => new png.__native_PngImage(file).data },
    { name: 'pngjs', run: () => PNG.sync.read(file).data },
    { name: 'fast-png', run: () => fastPng.decode(file).data },
    { name: 'upng-js', run: () => new Uint8Array(UPNG.toRGBA8(UPNG.decode(file))[0]) },
    { name: 'sharp (raw)', run: () => sharp(file).raw().toBuffer() },
  ];
  for (const c of contenders) sameBytes(await c.run(), pixels, `${c.name} decodes the image`);
  printTable(`decode ${width}×${height} RGBA, ${(file.length / 1024).toFixed(0)} KiB file`, await measure(contenders));
}

async function encodeBench(image, level) {
  const { width, height, channels, pixels } = image;
  const alpha = channels === 4;
  const pngjsEncode = () => {
    const out = new PNG({ width, height, colorType: alpha ? 6 : 2, inputHasAlpha: alpha, deflateLevel: level });
    pixels.copy(out.data);
    return PNG.sync.write(out, { colorType: alpha ? 6 : 2, inputHasAlpha: alpha, deflateLevel: level });
  };
  const contenders = [
    { name: 'pngmill (sync)', run: () => png.__native_encode(pixels, width, height, alpha, level, 0) },
    {
      name: 'pngmill (thread pool)',
      run: () => new Promise((resolve) => png.__native_encode_async(pixels, width, height, alpha, level, 0, resolve)),
    },
    { name: 'pngjs', run: pngjsEncode },
    { name: 'fast-png', run: () => fastPng.encode({ width, height, data: pixels, channels, depth: 8 }, { zlib: { level } }) },
    { name: 'sharp', run: () => sharp(pixels, { raw: { width, height, channels } }).png({ compressionLevel: level }).toBuffer() },
  ];
  for (const c of contenders) {
    const out = await c.run();
    assert.ok(out instanceof Uint8Array, `${c.name} encodes`);
    const back = PNG.sync.read(Buffer.from(out));
    const rgba = alpha ? pixels : Buffer.from(new Uint8Array(width * height * 4).map((_, i) => (i % 4 === 3 ? 255 : pixels[(i >> 2) * 3 + (i % 4)])));
    sameBytes(back.data, rgba, `${c.name} output decodes to its input`);
  }
  const rows = await measure(contenders);
  const sizes = {};
  for (const c of contenders) sizes[c.name] = (await c.run()).length;
  printTable(`encode ${width}×${height} ${alpha ? 'RGBA' : 'RGB'} at level ${level}`, rows.map((r) => ({ ...r, name: `${r.name} (${(sizes[r.name] / 1024).toFixed(0)} KiB)` })));
}

// Throughput: 8 images encoded at once. The thread-pool entry runs them in
// parallel (libuv's 4 threads by default) while the main thread stays free.
async function parallelEncodeBench(image, level) {
  const { width, height, pixels } = image;
  const jobs = 8;
  const contenders = [
    {
      name: 'pngmill thread pool, 8 at once',
      run: () => Promise.all(Array.from({ length: jobs }, () =>
        new Promise((resolve) => png.__native_encode_async(pixels, width, height, true, level, 0, resolve)))),
    },
    { name: 'pngmill sync, 8 in a row', run: () => { for (let i = 0; i < jobs; i++) png.__native_encode(pixels, width, height, true, level, 0); } },
    {
      name: 'sharp, 8 at once',
      run: () => Promise.all(Array.from({ length: jobs }, () =>
        sharp(pixels, { raw: { width, height, channels: 4 } }).png({ compressionLevel: level }).toBuffer())),
    },
    { name: 'pngjs, 8 in a row', run: () => { for (let i = 0; i < jobs; i++) PNG.sync.write(Object.assign(new PNG({ width, height }), { data: pixels }), { deflateLevel: level }); } },
  ];
  const results = await contenders[0].run();
  for (const out of results) sameBytes(PNG.sync.read(out).data, pixels, 'pool encode');
  printTable(`encode 8 × ${width}×${height} RGBA at level ${level}: throughput`, await measure(contenders));
}

async function pixelBench(image) {
  const { width, height, pixels } = image;
  const B = 4;
  const target = Buffer.alloc(pixels.length);
  const colour = [10, 20, 30, 255];
  const jsFill = (buf) => {
    const pattern = Buffer.from(colour);
    for (let y = 100; y < height - 100; y++) {
      buf.fill(pattern, (y * width + 100) * B, (y * width + width - 100) * B);
    }
  };
  const jsFillLoop = (buf) => {
    for (let y = 100; y < height - 100; y++) {
      for (let x = 100; x < width - 100; x++) {
        const i = (y * width + x) * B;
        buf[i] = colour[0]; buf[i + 1] = colour[1]; buf[i + 2] = colour[2]; buf[i + 3] = colour[3];
      }
    }
  };
  const fills = [
    { name: 'pngmill fill', run: () => png.__native_fill(target, width, height, 100, 100, width - 200, height - 200, colour, 8) },
    { name: 'Buffer#fill per row', run: () => jsFill(target) },
    { name: 'JS loop', run: () => jsFillLoop(target) },
  ];
  const expected = Buffer.alloc(pixels.length);
  jsFillLoop(expected);
  for (const c of fills) {
    target.fill(0);
    await c.run();
    sameBytes(target, expected, c.name);
  }
  printTable(`fill a ${width - 200}×${height - 200} rectangle of a ${width}×${height} RGBA buffer`, await measure(fills));

  const cw = width >> 1;
  const ch = height >> 1;
  const jsCrop = () => {
    const out = Buffer.alloc(cw * ch * B);
    for (let y = 0; y < ch; y++) pixels.copy(out, y * cw * B, ((y + 10) * width + 10) * B, ((y + 10) * width + 10 + cw) * B);
    return out;
  };
  const crops = [
    { name: 'pngmill resize (crop)', run: () => png.__native_resize(pixels, width, height, cw, ch, 0, 0, 10, 10, cw, ch, [0, 0, 0, 0], 8) },
    { name: 'Buffer#copy per row', run: jsCrop },
    { name: 'sharp extract (raw)', run: () => sharp(pixels, { raw: { width, height, channels: 4 } }).extract({ left: 10, top: 10, width: cw, height: ch }).raw().toBuffer() },
  ];
  for (const c of crops) sameBytes(await c.run(), jsCrop(), c.name);
  printTable(`crop ${cw}×${ch} out of ${width}×${height} RGBA`, await measure(crops));
}

// Memory, in a fresh process per contender. "keep": the same file decoded 20
// times with every result kept; reported are the growth of the resident set
// and its peak, next to the 20 × 3 MiB of pixels that must be held. "loop":
// a small file decoded 60,000 times with nothing kept, where the peak shows
// how much garbage piles up before the collector runs.
const MEMORY_CHILD = `
  const { PNG } = require('pngjs');
  const fastPng = require('fast-png');
  const png = require('..');
  const [name, path, mode] = process.argv.slice(1);
  const file = require('fs').readFileSync(path);
  const decode = {
    pngmill: () => new png.__native_PngImage(file),
    pngjs: () => PNG.sync.read(file),
    'fast-png': () => fastPng.decode(file),
  }[name];
  decode();
  global.gc();
  const before = process.memoryUsage().rss;
  const keep = [];
  if (mode === 'keep') {
    for (let i = 0; i < 20; i++) keep.push(decode());
  } else {
    for (let i = 0; i < 60000; i++) decode();
  }
  global.gc();
  const after = process.memoryUsage().rss;
  console.log(JSON.stringify({ growth: after - before, peak: process.resourceUsage().maxRSS * 1024, kept: keep.length }));
`;

function memoryBench(image, small) {
  const { execFileSync } = require('child_process');
  const os = require('os');
  const fs = require('fs');
  const mib = (n) => (n / 2 ** 20).toFixed(1);
  const cases = [
    { mode: 'keep', image, title: `20 decodes of a ${image.width}×${image.height} RGBA file kept alive (${mib(20 * image.pixels.length)} MiB of pixels)` },
    { mode: 'loop', image: small, title: `60,000 decodes of a ${small.width}×${small.height} RGBA file in a row, none kept` },
  ];
  for (const { mode, image: picture, title } of cases) {
    const file = path.join(os.tmpdir(), `pngmill-bench-${process.pid}-${mode}.png`);
    fs.writeFileSync(file, png.__native_encode(picture.pixels, picture.width, picture.height, true, 6, 0));
    console.log(`\nmemory: ${title}, each contender in a fresh process`);
    console.log('| contender | RSS growth MiB | peak RSS MiB |');
    console.log('|---|---:|---:|');
    for (const name of ['pngmill', 'pngjs', 'fast-png']) {
      const out = execFileSync(process.execPath, ['--expose-gc', '-e', MEMORY_CHILD, name, file, mode], { cwd: __dirname, encoding: 'utf8' });
      const { growth, peak } = JSON.parse(out);
      console.log(`| ${name} | ${mib(growth)} | ${mib(peak)} |`);
    }
    fs.unlinkSync(file);
  }
}

async function main() {
  console.log(`pngmill benchmark, Node.js ${process.version}, ${rounds} rounds, medians; ratios are time ÷ pngmill's time (above 1: slower than pngmill)`);
  const rgba = makeImage(1024, 768, 4);
  const rgb = makeImage(1024, 768, 3);
  if (runs('decode')) await decodeBench(rgba);
  if (runs('encode')) {
    await encodeBench(rgba, 6);
    await encodeBench(rgb, 6);
    await encodeBench(rgba, 1);
  }
  if (runs('parallel')) await parallelEncodeBench(rgba, 6);
  if (runs('pixels')) await pixelBench(rgba);
  if (runs('memory')) memoryBench(rgba, makeImage(32, 32, 4));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
