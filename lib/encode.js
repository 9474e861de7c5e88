'use strict';
// encode and encodeAsync: any image that decode returns (or plain pixels) to a
// PNG file, with the chunks the image carries.
const { types } = require('util');
const native = require('./native');
const { fromNative, poolCall, invalidType, invalidValue, outOfRange } = require('./errors');
const { COLOR_TYPES, SRGB_INTENTS, DENSITY_UNITS, OFFSET_UNITS, layout, unchanged, pngOrder, unpackSamples } = require('./format');
const v = require('./validate');
const { chunksToWrite } = require('./chunks');

// libpng's PNG_FILTER_* bits; 'adaptive' leaves the choice to libpng's
// default heuristic (all five filters for 8-bit and deeper images, none for
// palette and low-depth ones).
const FILTERS = { none: 0x08, sub: 0x10, up: 0x20, average: 0x40, paeth: 0x80 };
const STRATEGIES = { default: 0, filtered: 1, huffman: 2, rle: 3 };
// Text longer than this many bytes is compressed unless an entry says otherwise.
const COMPRESS_TEXT_OVER = 1024;
// libpng keeps at most 1000 text chunks of a file it reads (its chunk cache
// limit), and so does the module's decoder: more are written by no one.
const MAX_TEXT_CHUNKS = 1000;

const FILTER_NAMES = ['adaptive', ...Object.keys(FILTERS)];

function filterMask(value, name) {
  if (value === undefined || value === 'adaptive') return 0;
  if (Array.isArray(value) && value.length === 0) throw invalidValue(name, 'must not be an empty list', value);
  // A list names each filter at most once; a longer one is refused unread.
  const list = Array.isArray(value) ? v.array(value, name, { max: FILTER_NAMES.length }) : [value];
  let mask = 0;
  for (let i = 0; i < list.length; i++) {
    const label = Array.isArray(value) ? `${name}[${i}]` : name;
    mask |= FILTERS[v.oneOf(FILTER_NAMES)(list[i], label)] || 0xf8;
  }
  return mask;
}

const ENGINES = { libpng: 0, fast: 1 };

const encodeOptions = {
  level: v.optional(v.integer(0, 9), 6),
  filter: filterMask,
  // Not given: libpng's own choice (Z_FILTERED while rows are filtered).
  strategy: (value, name) => (value === undefined ? -1 : STRATEGIES[v.oneOf(Object.keys(STRATEGIES))(value, name)]),
  interlace: v.optional(v.boolean, false),
  engine: v.optional(v.oneOf(Object.keys(ENGINES)), undefined),
};

// The encoder that writes the image data: the module's own (filters and
// libdeflate, in strips on several threads) unless libpng is asked for, or a
// zlib strategy, which only libpng has.
function engineFor(settings) {
  if (settings.engine === undefined) return settings.strategy === -1 ? ENGINES.fast : ENGINES.libpng;
  if (settings.engine === 'fast' && settings.strategy !== -1) {
    const strategy = Object.keys(STRATEGIES).find((name) => STRATEGIES[name] === settings.strategy);
    throw invalidValue('options.strategy', "is a zlib setting: it needs engine 'libpng' (or no engine)", strategy);
  }
  return ENGINES[settings.engine];
}

// pHYs and oFFs fields are PNG four-byte integers: at most 2^31 - 1 in size
// (libpng reads an oFFs of -2^31 back as 0).
const { uint31 } = v;
const int31 = v.integer(-(2 ** 31 - 1), 2 ** 31 - 1);

// An [r, g, b] array, copied (each entry read once, a hole as undefined).
function triple(value, name) {
  if (!Array.isArray(value) || value.length !== 3) throw invalidType(name, 'an [r, g, b] array', value);
  return v.array(value, name, { max: 3 });
}

// A sample value for an image of `depth` bits.
const sample = (depth) => v.integer(0, 2 ** depth - 1);

// Latin-1 without NUL, as tEXt and zTXt hold and keywords need.
const isLatin1 = (text) => !/[^\u0001-\u00ff]/.test(text);

