'use strict';
// PNG's pixel formats: the colour types by name, the bit depths each allows,
// and the row layout that decode returns and encode takes.
const { invalidType, invalidValue, outOfRange } = require('./errors');
const v = require('./validate');

// IHDR colour type codes by the names the API uses.
const COLOR_TYPES = { gray: 0, rgb: 2, palette: 3, 'gray-alpha': 4, rgba: 6 };
const COLOR_NAMES = ['gray', undefined, 'rgb', 'palette', 'gray-alpha', undefined, 'rgba'];
const CHANNELS = { gray: 1, rgb: 3, palette: 1, 'gray-alpha': 2, rgba: 4 };
const DEPTHS = {
  gray: [1, 2, 4, 8, 16],
  rgb: [8, 16],
  palette: [1, 2, 4, 8],
  'gray-alpha': [8, 16],
  rgba: [8, 16],
};
// libpng's default limit on either side, which it applies when reading and
// writing alike.
const MAX_SIDE = 1000000;

// Chunk values by the names the API uses, in the order of their codes.
const SRGB_INTENTS = ['perceptual', 'relative-colorimetric', 'saturation', 'absolute-colorimetric'];
const DENSITY_UNITS = ['unknown', 'meter'];
const OFFSET_UNITS = ['pixel', 'micrometer'];

// Bytes of one row: samples below 8 bits are packed, leftmost pixel in the
// high bits.
function rowBytes(width, bitDepth, channels) {
  return Math.ceil((width * bitDepth * channels) / 8);
}

// The 1-, 2- or 4-bit samples of a one-channel image (rows `stride` bytes
// apart) as one byte each, and back, with the bits after a row's last pixel 0.
function unpackSamples(bytes, width, height, bitDepth, stride) {
  const out = Buffer.alloc(width * height);
  const perByte = 8 / bitDepth;
  const mask = 2 ** bitDepth - 1;
  for (let y = 0, i = 0; y < height; y++) {
    const row = y * stride;
    for (let x = 0; x < width; x++, i++) {
      out[i] = (bytes[row + Math.floor(x / perByte)] >> (8 - bitDepth * (1 + (x % perByte)))) & mask;
    }
  }
  return out;
}

function packSamples(samples, width, height, bitDepth) {
  const stride = rowBytes(width, bitDepth, 1);
  const out = Buffer.alloc(stride * height);
  const perByte = 8 / bitDepth;
  for (let y = 0, i = 0; y < height; y++) {
    const row = y * stride;
    for (let x = 0; x < width; x++, i++) {
      out[row + Math.floor(x / perByte)] |= samples[i] << (8 - bitDepth * (1 + (x % perByte)));
    }
  }
  return out;
}

const side = v.integer(1, MAX_SIDE);
const colorType = v.oneOf(Object.keys(COLOR_TYPES));

// The layout of an image-like object's pixels: { width, height, bitDepth,
// colorType, channels, rowBytes, stride, data }. `stride` is the distance
// between rows in `data` (default rowBytes); `data` must hold exactly
// height rows of it (the last row may stop at rowBytes).
function layout(image, name, { inferColorType = false, allowStride = true } = {}) {
  v.object(image, name);
  const width = side(image.width, `${name}.width`);
  const height = side(image.height, `${name}.height`);
  const data = v.bytes(image.data, `${name}.data`);
  const bitDepth = v.optional(v.integer(1, 16), 8)(image.bitDepth, `${name}.bitDepth`);
  let type = image.colorType;
  if (type === undefined || type === null) {
    if (!inferColorType) throw invalidType(`${name}.colorType`, 'of type string', type);
    type = inferFromLength(data.byteLength, width, height, bitDepth, name);
  }
  type = colorType(type, `${name}.colorType`);
  if (!DEPTHS[type].includes(bitDepth)) {
    throw invalidValue(`${name}.bitDepth`, `must be one of ${DEPTHS[type].join(', ')} for colorType '${type}'`, bitDepth);
  }
  const channels = CHANNELS[type];
  const bytesPerRow = rowBytes(width, bitDepth, channels);
  let stride = bytesPerRow;
  if (allowStride && image.stride !== undefined && image.stride !== null) {
    stride = v.integer(bytesPerRow, 2 ** 32 - 1)(image.stride, `${name}.stride`);
  }
  const full = stride * height;
  const tight = stride * (height - 1) + bytesPerRow;
  if (data.byteLength !== full && data.byteLength !== tight) {
    const expected = full === tight ? `${full}` : `${tight} or ${full}`;
    throw outOfRange(`${name}.data.byteLength`, `${expected} (height ${height} x ${stride} bytes per row)`, data.byteLength);
  }
  return { width, height, bitDepth, colorType: type, channels, rowBytes: bytesPerRow, stride, data };
}

// 8-bit data whose length is a whole number of 1 to 4 bytes per pixel.
function inferFromLength(length, width, height, bitDepth, name) {
  const perPixel = length / (width * height);
  const byCount = { 1: 'gray', 2: 'gray-alpha', 3: 'rgb', 4: 'rgba' };
  if (bitDepth !== 8 || !byCount[perPixel]) {
    throw invalidValue(`${name}.colorType`, 'must be given unless data holds 1 to 4 bytes per pixel at bitDepth 8', undefined);
  }
  return byCount[perPixel];
}

module.exports = {
  COLOR_TYPES, COLOR_NAMES, CHANNELS, DEPTHS, MAX_SIDE, SRGB_INTENTS, DENSITY_UNITS, OFFSET_UNITS,
  rowBytes, layout, unpackSamples, packSamples,
};
