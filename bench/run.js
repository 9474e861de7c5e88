'use strict';
// Side-by-side benchmark of pngmill against the floor (the same libpng calls
// from plain C in this process, bench/floor/) and the PNG libraries Node.js
// users would otherwise pick. Every contender's output is checked before
// anything is timed; contenders run round-robin so that machine noise hits
// all alike; every ratio is time / the floor's time in the same run.
//
//   node --expose-gc run.js [--rounds N] [--budget MS] [--only GROUPS] [--chart] [--base DIR]
//
// GROUPS: a comma-separated list of decode, tiles, encode, async, threads,
// pool, pixels, kernels, memory. Results go to results/ (JSON and the chart); --chart
// also writes chart.png, the chart the README shows. --base DIR times the
// pngmill checkout (built) in DIR beside this one in the animation group.
const fs = require('fs');
const os = require('os');
const path = require('path');
const sharp = require('sharp');
const c = require('./common');
const { decodeCase, encodeCase } = require('./cases/codec');
const { stallCase, threadsCase, poolCase } = require('./cases/async');
const { cropCase, extendCase, fillCase } = require('./cases/pixels');
const { memoryCase } = require('./cases/memory');
const { framesCase, animationCase } = require('./cases/frames');
const { animationEncodeCase } = require('./cases/animation_encode');
const { drawChart } = require('./chart');
const { photos } = require('./photo');
const { summary } = require('./summary');
const { kernelsCase, inflateCase } = require('./kernels/kernels');

sharp.concurrency(1); // one thread per image, like every other contender
sharp.cache(false);

