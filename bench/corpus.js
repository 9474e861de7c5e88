'use strict';
// The fast encoder against libpng on real PNG files installed on this
// machine (icons, backgrounds, documentation images under /usr/share): each
// file decoded once, then encoded at one level by engine 'libpng' (libpng's
// default filters and strategy, the floor's settings) and engine 'fast',
// the same pixels and chunks; file size and time as ratios to libpng's, per
// file and over the whole set. Each encoder gets the decoded pixels with
// their palette and transparency, no other chunk. `--base DIR` adds the fast engine of another
// pngmill checkout (its own build) as a third column, for a before/after in
// one run.
//
//   node corpus.js [--count 300] [--level 6] [--base /path/to/pngmill]
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const count = Number(option('--count', 300));
const level = Number(option('--level', 6));
const base = option('--base', null);

const png = require('..');
const encoders = [
  { name: 'libpng', run: (image) => png.encode(image, { level, engine: 'libpng' }) },
  { name: 'fast', run: (image) => png.encode(image, { level, engine: 'fast' }) },
];
if (base) {
  const other = require(path.resolve(base));
  encoders.push({ name: `fast (${path.basename(path.resolve(base))})`, run: (image) => other.encode(image, { level, engine: 'fast' }) });
}

// An even spread over the sorted list, so that the same files come each run.
function pick() {
  const all = execFileSync('find', ['/usr/share', '-name', '*.png', '-type', 'f', '-size', '+1k'], { encoding: 'utf8', maxBuffer: 1 << 26 })
    .split('\n').filter(Boolean).sort();
  const step = Math.max(1, all.length / count);
  const files = [];
  for (let i = 0; i < all.length && files.length < count; i += step) files.push(all[Math.floor(i)]);
  return files;
}

// Best of three calls (small files take microseconds).
function time(run, image) {
  let best = Infinity;
  let out;
  for (let i = 0; i < 3; i++) {
    const start = process.hrtime.bigint();
    out = run(image);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return { ms: best, bytes: out.length, out };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const rows = [];
for (const file of pick()) {
  let image;
  let measured;
  try {
    // The pixels alone (with the palette and transparency they need), so
    // that every encoder, from any checkout, gets the same input.
    const { width, height, bitDepth, colorType, data, palette, transparency } = png.decode(fs.readFileSync(file));
    image = { width, height, bitDepth, colorType, data };
    if (palette) image.palette = palette;
    if (transparency) image.transparency = transparency;
    measured = encoders.map((e) => time(e.run, image));
  } catch {
    continue;
  }
  for (const m of measured) {
    // Every file checked: the pixels come back.
    if (!png.decode(m.out).data.equals(image.data)) throw new Error(`${file}: an encoder changed the pixels`);
  }
  rows.push({ file, pixels: image.width * image.height, measured });
}

console.log(`${rows.length} PNG files from /usr/share, level ${level}; ratios to engine 'libpng' (best of 3 calls each)\n`);
console.log('| encoder | total size | per-file size: median / p90 / max | files > 1.02 | total time | per-file time: median / p90 |');
console.log('|---|---:|---:|---:|---:|---:|');
encoders.forEach((e, i) => {
  const size = rows.map((r) => r.measured[i].bytes / r.measured[0].bytes).sort((a, b) => a - b);
  const speed = rows.map((r) => r.measured[i].ms / r.measured[0].ms).sort((a, b) => a - b);
  const total = (key) => rows.reduce((s, r) => s + r.measured[i][key], 0) / rows.reduce((s, r) => s + r.measured[0][key], 0);
  console.log(`| ${e.name} | ${total('bytes').toFixed(4)} | ${quantile(size, 0.5).toFixed(3)} / ${quantile(size, 0.9).toFixed(3)} / ${size[size.length - 1].toFixed(3)} | ` +
    `${size.filter((x) => x > 1.02).length} | ${total('ms').toFixed(3)} | ${quantile(speed, 0.5).toFixed(3)} / ${quantile(speed, 0.9).toFixed(3)} |`);
});
const largest = rows.slice().sort((a, b) => b.pixels - a.pixels).slice(0, 8);
console.log('\nThe largest files (size ratio, time ratio per encoder):');
for (const r of largest) {
  console.log(`  ${path.basename(r.file)} (${(r.pixels / 1e6).toFixed(2)} Mpx): ` +
    r.measured.slice(1).map((m, k) => `${encoders[k + 1].name} ${(m.bytes / r.measured[0].bytes).toFixed(3)} / ${(m.ms / r.measured[0].ms).toFixed(3)}`).join(', '));
}
