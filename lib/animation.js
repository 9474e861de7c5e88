'use strict';
// Animated PNG: decodeFrames and its async twin (every frame at once), the
// frame iterators (one frame per native call, for long animations), and
// encodeAnimation with its async twin.
const native = require('./native');
const { fromNative, poolCall, invalidValue } = require('./errors');
const { COLOR_NAMES, MAX_SIDE, layout, pngOrder, unchanged } = require('./format');
const { settingsOf, prepare } = require('./encode');
const { crop } = require('./ops');
const v = require('./validate');

const DISPOSE = ['none', 'background', 'previous'];
const BLEND = ['source', 'over'];

const framesOptions = { compose: v.optional(v.boolean, false) };
const animationOptions = { optimize: v.optional(v.boolean, false) };
// acTL's frame count is a PNG four-byte integer.
const MAX_FRAMES = 2 ** 31 - 1;
const side = v.integer(1, MAX_SIDE);

// A delay as the file stores it, in milliseconds: a denominator of 0 means
// hundredths of a second.
function delayMs(numerator, denominator) {
  return (numerator * 1000) / (denominator === 0 ? 100 : denominator);
}

function paletteOf(bytes) {
  if (!bytes) return null;
  const out = [];
  for (let i = 0; i + 2 < bytes.length; i += 3) out.push([bytes[i], bytes[i + 1], bytes[i + 2]]);
  return out;
}

// tRNS as stored, in the form decode gives it for the file's colour type.
function transparencyOf(bytes, colorType) {
  if (!bytes) return null;
  if (colorType === 3) return [...bytes];
  if (colorType === 0 && bytes.length >= 2) return bytes.readUInt16BE(0);
  if (colorType === 2 && bytes.length >= 6) return [bytes.readUInt16BE(0), bytes.readUInt16BE(2), bytes.readUInt16BE(4)];
  return null;
}

function toFrame(raw, frame, compose) {
  const rawImage = !compose;
  return {
    index: frame.index,
    x: frame.x,
    y: frame.y,
    width: frame.width,
    height: frame.height,
    delay: delayMs(frame.delayNumerator, frame.delayDenominator),
    delayNumerator: frame.delayNumerator,
    delayDenominator: frame.delayDenominator,
    dispose: frame.dispose,
    blend: frame.blend,
    isDefaultImage: frame.isDefaultImage,
    // An image encode, crop and the other operations take.
    image: {
      width: frame.imageWidth,
      height: frame.imageHeight,
      bitDepth: frame.bitDepth,
      colorType: COLOR_NAMES[frame.colorType],
      channels: frame.channels,
      interlaced: raw.interlaced,
      rowBytes: frame.rowBytes,
      data: frame.data,
      palette: rawImage ? paletteOf(raw.palette) : null,
      transparency: rawImage ? transparencyOf(raw.transparency, raw.fileColorType) : null,
    },
  };
}

function toAnimation(raw, compose) {
  return {
    width: raw.width,
    height: raw.height,
    bitDepth: raw.fileBitDepth,
    colorType: COLOR_NAMES[raw.fileColorType],
    interlaced: raw.interlaced,
    loops: raw.loops,
    defaultImageIsFrame: raw.defaultImageIsFrame,
    frames: raw.frames.map((frame) => toFrame(raw, frame, compose)),
    warnings: raw.warnings,
  };
}

function decodeFrames(bytes, options) {
  v.bytes(bytes, 'input');
  const { compose } = v.fields(v.options('decodeFrames', options), 'options', framesOptions);
  let raw;
  try {
    raw = native.__native_decode_frames(bytes, { compose });
  } catch (err) {
    throw fromNative(err, decodeFrames);
  }
  return toAnimation(raw, compose);
}

async function decodeFramesAsync(bytes, options) {
  v.bytes(bytes, 'input');
  const { compose } = v.fields(v.options('decodeFramesAsync', options), 'options', framesOptions);
  const raw = await poolCall(decodeFramesAsync, (done) => native.__native_decode_frames_async(bytes, { compose }, done));
  return toAnimation(raw, compose);
}

// One frame per call. The first call walks the whole file (CRCs and all, as
// decodeFrames does) and each call hands the next the position where its
// frame ended, so a later call walks only its own frame's chunks; with
// compose the canvas after the frame's disposal is carried too, so only one
// frame's pixels and one canvas are held at a time. The arguments are
// checked when the iterator is made, not at its first step.
function iterateFrames(bytes, options) {
  v.bytes(bytes, 'input');
  const { compose } = v.fields(v.options('iterateFrames', options), 'options', framesOptions);
  return frameSteps(bytes, compose);
}

