'use strict';
// Photo-like pictures for the batch part of the demo, made at demo time so
// that the repository keeps only small samples: soft light across the frame,
// shapes at several scales (value noise in octaves), and a little grain, as a
// camera gives. They are written quickly (zlib level 1, no row filter), so
// that recompressing them has something to find.

// A lattice of random values, smoothly interpolated: one octave of noise.
function octave(width, height, cell, random) {
  const cols = Math.ceil(width / cell) + 2;
  const rows = Math.ceil(height / cell) + 2;
  const lattice = Float32Array.from({ length: cols * rows }, random);
  const out = new Float32Array(width * height);
  for (let y = 0; y < height; y++) {
    const fy = y / cell;
    const y0 = Math.floor(fy);
    const ty = fy - y0;
    const sy = ty * ty * (3 - 2 * ty);
    for (let x = 0; x < width; x++) {
      const fx = x / cell;
      const x0 = Math.floor(fx);
      const tx = fx - x0;
      const sx = tx * tx * (3 - 2 * tx);
      const i = y0 * cols + x0;
      const top = lattice[i] + (lattice[i + 1] - lattice[i]) * sx;
      const bottom = lattice[i + cols] + (lattice[i + cols + 1] - lattice[i + cols]) * sx;
      out[y * width + x] = top + (bottom - top) * sy;
    }
  }
  return out;
}

function generator(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

// An 8-bit picture of width x height with `channels` 3 (RGB) or 4 (RGBA, an
// alpha that fades out towards one corner, as a cut-out would).
function photo(width, height, channels, seed) {
  const random = generator(seed * 2654435761);
  const layers = [0, 1, 2].map(() => [octave(width, height, 160, random), octave(width, height, 40, random),
    octave(width, height, 9, random)]);
  const data = Buffer.alloc(width * height * channels);
  const tint = [0.8 + random() * 0.4, 0.8 + random() * 0.4, 0.8 + random() * 0.4];
  for (let y = 0, p = 0; y < height; y++) {
    for (let x = 0; x < width; x++, p++) {
      const light = 0.55 + 0.45 * Math.cos(((x / width) - 0.3) * 2.2) * Math.cos(((y / height) - 0.4) * 1.8);
      for (let c = 0; c < 3; c++) {
        const [large, middle, small] = layers[c];
        const shape = 0.55 * large[p] + 0.3 * middle[p] + 0.15 * small[p];
        const grain = (random() - 0.5) * 0.03;
        const value = 255 * tint[c] * light * (0.25 + 0.85 * shape) + 255 * grain;
        data[p * channels + c] = value < 0 ? 0 : value > 255 ? 255 : value;
      }
      if (channels === 4) {
        const d = Math.hypot(x / width, y / height);
        data[p * channels + 3] = d > 1.1 ? 0 : d < 0.8 ? 255 : Math.round((255 * (1.1 - d)) / 0.3);
      }
    }
  }
  return { width, height, colorType: channels === 4 ? 'rgba' : 'rgb', bitDepth: 8, data };
}

// `count` pictures as PNG files in `dir`, every fourth one with alpha; with a
// title, a time stamp and a density, which recompress must keep. Each is a
// part of one of a few larger scenes (cut out with the library's crop), which
// is much quicker than making every picture from scratch.
async function writePhotos(png, dir, count, { width = 1024, height = 768 } = {}) {
  const fs = require('fs');
  const path = require('path');
  fs.mkdirSync(dir, { recursive: true });
  const scenes = [3, 4].map((channels) => [1, 2].map((seed) => photo(width + 512, height + 384, channels, seed + channels)));
  const names = [];
  await Promise.all(Array.from({ length: count }, async (_, i) => {
    const alpha = i % 4 === 3 ? 1 : 0;
    const scene = scenes[alpha][i % 2];
    const image = png.crop(scene, { x: (i * 97) % 512, y: (i * 61) % 384, width, height });
    image.text = [{ keyword: 'Title', text: `Generated picture ${i + 1}` }];
    image.time = new Date(Date.UTC(2024, 5, 1 + i, 12, 0, 0));
    image.density = { x: 2835, y: 2835, unit: 'meter' };
    const name = `photo-${String(i + 1).padStart(2, '0')}.png`;
    fs.writeFileSync(path.join(dir, name), await png.encodeAsync(image, { level: 1, filter: 'none' }));
    names.push(name);
  }));
  return names.sort();
}

module.exports = { photo, writePhotos };
