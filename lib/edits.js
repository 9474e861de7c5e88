'use strict';
// The PNG rules for editors, applied to an image whose pixels an operation
// has changed. Known chunks are kept while what they say stays true of the
// new pixels and adjusted where it can be made true again:
//
//   PLTE tRNS bKGD gAMA cHRM sRGB iCCP cICP mDCV pHYs sCAL pCAL, text, eXIf
//        describe how samples are read or the pixel's size, which no edit
//        changes: kept.
//   oFFs the image's place on a page: moved with the new top-left pixel
//        (crop, canvas, extend); dropped when it cannot be (micrometres
//        without a pHYs in metres to convert by, or out of range).
//   sBIT kept unless the edit brought in samples with more significant bits
//        (a fill colour or background, or another image's pixels).
//   tIME the time the image data last changed: set to the edit's time.
//   hIST recomputed from a palette image's new indices; dropped on a
//        suggested palette, whose counts cannot be made again.
//   sPLT, cLLI  frequencies and light levels of the old pixels: dropped.
//   sTER two views side by side: dropped when the size changes.
//
// Chunks the module does not model (`image.chunks`) follow the fourth
// letter of their type: lower-case (safe to copy) are kept where they stood,
// upper-case ones are dropped, since what they say about the pixels is not
// known. Every chunk dropped is named in `image.warnings`.
const { CHANNELS, rowBytes, unpackSamples } = require('./format');

// An absent chunk field: null, or an empty list (sPLT, text).
const given = (value) => value !== undefined && value !== null && !(Array.isArray(value) && value.length === 0);
const safeToCopy = (type) => typeof type === 'string' && type.length === 4 && (type.charCodeAt(3) & 0x20) !== 0;
const INT31 = 2 ** 31 - 1;

// decode's RGBA formats count as an edit (`converted`): their chunks are
// made for the new format already (sBIT per R, G, B, A, no hIST without a
// palette), the pixels' colours and the time stay what they were, and only
// the chunks not safe to copy go.
//
// `image` (changed in place) after the edit `change`:
//   op        the operation's name, for the warnings
//   resized   the size changed
//   shift     { x, y }: where the new top-left pixel was in the old image
//   samples   colours (channel values at the image's depth) the edit wrote
//   from      the image whose pixels were copied in (copy)
//   converted the pixels are now in another format (decode's RGBA formats)
function afterEdit(image, change) {
  const notes = [];
  const drop = (field, type, why, absent = null) => {
    if (!given(image[field])) return;
    image[field] = absent;
    notes.push(`${change.op}: dropped ${type}: ${why}`);
  };

  if (given(image.histogram)) {
    if (image.colorType === 'palette' && Array.isArray(image.palette) && !change.converted) {
      image.histogram = histogramOf(image);
    } else {
      drop('histogram', 'hIST', 'it counts palette entries in pixels that changed');
    }
  }
  if (!change.converted) {
    drop('suggestedPalettes', 'sPLT', 'its frequencies are those of the old pixels', []);
    drop('clli', 'cLLI', 'its light levels are those of the old pixels');
  }
  if (change.resized) drop('stereo', 'sTER', 'the two views no longer fill the image side by side');
  if (given(image.significantBits) && !sbitHolds(image, change)) {
    drop('significantBits', 'sBIT', 'the edit wrote samples with more significant bits');
  }
  if (given(image.offset) && change.shift && (change.shift.x !== 0 || change.shift.y !== 0)) {
    const moved = shiftedOffset(image.offset, image.density, change.shift);
    if (moved) image.offset = moved;
    else drop('offset', 'oFFs', 'the new position cannot be expressed in its unit and range');
  }
  if (given(image.time) && !change.converted) image.time = new Date(Math.floor(Date.now() / 1000) * 1000);

  if (Array.isArray(image.chunks)) {
    const kept = withProperties([], image.chunks);
    for (const chunk of image.chunks) {
      if (chunk && safeToCopy(chunk.type)) kept.push(chunk);
      else notes.push(`${change.op}: dropped ${chunk && chunk.type}: not safe to copy once the image data changes`);
    }
    image.chunks = kept;
  }
  if (notes.length > 0) image.warnings = [...(Array.isArray(image.warnings) ? image.warnings : []), ...notes];
  return image;
}