function* frameSteps(bytes, compose) {
  let canvas;
  let resume;
  for (let start = 0; ; start++) {
    let raw;
    try {
      raw = native.__native_decode_frames(bytes, { compose, start, count: 1, canvas, resume });
    } catch (err) {
      throw fromNative(err, iterateFrames);
    }
    if (raw.frames.length === 0) return;
    canvas = raw.canvas || undefined;
    resume = raw.resume || undefined;
    yield toFrame(raw, raw.frames[0], compose);
    // No position: that was the last frame.
    if (!resume) return;
  }
}

function iterateFramesAsync(bytes, options) {
  v.bytes(bytes, 'input');
  const { compose } = v.fields(v.options('iterateFramesAsync', options), 'options', framesOptions);
  return frameStepsAsync(bytes, compose);
}

async function* frameStepsAsync(bytes, compose) {
  let canvas;
  let resume;
  for (let start = 0; ; start++) {
    const raw = await poolCall(iterateFramesAsync, (done) =>
      native.__native_decode_frames_async(bytes, { compose, start, count: 1, canvas, resume }, done));
    if (raw.frames.length === 0) return;
    canvas = raw.canvas || undefined;
    resume = raw.resume || undefined;
    yield toFrame(raw, raw.frames[0], compose);
    // No position: that was the last frame.
    if (!resume) return;
  }
}

function delayOf(value, name) {
  if (value === undefined || value === null) return [0, 1000];
  if (typeof value === 'number') {
    // Milliseconds: exact up to 65.535 s, else hundredths of a second.
    v.finiteNumber(value, name);
    if (value < 0) throw invalidValue(name, 'must not be negative', value);
    if (Number.isInteger(value) && value <= 65535) return [value, 1000];
    const hundredths = Math.round(value / 10);
    if (hundredths > 65535) throw invalidValue(name, 'must be at most 655350 milliseconds', value);
    return [hundredths, 100];
  }
  v.object(value, name);
  return [v.uint16(value.numerator, `${name}.numerator`), v.uint16(value.denominator, `${name}.denominator`)];
}

// The first pixel column and row, and one past the last, where two
// canvas-sized frames differ; null when they are the same. Columns are found
// per byte, which for depths below 8 widens the box to whole bytes' pixels.
function changedBox(before, after, format) {
  const { width, height, rowBytes } = format;
  const a = before.data;
  const b = after.data;
  const sa = before.stride;
  const sb = after.stride;
  let top = -1;
  let bottom = -1;
  let left = rowBytes;
  let right = -1;
  for (let y = 0; y < height; y++) {
    for (let i = 0; i < rowBytes; i++) {
      if (a[y * sa + i] !== b[y * sb + i]) {
        if (top < 0) top = y;
        bottom = y;
        if (i < left) left = i;
        if (i > right) right = i;
      }
    }
  }
  if (top < 0) return null;
  const bits = format.bitDepth * format.channels;
  const x0 = Math.floor((left * 8) / bits);
  const x1 = Math.min(width, Math.floor(((right + 1) * 8 + bits - 1) / bits));
  return { x: x0, y: top, width: x1 - x0, height: bottom - top + 1 };
}

function asBytes(data) {
  return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
}

// What a frame of encodeAnimation may carry, read once per frame before
// anything is checked.
const FRAME_FIELDS = ['x', 'y', 'width', 'height', 'data', 'stride', 'delay', 'dispose', 'blend'];

function frameFields(frame, name) {
  v.object(frame, name);
  const out = {};
  for (const key of FRAME_FIELDS) out[key] = frame[key];
  return out;
}

