'use strict';
// PNG's pixel formats: the colour types by name, the bit depths each allows,
// and the row layout that decode returns and encode takes.
const { invalidType, invalidValue, outOfRange } = require('./errors');
const { endianness } = require('os');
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
// The addon's cap on one block of pixels (what decode returns, and a canvas).
const MAX_PIXEL_BYTES = 2 ** 30 - 1;
// Raw chunks decode keeps of one file (libpng's chunk cache limit).
const MAX_CHUNKS = 1000;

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

// A 16-bit typed array (Uint16Array, Int16Array) holds one sample per element
// in the machine's own byte order; bytes (Buffer, Uint8Array) hold 16-bit
// samples big-endian, as PNG rows and decode do.
const isWide = (data) => data.BYTES_PER_ELEMENT === 2;
const LITTLE_ENDIAN = endianness() === 'LE';

// The rows as PNG orders them: a 16-bit typed array's samples swapped into a
// big-endian copy on a little-endian machine, any other data as it is.
function pngOrder(data) {
  if (!isWide(data) || !LITTLE_ENDIAN) return data;
  return Buffer.from(Buffer.from(data.buffer, data.byteOffset, data.byteLength)).swap16();
}

// The layout of an image-like object's pixels: { width, height, bitDepth,
// colorType, channels, rowBytes, stride, data, nativeOrder }. `stride` is the
// distance in bytes between rows in `data` (default rowBytes); `data` must
// hold exactly height rows of it (the last row may stop at rowBytes).
// `nativeOrder` marks 16-bit samples in the machine's order (see pngOrder).
function layout(image, name, { inferColorType = false, allowStride = true } = {}) {
  v.object(image, name);
  const width = side(image.width, `${name}.width`);
  const height = side(image.height, `${name}.height`);
  const data = v.bytes(image.data, `${name}.data`);
  const wide = isWide(data);
  const bitDepth = v.optional(v.integer(1, 16), wide ? 16 : 8)(image.bitDepth, `${name}.bitDepth`);
  if (wide && bitDepth !== 16) {
    throw invalidValue(`${name}.bitDepth`, `must be 16 for data in a ${data.constructor.name} (one sample per element)`, bitDepth);
  }
  const givenStride = allowStride && image.stride !== undefined && image.stride !== null;
  const strideOf = (bytesPerRow) => (givenStride ? v.integer(bytesPerRow, 2 ** 32 - 1)(image.stride, `${name}.stride`) : bytesPerRow);
  let type = image.colorType;
  if (type === undefined || type === null) {
    if (!inferColorType) throw invalidType(`${name}.colorType`, 'of type string', type);
    if (givenStride) v.uint32(image.stride, `${name}.stride`);
    type = inferFromLength(image, data.byteLength, width, height, bitDepth, givenStride ? image.stride : undefined, name);
  }
  type = colorType(type, `${name}.colorType`);
  if (!DEPTHS[type].includes(bitDepth)) {
    throw invalidValue(`${name}.bitDepth`, `must be one of ${DEPTHS[type].join(', ')} for colorType '${type}'`, bitDepth);
  }
  const channels = CHANNELS[type];
  const bytesPerRow = rowBytes(width, bitDepth, channels);
  const stride = strideOf(bytesPerRow);
  if (wide && stride % 2 !== 0) {
    throw invalidValue(`${name}.stride`, `must be even (bytes) for data in a ${data.constructor.name}`, stride);
  }
  if (!fits(data.byteLength, height, stride, bytesPerRow)) {
    const full = stride * height;
    const tight = stride * (height - 1) + bytesPerRow;
    const expected = full === tight ? `${full}` : `${tight} or ${full}`;
    throw outOfRange(`${name}.data.byteLength`, `${expected} (height ${height} x ${stride} bytes per row)`, data.byteLength);
  }
  return {
    width, height, bitDepth, colorType: type, channels, rowBytes: bytesPerRow, stride, data, nativeOrder: wide,
    byteLength: data.byteLength,
  };
}

// A getter that runs after layout (of the image's other fields, of the
// options, of a colour's entries) may have detached or shrunk the ArrayBuffer
// under `data`: the addon would then read other bytes than the ones checked.
// Called after the last read of anything the caller owns.
function unchanged(format, name) {
  if (format.data.byteLength !== format.byteLength) {
    throw invalidValue(`${name}.data`, `changed while the arguments were read (it held ${format.byteLength} bytes)`,
      format.data.byteLength);
  }
}

// `height` rows `stride` bytes apart, the last one possibly stopping at its end.
function fits(length, height, stride, bytesPerRow) {
  return length === stride * height || length === stride * (height - 1) + bytesPerRow;
}

// The one colour type at `bitDepth` whose rows the data's length fits. A
// palette image is only inferred when a palette is given (and then not grey,
// which cannot carry one). Two that fit (rows padded to a stride) are refused
// rather than guessed.
function inferFromLength(image, length, width, height, bitDepth, stride, name) {
  const hasPalette = image.palette !== undefined && image.palette !== null;
  const candidates = Object.keys(COLOR_TYPES).filter((type) => {
    if (!DEPTHS[type].includes(bitDepth)) return false;
    if (type === 'palette' ? !hasPalette : type === 'gray' && hasPalette) return false;
    const bytesPerRow = rowBytes(width, bitDepth, CHANNELS[type]);
    const s = stride === undefined ? bytesPerRow : stride;
    return s >= bytesPerRow && fits(length, height, s, bytesPerRow);
  });
  if (candidates.length === 1) return candidates[0];
  if (candidates.length === 0) {
    throw invalidValue(`${name}.colorType`, `must be given: ${length} bytes of data fit no colour type at bitDepth ${bitDepth}`, undefined);
  }
  const listed = candidates.sort((a, b) => CHANNELS[a] - CHANNELS[b]).map((t) => `'${t}'`);
  throw invalidValue(`${name}.colorType`,
    `must be given: ${length} bytes of data fit ${listed.slice(0, -1).join(', ')} or ${listed[listed.length - 1]} at bitDepth ${bitDepth}`, undefined);
}

module.exports = {
  COLOR_TYPES, COLOR_NAMES, CHANNELS, DEPTHS, MAX_SIDE, MAX_PIXEL_BYTES, MAX_CHUNKS, SRGB_INTENTS, DENSITY_UNITS, OFFSET_UNITS,
  LITTLE_ENDIAN, rowBytes, layout, unchanged, pngOrder, unpackSamples, packSamples,
};