// `list` with the symbol-keyed properties of `from`: decode's record of the
// chunks it read hangs on the chunks array, and encode still writes the
// fields an edit left alone from the bytes they came from.
function withProperties(list, from) {
  for (const key of Object.getOwnPropertySymbols(from)) Object.defineProperty(list, key, Object.getOwnPropertyDescriptor(from, key));
  return list;
}

// hIST from the indices: each entry's count scaled so that the most used is
// 65535, an entry in use never scaled down to 0 (which means unused).
function histogramOf(image) {
  const { width, height, bitDepth } = image;
  const stride = rowBytes(width, bitDepth, 1);
  const entries = image.palette.length;
  const data = Buffer.from(image.data.buffer, image.data.byteOffset, image.data.byteLength);
  const indices = bitDepth < 8 ? unpackSamples(data, width, height, bitDepth, stride) : null;
  const counts = new Float64Array(entries);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const index = indices ? indices[y * width + x] : data[y * stride + x];
      if (index < entries) counts[index]++;
    }
  }
  const most = Math.max(...counts);
  return Array.from(counts, (n) => (n === 0 ? 0 : Math.max(1, Math.round((n * 65535) / most))));
}

// sBIT per channel of the image's samples: a number stands for every colour
// channel; a palette image's applies to its palette, which no edit changes.
function sbitOf(bits, channels, hasAlpha, index) {
  if (typeof bits === 'number') return hasAlpha && index === channels - 1 ? undefined : bits;
  return Array.isArray(bits) ? bits[index] : undefined;
}

// A sample written with `significant` of `depth` bits: its low bits either
// zero or its high bits repeated (the two ways a lower depth is scaled up).
function fitsBits(value, depth, significant) {
  if (!(significant < depth)) return true;
  const high = value >> (depth - significant);
  return value === high << (depth - significant) || value === Math.round((high * (2 ** depth - 1)) / (2 ** significant - 1));
}

function sbitHolds(image, change) {
  if (image.colorType === 'palette' || change.converted) return true;
  const channels = CHANNELS[image.colorType];
  const hasAlpha = image.colorType === 'rgba' || image.colorType === 'gray-alpha';
  const bits = image.significantBits;
  for (const color of change.samples || []) {
    for (let i = 0; i < color.length; i++) {
      if (!fitsBits(color[i], image.bitDepth, sbitOf(bits, channels, hasAlpha, i))) return false;
    }
  }
  if (change.from) {
    const theirs = change.from.significantBits;
    for (let i = 0; i < channels; i++) {
      const mine = sbitOf(bits, channels, hasAlpha, i);
      const other = given(theirs) ? sbitOf(theirs, channels, hasAlpha, i) : change.from.bitDepth;
      if (mine !== undefined && !(other <= mine)) return false;
    }
  }
  return true;
}

// oFFs for a new top-left pixel `shift` pixels from the old one; micrometres
// are converted through pHYs in pixels per metre. Null where that is not
// possible.
function shiftedOffset(offset, density, shift) {
  let { x, y } = shift;
  if (offset.unit === 'micrometer') {
    if (!density || density.unit !== 'meter' || !(density.x > 0) || !(density.y > 0)) return null;
    x = Math.round((x * 1e6) / density.x);
    y = Math.round((y * 1e6) / density.y);
  }
  const moved = { ...offset, x: offset.x + x, y: offset.y + y };
  if (Math.abs(moved.x) > INT31 || Math.abs(moved.y) > INT31) return null;
  return moved;
}

module.exports = { afterEdit, safeToCopy };
