'use strict';
// decode, decodeAsync, decodeInto, decodeIntoAsync, readHeader and isPng: the
// addon's plain-data decoder turned into the image objects of the public API.
const native = require('./native');
const { fromNative, poolCall, invalidType, invalidValue, outOfRange } = require('./errors');
const { COLOR_NAMES, SRGB_INTENTS, DENSITY_UNITS, OFFSET_UNITS } = require('./format');
const v = require('./validate');
const { readChunks, significantBitsFor, record } = require('./chunks');
const { afterEdit } = require('./edits');

const FORMATS = { raw: 0, rgba8: 1, rgba16: 2 };

// 'fast': the module's own decoder (libdeflate, SIMD unfiltering), which
// agrees with libpng byte for byte on every file; 'libpng': libpng itself.
const ENGINES = { libpng: 0, fast: 1 };

const decodeOptions = {
  format: v.optional(v.oneOf(Object.keys(FORMATS)), 'raw'),
  engine: v.optional(v.oneOf(Object.keys(ENGINES)), 'fast'),
};
const headerOptions = { engine: decodeOptions.engine };
// What v.fields gives for absent options, without checking each field.
const DEFAULTS = Object.freeze({ format: 'raw', engine: 'fast' });

// The addon's options for each format and engine, and for a header read with
// each engine, as the integer of flags it also takes (the format's code, then
// the own engine, headerOnly and a packed result; see unpack): small images
// decode in microseconds, and an options object costs a lookup per name.
const OWN_ENGINE = 4;
const HEADER_ONLY = 8;
const PACKED = 16;
const engineFlag = (engine) => (ENGINES[engine] === ENGINES.fast ? OWN_ENGINE : 0);
const NATIVE_OPTIONS = {};
for (const format of Object.keys(FORMATS)) {
  NATIVE_OPTIONS[format] = {};
  for (const engine of Object.keys(ENGINES)) {
    NATIVE_OPTIONS[format][engine] = FORMATS[format] | engineFlag(engine) | PACKED;
  }
}
const HEADER_OPTIONS = {};
for (const engine of Object.keys(ENGINES)) HEADER_OPTIONS[engine] = HEADER_ONLY | engineFlag(engine) | PACKED;

// The addon's result object from its packed form, the values in the order of
// the object's keys. The addon makes an array in one allocation, where an
// object of 27 named values is a dictionary that script reads by hashing
// each name; this literal has one shape, read at fixed offsets.
function unpack(values) {
  return {
    width: values[0], height: values[1], bitDepth: values[2], colorType: values[3], channels: values[4],
    rowBytes: values[5], fileBitDepth: values[6], fileColorType: values[7], interlaced: values[8],
    data: values[9], palette: values[10], transparency: values[11], gamma: values[12], srgb: values[13],
    background: values[14], density: values[15], offset: values[16], time: values[17], text: values[18],
    iccProfile: values[19], warnings: values[20], cicp: values[21], mdcv: values[22], clli: values[23],
    exif: values[24], animation: values[25], chunks: values[26],
  };
}

// One synchronous call of the addon's decoder, its result unpacked.
function nativeDecode(bytes, options, target) {
  return unpack(native.__native_decode(bytes, options, target));
}

function readOptions(fn, options) {
  return options === undefined ? DEFAULTS : v.fields(v.options(fn, options), 'options', decodeOptions);
}

function input(value, name = 'input') {
  return v.bytes(value, name);
}

function triple(values) {
  return [values[0], values[1], values[2]];
}

// The file's bKGD as the returned pixels need it: for the RGBA formats, an
// [r, g, b] at their depth (a palette index looked up, grey repeated, the
// sample scaled the way libpng scales the pixels).
function backgroundFor(raw, format) {
  const { background } = raw;
  if (background === null || format === 'raw') return background;
  let rgb;
  let depth = raw.fileBitDepth;
  if (raw.fileColorType === 3) {
    if (!raw.palette || background * 3 + 2 >= raw.palette.length) return null;
    rgb = [...raw.palette.subarray(background * 3, background * 3 + 3)];
    depth = 8;
  } else {
    rgb = typeof background === 'number' ? [background, background, background] : triple(background);
  }
  const max = (2 ** depth) - 1;
  const outMax = format === 'rgba8' ? 255 : 65535;
  return rgb.map((sample) => Math.round((sample * outMax) / max));
}