// What the addon's encoder takes: the file's settings and chunks, and the
// frames in its form. The options, the canvas size and every frame's fields
// are read first; the pixels are measured again after the last read.
function prepareAnimation(animation, options) {
  const { optimize, ...encodeSettings } = settingsOf(options, animationOptions);
  v.object(animation, 'animation');
  const given = animation.frames;
  if (Array.isArray(given) && given.length === 0) throw invalidValue('animation.frames', 'must hold at least one frame', given);
  const list = v.array(given, 'animation.frames', { min: 1, max: MAX_FRAMES, entry: frameFields });
  const width = side(animation.width, 'animation.width');
  const height = side(animation.height, 'animation.height');
  const loops = v.optional(v.integer(0, 2 ** 31 - 1), 0)(animation.loops, 'animation.loops');
  const first = list[0];
  const defaultImage = animation.defaultImage;
  const hasDefault = defaultImage !== undefined && defaultImage !== null;
  if (hasDefault) v.object(defaultImage, 'animation.defaultImage');
  const covers = (first.x ?? 0) === 0 && (first.y ?? 0) === 0 && (first.width ?? width) === width && (first.height ?? height) === height;
  if (!hasDefault && !covers) {
    throw invalidValue('animation.frames[0]', 'must cover the whole canvas unless animation.defaultImage is given', { x: first.x, y: first.y, width: first.width, height: first.height });
  }
  // The file's format and chunks, checked with the default image's rows.
  const still = hasDefault ? { data: defaultImage.data, stride: defaultImage.stride } : first;
  const [stillData, settings] = prepare({
    ...animation,
    frames: undefined,
    width,
    height,
    data: still.data,
    stride: still.stride,
  }, encodeSettings);
  const stillRows = { data: stillData, byteLength: stillData.byteLength };
  const format = { colorType: COLOR_NAMES[settings.colorType], bitDepth: settings.bitDepth };
  let frames = list.map((frame, i) => {
    const name = `animation.frames[${i}]`;
    const region = v.fields(frame, name, {
      x: v.optional(v.integer(0, settings.width - 1), 0),
      y: v.optional(v.integer(0, settings.height - 1), 0),
    });
    const rows = layout({
      width: v.optional(v.integer(1, settings.width - region.x), settings.width - region.x)(frame.width, `${name}.width`),
      height: v.optional(v.integer(1, settings.height - region.y), settings.height - region.y)(frame.height, `${name}.height`),
      data: frame.data,
      stride: frame.stride,
      ...format,
    }, name);
    rows.data = pngOrder(rows.data);
    const [delayNumerator, delayDenominator] = delayOf(frame.delay, `${name}.delay`);
    return {
      x: region.x,
      y: region.y,
      width: rows.width,
      height: rows.height,
      stride: rows.stride,
      data: rows.data,
      rows,
      delayNumerator,
      delayDenominator,
      dispose: DISPOSE.indexOf(v.optional(v.oneOf(DISPOSE), 'none')(frame.dispose, `${name}.dispose`)),
      blend: BLEND.indexOf(v.optional(v.oneOf(BLEND), 'source')(frame.blend, `${name}.blend`)),
    };
  });
  // The delays, the last of the caller's values read, may have run getters.
  unchanged(stillRows, hasDefault ? 'animation.defaultImage' : 'animation.frames[0]');
  frames.forEach((frame, i) => unchanged(frame.rows, `animation.frames[${i}]`));
  if (optimize) frames = optimizeFrames(frames, settings, format);
  const nativeOptions = { ...settings, loops };
  if (hasDefault) nativeOptions.defaultImage = stillData;
  return [nativeOptions, frames.map(({ rows, ...frame }) => frame)];
}

// Every frame after the first cut to the box that changed from the frame
// before; then each frame leaves the canvas as it is (dispose none) and
// replaces its box (blend source), which gives the same canvases.
function optimizeFrames(frames, settings, format) {
  frames.forEach((frame, i) => {
    if (frame.x !== 0 || frame.y !== 0 || frame.width !== settings.width || frame.height !== settings.height) {
      throw invalidValue(`animation.frames[${i}]`, 'must cover the whole canvas with options.optimize', { x: frame.x, y: frame.y, width: frame.width, height: frame.height });
    }
  });
  return frames.map((frame, i) => {
    const out = { ...frame, dispose: 0, blend: 0 };
    if (i === 0) return out;
    const box = changedBox(frames[i - 1].rows, frame.rows, frame.rows) || { x: 0, y: 0, width: 1, height: 1 };
    const image = { width: settings.width, height: settings.height, data: asBytes(frame.rows.data), stride: frame.rows.stride, ...format, palette: null };
    const part = crop(tight(image, frame.rows), box);
    return { ...out, ...box, data: part.data, stride: undefined };
  });
}

// The rows without padding between them, as crop takes them.
function tight(image, rows) {
  if (rows.stride === rows.rowBytes) return { ...image, stride: undefined, data: asBytes(rows.data).subarray(0, rows.rowBytes * rows.height) };
  const data = Buffer.alloc(rows.rowBytes * rows.height);
  for (let y = 0; y < rows.height; y++) asBytes(rows.data).copy(data, y * rows.rowBytes, y * rows.stride, y * rows.stride + rows.rowBytes);
  return { ...image, stride: undefined, data };
}

function encodeAnimation(animation, options) {
  const [settings, frames] = prepareAnimation(animation, v.options('encodeAnimation', options));
  try {
    return native.__native_encode_animation(settings, frames);
  } catch (err) {
    throw fromNative(err, encodeAnimation);
  }
}

async function encodeAnimationAsync(animation, options) {
  const [settings, frames] = prepareAnimation(animation, v.options('encodeAnimationAsync', options));
  return poolCall(encodeAnimationAsync, (done) => native.__native_encode_animation_async(settings, frames, done));
}

module.exports = { decodeFrames, decodeFramesAsync, iterateFrames, iterateFramesAsync, encodeAnimation, encodeAnimationAsync };
