'use strict';
// Image operations on the images decode returns: crop, canvas and extend make
// new images; fill and copy change an image in place. Byte-aligned formats go
// straight to the addon's rectangle operations; 1-, 2- and 4-bit images are
// unpacked to one byte per pixel around them and packed again. The chunks of
// the result follow the PNG rules for editors (edits.js).
const native = require('./native');
const { PngError, invalidType, invalidValue, outOfRange } = require('./errors');
const {
  LITTLE_ENDIAN, MAX_CHUNKS, MAX_PIXEL_BYTES, layout, unchanged: checkUnchanged, rowBytes, unpackSamples, packSamples,
} = require('./format');
const { afterEdit } = require('./edits');
const v = require('./validate');

const MAX_WARNINGS = 65536;
const coordinate = v.integer(-(2 ** 31), 2 ** 31 - 1);
const { uint31 } = v;

// The image's pixels with rows tightly packed, as the operations need them.
// Each operation reads its options first and the image second, and calls
// `unchanged` after the last read of anything the caller owns.
function pixelsOf(image, name) {
  const format = layout(image, name, { allowStride: false });
  const { data } = format;
  format.bytes = Buffer.isBuffer(data) ? data : Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  format.packed = format.bitDepth < 8;
  format.palette = image.palette;
  format.name = name;
  // The lists an edit carries over, measured before any work (edits.js walks
  // them): decode gives at most MAX_CHUNKS raw chunks and a few hundred
  // warnings, and an edit adds a note per chunk it drops.
  if (Array.isArray(image.chunks)) v.array(image.chunks, `${name}.chunks`, { max: MAX_CHUNKS });
  if (Array.isArray(image.warnings)) v.array(image.warnings, `${name}.warnings`, { max: MAX_WARNINGS });
  return format;
}
const unchanged = (f) => checkUnchanged(f, f.name);

// The addon's cap on one block of pixels, checked here so that a canvas too
// large fails as an argument error naming the options.
function checkCanvasSize(f, width, height, name) {
  const bytes = width * height * (f.packed ? 1 : (f.channels * f.bitDepth) / 8);
  if (bytes > MAX_PIXEL_BYTES) {
    throw outOfRange(name, `at most ${MAX_PIXEL_BYTES} bytes of pixels (${width} x ${height} pixels in this format)`, bytes);
  }
}

// The addon's operations throw plain Errors; JS checks every argument first,
// so what is left is a failed allocation.
function callNative(operation, ...args) {
  try {
    return operation(...args);
  } catch (err) {
    if (err && err.code === undefined) throw new PngError('ERR_PNG_MEMORY', err.message);
    throw err;
  }
}

// `count` rows from row `y` on, as the addon works on them: { bytes, y,
// height } with `y` the first row's index in `bytes`. A byte-aligned image
// is used in place; a packed one has only those rows unpacked (one byte per
// pixel, eight times the packed size), so that an edit of a few rows of a
// large 1-bit image does not hold eight times the whole image.
function rowsOf(f, y, count) {
  if (!f.packed) return { bytes: f.bytes, y, height: f.height };
  const packed = f.bytes.subarray(y * f.rowBytes, (y + count) * f.rowBytes);
  return { bytes: unpackSamples(packed, f.width, count, f.bitDepth, f.rowBytes), y: 0, height: count };
}
const pack = packSamples;

// Bytes the addon works on: the image's own, or its unpacked samples.
// Bit depth of one value of a colour for the addon (a byte per unpacked sample).
const workDepth = (f) => (f.packed ? 8 : f.bitDepth);