async function main() {
  const started = new Date();
  const { has } = c;
  console.log(`# pngmill benchmark, ${started.toISOString().slice(0, 10)}, Node.js ${process.version}, ` +
    `${os.cpus().length} × ${os.cpus()[0].model.trim()}, ${c.mib(os.totalmem())} MiB`);
  console.log(`pngmill entries: decode ${has.decode ? 'public decode' : '__native_PngImage'}, ` +
    `encode ${has.encode ? 'public encode' : '__native_encode'}; p10 / median / p90 of rotating rounds, a collection before each call; ratios are time / the floor's time at the same percentile (above 1: slower)`);
  const rgb = c.makeImage('1920×1080 RGB8', { width: 1920, height: 1080, colorType: 'rgb', data: c.photoLike(1920, 1080, 3) });
  const rgba = c.makeImage('4000×3000 RGBA8', { width: 4000, height: 3000, colorType: 'rgba', data: c.photoLike(4000, 3000, 4, 8, 2) });
  // Whether the addon has ISA-L (the decode engine's overlapped path; a build
  // from source links it when it finds it, the prebuilt binaries have it
  // inside): a large non-interlaced decode moves the addon's own count of
  // images it decoded that way, a key the package's exports leave out.
  const native = require('../lib/native');
  const overlapped = typeof native.__overlappedImages === 'function' ? native.__overlappedImages() : 0;
  if (has.decode) c.png.decode(rgba.file);
  const isal = typeof native.__overlappedImages === 'function' && native.__overlappedImages() > overlapped;
  console.log(`ISA-L in the addon: ${isal ? 'yes' : 'no (the engine inflates with libdeflate in one call, then unfilters)'}`);
  const shots = c.runs('decode') || c.runs('encode') ? (await photos()).map((p) => c.makeImage(p.name, p)) : [];
  if (c.runs('decode')) {
    const rgb16 = c.makeImage('1920×1080 RGB16', { width: 1920, height: 1080, colorType: 'rgb', bitDepth: 16, data: c.photoLike(1920, 1080, 3, 16, 3) });
    const { indices, palette } = c.paletteImage(1920, 1080);
    const indexed = c.makeImage('1920×1080 palette (256 colours)', { width: 1920, height: 1080, colorType: 'palette', data: indices, palette });
    const adam7 = c.makeImage('1920×1080 RGB8 Adam7', { width: 1920, height: 1080, colorType: 'rgb', data: rgb.data, interlace: true });
    const images = [rgb, rgba, rgb16, indexed, adam7, ...shots];
    for (const image of images) await decodeCase(image);
    // The same pixels as written by pngmill's fast encoder, whose strip index
    // (stRP) lets the engine decode the strips on up to 8 threads; the floor
    // and every peer read the file on one.
    if (has.encode) {
      const file = c.png.encode({ width: rgba.width, height: rgba.height, colorType: 'rgba', bitDepth: 8, data: rgba.data }, { engine: 'fast' });
      await decodeCase({ ...rgba, file }, { title: `decode 4000×3000 RGBA written by pngmill (strip chunk), 8 threads, ${c.kib(file.length)} file` });
    }
    if (c.runs('kernels')) inflateCase(images);
  }
  const tile = c.makeImage('32×32 RGBA8 tile', { width: 32, height: 32, colorType: 'rgba', data: c.photoLike(32, 32, 4, 8, 4) });
  // 250 calls a round: the slowest contenders' rounds then leave room for
  // 21 rounds in the budget, enough for a steady 90th percentile.
  if (c.runs('tiles')) {
    await decodeCase(tile, { repeat: 250, title: 'decode a 32×32 RGBA8 tile, per call (250 calls per round)' });
    await encodeCase(tile, 6, { repeat: 50, title: 'encode a 32×32 RGBA8 tile at level 6, per call (50 calls per round)' });
  }
  if (c.runs('encode')) {
    for (const level of [6, 1]) {
      for (const image of [rgb, rgba, ...shots]) await encodeCase(image, level);
    }
  }
  if (c.runs('async')) {
    await stallCase(rgba);
    await stallCase(rgba, { heapMiB: 300 });
  }
  if (c.runs('threads')) threadsCase(rgba);
  if (c.runs('pool')) {
    const hd = { name: '1920×1080 RGBA8', width: 1920, height: 1080, data: c.photoLike(1920, 1080, 4, 8, 5) };
    poolCase(hd);
  }
  if (c.runs('pixels')) {
    const image = { name: rgba.name, width: rgba.width, height: rgba.height, colorType: 'rgba', bitDepth: 8, data: rgba.data };
    await cropCase(image);
    await extendCase(image, [0, 0, 0, 0]);
    await extendCase(image, [255, 255, 255, 255]);
    await fillCase(image);
  }
  if (c.runs('kernels')) kernelsCase();
  if (c.runs('frames')) await framesCase(8000);
  if (c.runs('animation')) await animationCase();
  if (c.runs('animation')) await animationEncodeCase();
  if (c.runs('memory')) {
    memoryCase(rgba, { keep: true, count: 5, title: `memory: 5 decodes of ${rgba.name} kept (${c.mib(5 * rgba.data.length)} MiB of pixels), a fresh process each` });
    memoryCase(tile, { keep: false, count: 60000, title: 'memory: 60,000 decodes of a 32×32 RGBA8 tile in a row, none kept, a fresh process each' });
  }

  console.log(`\n### all ratios side by side (time / the base of each table: the floor, or the JavaScript line)\n\n${summary(c.results)}`);
  const out = path.join(__dirname, 'results');
  fs.mkdirSync(out, { recursive: true });
  const stamp = started.toISOString().replace(/[:.]/g, '-');
  fs.writeFileSync(path.join(out, `results-${stamp}.json`), JSON.stringify({ node: process.version, date: started, results: c.results }, null, 1));
  const chartable = c.results.filter((t) => ['decode', 'encode', 'async', 'pool', 'pixels'].includes(t.group));
  if (chartable.length > 0) {
    const heading = `pngmill benchmark ${started.toISOString().slice(0, 10)} node ${process.version}: time / base (floor or JS)`;
    const chart = drawChart(chartable, heading);
    fs.writeFileSync(path.join(out, `chart-${stamp}.png`), chart);
    if (c.settings.chart) fs.writeFileSync(path.join(__dirname, 'chart.png'), chart);
    console.log(`\nchart: ${path.relative(process.cwd(), path.join(out, `chart-${stamp}.png`))}${c.settings.chart ? ' and chart.png' : ''}`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
