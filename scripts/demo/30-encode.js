'use strict';
// Encodes a generated gradient as RGB, RGBA and premultiplied BGRA, on the
// calling thread and on the thread pool, and writes the files to outDir.
const fs = require('fs');
const path = require('path');

const WIDTH = 256;
const HEIGHT = 192;

// Red across, green down, blue along the diagonal; alpha fades in from the left.
function gradient(hasAlpha) {
  const bpp = hasAlpha ? 4 : 3;
  const pixels = Buffer.alloc(WIDTH * HEIGHT * bpp);
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const i = (y * WIDTH + x) * bpp;
      pixels[i] = x;
      pixels[i + 1] = Math.round((y * 255) / (HEIGHT - 1));
      pixels[i + 2] = (x + y) >> 1;
      if (hasAlpha) pixels[i + 3] = Math.min(255, 64 + x);
    }
  }
  return pixels;
}

// The RGBA gradient as premultiplied B, G, R, A.
function premultipliedBgra(rgba) {
  const out = Buffer.alloc(rgba.length);
  for (let i = 0; i < rgba.length; i += 4) {
    const a = rgba[i + 3];
    out[i] = Math.round((rgba[i + 2] * a) / 255);
    out[i + 1] = Math.round((rgba[i + 1] * a) / 255);
    out[i + 2] = Math.round((rgba[i] * a) / 255);
    out[i + 3] = a;
  }
  return out;
}

function encodeOnPool(png, ...args) {
  return new Promise((resolve, reject) => {
    png.__native_encode_async(...args, (result) => (result instanceof Error ? reject(result) : resolve(result)));
  });
}

module.exports = async function encode({ png, outDir, say }) {
  say(`encoding a ${WIDTH}x${HEIGHT} gradient (sizes in bytes):`);
  say(`  ${'format'.padEnd(6)} ${'level 0'.padStart(9)} ${'level 6'.padStart(9)} ${'level 9'.padStart(9)}  written`);
  const formats = [
    ['RGB', gradient(false), false, 0],
    ['RGBA', gradient(true), true, 0],
    ['BGRA', premultipliedBgra(gradient(true)), true, 1],
  ];
  for (const [format, pixels, hasAlpha, inputFormat] of formats) {
    const sizes = [];
    const written = [];
    for (const level of [0, 6, 9]) {
      const sync = png.__native_encode(pixels, WIDTH, HEIGHT, hasAlpha, level, inputFormat);
      const pooled = await encodeOnPool(png, pixels, WIDTH, HEIGHT, hasAlpha, level, inputFormat);
      if (!pooled.equals(sync)) throw new Error(`${format} level ${level}: the two entries disagree`);
      sizes.push(String(sync.length).padStart(9));
      for (const [how, file] of [['sync', sync], ['pool', pooled]]) {
        const name = `gradient-${format.toLowerCase()}-level${level}-${how}.png`;
        fs.writeFileSync(path.join(outDir, name), file);
        written.push(name);
      }
    }
    say(`  ${format.padEnd(6)} ${sizes.join(' ')}  ${written.length} files (sync and pool identical)`);
  }
  say('  BGRA: premultiplied input, written as straight RGBA');
  say(`  files in ${path.basename(outDir)}/: gradient-{rgb,rgba,bgra}-level{0,6,9}-{sync,pool}.png`);
};
