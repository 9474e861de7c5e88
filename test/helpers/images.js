'use strict';
// Deterministic test images: a gradient with a little noise, so that libpng's
// adaptive filtering picks different filters from row to row.
function makeImage(width, height, bytesPerPixel, seed = 1) {
  const pixels = Buffer.alloc(width * height * bytesPerPixel);
  let state = seed >>> 0;
  for (let y = 0, i = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < bytesPerPixel; c++, i++) {
        state = (Math.imul(state, 1103515245) + 12345) >>> 0;
        pixels[i] = (x * 5 + y * 3 + c * 60 + seed + ((state >>> 24) & 7)) & 0xff;
      }
    }
  }
  return pixels;
}

module.exports = { makeImage };