// The public image: a plain object (structured-cloneable, so it can be posted
// to a worker) with everything read once. One object literal, so that every
// image has the same shape from the start.
function toImage(raw, format) {
  const expanded = format !== 'raw';
  const { time, density, offset } = raw;
  const file = { colorType: raw.fileColorType, bitDepth: raw.fileBitDepth };
  const { fields, sources } = readChunks(raw.chunks, file, raw.palette ? Math.floor(raw.palette.length / 3) : 0, raw.warnings);
  const image = {
    width: raw.width,
    height: raw.height,
    bitDepth: raw.bitDepth,
    colorType: COLOR_NAMES[raw.colorType],
    channels: raw.channels,
    interlaced: raw.interlaced,
    rowBytes: raw.rowBytes,
    data: raw.data,
    palette: expanded ? null : paletteEntries(raw.palette),
    transparency: expanded ? null : transparencyOf(raw.transparency),
    gamma: raw.gamma === null ? null : raw.gamma / 100000,
    srgb: raw.srgb === null ? null : SRGB_INTENTS[raw.srgb] || null,
    iccProfile: raw.iccProfile,
    background: backgroundFor(raw, format),
    density: density && { x: density.x, y: density.y, unit: DENSITY_UNITS[density.unit] || 'unknown' },
    offset: offset && { x: offset.x, y: offset.y, unit: OFFSET_UNITS[offset.unit] || 'pixel' },
    time: time && new Date(Date.UTC(time.year, time.month - 1, time.day, time.hour, time.minute, time.second)),
    text: raw.text,
    warnings: raw.warnings,
    // cICP, mDCV, cLLI and eXIf.
    cicp: raw.cicp && cicpOf(raw.cicp),
    mdcv: raw.mdcv && mdcvOf(raw.mdcv),
    clli: raw.clli && { maxCll: raw.clli.maxCll / 10000, maxFall: raw.clli.maxFall / 10000 },
    exif: raw.exif,
    animation: raw.animation,
    // cHRM, sBIT, sPLT, hIST, sCAL, pCAL, sTER, and every other chunk.
    chromaticities: fields.chromaticities,
    significantBits: significantBitsFor(fields.significantBits, file, format),
    suggestedPalettes: fields.suggestedPalettes,
    histogram: expanded ? null : fields.histogram,
    physicalScale: fields.physicalScale,
    pixelCalibration: fields.pixelCalibration,
    stereo: fields.stereo,
    chunks: fields.chunks,
  };
  record(image, sources, file);
  // RGBA pixels are other image data than the file's: its chunks follow the
  // rules for editors, as after an edit.
  return expanded ? afterEdit(image, { op: format, converted: true }) : image;
}

// PLTE as [[r, g, b], ...]; null for none (or one too short for an entry).
function paletteEntries(bytes) {
  if (!bytes || bytes.length < 3) return null;
  const palette = [];
  for (let i = 0; i + 2 < bytes.length; i += 3) palette.push([bytes[i], bytes[i + 1], bytes[i + 2]]);
  return palette;
}

// tRNS: a grey level, an [r, g, b] key colour, or the palette's alphas.
function transparencyOf(value) {
  if (value === null || typeof value === 'number') return value;
  return Array.isArray(value) ? triple(value) : [...value];
}

function cicpOf(values) {
  return { colorPrimaries: values[0], transferFunction: values[1], matrixCoefficients: values[2], videoFullRange: values[3] };
}

// mDCV chromaticities as x, y (the file stores units of 0.00002), luminances
// in cd/m^2 (units of 0.0001 stored).
function mdcvOf(mdcv) {
  const pair = (i) => [mdcv.chromaticity[i] / 50000, mdcv.chromaticity[i + 1] / 50000];
  return {
    red: pair(0), green: pair(2), blue: pair(4), whitePoint: pair(6),
    maxLuminance: mdcv.maxLuminance / 10000, minLuminance: mdcv.minLuminance / 10000,
  };
}

function decode(bytes, options) {
  input(bytes);
  const { format, engine } = readOptions('decode', options);
  let raw;
  try {
    raw = nativeDecode(bytes, NATIVE_OPTIONS[format][engine]);
  } catch (err) {
    throw fromNative(err, decode);
  }
  return toImage(raw, format);
}

async function decodeAsync(bytes, options) {
  input(bytes);
  const { format, engine } = readOptions('decodeAsync', options);
  const raw = await poolCall(decodeAsync, (done) => native.__native_decode_async(bytes, NATIVE_OPTIONS[format][engine], done));
  return toImage(unpack(raw), format);
}

