'use strict';
// Shared by the tests of __native_encode_image and its async twin: the row
// layout of every format, rows built to encode, and the parts of a file the
// tests compare.
const assert = require('node:assert');
const png = require('../..');
const { readChunks } = require('./png-chunks');
const { makeImage } = require('./images');

const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const DEPTHS = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };

const rowBytesOf = (width, bitDepth, colorType) => Math.ceil((width * bitDepth * CHANNELS[colorType]) / 8);

// The callback is called with (null, file) and nothing else on success.
function encodeImageAsync(data, options) {
  return new Promise((resolve, reject) => {
    png.__native_encode_image_async(data, options, (...args) => {
      if (args[0] !== null) return reject(args[0]);
      assert.strictEqual(args.length, 2);
      resolve(args[1]);
    });
  });
}

// Rows of `height` x rowBytes at `stride` bytes apart, filled with noise;
// palette images get indices below `entries`. Returns the data and the rows a
// decoder must give back (tight, the unused low bits of each row cleared).
function makeRows({ width, height, bitDepth, colorType, stride, entries, seed = 1 }) {
  const rowBytes = rowBytesOf(width, bitDepth, colorType);
  stride = stride ?? rowBytes;
  const data = makeImage(stride, height, 1, seed);
  if (colorType === 3) {
    const perByte = 8 / bitDepth;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const at = y * stride + Math.floor(x / perByte);
        const shift = 8 - bitDepth * ((x % perByte) + 1);
        const mask = ((1 << bitDepth) - 1) << shift;
        data[at] = (data[at] & ~mask) | (((x * 7 + y * 3) % entries) << shift);
      }
    }
  }
  const expected = Buffer.alloc(height * rowBytes);
  const unusedBits = (width * bitDepth * CHANNELS[colorType]) % 8;
  for (let y = 0; y < height; y++) {
    data.copy(expected, y * rowBytes, y * stride, y * stride + rowBytes);
    if (unusedBits) expected[(y + 1) * rowBytes - 1] &= 0xff00 >> unusedBits;
  }
  return { data: data.subarray(0, (height - 1) * stride + rowBytes), expected };
}

const paletteOf = (entries) => Buffer.from(Array.from({ length: entries * 3 }, (_, i) => (i * 41) & 0xff));
// The zlib stream of a file: its IDAT chunks' data, joined.
const idatOf = (file) => Buffer.concat(readChunks(file).filter((c) => c.type === 'IDAT').map((c) => c.data));

module.exports = { CHANNELS, DEPTHS, rowBytesOf, encodeImageAsync, makeRows, paletteOf, idatOf };
