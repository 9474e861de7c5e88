'use strict';
// decode, decodeAsync, readHeader and isPng: the addon's plain-data decoder
// turned into the image objects of the public API.
const native = require('./native');
const { fromNative, poolCall } = require('./errors');
const { COLOR_NAMES, SRGB_INTENTS, DENSITY_UNITS, OFFSET_UNITS } = require('./format');
const v = require('./validate');

const FORMATS = { raw: 0, rgba8: 1, rgba16: 2 };

// 'fast': the module's own decoder (libdeflate, SIMD unfiltering), which
// agrees with libpng byte for byte on every file; 'libpng': libpng itself.
const ENGINES = { libpng: 0, fast: 1 };

const decodeOptions = {
  format: v.optional(v.oneOf(Object.keys(FORMATS)), 'raw'),
  engine: v.optional(v.oneOf(Object.keys(ENGINES)), 'fast'),
};
const headerOptions = { engine: decodeOptions.engine };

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
// to a worker) with everything read once.
function toImage(raw, format) {
  const expanded = format !== 'raw';
  const palette = [];
  if (raw.palette && !expanded) {
    for (let i = 0; i + 2 < raw.palette.length; i += 3) palette.push([raw.palette[i], raw.palette[i + 1], raw.palette[i + 2]]);
  }
  let transparency = null;
  if (raw.transparency !== null && !expanded) {
    transparency = Array.isArray(raw.transparency) ? triple(raw.transparency)
      : typeof raw.transparency === 'number' ? raw.transparency : [...raw.transparency];
  }
  const { time } = raw;
  return {
    width: raw.width,
    height: raw.height,
    bitDepth: raw.bitDepth,
    colorType: COLOR_NAMES[raw.colorType],
    channels: raw.channels,
    interlaced: raw.interlaced,
    rowBytes: raw.rowBytes,
    data: raw.data,
    palette: palette.length > 0 ? palette : null,
    transparency,
    gamma: raw.gamma === null ? null : raw.gamma / 100000,
    srgb: raw.srgb === null ? null : SRGB_INTENTS[raw.srgb] || null,
    iccProfile: raw.iccProfile,
    background: backgroundFor(raw, format),
    density: raw.density && { x: raw.density.x, y: raw.density.y, unit: DENSITY_UNITS[raw.density.unit] || 'unknown' },
    offset: raw.offset && { x: raw.offset.x, y: raw.offset.y, unit: OFFSET_UNITS[raw.offset.unit] || 'pixel' },
    time: time && new Date(Date.UTC(time.year, time.month - 1, time.day, time.hour, time.minute, time.second)),
    text: raw.text,
    warnings: raw.warnings,
    ...hdrChunks(raw),
    animation: raw.animation,
  };
}

// cICP, mDCV, cLLI and eXIf: mDCV chromaticities as x, y (the file stores
// units of 0.00002), luminances in cd/m^2 (units of 0.0001 stored).
function hdrChunks(raw) {
  const pair = (i) => [raw.mdcv.chromaticity[i] / 50000, raw.mdcv.chromaticity[i + 1] / 50000];
  return {
    cicp: raw.cicp && {
      colorPrimaries: raw.cicp[0], transferFunction: raw.cicp[1], matrixCoefficients: raw.cicp[2], videoFullRange: raw.cicp[3],
    },
    mdcv: raw.mdcv && {
      red: pair(0), green: pair(2), blue: pair(4), whitePoint: pair(6),
      maxLuminance: raw.mdcv.maxLuminance / 10000, minLuminance: raw.mdcv.minLuminance / 10000,
    },
    clli: raw.clli && { maxCll: raw.clli.maxCll / 10000, maxFall: raw.clli.maxFall / 10000 },
    exif: raw.exif,
  };
}

function decode(bytes, options) {
  input(bytes);
  const { format, engine } = v.fields(options, 'options', decodeOptions);
  let raw;
  try {
    raw = native.__native_decode(bytes, { format: FORMATS[format], engine: ENGINES[engine] });
  } catch (err) {
    throw fromNative(err, decode);
  }
  return toImage(raw, format);
}

async function decodeAsync(bytes, options) {
  input(bytes);
  const { format, engine } = v.fields(options, 'options', decodeOptions);
  const raw = await poolCall(decodeAsync, (done) =>
    native.__native_decode_async(bytes, { format: FORMATS[format], engine: ENGINES[engine] }, done));
  return toImage(raw, format);
}

// The header and every chunk before the image data, without the pixels:
// the same object as decode gives, with data null.
function readHeader(bytes, options) {
  input(bytes);
  const { engine } = v.fields(options, 'options', headerOptions);
  try {
    return toImage(native.__native_decode(bytes, { headerOnly: true, engine: ENGINES[engine] }), 'raw');
  } catch (err) {
    throw fromNative(err, readHeader);
  }
}

function isPng(bytes) {
  return native.__native_isPng(input(bytes));
}

module.exports = { decode, decodeAsync, readHeader, isPng };