// The caller's memory for the pixels of `bytes` in `format`: a Uint8Array
// (a Buffer is one) over memory that cannot shrink and is not the input's,
// large enough for the image, which the header says before any pixel is
// read. Returns the size the pixels take.
// The size fields of a file that starts with the signature and a valid
// IHDR, read from its bytes: a header decode would build every chunk's
// value, held beside the decode that follows. null for any other file.
const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82]);
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const DEPTHS = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function ihdrOf(bytes) {
  if (bytes.length < 33 || Buffer.compare(SIGNATURE, bytes.subarray(0, 16)) !== 0) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset + 12, 21);
  if (crc32(bytes.subarray(12, 29)) !== view.getUint32(17)) return null;
  return ihdrFields(new DataView(bytes.buffer, bytes.byteOffset + 16, 13));
}

function ihdrFields(view) {
  const width = view.getUint32(0);
  const height = view.getUint32(4);
  const depth = view.getUint8(8);
  const colorType = view.getUint8(9);
  if (width === 0 || height === 0 || width > 0x7fffffff || height > 0x7fffffff) return null;
  if (!(colorType in DEPTHS) || !DEPTHS[colorType].includes(depth)) return null;
  return { width, height, rowBytes: Math.ceil((width * depth * CHANNELS[colorType]) / 8) };
}

function targetFor(fn, bytes, target, format, engine) {
  if (!(target instanceof Uint8Array)) throw invalidType('target', 'an instance of Buffer or Uint8Array', target);
  const memory = target.buffer;
  if (memory.resizable === true || memory.growable === true) {
    throw invalidValue('target', 'must not be backed by a resizable or growable buffer', target);
  }
  if (bytes.buffer === memory && bytes.byteOffset < target.byteOffset + target.byteLength &&
      target.byteOffset < bytes.byteOffset + bytes.byteLength) {
    throw invalidValue('target', 'must not overlap the input', target);
  }
  let header = ihdrOf(bytes);
  if (header === null) {
    // Not a plain IHDR up front: the header decode gives the verdict.
    try {
      header = nativeDecode(bytes, HEADER_OPTIONS[engine]);
    } catch (err) {
      throw fromNative(err, fn);
    }
  }
  const pixelBytes = format === 'raw' ? header.rowBytes : header.width * (format === 'rgba8' ? 4 : 8);
  const size = pixelBytes * header.height;
  if (target.byteLength < size) throw outOfRange('target.byteLength', `>= ${size}`, target.byteLength);
  return size;
}

// The image object of a decode into `target`: its data a Buffer over the
// first `size` bytes of the caller's memory.
function intoImage(raw, format, target, size) {
  raw.data = Buffer.from(target.buffer, target.byteOffset, size);
  return toImage(raw, format);
}

// decode, with the pixels written into the caller's `target` (see targetFor)
// instead of a new block: a caller that reuses one adds no memory per call.
function decodeInto(bytes, target, options) {
  input(bytes);
  const { format, engine } = readOptions('decodeInto', options);
  const size = targetFor(decodeInto, bytes, target, format, engine);
  let raw;
  try {
    raw = nativeDecode(bytes, NATIVE_OPTIONS[format][engine], target);
  } catch (err) {
    throw fromNative(err, decodeInto);
  }
  return intoImage(raw, format, target, size);
}

async function decodeIntoAsync(bytes, target, options) {
  input(bytes);
  const { format, engine } = readOptions('decodeIntoAsync', options);
  const size = targetFor(decodeIntoAsync, bytes, target, format, engine);
  const raw = await poolCall(decodeIntoAsync,
    (done) => native.__native_decode_async(bytes, NATIVE_OPTIONS[format][engine], done, target));
  return intoImage(unpack(raw), format, target, size);
}

// The header and every chunk before the image data, without the pixels:
// the same object as decode gives, with data null.
function readHeader(bytes, options) {
  input(bytes);
  const { engine } = options === undefined ? DEFAULTS : v.fields(v.options('readHeader', options), 'options', headerOptions);
  try {
    return toImage(nativeDecode(bytes, HEADER_OPTIONS[engine]), 'raw');
  } catch (err) {
    throw fromNative(err, readHeader);
  }
}

function isPng(bytes) {
  return native.__native_isPng(input(bytes));
}

module.exports = { decode, decodeAsync, decodeInto, decodeIntoAsync, readHeader, isPng, unpack };
