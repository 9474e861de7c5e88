'use strict';
// Runs one public call on one hostile file (hostile.js) and prints, as JSON,
// the peak of its resident memory over what the process held just before
// (VmHWM after the call, with the high-water mark reset to the resident set
// first), the bytes of everything it returned, the error's code, and the
// bytes of pixels the file's header claims in the call's format.
//   node --expose-gc test/hardening/peak.js <file> '<call>'
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('../..');
const { files } = require('./hostile');

// Each call by name, with the pixel format it asks for: `constructor`, or
// an entry (decode, decodeAsync, decodeInto, readHeader, readFile, decodeFrames,
// decodeFramesAsync, iterateFrames, iterateFramesAsync; the iterators take
// one step, or with `second` a step before the measurement and the second
// one measured), optimize and optimizeAsync, and its options as words:
// rgba8, rgba16, libpng, compose, interlace (optimize's).
function callFor(name) {
  if (name === 'constructor') return [(file) => new png.__native_PngImage(file), 'raw'];
  const [entry, ...words] = name.split(' ');
  const options = {};
  let second = false;
  for (const word of words) {
    if (word === 'libpng' || word === 'fast') options.engine = word;
    else if (word === 'compose') options.compose = true;
    else if (word === 'second') second = true;
    else if (word === 'interlace') options.interlace = true;
    else options.format = word;
  }
  // A composed step before the last hands the next one a canvas, which the
  // iterator keeps: what the first step returns is its frame and that canvas
  // (the cases here have more than one frame); a later step updates it in
  // place and is measured with it already held.
  const step = (value) => (value && options.compose && !second ? { value, carriedBytes: value.image.data.length } : value);
  if (entry === 'iterateFrames' || entry === 'iterateFramesAsync') {
    const make = (file) => (entry === 'iterateFrames' ? png.iterateFrames(file, options) : png.iterateFramesAsync(file, options));
    const run = second
      ? async (file, prepared) => step((await prepared.next()).value)
      : async (file) => step((await make(file).next()).value);
    const prepare = second ? async (file) => { const it = make(file); await it.next(); return it; } : null;
    return [run, options.format || (options.compose ? 'rgba8' : 'raw'), prepare];
  }
  const run = {
    decode: (file) => png.decode(file, options),
    decodeAsync: (file) => png.decodeAsync(file, options),
    // The target is the caller's, held (and written) before the call.
    decodeInto: (file) => png.decodeInto(file, held.target, options),
    decodeIntoAsync: (file) => png.decodeIntoAsync(file, held.target, options),
    readFile: (name) => png.readFile(name),
    readHeader: (file) => png.readHeader(file, options),
    decodeFrames: (file) => png.decodeFrames(file, options),
    decodeFramesAsync: (file) => png.decodeFramesAsync(file, options),
    optimize: (file) => png.optimize(file, options.interlace ? { interlace: true } : undefined),
    optimizeAsync: (file) => png.optimizeAsync(file),
    // The encoders and the operations take an image (hostile.js bigImage).
    encode: (image) => png.encode(image, options.engine ? { engine: options.engine } : undefined),
    encodeAsync: (image) => png.encodeAsync(image),
    encodeAnimation: (image) => png.encodeAnimation({ ...image, frames: [{ data: image.data }, { data: image.data }] }),
    encodeAnimationAsync: (image) =>
      png.encodeAnimationAsync({ ...image, frames: [{ data: image.data }, { data: image.data }] }),
    crop: (image) => png.crop(image, { x: 100, y: 100, width: 1000, height: 1000 }),
    canvas: (image) => png.canvas(image, { width: 9000, height: 9000, x: -5, y: 7 }),
    extend: (image) => png.extend(image, { top: 8, right: 8, bottom: 8, left: 8 }),
    fill: (image) => png.fill(image, { color: [1, 2, 3, 4] }),
    copy: (image) => png.copy(image, image, { x: 0, y: 0, width: 4096, height: 4096, targetX: 1, targetY: 1 }),
  }[entry];
  return [run, options.format || (options.compose ? 'rgba8' : 'raw')];
}

function claimed(file, format) {
  if (!Buffer.isBuffer(file)) return 0;
  try {
    const { width, height, rowBytes } = png.readHeader(file);
    return format === 'raw' ? rowBytes * height : width * height * (format === 'rgba8' ? 4 : 8);
  } catch (_) {
    return 0;
  }
}

function statusKiB(field) {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
}

// Every byte of every typed array and string the result holds (a string of
// Latin-1 alone takes a byte a character).
function outputBytes(value, seen = new Set()) {
  if (typeof value === 'string') return value.length * (/[^\u0000-\u00ff]/.test(value) ? 2 : 1);
  if (value === null || typeof value !== 'object' || seen.has(value)) return 0;
  seen.add(value);
  if (ArrayBuffer.isView(value)) return value.byteLength;
  if (typeof value.carriedBytes === 'number') return value.carriedBytes + outputBytes(value.value, seen);
  let total = 0;
  for (const key of Object.keys(value)) total += outputBytes(value[key], seen);
  return total;
}

const [fileName, callName] = process.argv.slice(2);
let file = files[fileName]();
const [call, format, prepare] = callFor(callName);
const held = {};
if (callName.startsWith('decodeInto')) held.target = Buffer.alloc(Math.max(1, claimed(file, format)), 1);
// readFile reads the file from disk.
const folder = callName === 'readFile' ? fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-peak-')) : null;
if (folder) {
  fs.writeFileSync(path.join(folder, 'hostile.png'), file);
  file = path.join(folder, 'hostile.png');
}
(async () => {
  const prepared = prepare ? await prepare(file) : undefined;
  global.gc?.();
  fs.writeFileSync('/proc/self/clear_refs', '5');
  const before = statusKiB('VmRSS');
  let result;
  let code = null;
  try {
    result = await call(file, prepared);
  } catch (err) {
    code = err.code || err.message;
  }
  const peak = (statusKiB('VmHWM') - before) * 1024;
  if (folder) fs.rmSync(folder, { recursive: true });
  console.log(JSON.stringify({ peak, output: outputBytes(result), code, claimed: claimed(file, format) }));
})();