// A colour for an image of format f, as one value per channel: an array of
// channel values at the image's depth ([r, g, b] for an RGBA image gets an
// opaque alpha), a number (a grey level or palette index), or '#rrggbb[aa]'
// (8-bit values, scaled to 16-bit images).
function colorFor(f, value, name, fallback) {
  if (value === undefined || value === null) {
    if (fallback === undefined) throw invalidType(name, 'a colour', value);
    return new Array(f.channels).fill(fallback);
  }
  const max = 2 ** f.bitDepth - 1;
  let values;
  if (typeof value === 'string') {
    const m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(value);
    if (!m) throw invalidValue(name, "must be a colour '#rrggbb' or '#rrggbbaa'", value);
    if (f.colorType === 'palette') throw invalidValue(name, 'must be a palette index for a palette image', value);
    if (f.bitDepth < 8) throw invalidValue(name, `must be a number below ${max + 1} for a ${f.bitDepth}-bit image`, value);
    const hex = m[1] + (m[2] || 'ff');
    const scale = f.bitDepth === 16 ? 257 : 1;
    const [r, g, b, a] = [0, 2, 4, 6].map((i) => parseInt(hex.slice(i, i + 2), 16) * scale);
    if (f.channels <= 2) {
      if (r !== g || g !== b) throw invalidValue(name, 'must be a grey (r = g = b) for a grey image', value);
      values = f.channels === 1 ? [r] : [r, a];
    } else {
      values = f.channels === 3 ? [r, g, b] : [r, g, b, a];
    }
    if (f.channels === 1 || f.channels === 3) {
      if (m[2] && a !== max) throw invalidValue(name, 'has an alpha but the image has no alpha channel', value);
    }
    return values;
  }
  if (typeof value === 'number') {
    if (f.channels > 2) throw invalidType(name, 'an array of channel values for this image', value);
    values = [value];
  } else if (Array.isArray(value)) {
    const alpha = f.colorType === 'rgba' || f.colorType === 'gray-alpha';
    if (value.length !== f.channels && !(alpha && value.length === f.channels - 1)) {
      throw invalidValue(name, `must have ${f.channels} values for colorType '${f.colorType}'`, value);
    }
    values = v.array(value, name, { max: f.channels });
  } else {
    throw invalidType(name, "an array, a number or a '#rrggbb[aa]' string", value);
  }
  const alpha = f.colorType === 'rgba' || f.colorType === 'gray-alpha';
  if (alpha && values.length === f.channels - 1) values.push(max);
  if (values.length !== f.channels) {
    throw invalidValue(name, `must have ${f.channels} values for colorType '${f.colorType}'`, value);
  }
  const limit = f.colorType === 'palette' && Array.isArray(f.palette) ? Math.min(max, f.palette.length - 1) : max;
  return values.map((c, i) => v.integer(0, limit)(c, Array.isArray(value) ? `${name}[${i}]` : name));
}

// The addon writes 16-bit values big-endian; samples kept in the machine's
// order (a Uint16Array's) on a little-endian machine get them byte-swapped.
const swapped = (c) => ((c & 0xff) << 8) | (c >> 8);
function inOrder(f, values) {
  return f.nativeOrder && LITTLE_ENDIAN ? values.map(swapped) : values;
}

// A new image of format f with other pixels and size, its chunks as `change`
// leaves them (see edits.js).
function derived(image, f, width, height, samples, change, { packedAlready = false } = {}) {
  const bytes = f.packed && !packedAlready ? pack(samples, width, height, f.bitDepth) : samples;
  // Samples in a 16-bit typed array come back in one of the same kind.
  const data = f.nativeOrder ? new image.data.constructor(bytes.buffer, bytes.byteOffset, bytes.byteLength / 2) : bytes;
  const out = { ...image, width, height, rowBytes: rowBytes(width, f.bitDepth, f.channels), data, warnings: [] };
  return afterEdit(out, { ...change, resized: width !== f.width || height !== f.height });
}

// A rectangle { x, y, width, height } (as read with RECTANGLE) inside an
// image of w x h pixels; absent fields cover the rest of the image.
const RECTANGLE = {
  x: v.optional(uint31, 0),
  y: v.optional(uint31, 0),
  width: v.optional(uint31, undefined),
  height: v.optional(uint31, undefined),
};

function rectangle(r, name, w, h) {
  if (r.x > w) throw outOfRange(`${name}.x`, `<= ${w}`, r.x);
  if (r.y > h) throw outOfRange(`${name}.y`, `<= ${h}`, r.y);
  if (r.width === undefined) r.width = w - r.x;
  if (r.height === undefined) r.height = h - r.y;
  if (r.x + r.width > w) throw outOfRange(`${name}.width`, `<= ${w - r.x} (the image is ${w} wide)`, r.width);
  if (r.y + r.height > h) throw outOfRange(`${name}.height`, `<= ${h - r.y} (the image is ${h} high)`, r.height);
  return r;
}