function keyword(value, name) {
  v.string(value, name);
  if (value.length < 1 || value.length > 79 || !/^[\u0020-\u007e\u00a1-\u00ff]+$/.test(value) ||
      /^ | $| {2}/.test(value)) {
    throw invalidValue(name, 'must be 1 to 79 printable Latin-1 characters without leading, trailing or double spaces', value);
  }
  return value;
}

function textEntries(value, name) {
  if (value === undefined || value === null) return undefined;
  return v.array(value, name, { max: MAX_TEXT_CHUNKS }).map((entry, i) => {
    const at = `${name}[${i}]`;
    v.object(entry, at);
    const key = keyword(entry.keyword, `${at}.keyword`);
    const text = v.string(entry.text, `${at}.text`);
    const language = v.optional(v.string, '')(entry.language, `${at}.language`);
    const translatedKeyword = v.optional(v.string, '')(entry.translatedKeyword, `${at}.translatedKeyword`);
    for (const [field, s] of [['text', text], ['language', language], ['translatedKeyword', translatedKeyword]]) {
      if (s.includes('\0')) throw invalidValue(`${at}.${field}`, 'must not contain NUL characters', s);
    }
    if (!/^[A-Za-z0-9-]*$/.test(language)) throw invalidValue(`${at}.language`, 'must be an RFC 3066 language tag', language);
    const compressed = v.optional(v.boolean, Buffer.byteLength(text) > COMPRESS_TEXT_OVER)(entry.compressed, `${at}.compressed`);
    const international = language !== '' || translatedKeyword !== '' || !isLatin1(text);
    // tEXt, zTXt, iTXt, compressed iTXt.
    const type = international ? (compressed ? 3 : 2) : compressed ? 1 : 0;
    return { type, keyword: key, text, language, translatedKeyword };
  });
}

