'use strict';
// Pixel operations on a sample decoded from samples/ and on an RGBA image
// made here: crop, place the crop on a larger canvas, fill a rectangle and
// copy the crop once more. Each result is written as a PNG file.
const fs = require('fs');
const path = require('path');

const RGBA = 4;

// Red rises to the right, green downwards; blue in a checkerboard.
function gradient(width, height) {
  const pixels = Buffer.alloc(width * height * RGBA);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * RGBA;
      pixels[i] = Math.round((255 * x) / (width - 1));
      pixels[i + 1] = Math.round((255 * y) / (height - 1));
      pixels[i + 2] = ((x >> 3) + (y >> 3)) % 2 ? 224 : 64;
      pixels[i + 3] = 255;
    }
  }
  return { width, height, pixels };
}

module.exports = function pixels({ png, samples, outDir, say }) {
  const write = (name, { width, height, pixels }) => {
    const file = `${name}.png`;
    fs.writeFileSync(path.join(outDir, file), png.__native_encode(pixels, width, height, true, 6, 0));
    return file;
  };
  // A width x height canvas painted `background`, with the w x h region of
  // `from` at (sx, sy) placed at (dx, dy): a crop when the canvas is the region.
  const place = (from, width, height, dx, dy, sx, sy, w, h, background) => ({
    width,
    height,
    pixels: png.__native_resize(from.pixels, from.width, from.height, width, height, dx, dy, sx, sy,
      w, h, background, 8),
  });
  const show = (what, image, file) => say(`  ${what.padEnd(58)} ${image.width}x${image.height} -> ${file}`);

  // An 8-bit RGBA sample: its decoded rows are the pixel buffer itself.
  const sample = samples.find((s) => s.name === 'basn6a08.png');
  const decoded = new png.__native_PngImage(sample.bytes);
  const photo = { width: decoded.width, height: decoded.height, pixels: decoded.data };
  say(`pixel operations on the sample ${sample.name}:`);
  const part = place(photo, 16, 16, 0, 0, 8, 8, 16, 16, [0, 0, 0, 0]);
  show('crop: the 16x16 region at (8, 8)', part, write('sample-crop', part));
  const framed = place(part, 48, 48, 16, 16, 0, 0, 16, 16, [255, 255, 255, 255]);
  png.__native_fill(framed.pixels, framed.width, framed.height, 0, 0, 48, 4, [200, 30, 30, 255], 8);
  show('the crop at (16, 16) on a white 48x48 canvas, red top band', framed,
    write('sample-framed', framed));

  say('pixel operations on a synthesized RGBA image:');
  const image = gradient(96, 64);
  show('source: gradient with a checkerboard', image, write('pixels-source', image));

  const crop = place(image, 48, 32, 0, 0, 24, 16, 48, 32, [0, 0, 0, 0]);
  show('crop: the 48x32 region at (24, 16)', crop, write('pixels-crop', crop));

  const canvas = place(crop, 128, 96, 40, 8, 0, 0, 48, 32, [32, 32, 48, 255]);
  show('canvas: the crop at (40, 8) on a dark blue background', canvas, write('pixels-canvas', canvas));

  png.__native_fill(canvas.pixels, canvas.width, canvas.height, 8, 8, 24, 24, [255, 200, 0, 255], 8);
  png.__native_copy(crop.pixels, canvas.pixels, crop.width, crop.height, canvas.width, canvas.height,
    0, 0, crop.width, crop.height, 72, 56);
  show('composed: amber square at (8, 8), crop again at (72, 56)', canvas,
    write('pixels-composed', canvas));
};