function crop(image, options) {
  v.object(options, 'options');
  v.options('crop', options);
  const box = v.fields(options, 'options', RECTANGLE);
  const f = pixelsOf(image, 'image');
  const r = rectangle(box, 'options', f.width, f.height);
  if (r.width === 0 || r.height === 0) throw outOfRange('options.width and options.height', '>= 1', 0);
  unchanged(f);
  const source = rowsOf(f, r.y, r.height);
  // Every row is copied over, so the block need not be cleared first; the
  // addon copies them all in one call, where a call per row from here costs
  // a tenth more on a large image.
  const bpp = f.packed ? 1 : (f.channels * f.bitDepth) / 8;
  const out = Buffer.allocUnsafe(r.width * bpp * r.height);
  callNative(native.__native_copy, source.bytes, out, f.width, source.height, r.width, r.height, r.x, source.y, r.width, r.height, 0, 0);
  return derived(image, f, r.width, r.height, out, { op: 'crop', shift: { x: r.x, y: r.y } });
}

// A new width x height image painted with `background`, the image placed with
// its top-left corner at (x, y), which may be negative or beyond the canvas:
// what falls outside is cut off.
function canvas(image, options) {
  v.object(options, 'options');
  v.options('canvas', options);
  const o = v.fields(options, 'options', {
    width: v.integer(1, 1000000),
    height: v.integer(1, 1000000),
    x: v.optional(coordinate, 0),
    y: v.optional(coordinate, 0),
    background: (value) => value,
  });
  const f = pixelsOf(image, 'image');
  checkCanvasSize(f, o.width, o.height, 'options.width * options.height');
  const background = colorFor(f, o.background, 'options.background', 0);
  return place(image, f, o, background, 'canvas');
}

function place(image, f, o, background, op) {
  // The part of the image that lands on the canvas.
  const sourceX = Math.max(0, -o.x);
  const sourceY = Math.max(0, -o.y);
  const destX = Math.max(0, o.x);
  const destY = Math.max(0, o.y);
  const width = Math.max(0, Math.min(f.width - sourceX, o.width - destX));
  const height = Math.max(0, Math.min(f.height - sourceY, o.height - destY));
  const visible = width > 0 && height > 0;
  unchanged(f);
  // The background is painted only where the image does not cover the canvas.
  const covered = visible && width === o.width && height === o.height;
  const change = { op, shift: { x: -o.x, y: -o.y }, samples: covered ? [] : [background] };
  if (f.packed) {
    const out = placePacked(f, o, background, { sourceX, sourceY, destX, destY, width, height: visible ? height : 0 });
    return derived(image, f, o.width, o.height, out, change, { packedAlready: true });
  }
  // Only the rows that land on the canvas are read (one, unread, when none does).
  const source = visible ? rowsOf(f, sourceY, height) : rowsOf(f, 0, 1);
  const out = callNative(native.__native_resize, source.bytes, f.width, source.height, o.width, o.height,
    visible ? destX : 0, visible ? destY : 0, visible ? sourceX : 0, visible ? source.y : 0,
    width, height, inOrder(f, background), workDepth(f));
  return derived(image, f, o.width, o.height, out, change);
}

// Bytes of one band of a packed canvas, unpacked to a byte per pixel.
const BAND_BYTES = 4 * 2 ** 20;

// The canvas of a 1-, 2- or 4-bit image, made a band of rows at a time:
// each band unpacked (with the image rows that land on it), painted by the
// addon and packed into the result, so that a call holds the packed canvas
// and one band, not the canvas at a byte per pixel (8 times a 1-bit one).
function placePacked(f, o, background, region) {
  const stride = rowBytes(o.width, f.bitDepth, 1);
  const out = Buffer.alloc(stride * o.height);
  const band = Math.max(1, Math.floor(BAND_BYTES / o.width));
  for (let y0 = 0; y0 < o.height; y0 += band) {
    const rows = Math.min(band, o.height - y0);
    const top = Math.max(y0, region.destY);
    const bottom = Math.min(y0 + rows, region.destY + region.height);
    const seen = region.width > 0 && top < bottom;
    const source = seen ? rowsOf(f, region.sourceY + (top - region.destY), bottom - top) : rowsOf(f, 0, 1);
    const part = callNative(native.__native_resize, source.bytes, f.width, source.height, o.width, rows,
      seen ? region.destX : 0, seen ? top - y0 : 0, seen ? region.sourceX : 0, seen ? source.y : 0,
      seen ? region.width : 0, seen ? bottom - top : 0, background, 8);
    pack(part, o.width, rows, f.bitDepth).copy(out, y0 * stride);
  }
  return out;
}