// The chunk information of `image`, checked against its format, in the form
// the addon takes.
function chunks(image, format) {
  const { colorType, bitDepth } = format;
  const out = {};
  const max = sample(bitDepth);

  if (image.palette !== undefined && image.palette !== null) {
    if (colorType === 'gray' || colorType === 'gray-alpha') {
      throw invalidValue('image.palette', `is not allowed for colorType '${colorType}'`, image.palette);
    }
    const palette = v.array(image.palette, 'image.palette', { min: 1, max: colorType === 'palette' ? 2 ** bitDepth : 256 });
    const bytes = Buffer.alloc(palette.length * 3);
    palette.forEach((entry, i) => {
      const rgb = triple(entry, `image.palette[${i}]`);
      for (let j = 0; j < 3; j++) bytes[i * 3 + j] = v.uint8(rgb[j], `image.palette[${i}][${j}]`);
    });
    out.palette = bytes;
  } else if (colorType === 'palette') {
    throw invalidType('image.palette', "an instance of Array for colorType 'palette'", image.palette);
  }
  const entries = out.palette ? out.palette.length / 3 : 0;

  if (image.transparency !== undefined && image.transparency !== null) {
    const t = image.transparency;
    if (colorType === 'palette') {
      if (!Array.isArray(t)) throw invalidType('image.transparency', 'an array of alphas', t);
      const alphas = v.array(t, 'image.transparency', { min: 1, max: entries });
      out.transparency = Buffer.from(alphas.map((a, i) => v.uint8(a, `image.transparency[${i}]`)));
    } else if (colorType === 'gray') {
      out.transparency = max(t, 'image.transparency');
    } else if (colorType === 'rgb') {
      out.transparency = triple(t, 'image.transparency').map((c, i) => max(c, `image.transparency[${i}]`));
    } else {
      throw invalidValue('image.transparency', `is not allowed for colorType '${colorType}' (it has an alpha channel)`, t);
    }
  }

  if (image.background !== undefined && image.background !== null) {
    const b = image.background;
    if (colorType === 'palette') {
      out.background = v.integer(0, entries - 1)(b, 'image.background');
    } else if (colorType === 'gray' || colorType === 'gray-alpha') {
      out.background = max(b, 'image.background');
    } else {
      out.background = triple(b, 'image.background').map((c, i) => max(c, `image.background[${i}]`));
    }
  }

  if (image.gamma !== undefined && image.gamma !== null) {
    // libpng drops a gAMA outside this range when it reads one.
    const fixed = Math.round(v.finiteNumber(image.gamma, 'image.gamma') * 100000);
    if (fixed < 16 || fixed > 625000000) throw outOfRange('image.gamma', '>= 0.00016 && <= 6250', image.gamma);
    out.gamma = fixed;
  }
  if (image.srgb !== undefined && image.srgb !== null) {
    out.srgb = SRGB_INTENTS.indexOf(v.oneOf(SRGB_INTENTS)(image.srgb, 'image.srgb'));
    if (out.gamma !== undefined && out.gamma !== 45455) {
      throw invalidValue('image.gamma', 'must be 0.45455 (or absent) in an sRGB image', image.gamma);
    }
  }
  if (image.iccProfile !== undefined && image.iccProfile !== null) {
    v.object(image.iccProfile, 'image.iccProfile');
    if (out.srgb !== undefined) throw invalidValue('image.iccProfile', 'cannot be written together with image.srgb', image.iccProfile);
    out.iccProfile = {
      name: keyword(image.iccProfile.name, 'image.iccProfile.name'),
      data: v.bytes(image.iccProfile.data, 'image.iccProfile.data'),
    };
  }
  if (image.density !== undefined && image.density !== null) {
    const d = v.fields(v.object(image.density, 'image.density'), 'image.density', {
      x: uint31, y: uint31, unit: v.optional(v.oneOf(DENSITY_UNITS), 'unknown'),
    });
    out.density = { x: d.x, y: d.y, unit: DENSITY_UNITS.indexOf(d.unit) };
  }
  if (image.offset !== undefined && image.offset !== null) {
    const o = v.fields(v.object(image.offset, 'image.offset'), 'image.offset', {
      x: int31, y: int31, unit: v.optional(v.oneOf(OFFSET_UNITS), 'pixel'),
    });
    out.offset = { x: o.x, y: o.y, unit: OFFSET_UNITS.indexOf(o.unit) };
  }
  if (image.time !== undefined && image.time !== null) {
    const t = image.time;
    // instanceof is fooled by Object.create(Date.prototype), whose methods throw.
    if (!types.isDate(t)) throw invalidType('image.time', 'an instance of Date', t);
    if (Number.isNaN(t.getTime()) || t.getUTCFullYear() < 0 || t.getUTCFullYear() > 65535) {
      throw outOfRange('image.time', 'a valid Date in the years 0 to 65535', t);
    }
    out.time = {
      year: t.getUTCFullYear(), month: t.getUTCMonth() + 1, day: t.getUTCDate(),
      hour: t.getUTCHours(), minute: t.getUTCMinutes(), second: t.getUTCSeconds(),
    };
  }
  const text = textEntries(image.text, 'image.text');
  if (text && text.length > 0) out.text = text;
  Object.assign(out, hdrChunks(image));
  return out;
}

// cICP, mDCV, cLLI and eXIf in the units the chunks store (see decode.js).
function hdrChunks(image) {
  const out = {};
  const given = (value) => value !== undefined && value !== null;
  if (given(image.cicp)) {
    const c = v.fields(v.object(image.cicp, 'image.cicp'), 'image.cicp', {
      colorPrimaries: v.uint8, transferFunction: v.uint8, matrixCoefficients: v.integer(0, 0), videoFullRange: v.integer(0, 1),
    });
    out.cicp = [c.colorPrimaries, c.transferFunction, c.matrixCoefficients, c.videoFullRange];
  }
  if (given(image.mdcv)) {
    const m = v.object(image.mdcv, 'image.mdcv');
    const chromaticity = [];
    for (const key of ['red', 'green', 'blue', 'whitePoint']) {
      const xy = m[key];
      if (!Array.isArray(xy) || xy.length !== 2) throw invalidType(`image.mdcv.${key}`, 'an [x, y] array', xy);
      v.array(xy, `image.mdcv.${key}`, { max: 2 }).forEach((c, i) => {
        const units = Math.round(v.finiteNumber(c, `image.mdcv.${key}[${i}]`) * 50000);
        if (units < 0 || units > 65535) throw outOfRange(`image.mdcv.${key}[${i}]`, '>= 0 && <= 1.3107', c);
        chromaticity.push(units);
      });
    }
    const luminance = (key) => {
      const units = Math.round(v.finiteNumber(m[key], `image.mdcv.${key}`) * 10000);
      if (units < 0 || units > 2 ** 31 - 1) throw outOfRange(`image.mdcv.${key}`, '>= 0 && <= 214748.3647', m[key]);
      return units;
    };
    out.mdcv = { chromaticity, maxLuminance: luminance('maxLuminance'), minLuminance: luminance('minLuminance') };
  }
  if (given(image.clli)) {
    const l = v.object(image.clli, 'image.clli');
    const level = (key) => {
      const units = Math.round(v.finiteNumber(l[key], `image.clli.${key}`) * 10000);
      if (units < 0 || units > 2 ** 31 - 1) throw outOfRange(`image.clli.${key}`, '>= 0 && <= 214748.3647', l[key]);
      return units;
    };
    out.clli = { maxCll: level('maxCll'), maxFall: level('maxFall') };
  }
  if (given(image.exif)) {
    const e = v.bytes(image.exif, 'image.exif');
    const b = new Uint8Array(e.buffer, e.byteOffset, e.byteLength);
    if (b.length < 2 || !((b[0] === 0x4d && b[1] === 0x4d) || (b[0] === 0x49 && b[1] === 0x49))) {
      throw invalidValue('image.exif', 'must start with "MM" or "II" (the Exif byte order)', e);
    }
    out.exif = e;
  }
  return out;
}