function extend(image, options) {
  v.object(options, 'options');
  v.options('extend', options);
  const margin = v.optional(v.integer(0, 1000000), 0);
  const o = v.fields(options, 'options', {
    top: margin, right: margin, bottom: margin, left: margin, background: (value) => value,
  });
  const f = pixelsOf(image, 'image');
  const width = f.width + o.left + o.right;
  const height = f.height + o.top + o.bottom;
  if (width > 1000000) throw outOfRange('image.width + options.left + options.right', '<= 1000000', width);
  if (height > 1000000) throw outOfRange('image.height + options.top + options.bottom', '<= 1000000', height);
  checkCanvasSize(f, width, height, '(image.width + options.left + options.right) * (image.height + options.top + options.bottom)');
  const background = colorFor(f, o.background, 'options.background', 0);
  return place(image, f, { width, height, x: o.left, y: o.top }, background, 'extend');
}

// Sets a rectangle (default: the whole image) to one colour, in place.
function fill(image, options) {
  v.object(options, 'options');
  v.options('fill', options);
  const o = v.fields(options, 'options', { ...RECTANGLE, color: (value) => value });
  const f = pixelsOf(image, 'image');
  const r = rectangle(o, 'options', f.width, f.height);
  const color = colorFor(f, o.color, 'options.color');
  unchanged(f);
  if (r.width === 0 || r.height === 0) return image;
  if (!f.packed) {
    callNative(native.__native_fill, f.bytes, f.width, f.height, r.x, r.y, r.width, r.height, inOrder(f, color), f.bitDepth);
  } else {
    const rows = rowsOf(f, r.y, r.height);
    callNative(native.__native_fill, rows.bytes, f.width, r.height, r.x, 0, r.width, r.height, color, 8);
    pack(rows.bytes, f.width, r.height, f.bitDepth).copy(f.bytes, r.y * f.rowBytes);
  }
  return afterEdit(image, { op: 'fill', samples: [color] });
}

// Copies a rectangle of `source` (default: all of it) into `target` at
// (targetX, targetY), in place. Both must have the same format.
function copy(source, target, options) {
  v.options('copy', options);
  const o = v.fields(options, 'options', {
    ...RECTANGLE, targetX: v.optional(uint31, 0), targetY: v.optional(uint31, 0),
  });
  const s = pixelsOf(source, 'source');
  const t = pixelsOf(target, 'target');
  if (s.colorType !== t.colorType || s.bitDepth !== t.bitDepth) {
    throw invalidValue('target', `must have the source's format (${s.colorType}, ${s.bitDepth}-bit)`,
      `${t.colorType}, ${t.bitDepth}-bit`);
  }
  const r = rectangle(o, 'options', s.width, s.height);
  unchanged(s);
  unchanged(t);
  if (o.targetX + r.width > t.width) throw outOfRange('options.targetX', `<= ${t.width - r.width}`, o.targetX);
  if (o.targetY + r.height > t.height) throw outOfRange('options.targetY', `<= ${t.height - r.height}`, o.targetY);
  if (r.width === 0 || r.height === 0) return target;
  // The addon copies rows top to bottom, so a region moved down within the
  // same memory would read rows it has already written: copy from a snapshot.
  const shared = s.bytes.buffer === t.bytes.buffer;
  // (An unpacked window is a snapshot already.)
  const from = rowsOf(s, r.y, r.height);
  if (shared && !s.packed) from.bytes = Buffer.from(s.bytes);
  // 16-bit samples between big-endian bytes and a machine-order typed array.
  if (s.nativeOrder !== t.nativeOrder && LITTLE_ENDIAN) from.bytes = Buffer.from(from.bytes).swap16();
  const into = rowsOf(t, o.targetY, r.height);
  callNative(native.__native_copy, from.bytes, into.bytes, s.width, from.height, t.width, into.height,
    r.x, from.y, r.width, r.height, o.targetX, into.y);
  if (t.packed) pack(into.bytes, t.width, r.height, t.bitDepth).copy(t.bytes, o.targetY * t.rowBytes);
  return afterEdit(target, { op: 'copy', from: source });
}

module.exports = { crop, canvas, extend, fill, copy };