// Every index of a palette image below the number of entries. The bits after
// a row's last pixel are not indices.
function checkIndices(format, entries) {
  const { data, width, height, bitDepth, stride } = format;
  if (entries >= 2 ** bitDepth) return;
  const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  const samples = bitDepth === 8 ? null : unpackSamples(bytes, width, height, bitDepth, stride);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const index = samples ? samples[y * width + x] : bytes[y * stride + x];
      if (index >= entries) {
        throw outOfRange(`image.data (palette index at x ${x}, y ${y})`, `< ${entries}, the palette's length`, index);
      }
    }
  }
}

// The encoder's options, checked, with the engine chosen; `extra` rules are
// read in the same pass (encodeAnimation's own options).
function settingsOf(options, extra) {
  const settings = v.fields(options, 'options', extra ? { ...encodeOptions, ...extra } : encodeOptions);
  settings.engine = engineFor(settings);
  return settings;
}

// What the addon's encoder takes: the pixels and one options object, from
// the image and options checked with settingsOf. Every getter of the image has
// run when its pixels are measured the last time.
function prepare(image, settings) {
  const format = layout(image, 'image', { inferColorType: true });
  const premultiplied = v.optional(v.boolean, false)(image.premultiplied, 'image.premultiplied');
  if (premultiplied && (format.colorType !== 'rgba' || format.bitDepth !== 8)) {
    throw invalidValue('image.premultiplied', "needs colorType 'rgba' at bitDepth 8 (B, G, R, A bytes)", premultiplied);
  }
  const kept = chunksToWrite(image, format);
  // The fields written from the decoded file's own chunks are not written
  // from their values as well.
  let fields = image;
  if (kept.replayed.size > 0) {
    fields = { ...image };
    for (const name of kept.replayed) fields[name] = null;
  }
  const extra = chunks(fields, format);
  unchanged(format, 'image');
  if (format.colorType === 'palette' && !kept.indicesAsStored) checkIndices(format, extra.palette.length / 3);
  if (kept.chunks.length > 0) extra.chunks = kept.chunks;
  if (kept.indicesAsStored) extra.indicesAsStored = true;
  return [pngOrder(format.data), {
    width: format.width,
    height: format.height,
    bitDepth: format.bitDepth,
    colorType: COLOR_TYPES[format.colorType],
    stride: format.stride,
    premultipliedBgra: premultiplied,
    ...settings,
    ...extra,
  }];
}

function encode(image, options) {
  const [data, settings] = prepare(image, settingsOf(v.options('encode', options)));
  try {
    return native.__native_encode_image(data, settings);
  } catch (err) {
    throw fromNative(err, encode);
  }
}

async function encodeAsync(image, options) {
  const [data, settings] = prepare(image, settingsOf(v.options('encodeAsync', options)));
  return poolCall(encodeAsync, (done) => native.__native_encode_image_async(data, settings, done));
}

module.exports = { encode, encodeAsync, settingsOf, prepare };
